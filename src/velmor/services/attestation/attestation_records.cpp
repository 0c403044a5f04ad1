// What the check and the end of a commit keep: the records of `.velmor/.platform/commits/`, the
// archive of attestations with velmor's own member in each, and the log of the git hooks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/local_config.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/attestation/attestation_internal.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::attestation::detail {

namespace fs = std::filesystem;

namespace {

// A record is a few hundred bytes; anything past this is no record of ours.
constexpr std::uintmax_t kRecordCap = 1024 * 1024;
// The hooks' log keeps about this much: past it, its older half goes.
constexpr std::uintmax_t kHookLogCap = 256 * 1024;

// Top-level key of velmor's own member in an archived attestation; with_commit_block keeps it as
// the text's last member, so everything from its line on can be replaced.
constexpr std::string_view kBlockKey = "velmor_commit";

base::UniqueFd commits_folder(const fs::path& repo_root) {
  // Passing an empty root to commits_dir yields the folder's path relative to repo_root, so the
  // open walks down from repo_root. write_record writes through this handle.
  return base::open_private_dir_beneath(repo_root, paths::commits_dir(fs::path()));
}

// The records' folder to read from; an empty handle when there is none (or a link is in its
// way). Hooks read it on every run: the usual case costs one call and throws nothing.
base::UniqueFd readable_commits_folder(const fs::path& repo_root) {
  // The relative path is worked out once per process, since hooks call this on every run.
  static const fs::path relative = paths::commits_dir(fs::path());
  // Reset so that the ENOENT test below sees only what this open set; a failure that leaves errno
  // alone takes the slower path.
  errno = 0;
  if (base::UniqueFd dir = base::open_dir_if_plain(repo_root, relative)) return dir;
  // Not there, no link on the way (the open refuses a link first): most runs end here.
  if (errno == ENOENT) return {};
  // Something other than a plain missing folder: if nothing at all stands there, not even a link,
  // there is nothing to read.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(repo_root / relative, ec))) return {};
  try {
    // The general open may throw on a link or other obstacle; any throw becomes an empty handle,
    // so a read never fails a hook.
    return base::open_dir_beneath(repo_root, relative, false);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// The pointer aims into `object` and is valid only while it lives; an empty string counts as
// missing, like a non-string.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

repo::GitAnswer git_text(const fs::path& repo_root, std::vector<std::string> args,
                         std::initializer_list<int> none) {
  // Git runs in repo_root and is stopped after 10 seconds; `none` is handed to ask_git unchanged.
  return repo::ask_git(
      {.args = std::move(args), .cwd = repo_root, .timeout = std::chrono::seconds(10)}, none);
}

// Every failure gives nullopt, so callers cannot tell a missing record from a damaged one: no
// folder, not a regular file, larger than kRecordCap, not JSON, not an object, or any exception.
std::optional<Json> read_record(const fs::path& repo_root, const std::string& name) {
  try {
    const base::UniqueFd dir = readable_commits_folder(repo_root);
    if (!dir) return std::nullopt;
    const base::FileRead read = base::read_regular_file_at(dir.get(), name, kRecordCap);
    if (!read) return std::nullopt;
    std::optional<Json> value = base::parse_json(read.data);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Unlike the readers, this does not catch, so a failed open or write reaches the caller. The
// record is replaced atomically with mode 0600 and a trailing newline.
void write_record(const fs::path& repo_root, const std::string& name, const Json& record) {
  const base::UniqueFd dir = commits_folder(repo_root);
  base::atomic_write_at(dir.get(), name, base::dump_json(record) + "\n",
                        paths::commits_dir(repo_root) / name, 0600);
}

// Best effort: the unlinkat result is ignored, so removing an absent record is not an error, and a
// failed open is only logged at debug level.
void remove_record(const fs::path& repo_root, const std::string& name) {
  try {
    const base::UniqueFd dir =
        base::open_dir_beneath(repo_root, paths::commits_dir(fs::path()), false);
    ::unlinkat(dir.get(), name.c_str(), 0);
  } catch (const std::exception& e) {
    log().debug("record {} not removed: {}", name, e.what());
  }
}

bool rename_record(const fs::path& repo_root, const std::string& from, const std::string& to) {
  try {
    const base::UniqueFd dir =
        base::open_dir_beneath(repo_root, paths::commits_dir(fs::path()), false);
    // Both names resolve in the same directory handle. Per POSIX rename, an existing `to` is
    // replaced; false for any failure.
    return ::renameat(dir.get(), from.c_str(), dir.get(), to.c_str()) == 0;
  } catch (const std::exception& e) {
    log().debug("record {} not renamed: {}", from, e.what());
    return false;
  }
}

// The names that start with `prefix` are returned in ascending order; an empty prefix matches
// every name. Any exception yields an empty list, even when some names were already found.
std::vector<std::string> record_names(const fs::path& repo_root, std::string_view prefix) {
  std::vector<std::string> names;
  try {
    const base::UniqueFd dir = readable_commits_folder(repo_root);
    if (!dir) return names;
    bool left_over = false;
    for (std::string& name : base::entry_names_at(dir.get())) {
      // What a killed writer left of a replace is no record.
      if (name.find(".tmp") != std::string::npos) {
        left_over = true;
      } else if (name.starts_with(prefix)) {
        names.push_back(std::move(name));
      }
    }
    // The cleanup pass runs only when a temporary was seen, so a plain listing costs one directory
    // read.
    if (left_over) (void)base::remove_stale_temporaries_in_at(dir.get());
  } catch (const std::exception&) {
    return {};
  }
  std::sort(names.begin(), names.end());
  return names;
}

void hook_log(const fs::path& repo_root, const std::string& line) {
  try {
    (void)base::open_dir_beneath(repo_root, paths::platform_dir(fs::path()), true);
    const fs::path file = paths::hooks_log(repo_root);
    const std::uintmax_t size = base::append_private_line(
        file, base::utc_now_text() + " " + base::blank_controls(line) + "\n");
    // Trimming is triggered by the size the append reports. For example, at 300 KiB the file is
    // re-read (up to 1 MiB), the first 172 KiB dropped, then the rest of the cut line, leaving
    // about 128 KiB of whole lines.
    if (size > kHookLogCap) {
      const base::FileRead read = base::read_regular_file(file, 4 * kHookLogCap, false);
      if (read) {
        std::string_view kept(read.data);
        kept.remove_prefix(std::min(kept.size(), kept.size() - kHookLogCap / 2));
        if (const std::size_t eol = kept.find('\n'); eol != std::string_view::npos)
          kept.remove_prefix(eol + 1);
        // The trimmed log replaces the file atomically, keeping mode 0600.
        base::atomic_write(file, kept, 0600);
      }
    }
  } catch (const std::exception& e) {
    log().debug("hooks log not written ({}): {}", e.what(), line);
  }
}

fs::path archive_folder(const fs::path& repo_root) {
  const fs::path records = paths::records_root(repo_root);
  const fs::path folder = paths::attestations_dir(repo_root);
  // The repo folder, the platform folder and the attestations folder under the records root are
  // each checked; a link at any of them refuses the write with RefusedWriteError.
  for (const fs::path& step : {paths::repo_dir(records), paths::platform_dir(records), folder}) {
    if (fs::is_symlink(fs::symlink_status(step))) {
      throw repo::RefusedWriteError("refusing to write through the link " + step.string());
    }
  }
  // Archived attestations carry session ids and commit summaries: the user's alone.
  const base::UniqueFd dir =
      base::open_private_dir_beneath(records, paths::attestations_dir(fs::path()));
  // What a killed writer left of a replace goes before the next one.
  (void)base::remove_stale_temporaries_in_at(dir.get());
  // Returns the path, not the handle; callers write by path after these checks.
  return folder;
}

// The text as written is kept up to velmor's member and a new member is appended. A re-parse then
// checks that the result holds the old members unchanged plus exactly `block`; otherwise the text
// is rebuilt from its parsed contents.
std::string with_commit_block(std::string_view text, const Json& block) {
  const base::YamlLoad before = parse_attestation(text);
  Json wanted = before.ok() && before.value.is_object() ? before.value : Json::object();
  wanted.erase(std::string(kBlockKey));
  // Velmor's member is the last one: what stands from its line on is ours to replace.
  std::string kept(text);
  const std::string line = "\n" + std::string(kBlockKey) + ":";
  // A cut happens only at column 0, since a newline precedes the key (or it opens the text), so an
  // indented key of the same name is left alone. For example, "a: 1\nvelmor_commit:\n  x: 2\n"
  // becomes "a: 1\n".
  if (kept.starts_with(line.substr(1))) {
    kept.clear();
  } else if (const std::size_t at = kept.find(line); at != std::string::npos) {
    kept.erase(at + 1);
  }
  // The appended YAML must begin on its own line.
  if (!kept.empty() && kept.back() != '\n') kept += '\n';
  Json member = Json::object();
  member[std::string(kBlockKey)] = block;
  std::string out = kept + base::dump_yaml(member, base::YamlKeyOrder::insertion);
  const base::YamlLoad after = parse_attestation(out);
  if (after.ok() && after.value.is_object()) {
    Json rest = after.value;
    const Json* got = base::find_member(rest, kBlockKey);
    if (got != nullptr && *got == block) {
      rest.erase(std::string(kBlockKey));
      // Only a round trip that changes nothing but velmor's member keeps the text as written.
      if (rest == wanted) return out;
    }
  }
  // Text we cannot add to as it stands is written anew from what it holds.
  wanted[std::string(kBlockKey)] = block;
  // The rebuilt text keeps the members' values but not the original layout or comments.
  return with_plain_session_id(base::dump_yaml(wanted, base::YamlKeyOrder::insertion));
}

std::optional<Json> commit_block(const fs::path& repo_root, const std::string& commit) {
  // Reads straight from the attestations folder, with neither archive_folder's link checks nor its
  // creation, since this only reads.
  const fs::path file = paths::attestations_dir(repo_root) / (commit + ".yaml");
  const base::FileRead read = base::read_regular_file(file, PENDING_ATTESTATION_CAP, false);
  // A file that tracked_as_own_state reports is ignored, as if there were no archive for the
  // commit.
  if (!read || repo::tracked_as_own_state(repo_root, file)) return std::nullopt;
  const base::YamlLoad load = parse_attestation(read.data);
  if (!load.ok()) return std::nullopt;
  const Json* block = base::find_member(load.value, kBlockKey);
  if (block == nullptr || !block->is_object()) return std::nullopt;
  return *block;
}

bool update_commit_block(const fs::path& repo_root, const std::string& commit,
                         const std::function<void(Json& block)>& change) {
  // May throw RefusedWriteError before anything is read.
  const fs::path folder = archive_folder(repo_root);
  const fs::path file = folder / (commit + ".yaml");
  const base::FileRead read = base::read_regular_file(file, PENDING_ATTESTATION_CAP, false);
  if (!read || repo::tracked_as_own_state(repo_root, file)) return false;
  const base::YamlLoad load = parse_attestation(read.data);
  Json block = Json::object();
  // Unparsable text, or a member that is missing or not an object, hands `change` an empty object.
  if (load.ok()) {
    if (const Json* own = base::find_member(load.value, kBlockKey);
        own != nullptr && own->is_object())
      block = *own;
  }
  change(block);
  base::atomic_write_or_throw(file, with_commit_block(read.data, block), 0600);
  return true;
}

}  // namespace velmor::services::attestation::detail

namespace velmor::services::attestation {

std::optional<LedgerPin> archived_pin(const std::filesystem::path& repo_root,
                                      const std::string& commit, const std::string& slug) {
  const std::optional<Json> block = detail::commit_block(repo_root, commit);
  if (!block) return std::nullopt;
  const Json& sealed = base::object_member(*block, "sealed");
  const Json* pin = base::find_member(sealed, slug);
  if (pin == nullptr || !pin->is_object()) return std::nullopt;
  LedgerPin out;
  if (const std::string* folder = detail::text_member(*pin, "folder")) out.folder = *folder;
  if (const std::string* head = detail::text_member(*pin, "head")) out.head = *head;
  const Json* records = base::find_member(*pin, "records");
  // folder and head are optional and stay default when missing or empty; a records count that is
  // not an integer rejects the whole pin.
  if (records == nullptr || !records->is_number_integer()) return std::nullopt;
  out.records = records->get<std::int64_t>();
  return out;
}

SealCheck check_sealed(const std::filesystem::path& repo_root, const std::string& slug,
                       const std::vector<Json>& records, const std::string& folder,
                       const std::optional<LedgerPin>& pin) {
  SealCheck check;
  std::optional<std::string> sealed_at;
  const ledger_engine::PassResult read =
      ledger_engine::read_pass(records, [&](ledger_engine::LedgerEntry& entry) {
        // Only the first counting "sealed" entry with a string commit sets sealed_at; later seals
        // are ignored.
        if (!sealed_at && entry.counts() && entry.kind() == "sealed") {
          const std::optional<Json> commit = entry.value({"data", "evidence", "commit"});
          if (commit && commit->is_string()) sealed_at = commit->get<std::string>();
        }
        return true;
      });
  check.records = read.records;
  const Json* last_hash = read.last ? base::find_member(*read.last, "hash") : nullptr;
  if (last_hash != nullptr && last_hash->is_string()) check.head = last_hash->get<std::string>();
  if (sealed_at) check.sealed_at = *sealed_at;
  if (!read.chain.ok) {
    check.state = SealCheck::State::broken;
    // With a broken chain, no pin is compared; a missing first bad sequence is reported as 0.
    check.broken_at = read.chain.first_bad_seq.value_or(0);
    return check;
  }
  // A record's pin names its ledger itself; the archive's is found by the commit sealed at.
  if (!pin && !sealed_at) {
    check.state = SealCheck::State::unsealed;
    return check;
  }
  // A pin handed in takes precedence; otherwise the pin comes from the archive of the commit the
  // ledger was sealed at.
  const std::optional<LedgerPin> against = pin ? pin : archived_pin(repo_root, *sealed_at, slug);
  // With no archived pin, the check returns with its state as default-constructed.
  if (!against) return check;
  check.pin = *against;
  // The pinned record at its place, and after it only the rewrites that moved the change.
  const auto pinned = static_cast<std::size_t>(std::max<std::int64_t>(against->records, 0));
  // For example, a pin of 5 records over a ledger of 7 matches only if record 5's hash equals the
  // pinned head and records 6 and 7 are both REPLACED_EVENT. An empty pinned folder matches any
  // folder.
  bool same = (against->folder.empty() || against->folder == folder) && pinned > 0 &&
              pinned <= records.size();
  if (same) {
    const Json* head = base::find_member(records[pinned - 1], "hash");
    same = head != nullptr && *head == against->head;
  }
  for (std::size_t i = pinned; same && i < records.size(); ++i) {
    const Json* event = base::find_member(records[i], "event");
    same = event != nullptr && *event == change_seal::REPLACED_EVENT;
  }
  check.state = same ? SealCheck::State::matches : SealCheck::State::differs;
  return check;
}

}  // namespace velmor::services::attestation
