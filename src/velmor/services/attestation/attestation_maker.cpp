// Who made a commit no hook saw: the shell calls of agents' sessions that ran git to make
// commits, kept by their hook rows, and the one that fits a commit judged later.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git_subcommands.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/attestation_internal.hpp"

namespace velmor::services::attestation {

namespace fs = std::filesystem;
using detail::log;
using detail::text_member;

namespace {

// A shell call runs this long at most (the agents' own limit on one call): a commit made later
// is no longer that call's.
constexpr std::int64_t kCallBound = 600;
// A session's record keeps its last few calls, and goes a day after its last.
constexpr std::size_t kCallsKept = 16;
constexpr std::int64_t kRecordLife = 24 * 3600;
constexpr std::string_view kCallRecord = "call-";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch())
      .count();
}

std::string record_name(const std::string& agent, const std::string& session_id) {
  return std::string(kCallRecord) + base::sha256_hex(agent + "\n" + session_id).substr(0, 24);
}

// Whether git, run as `sub`, makes a commit of the road `road`.
bool makes(std::string_view sub, Road road) {
  const bool merge = road == Road::merge;
  if (sub == "commit") return road == Road::commit || road == Road::amend || merge;
  if (sub == "merge") return merge;
  if (sub == "pull") return merge || road == Road::rebase;
  if (sub == "rebase") return road == Road::rebase;
  if (sub == "revert") return road == Road::revert;
  if (sub == "cherry-pick") return road == Road::cherry_pick;
  return sub == "am" && road == Road::am;
}

// The list a member holds; an empty one for anything else.
const Json& list_member(const Json& object, std::string_view key) {
  static const Json empty = Json::array();
  const Json* member = base::find_member(object, key);
  return member != nullptr && member->is_array() ? *member : empty;
}

// Whether a call may still have made a commit of `road` that no hook saw. `git commit` and
// `git merge` make one commit an invocation at most: a call whose git is only these is used up
// once each invocation is accounted for, seen by git's hooks (the check before the commit ran in
// the call's own process: refused, or the commit then seen by the post-commit hook) or a commit
// judged its own. Other subcommands (rebase, pull, revert, cherry-pick, am) may make many.
bool may_have_made(const Json& call, Road road) {
  const Json& git = list_member(call, "git");
  bool fits = false;
  bool many = false;
  std::int64_t invocations = 0;
  for (const Json& sub : git) {
    if (!sub.is_string()) continue;
    const std::string& name = sub.get_ref<const std::string&>();
    fits = fits || makes(name, road);
    if (name == "commit" || name == "merge") {
      ++invocations;
    } else {
      many = true;
    }
  }
  if (!fits) return false;
  if (many) return true;
  const Json* seen = base::find_member(call, "seen");
  const std::int64_t accounted = (seen != nullptr ? base::as_int64(*seen).value_or(0) : 0) +
                                 static_cast<std::int64_t>(list_member(call, "made").size());
  return accounted < invocations;
}

std::int64_t newest_call(const Json& record) {
  std::int64_t newest = 0;
  for (const Json& call : list_member(record, "calls")) {
    if (const Json* at = base::find_member(call, "at"); at != nullptr && at->is_number_integer())
      newest = std::max(newest, at->get<std::int64_t>());
  }
  return newest;
}

// The kept calls of `caller`'s session, handed to `change`; written back when it says it changed
// them. Never throws: what cannot be read or written is logged as `what` not noted.
void change_calls(const fs::path& repo_root, const Committer& caller, std::string_view what,
                  const std::function<bool(Json& calls)>& change) {
  if (!caller.agent || !caller.session_id) return;
  try {
    const std::string name = record_name(*caller.agent, *caller.session_id);
    std::optional<Json> record = detail::read_record(repo_root, name);
    const Json* calls = record ? base::find_member(*record, "calls") : nullptr;
    if (calls == nullptr || !calls->is_array()) return;
    if (change((*record)["calls"])) detail::write_record(repo_root, name, *record);
  } catch (const std::exception& e) {
    log().debug("the calls of session {} were not noted {}: {}", *caller.session_id, what,
                e.what());
  }
}

}  // namespace

std::vector<std::string> commit_making_git(std::string_view shell_line) {
  static constexpr std::string_view kMaking[] = {"commit", "merge",  "revert", "cherry-pick",
                                                 "am",     "rebase", "pull"};
  std::vector<std::string> making;
  for (std::string& sub : repo::git_subcommands(shell_line)) {
    if (std::find(std::begin(kMaking), std::end(kMaking), sub) != std::end(kMaking))
      making.push_back(std::move(sub));
  }
  return making;
}

void note_commit_call(const fs::path& repo_root, const Committer& caller,
                      const std::optional<std::string>& change,
                      const std::vector<std::string>& git) {
  if (git.empty() || !caller.agent || !caller.session_id) return;
  try {
    // A repository not set up for velmor gets nothing of it from a hook.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(paths::platform_dir(repo_root), ec))) return;
    const std::string name = record_name(*caller.agent, *caller.session_id);
    Json record = detail::read_record(repo_root, name).value_or(Json::object());
    Json calls = Json::array();
    const std::int64_t now = now_seconds();
    for (const Json& call : list_member(record, "calls")) {
      const Json* at = base::find_member(call, "at");
      if (at != nullptr && at->is_number_integer() && at->get<std::int64_t>() > now - kRecordLife)
        calls.push_back(call);
    }
    Json call = Json{{"at", now}, {"git", git}};
    call["change"] = change ? Json(*change) : Json(nullptr);
    calls.push_back(std::move(call));
    if (calls.size() > kCallsKept) calls.erase(calls.begin(), calls.end() - kCallsKept);
    record = Json{{"agent", *caller.agent}, {"session_id", *caller.session_id}, {"calls", calls}};
    detail::write_record(repo_root, name, record);
  } catch (const std::exception& e) {
    log().debug("the shell call of session {} was not kept: {}", *caller.session_id, e.what());
  }
}

void end_session_calls(const fs::path& repo_root, const Committer& caller) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().now().time_since_epoch())
          .count();
  change_calls(repo_root, caller, "ended", [&](Json& calls) {
    bool ended = false;
    for (Json& call : calls) {
      if (!call.is_object() || call.contains("ended_ms")) continue;
      call["ended_ms"] = now;
      ended = true;
    }
    return ended;
  });
}

void note_hooks_ran(const fs::path& repo_root, const Committer& caller) {
  const std::int64_t now = now_seconds();
  change_calls(repo_root, caller, "seen by git's hooks", [&](Json& calls) {
    // The call running now is the newest one that runs `git commit` or `git merge`.
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
      const Json* at = base::find_member(*call, "at");
      if (at == nullptr || !at->is_number_integer() || at->get<std::int64_t>() < now - kCallBound)
        return false;
      const Json& git = list_member(*call, "git");
      if (std::none_of(git.begin(), git.end(), [](const Json& sub) {
            return sub == Json("commit") || sub == Json("merge");
          }))
        continue;
      const Json* seen = base::find_member(*call, "seen");
      (*call)["seen"] = (seen != nullptr ? base::as_int64(*seen).value_or(0) : 0) + 1;
      return true;
    }
    return false;
  });
}

namespace detail {

std::optional<CallMaker> call_maker(const fs::path& repo_root, Road road, std::int64_t committed,
                                    const std::string& commit) {
  std::optional<CallMaker> found;
  std::set<std::string> sessions;
  std::string found_record;
  std::size_t found_call = 0;
  try {
    const std::int64_t now = now_seconds();
    for (const std::string& name : record_names(repo_root, kCallRecord)) {
      const std::optional<Json> record = read_record(repo_root, name);
      if (!record) continue;
      if (newest_call(*record) < now - kRecordLife) {
        remove_record(repo_root, name);
        continue;
      }
      const std::string* agent = text_member(*record, "agent");
      const std::string* session = text_member(*record, "session_id");
      if (agent == nullptr || session == nullptr) continue;
      // The newest call that fits: the commit came after it began (within the second the
      // commit's time is cut to) and before it could have ended.
      const Json* fitting = nullptr;
      std::size_t place = 0;
      const Json& calls = list_member(*record, "calls");
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const Json& call = calls[i];
        const Json* at = base::find_member(call, "at");
        if (at == nullptr || !at->is_number_integer()) continue;
        const std::int64_t began = at->get<std::int64_t>();
        if (began > committed + 1 || committed > began + kCallBound) continue;
        // A call that ended before the commit's second made none of it.
        const Json* ended_ms = base::find_member(call, "ended_ms");
        const std::optional<std::int64_t> ended =
            ended_ms != nullptr ? base::as_int64(*ended_ms) : std::nullopt;
        if (ended && committed * 1000 > *ended) continue;
        if (!may_have_made(call, road)) continue;
        fitting = &call;
        place = i;
      }
      if (fitting == nullptr) continue;
      sessions.insert(*agent + "\n" + *session);
      CallMaker maker;
      maker.committer.agent = *agent;
      maker.committer.session_id = *session;
      if (const std::string* change = text_member(*fitting, "change")) maker.change = *change;
      found = std::move(maker);
      found_record = name;
      found_call = place;
    }
  } catch (const std::exception& e) {
    log().debug("the shell calls of the sessions were not read: {}", e.what());
    return std::nullopt;
  }
  // Two sessions whose calls both fit: neither is known to have made it.
  if (sessions.size() != 1) return std::nullopt;
  // The call made this commit: a commit it makes with one invocation is made once.
  try {
    if (std::optional<Json> record = read_record(repo_root, found_record)) {
      Json& call = (*record)["calls"][found_call];
      if (!call.contains("made") || !call["made"].is_array()) call["made"] = Json::array();
      call["made"].push_back(commit);
      write_record(repo_root, found_record, *record);
    }
  } catch (const std::exception& e) {
    log().debug("the commit {} was not kept with its call: {}", commit, e.what());
  }
  return found;
}

}  // namespace detail

}  // namespace velmor::services::attestation
