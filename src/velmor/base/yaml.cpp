#include "velmor/base/yaml.hpp"
