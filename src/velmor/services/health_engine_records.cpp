// The doctor's row of the commit records on their way to the platform.

#include <string>

#include "velmor/services/commit_record.hpp"
#include "velmor/services/health_engine.hpp"
#include "velmor/services/record_outbox.hpp"

namespace velmor::services::health_engine {

// Gives one of three results: pass when sharing is off, pass when nothing waits, and warn
// otherwise, with the count and the `since` value ("?" when absent).
DoctorCheck check_record_upload(const std::filesystem::path& repo_root) {
  const auto make = [](CheckStatus status, std::string detail, std::string fix = "") {
    return DoctorCheck{std::string(kRecordUploadId), std::string(kRecordUploadLabel), status,
                       std::move(detail), std::move(fix)};
  };
  const record_outbox::Waiting waiting = record_outbox::waiting(repo_root);
  // 1 gives "1 commit record waits" and 3 gives "3 commit records wait"; only the warning uses it.
  const std::string count = std::to_string(waiting.count) +
                            (waiting.count == 1 ? " commit record waits" : " commit records wait");
  // Sharing is checked before the count, so records queued earlier only add to a pass and never
  // make a warning.
  if (!commit_record::shared(repo_root)) {
    return make(CheckStatus::pass, "records stay on this machine (share: false)" +
                                       (waiting.count > 0 ? "; " + std::to_string(waiting.count) +
                                                                " queued before are not sent"
                                                          : std::string()));
  }
  if (waiting.count == 0) {
    return make(CheckStatus::pass,
                record_outbox::destination(repo_root)
                    ? "no commit record waits for the platform"
                    : "no linked project with a key: records go with pushes only");
  }
  return make(CheckStatus::warn, count + " for the platform since " + waiting.since.value_or("?"),
              "velmor sync sends them (velmor status checks the platform and the key)");
}

}  // namespace velmor::services::health_engine
