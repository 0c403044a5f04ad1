#include "velmor/display/markup.hpp"
