#include "velmor/base/gitignore.hpp"
