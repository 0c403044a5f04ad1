// The outbox of records for the platform, and their send.

#include "velmor/services/record/record_outbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/protocol/transport.hpp"
#include "velmor/repo/context.hpp"
#include "velmor/repo/local_config.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::record_outbox {

namespace fs = std::filesystem;
namespace http = protocol::http_client;
using base::Json;

namespace {

constexpr auto& outbox_log = base::log<"velmor_precommit.services.record_outbox">;

constexpr std::string_view kSuffix = ".json";
// A record is one line of a few kilobytes.
constexpr std::uintmax_t kRecordCap = 1024 * 1024;

// The commit a file of the outbox is of; nullopt for what is not one (a temporary file, the
// lock).
std::optional<std::string> commit_of(std::string_view name) {
  // Only a name of 40 or 64 lowercase hex digits followed by ".json" counts, so the ".send" lock
  // and temporary files are skipped.
  if (!name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  if (stem.size() != 40 && stem.size() != 64) return std::nullopt;
  const bool hex = std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex) return std::nullopt;
  return std::string(stem);
}

struct Queued {
  std::string commit;
  fs::path file;
  // The file's modification time in nanoseconds, taken as the moment the record was queued and
  // used for the oldest-first order.
  std::int64_t queued_ns = 0;
};

// The waiting records, oldest first.
std::vector<Queued> queued(const fs::path& repo_root) {
  std::vector<Queued> out;
  const fs::path folder = paths::outbox_dir(repo_root);
  std::error_code ec;
  // symlink_status, so an outbox that is a symlink counts as no folder; where listing fails, ec is
  // set and the loop sees no entries.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return out;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    const std::optional<std::string> commit = commit_of(entry.path().filename().string());
    struct stat st {};
    // lstat rather than stat, so a symlink named like a record is skipped instead of followed.
    if (!commit || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // One git tracks came with a commit: not this clone's to send.
    if (repo::tracked_as_own_state(repo_root, entry.path())) continue;
    out.push_back(
        {*commit, entry.path(),
         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  // Files with the same time fall back to the commit name, so every listing gives the same order.
  std::sort(out.begin(), out.end(), [](const Queued& a, const Queued& b) {
    return a.queued_ns != b.queued_ns ? a.queued_ns < b.queued_ns : a.commit < b.commit;
  });
  return out;
}

// The record a file holds, as the body to send; a file cut short (or otherwise no record of its
// commit) is written anew from the commit's note when that holds its record.
std::optional<Json> body_of(const fs::path& repo_root, const Queued& item) {
  // Read with kRecordCap as its cap; where the read fails, the commit's note is tried below.
  const base::FileRead read = base::read_regular_file(item.file, kRecordCap, false);
  if (read) {
    const std::optional<Json> line = base::parse_json(base::strip(read.data));
    const commit_record::NoteRead note = commit_record::parse_note(read.data);
    // The file is used as it is only where it parses as JSON and, as a note, holds exactly one
    // record, of this very commit.
    if (line && note.records.size() == 1 && note.records[0].commit == item.commit) return line;
  }
  const commit_record::CommitRecords records =
      commit_record::records_of(item.commit, commit_record::read_note(repo_root, item.commit));
  // Neither the file nor the note holds a record of ours: the caller drops the file.
  if (records.own.empty()) return std::nullopt;
  const std::string line = records.own.back().to_line();
  // The queue file is written anew from the note's last own record, so the next send can read it
  // directly.
  enqueue(repo_root, item.commit, line);
  return base::parse_json(line);
}

}  // namespace

std::optional<Destination> destination(const fs::path& repo_root) {
  // A destination needs shared records, a project_id that is an integer or a non-empty string, and
  // an API context with a key and no refusal.
  if (!commit_record::shared(repo_root)) return std::nullopt;
  const Json config = repo::read_local_config(repo_root);
  const Json* project = base::find_member(config, "project_id");
  if (project == nullptr || !(project->is_number_integer() ||
                              (project->is_string() && !project->get<std::string>().empty())))
    return std::nullopt;
  const repo::ApiInspection api = repo::inspect_api_context(repo_root);
  if (!api.refusal.empty() || api.context.api_key.empty()) return std::nullopt;
  return Destination{*project, api.context.api_key, api.context.api_url};
}

bool enqueue(const fs::path& repo_root, std::string_view commit, std::string_view line) {
  // The commit is checked by the same rule as the file names, so only a full hex object name can
  // become a queue file.
  if (!commit_of(std::string(commit) + std::string(kSuffix))) return false;
  try {
    (void)base::open_private_dir_beneath(repo_root, paths::outbox_dir(fs::path()));
    base::atomic_write_or_throw(paths::outbox_dir(repo_root) / (std::string(commit) + ".json"),
                                std::string(line) + "\n", 0600);
    return true;
  } catch (const std::exception& e) {
    outbox_log().debug("record of {} not queued: {}", commit, e.what());
    attestation::log_for_user(repo_root, "the record of commit " +
                                             std::string(commit.substr(0, 7)) +
                                             " was not queued for the platform: " + e.what());
    return false;
  }
}

bool replace_waiting(const fs::path& repo_root, std::string_view commit, std::string_view line) {
  const std::string name = std::string(commit) + std::string(kSuffix);
  struct stat st {};
  // Only where a regular file of this commit is already waiting; a commit that was sent or never
  // queued is not queued by this.
  if (!commit_of(name) || ::lstat((paths::outbox_dir(repo_root) / name).c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return false;
  return enqueue(repo_root, commit, line);
}

std::size_t drop_waiting(const fs::path& repo_root) {
  std::size_t dropped = 0;
  for (const Queued& item : queued(repo_root)) {
    std::error_code ec;
    // Counts only the files actually removed.
    if (fs::remove(item.file, ec)) ++dropped;
  }
  return dropped;
}

Waiting waiting(const fs::path& repo_root) {
  Waiting out;
  const std::vector<Queued> items = queued(repo_root);
  out.count = items.size();
  if (!items.empty()) {
    // The oldest item's queue time, to the whole second.
    out.since = base::format_utc_seconds(items.front().queued_ns / 1'000'000'000);
  }
  return out;
}

SendReport send_waiting(const fs::path& repo_root, std::chrono::milliseconds bound) {
  SendReport report;
  try {
    std::vector<Queued> items = queued(repo_root);
    if (items.empty()) return report;
    // left starts at the whole count and drops with each record sent or dropped, so after an early
    // stop it tells how many still wait.
    report.left = items.size();
    const std::optional<Destination> to = destination(repo_root);
    // No destination: nothing is sent and every record stays queued.
    if (!to) return report;
    // One sender at a time: another one (the background send of the last commit) is at it.
    const utils::filelock::Lock lock = utils::filelock::locked(
        paths::outbox_dir(repo_root) / ".send", std::chrono::milliseconds(0), 0600);
    if (!lock.held()) return report;
    (void)base::remove_stale_temporaries_in(paths::outbox_dir(repo_root));
    const protocol::transport::NetworkBound within(bound);
    http::ClientSettings settings;
    // Connection and request each get at most the bound, never more than the client's own
    // defaults.
    settings.connect_timeout = std::min(settings.connect_timeout, bound);
    settings.request_timeout = std::min(settings.request_timeout, bound);
    for (const Queued& item : items) {
      std::error_code ec;
      const std::optional<Json> body = body_of(repo_root, item);
      if (!body) {
        fs::remove(item.file, ec);
        --report.left;
        ++report.dropped;
        attestation::log_for_user(repo_root, "the queued record of commit " +
                                                 item.commit.substr(0, 7) +
                                                 " could not be read and was dropped");
        continue;
      }
      http::Request request;
      request.method = "POST";
      request.path = http::project_path(to->project_id) + std::string(CHANGES_PATH);
      request.body = *body;
      try {
        http::send(to->api_url, to->api_key, request, settings);
      } catch (const http::PlatformError& e) {
        const std::optional<int> status = e.status();
        // A 409 counts as sent: the file is removed below, as after a success.
        if (status && *status == 409) {
          // The platform has this commit's record already.
        } else if (status && (*status == 400 || *status == 413 || *status == 422)) {
          fs::remove(item.file, ec);
          --report.left;
          ++report.dropped;
          attestation::log_for_user(repo_root, "the platform refused the record of commit " +
                                                   item.commit.substr(0, 7) + ": " + e.what());
          continue;
        } else {
          // Any other failure stops the whole send, leaving this record and the ones after it
          // queued for the next call, oldest first.
          report.problem = e.what();
          break;
        }
      }
      fs::remove(item.file, ec);
      --report.left;
      ++report.sent;
    }
  } catch (const std::exception& e) {
    outbox_log().debug("records not sent: {}", e.what());
    // A failure outside the per-record handler ends the send with its message as the problem, and
    // the counts so far stay.
    report.problem = e.what();
  }
  return report;
}

}  // namespace velmor::services::record_outbox
