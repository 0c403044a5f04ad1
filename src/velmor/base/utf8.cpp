#include "velmor/base/utf8.hpp"
