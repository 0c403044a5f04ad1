#pragma once
// Loggers named after the module's dotted name, silent unless switched on through the
// environment variable VELMOR_LOG ("debug", or "name=debug,other=info" per logger), writing
// to standard error.

#include <spdlog/logger.h>

#include <memory>

namespace velmor::base {

// The logger of a module, created on first use; later calls return the same one. Cheap
// enough to call at start-up; keep the result in a function-local static where it is hot.
std::shared_ptr<spdlog::logger> logger(const char* dotted_name);

}  // namespace velmor::base
