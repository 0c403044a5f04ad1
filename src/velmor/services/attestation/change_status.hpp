#pragma once
// The status of a change that exists, as `loop status` shows it: which change the caller means
// (a slug given, else the change bound to the caller's session or the single one in flight; a
// new one is never made), its loop state and ledger (a sealed change as it was at its commit),
// the summary and the gate's verdict. Prints nothing; fails with loop_engine::LoopError.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::change_status {

// Who asks: the agent and session as loop_engine::find_identity takes them (the workspace is
// the repository).
struct Caller {
  std::optional<std::string> agent{};
  std::optional<std::string> session_id{};
};

// Why a command typed by hand found no change to work on, in one line "no active change — ...":
// nothing is in flight ("run `velmor loop start <slug>` first"), or several changes are and none
// is bound to the caller; then each is named with the sessions bound to it, and how to pick one:
// `pick` (the command with its slug, "velmor loop status <slug>"), or `command` run as one of
// those sessions (VELMOR_AGENT and VELMOR_SESSION_ID).
std::string no_change_message(const std::filesystem::path& repo_root,
                              const std::vector<std::string>& in_flight, std::string_view pick,
                              std::string_view command);

// The change a command works on: `slug` when given, else the caller's binding or the single
// change in flight. Throws LoopError with no_change_message() for `command` ("velmor loop
// status").
std::string resolve_existing(const std::filesystem::path& repo_root,
                             const std::optional<std::string>& slug, const Caller& caller = {},
                             std::string_view command = "velmor loop status");

// The state and ledger of a change that must exist: with neither state nor ledger (a binding
// that points nowhere), the newest sealed change of the slug, else LoopError. A state file that
// is no state is a LoopError too.
loop_engine::LoopSnapshot existing_snapshot(const std::filesystem::path& repo_root,
                                            const std::string& slug, bool with_milestones = false);

// What the status views say of a sealed ledger no longer what its seal pinned.
inline constexpr std::string_view PIN_BROKEN =
    "the sealed ledger does not match its archived attestation: it was cut or rewritten after "
    "the seal";

struct ChangeStatus {
  loop_engine::StatusSummary summary;  // its milestones listed when asked for
  loop_engine::GateVerdict verdict;
  // A sealed change whose ledger is no longer what its seal pinned: its chain may hold, yet the
  // ledger verifies no more.
  bool pin_broken = false;
  // The chain holds and nothing was rewritten since the seal.
  bool verified() const { return summary.chain.ok && !pin_broken; }
};

// The status of the change `slug` names, else of the caller's change.
ChangeStatus caller_status(const std::filesystem::path& repo_root, const Caller& caller,
                           bool with_milestones = false,
                           const std::optional<std::string>& slug = std::nullopt);

// The credited milestone kinds a status line names, sorted: every one but "bypassed-control",
// which records a control skipped rather than progress and has lines of its own.
std::vector<std::string> progress_kinds(const loop_engine::StatusSummary& summary);

// What a bypassed-control milestone says in a few words: "commit <sha7> (<how>): <why>" for a
// commit no check passed, else its control and why.
std::string bypass_text(const base::Json& milestone);

}  // namespace velmor::services::change_status
