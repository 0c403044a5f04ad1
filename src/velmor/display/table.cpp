#include "velmor/display/table.hpp"
