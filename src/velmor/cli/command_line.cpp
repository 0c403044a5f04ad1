#include "velmor/cli/command_line.hpp"
