#include "velmor/base/wildcard.hpp"
