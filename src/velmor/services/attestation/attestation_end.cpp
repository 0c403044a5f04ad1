// After a commit: every commit judged as it was made, once, in the order git made them; the seals
// still open finished first, the records written before the commits are marked judged.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/attestation_end_internal.hpp"
#include "velmor/services/attestation/attestation_internal.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::attestation {

namespace fs = std::filesystem;
using detail::attests;
using detail::finish_intents;
using detail::hook_log;
using detail::judge;
using detail::log;
using detail::Made;
using detail::made_since;
using detail::passed_name;
using detail::Pending;
using detail::read_pending;
using detail::short_commit;
using detail::text_member;

namespace {

// How long a pending attestation waits for another process that is archiving it, and one end
// of commits for another that is judging them.
constexpr std::chrono::milliseconds kJudgeWait{2000};

// Once the commits are marked judged, the passes they took go, with any a run cut short left
// behind; those of the commits judged next time stay.
void drop_passes(const fs::path& repo_root, const std::vector<std::string>& listed,
                 const EndReport& report, const std::set<std::string>& next_time) {
  std::set<std::string> names;
  for (const std::string& name : listed) {
    if (name.starts_with(passed_name(""))) names.insert(name);
  }
  for (const CommitVerdict& verdict : report.commits) {
    if (verdict.check == Verdict::checked) names.insert(passed_name(verdict.commit));
  }
  for (const std::string& commit : next_time) names.erase(passed_name(commit));
  for (const std::string& name : names) detail::remove_record(repo_root, name);
}

// The pending attestation attests a commit archived already: what was left of its archiving.
bool left_behind(const fs::path& repo_root, const Pending& pending, const Made& made) {
  try {
    return pending.in_root && attests(repo_root, pending, made).has_value();
  } catch (const std::exception& e) {
    log().debug("the pending attestation was not compared with {}: {}", made.commit, e.what());
    return false;
  }
}

// A pending attestation whose commit is yet to come: what it attests is what is staged, so that
// the commit its writer makes next still finds it. Where git cannot tell, it stays too.
bool still_staged(const fs::path& repo_root, const Pending& pending) {
  const std::optional<std::string> attested = attested_hash(pending.attestation);
  if (!attested) return false;
  const std::optional<std::string> staged = diff_hash(repo_root, {"--staged"});
  return !staged || *staged == *attested;
}

// A pending attestation that attests no commit, archived as dated pending copy; nullopt when it
// still attests what is staged.
std::optional<std::string> archive_stale(const fs::path& repo_root, const Pending& pending) {
  if (still_staged(repo_root, pending)) return std::nullopt;
  std::string stamp = base::utc_now_text();
  std::erase(stamp, ':');
  std::erase(stamp, '-');
  std::string name = archive(repo_root, pending, "pending-" + stamp, std::nullopt);
  // The commit its writer tries next finds no attestation: the check says where it went.
  try {
    detail::write_record(repo_root, detail::kArchivedPendingRecord, Json{{"name", name}});
  } catch (const std::exception& e) {
    log().debug("the archived pending attestation was not noted: {}", e.what());
  }
  return name;
}

bool pending_stale_wanted(const fs::path& repo_root, const EndOptions& options) {
  return options.archive_stale_pending &&
         base::is_regular_file(repo_root / PENDING_ATTESTATION, false);
}

// Whether the repository has anything of velmor's at all: a pending attestation, or the
// platform folder (in a linked worktree, its own or its main checkout's). Elsewhere nothing is
// judged and nothing is made.
bool velmor_is_here(const fs::path& repo_root) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(paths::platform_dir(repo_root), ec)) ||
         base::is_regular_file(repo_root / PENDING_ATTESTATION, false) ||
         fs::is_directory(
             fs::symlink_status(paths::platform_dir(paths::records_root(repo_root)), ec));
}

// The heads of the commits and of those they replaced, read by one reader for the whole batch;
// none where git could not answer (each commit is then read alone, and judged as git answers).
detail::CommitHeads heads_of(const fs::path& repo_root, const std::vector<Made>& made) {
  std::vector<std::string> commits;
  for (const Made& one : made) {
    commits.push_back(one.commit);
    if (!one.replaced.empty()) commits.push_back(one.replaced);
  }
  try {
    return detail::commit_heads(repo_root, commits);
  } catch (const repo::GitFailedError& e) {
    log().debug("the commits were not read at once: {}", e.what());
    return {};
  }
}

// Judges the commits made since the last judged one, under the lock of the end of commits: their
// records written, the last one marked judged, the passes they took dropped.
void judge_made(const fs::path& repo_root, const EndOptions& options,
                const std::vector<std::string>& names, EndReport& report) {
  Json end;
  const std::vector<Made> made = made_since(repo_root, detail::read_record(repo_root, "head"), end);
  std::optional<Pending> pending = read_pending(repo_root);
  // A pending attestation written since the last one was archived unused: that one is no news.
  if (pending &&
      std::find(names.begin(), names.end(), detail::kArchivedPendingRecord) != names.end())
    detail::remove_record(repo_root, detail::kArchivedPendingRecord);
  const detail::CommitHeads heads = heads_of(repo_root, made);
  bool unjudged = false;
  std::set<std::string> next_time;  // the commits judged at the next end of commits
  for (const Made& one : made) {
    if (const fs::path archived = paths::attestations_dir(repo_root) / (one.commit + ".yaml");
        base::is_regular_file(archived, false) &&
        !repo::tracked_as_own_state(repo_root, archived)) {
      // Judged already: by a run cut short before its mark, or the reflog names it twice.
      report.unrecorded.push_back(one.commit);
      // A run cut short once it archived the attestation may have left it in the root.
      if (pending && left_behind(repo_root, *pending, one)) {
        fs::remove(repo_root / PENDING_ATTESTATION);
        pending.reset();
      }
      continue;
    }
    try {
      judge(repo_root, one, options, &one == &made.back(), heads, pending, report);
    } catch (const repo::GitFailedError& e) {
      // No answer is no verdict: the commit, its attestation and what follows wait for a
      // git that answers.
      report.waiting.push_back("commit " + short_commit(one.commit) +
                               " was not judged: " + e.what() +
                               "; it is judged at the next velmor sync, loop start or "
                               "session start");
      end = one.before;
      unjudged = true;
      for (const Made* left = &one; left <= &made.back(); ++left) next_time.insert(left->commit);
      break;
    }
  }
  if (options.record) {
    try {
      options.record(report);
    } catch (const std::exception& e) {
      log().debug("the records of the judged commits were not written: {}", e.what());
    }
  }
  if (!end.is_null()) detail::write_record(repo_root, "head", end);
  drop_passes(repo_root, names, report, next_time);
  if (pending && options.archive_stale_pending && !unjudged)
    report.archived_pending = archive_stale(repo_root, *pending);
}

// The refusals said once, to whichever of `sync` and a session start comes first.
void take_notices(const fs::path& repo_root, EndReport& report) {
  for (const std::string& name : detail::record_names(repo_root, "notice-")) {
    if (std::optional<Json> notice = detail::read_record(repo_root, name)) {
      if (const std::string* line = text_member(*notice, "line")) report.notices.push_back(*line);
    }
    detail::remove_record(repo_root, name);
  }
}

}  // namespace

EndReport end_commits(const fs::path& repo_root, const EndOptions& options) {
  EndReport report;
  if (!velmor_is_here(repo_root)) return report;
  try {
    // The records are listed once: most runs find none but the last entry judged.
    const std::vector<std::string> names = detail::record_names(repo_root, "");
    if (options.listed && !names.empty()) options.listed(names);
    const auto has = [&](std::string_view prefix) {
      return std::any_of(names.begin(), names.end(),
                         [&](const std::string& name) { return name.starts_with(prefix); });
    };
    // Seals still open from earlier commits come first: a later commit never seals a change
    // before the commit that ended it has.
    if (has("seal-")) finish_intents(repo_root, report, names);

    // Most runs find nothing new: that is seen without making or locking anything.
    const std::optional<Json> marker =
        has("head") ? detail::read_record(repo_root, "head") : std::nullopt;
    Json seen;
    const bool nothing_new = made_since(repo_root, marker, seen).empty() &&
                             (seen.is_null() || (marker && *marker == seen));
    // One end of commits at a time: the post-commit hook, `loop start` and session starts may
    // come at once.
    const fs::path commits = paths::commits_dir(repo_root);
    if (!nothing_new)
      (void)base::open_private_dir_beneath(repo_root, paths::commits_dir(fs::path()));
    const utils::filelock::Lock lock =
        nothing_new ? utils::filelock::Lock()
                    : utils::filelock::locked(commits / "judge", kJudgeWait, 0600);
    if (nothing_new && pending_stale_wanted(repo_root, options)) {
      std::optional<Pending> pending = read_pending(repo_root);
      if (pending) report.archived_pending = archive_stale(repo_root, *pending);
    } else if (lock.held()) {
      judge_made(repo_root, options, names, report);
    }

    if (options.take_notices && (has("notice-") || !report.commits.empty()))
      take_notices(repo_root, report);
  } catch (const std::exception& e) {
    log().debug("the end of commits stopped: {}", e.what());
    report.waiting.push_back(std::string("the end of the last commit stopped: ") + e.what());
  }
  if (options.post_commit || !options.take_notices) {
    for (const std::string& line : report.waiting) hook_log(repo_root, line);
    for (const std::string& line : report.refused) hook_log(repo_root, line);
  }
  return report;
}

void mark_history_judged(const fs::path& repo_root) {
  try {
    if (detail::read_record(repo_root, "head")) return;
    Json end;
    (void)made_since(repo_root, std::nullopt, end);
    if (end.is_null()) return;
    (void)base::open_private_dir_beneath(repo_root, paths::commits_dir(fs::path()));
    detail::write_record(repo_root, "head", end);
  } catch (const std::exception& e) {
    log().debug("the commits before set-up were not marked: {}", e.what());
  }
}

void log_for_user(const fs::path& repo_root, const std::string& line) {
  if (velmor_is_here(repo_root)) hook_log(repo_root, line);
}

}  // namespace velmor::services::attestation
