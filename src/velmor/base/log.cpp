#include "velmor/base/log.hpp"
