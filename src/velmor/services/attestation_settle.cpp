// After a commit: the pending attestation archived under the commit's id and the changes it
// names sealed there.

#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/local_config.hpp"
#include "velmor/services/attestation.hpp"
#include "velmor/services/change_seal.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::attestation {

namespace fs = std::filesystem;

namespace {

constexpr auto& log = base::log<"velmor_precommit.services.attestation">;

// How long a pending attestation waits for another process that is archiving it.
constexpr std::chrono::milliseconds kSettleWait{2000};

// git's empty tree: the parent side of a first commit's diff.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

std::optional<std::string> rev_parse(const fs::path& repo_root, const std::string& rev) {
  const repo::GitResult result = repo::run_git({.args = {"rev-parse", "-q", "--verify", rev},
                                                .cwd = repo_root,
                                                .timeout = std::chrono::seconds(10)});
  if (!result.ok()) return std::nullopt;
  std::string sha(base::strip(result.out));
  if (sha.empty()) return std::nullopt;
  return sha;
}

// Whether `attested` is the staged-diff hash the commit `head` had when it was made. Right
// after the commit the index is the commit's tree, and `git diff --cached <parent>` prints that
// staged diff exactly as the check saw it; the diff between the two commits differs from it
// where settings tell the two forms apart (diff.mnemonicPrefix names the sides c/ and i/ only
// for the staged form). Once more is staged, the commit's own diff decides.
bool attests_commit(const fs::path& repo_root, const std::string& head,
                    const std::string& attested) {
  const std::string parent = rev_parse(repo_root, head + "^").value_or(kEmptyTree);
  return diff_hash(repo_root, {"--cached", parent}) == attested ||
         diff_hash(repo_root, {parent, head}) == attested;
}

// The archive folder, refused when it or a folder above it inside the repository is a link.
fs::path archive_folder(const fs::path& repo_root) {
  const fs::path folder = paths::attestations_dir(repo_root);
  for (const fs::path& step :
       {paths::repo_dir(repo_root), paths::platform_dir(repo_root), folder}) {
    if (fs::is_symlink(fs::symlink_status(step))) {
      throw repo::RefusedWriteError("refusing to write through the link " + step.string());
    }
  }
  fs::create_directories(folder);
  return folder;
}

std::string free_name(const fs::path& folder, const std::string& stem) {
  std::string name = stem + ".yaml";
  if (fs::exists(fs::symlink_status(folder / name)))
    name = stem + "-" + std::to_string(::getpid()) + ".yaml";
  return name;
}

// The member when it is non-empty text, else nullptr.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

struct Archived {
  std::string name;                   // the file name in the archive
  std::optional<std::string> commit;  // the commit it attests, when it attests the last one
  Json attestation;                   // as parsed; null when it is no YAML
};

// Moves a pending attestation into the archive: under the last commit's id when it attests
// that commit, else as a dated pending copy, or not at all with `only_of_the_commit`. A link or
// a folder there is left alone.
std::optional<Archived> archive_pending_attestation(const fs::path& repo_root,
                                                    bool only_of_the_commit) {
  const fs::path pending = repo_root / PENDING_ATTESTATION;
  if (!base::is_regular_file(pending, false)) return std::nullopt;
  const fs::path folder = archive_folder(repo_root);
  // The post-commit hook, `loop start` and an agent's session-start rows may come at once: one
  // archives the attestation, the others then find none.
  const utils::filelock::Lock lock =
      utils::filelock::locked(folder / PENDING_ATTESTATION, kSettleWait);
  if (!base::is_regular_file(pending, false)) return std::nullopt;
  const base::FileRead read = base::read_regular_file(pending, PENDING_ATTESTATION_CAP, false);
  if (!read) {
    log().debug("pending attestation not archived: cannot read it ({})", read.error);
    return std::nullopt;
  }

  Archived archived;
  if (base::YamlLoad load = parse_attestation(read.data); load.ok()) {
    archived.attestation = std::move(load.value);
  }
  std::string stem;
  const std::optional<std::string> head = rev_parse(repo_root, "HEAD");
  const std::optional<std::string> hash = attested_hash(archived.attestation);
  if (head && hash && attests_commit(repo_root, *head, *hash)) {
    stem = *head;
    archived.commit = head;
  } else if (only_of_the_commit) {
    return std::nullopt;
  } else {
    std::string stamp = base::utc_now_text();
    std::erase(stamp, ':');
    std::erase(stamp, '-');
    stem = "pending-" + stamp;
  }
  archived.name = free_name(folder, stem);
  // The copy carries the plain `agent_session_id: <id>` line by which a session finds its
  // commits, and the change it belongs to (the first it names) as its `slug`.
  std::string text = with_plain_session_id(read.data);
  const std::vector<std::string> changes = extract_change_spec_slugs(archived.attestation);
  if (!changes.empty()) text = with_top_level_slug(text, changes.front());
  base::atomic_write_or_throw(folder / archived.name, text);
  fs::remove(pending);
  return archived;
}

// The changes an attestation of the last commit names end at that commit, when it passes the
// check as it stood before the commit (a commit made past a refusing check ends none).
void seal_named_changes(const fs::path& repo_root, const std::string& commit,
                        const Json& attestation, CommitEnd& end) {
  const std::vector<std::string> changes = extract_change_spec_slugs(attestation);
  if (changes.empty()) return;
  const CheckReport check = check_committed(repo_root, attestation);
  if (!check.problems.empty()) {
    log().debug("commit {} seals no change: its attestation does not pass the check ({})", commit,
                check.problems.front());
    return;
  }
  std::optional<std::string> session_id;
  if (const std::string* id = text_member(attestation, "agent_session_id")) session_id = *id;
  std::set<std::string> seen;
  for (const std::string& slug : changes) {
    if (!seen.insert(slug).second) continue;
    try {
      services::change_seal::seal_change(repo_root, slug, commit, {.session_id = session_id});
      end.sealed.push_back(slug);
    } catch (const std::exception& e) {
      log().debug("commit {} did not seal {}: {}", commit, slug, e.what());
      end.not_sealed.push_back(e.what());
    }
  }
}

}  // namespace

std::optional<CommitEnd> settle_pending_attestation(const fs::path& repo_root,
                                                    bool only_of_the_commit) {
  const std::optional<Archived> archived =
      archive_pending_attestation(repo_root, only_of_the_commit);
  if (!archived) return std::nullopt;
  CommitEnd end;
  end.archived = archived->name;
  if (archived->commit) {
    end.commit = *archived->commit;
    seal_named_changes(repo_root, end.commit, archived->attestation, end);
  }
  return end;
}

}  // namespace velmor::services::attestation
