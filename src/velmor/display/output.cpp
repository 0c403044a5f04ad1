#include "velmor/display/output.hpp"
