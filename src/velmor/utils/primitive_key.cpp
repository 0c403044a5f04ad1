#include "velmor/utils/primitive_key.hpp"
