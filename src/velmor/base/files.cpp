#include "velmor/base/files.hpp"
