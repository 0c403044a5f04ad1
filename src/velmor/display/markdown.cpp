#include "velmor/display/markdown.hpp"
