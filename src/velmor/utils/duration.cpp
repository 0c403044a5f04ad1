#include "velmor/utils/duration.hpp"
