#include "velmor/app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "velmor/app/groups.hpp"
#include "velmor/cli/command_line.hpp"

namespace velmor::app {

int run(int argc, char** argv) {
  cli::install_interrupt_handler();
  cli::set_root_command(&main);
  try {
    return cli::run(main(), argc, argv);
  } catch (const std::exception& e) {
    // Only building the root itself can get here; the run catches everything else.
    std::fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: unexpected failure\n");
  }
  return EXIT_FAILURE;
}

}  // namespace velmor::app
