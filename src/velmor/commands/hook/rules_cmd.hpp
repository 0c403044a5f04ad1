#pragma once
// The `rules` command group. `rules context` is the read-only emitter that agents' hook rows
// run at session start, before a git commit or push, and (the enforcement row) before every
// shell call: it answers with the cached rules that apply, and for a commit the guardrail
// results over the staged changes and the session's loop status, as the agent's injection
// JSON. It never blocks, and it stays silent (status 0, no output) when it has nothing to say
// or anything goes wrong.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::rules_cmd {

// Declares the group with `rules context`; the root group registers it as "rules", with `rules
// show` added.
cli::Command rules();

}  // namespace velmor::commands::rules_cmd
