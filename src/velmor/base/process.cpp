#include "velmor/base/process.hpp"
