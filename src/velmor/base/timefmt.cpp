#include "velmor/base/timefmt.hpp"
