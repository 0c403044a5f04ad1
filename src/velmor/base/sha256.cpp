#include "velmor/base/sha256.hpp"
