#pragma once
// Helpers shared by the attestation service's source files; not part of its interface.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/attestation.hpp"

namespace velmor::services::attestation::detail {

using base::Json;

inline constexpr auto& log = base::log<"velmor_precommit.services.attestation">;

// The member when it is non-empty text, else nullptr.
const std::string* text_member(const Json& object, std::string_view key);

// `git <args>` in the repository, ended after 10 s; an exit status in `none` is git's answer
// that there is none.
repo::GitAnswer git_text(const std::filesystem::path& repo_root, std::vector<std::string> args,
                         std::initializer_list<int> none = {});

// ---- the records of `.velmor/.platform/commits/` (0700, files 0600) ---------------------------

// A record read as JSON; nullopt when there is none or it is no JSON object.
std::optional<Json> read_record(const std::filesystem::path& repo_root, const std::string& name);
// Replaces a record atomically. Throws std::filesystem::filesystem_error (or
// base::UnsafePathError for a link on the way).
void write_record(const std::filesystem::path& repo_root, const std::string& name,
                  const Json& record);
void remove_record(const std::filesystem::path& repo_root, const std::string& name);
// Renames a record atomically; false when there was none to rename.
bool rename_record(const std::filesystem::path& repo_root, const std::string& from,
                   const std::string& to);
// The names of the records that begin with `prefix`, sorted.
std::vector<std::string> record_names(const std::filesystem::path& repo_root,
                                      std::string_view prefix);

// The record of the last pending attestation archived because it attested neither a commit nor
// what was staged: `{"name": "pending-<time>.yaml"}`, for the check that then finds none.
inline constexpr const char* kArchivedPendingRecord = "archived-pending";

// A line for the user in `.velmor/.platform/hooks.log`, stamped with the time; never throws.
void hook_log(const std::filesystem::path& repo_root, const std::string& line);

// ---- the archive of attestations (0700, files 0600) ---------------------------------------------

// The archive folder, refused (repo::RefusedWriteError) when it or a folder above it inside the
// repository is a link; made when missing.
std::filesystem::path archive_folder(const std::filesystem::path& repo_root);

// The archived text with its `velmor_commit` mapping (the last member, velmor's own) set to
// `block`: what the end of the commit found and did. Text that would not read back as the same
// mapping with that member is written anew from the mapping.
std::string with_commit_block(std::string_view text, const Json& block);

// The `velmor_commit` mapping of an archived attestation; nullopt when the file or the member
// is missing or unreadable.
std::optional<Json> commit_block(const std::filesystem::path& repo_root, const std::string& commit);

// Sets the `velmor_commit` mapping of the archived attestation of `commit` (read, changed by
// `change`, written back atomically). False when there is no such archive.
bool update_commit_block(const std::filesystem::path& repo_root, const std::string& commit,
                         const std::function<void(Json& block)>& change);

// ---- the check's findings
// ------------------------------------------------------------------------

// What the process gate judges by: the ledger records up to a time (a commit's, for a check
// made after it), and the commit a change sealed before it may have been sealed at (the commit
// an amend replaces).
struct ProcessScope {
  std::optional<std::int64_t> until{};     // unix seconds; none: every record
  std::optional<std::string> sealed_at{};  // a change sealed at this commit is judged by its ledger
  // The commit is made: a mark recorded now counts for the change's next commit, not this one.
  bool after_commit = false;
};

// The checks of an attestation already parsed, but its hash: fields, placeholders, the names of
// its changes and their sessions, and the process gate within `scope`.
CheckReport check_parsed(const std::filesystem::path& repo_root, const Json& attestation,
                         const ProcessScope& scope);

// ---- who made a commit no hook saw
// ----------------------------------------------------------------

// The agent session whose kept shell call made `commit`, that git made by `road` at `committed`
// (unix seconds), with the change bound to it at that call; nullopt unless exactly one session
// has a call that fits and may still have made it. The call found keeps the commit as its own.
// Never throws.
struct CallMaker {
  Committer committer;
  std::optional<std::string> change;
};
std::optional<CallMaker> call_maker(const std::filesystem::path& repo_root, Road road,
                                    std::int64_t committed, const std::string& commit);

}  // namespace velmor::services::attestation::detail
