#include "velmor/services/record/settle.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/git_files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/services/attestation/attestation_message.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/record_exchange.hpp"

namespace velmor::services::settle {

namespace fs = std::filesystem;

namespace {

constexpr auto& log = base::log<"velmor_precommit.services.settle">;

// Finishes what a seal cut short left of the change `snapshot` was read of (just now), when the
// reading shows that something may be left: a ledger that ends in "sealed" or "abandoned", or no
// ledger (moved to the sealed changes before the state was). Most runs find the change in flight
// and touch nothing more. True when the change was finished now.
bool finish_read_change(const fs::path& repo_root, const loop_engine::LoopSnapshot& snapshot) {
  if (!snapshot.checked) return false;
  if (const std::optional<base::Json>& last = snapshot.ledger.last) {
    const base::Json* data = base::find_member(*last, "data");
    const base::Json* kind = data != nullptr ? base::find_member(*data, "kind") : nullptr;
    if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() != "sealed" &&
        kind->get_ref<const std::string&>() != "abandoned")
      return false;
  }
  return change_seal::finish_half_done(repo_root, *snapshot.checked);
}

// The state of the change bound to the session, read once; `sealed`: its seal ended now.
std::optional<loop_engine::LoopSnapshot> bound_state(
    const fs::path& repo_root, std::optional<ledger_engine::Slug> change, bool sealed,
    const std::function<std::optional<ledger_engine::Slug>()>& rebound) {
  // Twice at most: the change bound once a seal ended may have had its own seal cut short.
  for (int round = 0; round < 2 && change; ++round, sealed = false) {
    if (!sealed) {
      loop_engine::LoopSnapshot snapshot = loop_engine::read_snapshot(repo_root, *change);
      if (!finish_read_change(repo_root, snapshot)) return snapshot;
    }
    change = rebound ? rebound() : std::nullopt;
  }
  if (!change) return std::nullopt;
  return loop_engine::read_snapshot(repo_root, *change);
}

}  // namespace

bool Settled::sealed(const ledger_engine::Slug& slug) const {
  return std::any_of(end.sealed.begin(), end.sealed.end(),
                     [&](const attestation::Sealed& one) { return one.slug == slug.text(); });
}

Settled settle(const fs::path& repo_root, const Request& request) {
  Settled settled;
  attestation::EndOptions options = request.end;
  if (!options.caller_change) options.caller_change = [&] { return caller_change(repo_root); };
  if (!options.message_attestation) {
    options.message_attestation = [&](const std::string& commit, const std::string& diff_hash) {
      return attestation_message::attestation_of_made(repo_root, commit, diff_hash);
    };
  }
  // Before the end of commits, so that a seal's own costing is not read again at once.
  settled.notes = commit_record::finish_costs(repo_root);
  try {
    commit_record::Ended ended = commit_record::end_commits(repo_root, options);
    settled.end = std::move(ended.end);
    settled.notes += ended.notes;
  } catch (const std::exception& e) {
    log().debug("the last commits were not ended: {}", e.what());
  }
  if (request.push_in_background && settled.notes > 0 && !settled.end.commits.empty()) {
    // The commit git made just now, at its post-commit hook, is on no remote yet; asking git
    // which remotes hold a commit walks the history below it.
    std::optional<std::string> made_now;
    if (options.post_commit) {
      if (const auto dirs = base::git_files::locate_as_git(repo_root, base::git_files::Reads::refs))
        made_now = base::git_files::head_commit(*dirs);
    }
    std::vector<std::string> commits;
    for (const attestation::CommitVerdict& verdict : settled.end.commits) {
      if (verdict.commit != made_now || !verdict.how.starts_with("commit"))
        commits.push_back(verdict.commit);
    }
    for (const std::string& remote : record_exchange::remotes_holding(repo_root, commits))
      record_exchange::push_in_background(repo_root, remote);
  }
  if (request.change) {
    // A change whose seal is pending was just sealed; one a seal left half-done is finished here.
    settled.change_sealed = settled.sealed(*request.change);
    settled.change_sealed =
        change_seal::finish_half_done(repo_root, *request.change) || settled.change_sealed;
  }
  return settled;
}

SessionSettled settle_session(const fs::path& repo_root, const SessionRequest& request) {
  if (request.turn_ends) attestation::end_session_calls(repo_root, *request.turn_ends);
  SessionSettled out;
  std::optional<std::string> bound;
  if (request.change) bound = request.change->text();
  out.settled = settle(repo_root, {.end = {.caller_change = [bound] { return bound; },
                                           .take_notices = request.take_notices}});
  const bool sealed = request.change && out.settled.sealed(*request.change);
  out.state = bound_state(repo_root, request.change, sealed, request.rebound);
  return out;
}

std::optional<std::string> caller_change(const fs::path& repo_root) {
  try {
    const loop_engine::FoundIdentity found = loop_engine::find_identity({.workspace = repo_root});
    if (found.identity) return loop_engine::resolve_session_slug(repo_root, {.found = &found});
    if (std::optional<base::Json> pointer = loop_engine::read_pointer(repo_root, "default")) {
      const base::Json* slug = base::find_member(*pointer, "slug");
      if (slug != nullptr && slug->is_string() && !slug->get_ref<const std::string&>().empty())
        return slug->get<std::string>();
    }
  } catch (const std::exception& e) {
    log().debug("caller's change not found: {}", e.what());
  }
  return std::nullopt;
}

attestation::Committer committer(const fs::path& repo_root) {
  attestation::Committer out;
  try {
    const loop_engine::FoundIdentity found = loop_engine::find_identity({.workspace = repo_root});
    out.person = !found.agent;
    out.agent = found.agent;
    if (found.identity) out.session_id = found.identity->session_id;
  } catch (const std::exception& e) {
    log().debug("committer not found: {}", e.what());
  }
  return out;
}

}  // namespace velmor::services::settle
