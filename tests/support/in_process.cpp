#include "support/in_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/env_guard.hpp"
#include "velmor/app/groups.hpp"
#include "velmor/app/run.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/output.hpp"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

// The input of the call: a file holding the data (so the command reads a real descriptor, as
// from a pipe that was closed), or /dev/null.
std::FILE* input_of(const RunOptions& options) {
  if (options.stdin_closed) return std::fopen("/dev/null", "rb");
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::system_error(errno, std::generic_category(), "tmpfile");
  if (std::fwrite(options.stdin_data.data(), 1, options.stdin_data.size(), file) !=
          options.stdin_data.size() ||
      std::fflush(file) != 0) {
    const int error = errno;
    std::fclose(file);
    throw std::system_error(error, std::generic_category(), "writing the call's input");
  }
  std::rewind(file);
  return file;
}

void prepare_once() {
  static const bool ready = [] {
    app::prepare();
    return true;
  }();
  (void)ready;
}

}  // namespace

RunResult call_velmor(const std::vector<std::string>& args, const RunOptions& options) {
  prepare_once();
  RunResult result;
  std::ostringstream out;
  std::ostringstream err;
  {
    EnvGuard environment;
    for (const auto& [name, value] : options.env) environment.set(name, value);
    const ScopedCwd folder(options.cwd);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(input_of(options), &std::fclose);
    // The binary's own decision off a terminal, from the call's environment.
    const bool colour = display::output::wants_colour(
        {false, std::getenv("NO_COLOR"), std::getenv("FORCE_COLOR"), std::getenv("TERM")});
    const display::output::ScopedCapture capture(out, err, colour,
                                                 !display::output::can_draw_boxes());
    cli::Io io;
    io.in = in.get();
    result.status = cli::run(app::main(), args, io);
  }
  result.out = out.str();
  result.err = err.str();
  return result;
}

RunResult call(const Sandbox& box, const std::vector<std::string>& args,
               const std::string& stdin_data,
               std::map<std::string, std::optional<std::string>> env) {
  return call_velmor(args, box.run_options(stdin_data, std::move(env)));
}

}  // namespace velmor::testing
