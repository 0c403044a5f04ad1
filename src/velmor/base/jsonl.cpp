#include "velmor/base/jsonl.hpp"
