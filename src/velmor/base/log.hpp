#pragma once
// Loggers named after the module's dotted name, silent unless switched on through the
// environment variable VELMOR_LOG ("debug", or "name=debug,other=info" per logger), writing
// to standard error.
//
// A call site formats through fmt's type-erased entry point, so it instantiates only the
// argument list: spdlog's own logging templates would put fmt's whole formatting engine into
// every file that logs, which was most of the compile time of the program.

#include <fmt/core.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace velmor::base {

// The spdlog logger of a module, created on first use; later calls return the same one.
// Tests attach their own sinks to it.
std::shared_ptr<spdlog::logger> logger(const char* dotted_name);

// A module's logger as the code uses it: debug lines, formatted only when they are written.
class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> impl) : impl_(std::move(impl)) {}

  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    if (debug_enabled()) write_debug(fmt::vformat(format, fmt::make_format_args(args...)));
  }
  [[nodiscard]] bool debug_enabled() const;
  [[nodiscard]] const std::string& name() const;

 private:
  void write_debug(std::string_view line) const;

  std::shared_ptr<spdlog::logger> impl_;
};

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
const Logger& log() {
  static const Logger instance(logger(Name.text));
  return instance;
}

}  // namespace velmor::base
