#include "velmor/app/groups.hpp"
