#include "velmor/app/run.hpp"

#include "velmor/app/groups.hpp"
#include "velmor/cli/command_line.hpp"

namespace velmor::app {

int run(int argc, char** argv) {
  cli::install_interrupt_handler();
  cli::set_root_command(&main);
  return cli::run(main(), argc, argv);
}

}  // namespace velmor::app
