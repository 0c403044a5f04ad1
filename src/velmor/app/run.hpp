#pragma once

namespace velmor::app {

// Parses the command line, runs the command and returns the process exit status.
int run(int argc, char** argv);

}  // namespace velmor::app
