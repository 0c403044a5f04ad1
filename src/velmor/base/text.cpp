#include "velmor/base/text.hpp"
