#pragma once
// Loggers named after the module's dotted name, silent unless switched on through the
// environment variable VELMOR_LOG ("debug", or "name=debug,other=info" per logger), writing
// to standard error.

#include <spdlog/logger.h>

#include <cstddef>
#include <memory>

namespace velmor::base {

// The logger of a module, created on first use; later calls return the same one. Cheap
// enough to call at start-up; keep the result in a function-local static where it is hot.
std::shared_ptr<spdlog::logger> logger(const char* dotted_name);

// A text that can be a template argument, so a logger's name can pick its accessor.
template <std::size_t N>
struct fixed_string {
  char text[N]{};
  constexpr fixed_string(const char (&from)[N]) {  // NOLINT: implicit from a literal on purpose
    for (std::size_t i = 0; i < N; ++i) text[i] = from[i];
  }
};

// The logger named `Name`: made on first use and kept in a function-local static, so nothing
// runs before main and a hot path pays one guard check. A module takes its own with
//   constexpr auto& log = base::log<"velmor_precommit.<module>">;
template <fixed_string Name>
spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> instance = logger(Name.text);
  return *instance;
}

}  // namespace velmor::base
