#pragma once
// The status of a change that exists, as `loop status` shows it: which change the caller means
// (a slug given, else the change bound to the caller's session or the single one in flight; a
// new one is never made), its loop state and ledger (a sealed change as it was at its commit),
// the summary and the gate's verdict. Prints nothing; fails with loop_engine::LoopError.

#include <filesystem>
#include <optional>
#include <string>

#include "velmor/services/loop_engine.hpp"

namespace velmor::services::change_status {

// Who asks: the agent and session as loop_engine::find_identity takes them (the workspace is
// the repository).
struct Caller {
  std::optional<std::string> agent{};
  std::optional<std::string> session_id{};
};

// The change a command works on: `slug` when given, else the caller's binding or the single
// change in flight. Throws LoopError naming the changes in flight, or how to start one.
std::string resolve_existing(const std::filesystem::path& repo_root,
                             const std::optional<std::string>& slug, const Caller& caller = {});

// The state and ledger of a change that must exist: with neither state nor ledger (a binding
// that points nowhere), the newest sealed change of the slug, else LoopError. A state file that
// is no state is a LoopError too.
loop_engine::LoopSnapshot existing_snapshot(const std::filesystem::path& repo_root,
                                            const std::string& slug, bool with_milestones = false);

struct ChangeStatus {
  loop_engine::StatusSummary summary;  // its milestones listed when asked for
  loop_engine::GateVerdict verdict;
};

// The status of the caller's change.
ChangeStatus caller_status(const std::filesystem::path& repo_root, const Caller& caller,
                           bool with_milestones = false);

}  // namespace velmor::services::change_status
