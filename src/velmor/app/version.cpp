#include "velmor/app/version.hpp"
