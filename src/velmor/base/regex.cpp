#include "velmor/base/regex.hpp"
