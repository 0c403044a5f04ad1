#pragma once
// Running a velmor command inside the test process as the binary would run it: the same root
// command, working folder, environment and standard input, both output streams captured.
// Starting the binary costs far more than the command itself under the sanitizers, so tests
// that check output, exit status and files call in process; a few binary runs stay as
// end-to-end smoke.
//
// A call changes the process's working folder and environment while it runs (and puts them
// back after): not for tests that run calls on several threads.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace velmor::testing {

// `velmor <args>` in process with the options of a binary run: cwd, env, stdin_data and
// stdin_closed (the time-out does not apply).
RunResult call_velmor(const std::vector<std::string>& args, const RunOptions& options = {});

// Sandbox::run in process: the same folder, environment and input.
RunResult call(const Sandbox& box, const std::vector<std::string>& args,
               const std::string& stdin_data = "",
               std::map<std::string, std::optional<std::string>> env = {});

}  // namespace velmor::testing
