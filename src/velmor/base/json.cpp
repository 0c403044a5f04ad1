#include "velmor/base/json.hpp"
