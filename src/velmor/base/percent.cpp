#include "velmor/base/percent.hpp"
