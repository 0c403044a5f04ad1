// The doctor's row of the commit records on their way out: as git notes, pushed with the commits,
// and to the platform.

#include <string>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/services/health/health_engine.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/record_outbox.hpp"

namespace velmor::services::health_engine {

namespace {

// Picks singular or plural wording: 1 gives "1 commit record waits", 3 gives "3 commit records
// wait", and 0 takes the plural.
std::string counted_records(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " commit record waits" : " commit records wait");
}

}  // namespace

DoctorCheck check_record_upload(const std::filesystem::path& repo_root) {
  std::vector<std::string> warnings;
  std::vector<std::string> fixes;
  // What git has not taken: nothing of it goes with a push until it has.
  const commit_record::WaitingNotes notes = commit_record::waiting_notes(repo_root);
  // A count of unwritten notes wins the warning over the lock; the lock is warned about alone only
  // when nothing waits.
  if (notes.count > 0) {
    warnings.push_back(
        counted_records(notes.count) +
        (notes.count == 1 ? " to be written as a git note: " : " to be written as git notes: ") +
        notes.why.value_or("git did not take them"));
  } else if (notes.lock) {
    warnings.push_back("git's lock " + notes.lock->string() +
                       " is in the way of the next commit record");
  }
  // The lock's fix ends in velmor sync itself, so it takes the place of the plain sync fix when
  // both apply.
  if (notes.lock) {
    fixes.push_back("remove " + notes.lock->string() + " when no git runs, then velmor sync");
  } else if (notes.count > 0) {
    fixes.push_back("velmor sync writes them");
  }
  const record_outbox::Waiting waiting = record_outbox::waiting(repo_root);
  // This suffix is appended only where records stay local; 2 queued gives "; 2 queued before are
  // not sent".
  const std::string queued_before =
      waiting.count > 0 ? "; " + std::to_string(waiting.count) + " queued before are not sent" : "";
  std::string state;
  // Only the first matching branch applies: an unreadable config or a share value that is not
  // boolean is reported before sharing is read.
  if (const std::optional<std::string> why = commit_record::config_unreadable(repo_root)) {
    warnings.push_back(*why + ": records stay on this machine" + queued_before);
    fixes.push_back("fix or remove that file");
  } else if (const std::optional<std::string> value = commit_record::share_not_boolean(repo_root)) {
    warnings.push_back("share: " + *value +
                       " is neither true nor false: records stay on this machine" + queued_before);
    fixes.push_back("write share: false (or share: true) in .velmor/.platform/config.yaml");
  } else if (!commit_record::shared(repo_root)) {
    state = "records stay on this machine (share: false)" + queued_before;
  } else if (!record_outbox::destination(repo_root)) {
    // These two branches only set the state text and add no warning.
    state = "no linked project with a key: records go with pushes only" + queued_before;
  } else if (waiting.count == 0) {
    state = "no commit record waits for the platform";
  } else {
    // The time is shown as "?" when the outbox gives none.
    warnings.push_back(counted_records(waiting.count) + " for the platform since " +
                       waiting.since.value_or("?"));
    fixes.push_back("velmor sync sends them (velmor status checks the platform and the key)");
  }
  // With no warnings, one of the three state branches has run, so the pass detail is never empty.
  if (warnings.empty())
    return DoctorCheck{std::string(kRecordUploadId), std::string(kRecordUploadLabel),
                       CheckStatus::pass, state, ""};
  // Any warning, even a lock alone, yields warn and never fail.
  return DoctorCheck{std::string(kRecordUploadId), std::string(kRecordUploadLabel),
                     CheckStatus::warn, base::join(warnings, "; "), base::join(fixes, "; ")};
}

}  // namespace velmor::services::health_engine
