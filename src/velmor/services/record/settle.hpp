#pragma once
// What a crash or a commit made with git's hooks off left, settled before a command reads or
// writes a change: the seals begun and cut short are finished, the commits made since the last
// judged one are judged (their changes sealed, their records written, and pushed where a remote
// has the commits already), the changes whose cost waited for a call's tokens are costed again,
// and what a seal left of the change the command is about to work on is finished. Every command
// that works on a change calls this first, once; it prints nothing and never throws.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::settle {

struct Request {
  // The change the command is about to work on, when it knows it before anything is settled.
  std::optional<ledger_engine::Slug> change{};
  // How the commits are judged. Without `caller_change`, the change bound to whoever runs this
  // process (caller_change below) is asked for, at post-commit only, for the commit just made.
  attestation::EndOptions end{};
  // The records of commits judged now that a remote holds already (pushed with git's hooks off)
  // are pushed there by a velmor of their own in the background. Off for a caller that pushes
  // them itself.
  bool push_in_background = true;
};

struct Settled {
  attestation::EndReport end;  // the commits judged and the changes sealed now, seals retried
  std::size_t notes = 0;       // commit records written as git notes now
  // The change the request named is committed: sealed now, or what its seal left finished now.
  bool change_sealed = false;

  // Whether `slug` was sealed now.
  bool sealed(const ledger_engine::Slug& slug) const;
};

Settled settle(const std::filesystem::path& repo_root, const Request& request = {});

// A hook row of an agent's session (the Stop row, the session start), on the change bound to the
// session: where the turn ends, the shell calls the session made end first (they claim no commit
// made after it); then everything is settled, and the state of the change read once. A change
// whose seal ended now is committed and holds no turn back: the session's binding is asked again
// (`rebound`) and the change it names now is read instead. Throws only where the state of the
// change cannot be read.
struct SessionRequest {
  std::optional<ledger_engine::Slug> change{};  // bound to the session
  std::optional<attestation::Committer> turn_ends{};
  bool take_notices = false;  // the refusals said once are taken here
  std::function<std::optional<ledger_engine::Slug>()> rebound{};
};

struct SessionSettled {
  Settled settled;
  // The state of the change the session is bound to now; none when it is bound to none.
  std::optional<loop_engine::LoopSnapshot> state;
};

SessionSettled settle_session(const std::filesystem::path& repo_root,
                              const SessionRequest& request);

// The change bound to whoever runs this process, found as every command finds its identity
// (the agent's session from the environment): the session's pointer, else, without a session,
// the repository's default binding; nullopt when none. Never throws.
std::optional<std::string> caller_change(const std::filesystem::path& repo_root);

// Who runs this process, as a commit's maker: a person, or an agent and its session.
attestation::Committer committer(const std::filesystem::path& repo_root);

}  // namespace velmor::services::settle
