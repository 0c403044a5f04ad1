#pragma once
// The `loop` command group:
// - `loop start <slug>` creates the change's state (or keeps it) and binds the caller's
//   session, else the repository default, to it.
// - `loop advance [<slug>]` moves the change to another loop and/or reloads its waves.
// - `loop report [<slug>]` prints the full process view of a change with the impact of its
//   uncommitted files.
// - `loop status [--brief]` shows the active change's loop and ledger state; with
//   `--from-hook` it answers as the agent's session-start context for the change bound to
//   the hook's own session, and stays silent without one.
// - `loop abandon <slug> --reason TEXT` ends a change without a commit.
// - `loop watch [--slug S]` shows the changes in flight live (declared by its own module).
// - `loop gate --agent A` is the stop gate: while the loop criteria of the change bound to
//   the session are unmet it holds back the end of the turn in the agent's own format, at
//   most GATE_BLOCK_CAP times per loop; met, capped, or no bound change lets the turn end.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::loop_cmd {

// Declares the group, registered on the root group as "loop".
cli::Command loop();

}  // namespace velmor::commands::loop_cmd
