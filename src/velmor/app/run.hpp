#pragma once

namespace velmor::app {

// Sets up what every command run needs: the root command, the agent adapters and the command
// tree the tool tally reads. Runs once per process; the in-process test runner calls it too.
void prepare();

// Parses the command line, runs the command and returns the process exit status.
int run(int argc, char** argv);

}  // namespace velmor::app
