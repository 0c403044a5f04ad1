#pragma once
// A diff as another clone's git printed it. git names the two sides as that clone's settings
// say (a/ and b/; nothing under diff.noprefix; c/ and i/ for a staged diff under
// diff.mnemonicPrefix) and shortens the blob ids of its `index` lines to the repository's
// abbreviation (7 digits, more as the repository grows, or core.abbrev). A hash taken there is
// recognised here by deriving each of those forms from one text with whole ids and a/ b/ sides,
// instead of asking git once per form.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/repo/attestation_filter.hpp"
#include "velmor/repo/git.hpp"

namespace velmor::repo {

class DiffForms {
 public:
  // `text`: what `git diff --full-index --src-prefix=a/ --dst-prefix=b/` printed.
  explicit DiffForms(std::string text);

  // The digests of one form, as DiffDigest takes them.
  struct Print {
    std::string hash;
    std::string patch_id;
  };
  // Whether the digests of any form satisfy `wanted`. The forms come likeliest first (the
  // shortest ids first) and each is digested once, however often this is asked.
  bool any(const std::function<bool(const Print&)>& wanted);

  // One form's text (for a test to compare with git's own).
  std::string form(std::string_view src, std::string_view dst, std::size_t digits) const;

  // The patch id of the form with whole ids and a/ b/ sides, the text as git printed it: no
  // other blob shares a binary file's id, as one may share its first 7 digits.
  const std::string& whole_patch_id();

 private:
  struct Form {
    std::string_view src;
    std::string_view dst;
    std::size_t digits;  // 0: the ids as they stand
  };
  std::string text_;
  std::vector<Form> forms_;
  std::vector<Print> prints_;  // of forms_, in order, as far as asked
  std::optional<std::string> whole_;
};

// One commit's diff among the many one run of git printed (`git log -p`, `git diff-tree --stdin
// -p`), digested as it streamed by.
struct LoggedDiff {
  std::string header;   // the commit's line, without its mark and line end
  DiffDigest digest;    // of what counts (AttestationFileFilter)
  bool paired = false;  // git paired the attestation file with another file: the digest is not
                        // of what counts, and the diff is to be read again on its own
};

// Cuts what git printed into commits, each diff digested as it streams by, and hands each to
// `take` as it ends.
class LogDiffReader {
 public:
  enum class Lines {
    marked,  // a commit's line begins with \x01, an empty line after it (git log --format=%x01...)
    ids,     // a commit's line is its id alone (git diff-tree --stdin)
  };
  using Take = std::function<void(LoggedDiff&)>;
  LogDiffReader(Lines lines, Take take) : lines_(lines), take_(std::move(take)) {}

  void feed(std::string_view bytes);
  // The last commit ends with the output.
  void finish();

 private:
  void line(std::string_view text);
  void end_commit();

  Lines lines_;
  Take take_;
  base::LineStream stream_;
  std::optional<LoggedDiff> current_;
  AttestationFileFilter filter_;
  bool separator_ = false;
};

// The forms of `git diff <from> <to>`, run as hash_diff runs it (the attestation file left out
// by AttestationFileFilter, no external diff, no colour); none when git failed or ran past `limit`.
std::optional<DiffForms> read_diff_forms(const std::filesystem::path& repo_root,
                                         const std::string& from, const std::string& to,
                                         std::chrono::milliseconds limit);

// The whole-id patch id (DiffForms::whole_patch_id) of each of `commits`' diff from its first
// parent (none: the empty tree), all read by one run of git and handed to `take` as each is
// read. Merges are left to the caller. Whether git went to its end within `limit`: those taken
// before it stopped stay taken.
bool read_whole_patch_ids(
    const std::filesystem::path& repo_root, const std::vector<std::string>& commits,
    std::chrono::milliseconds limit,
    const std::function<void(const std::string& commit, const std::string& patch_id)>& take);

// The whole-id patch ids of the diffs from `from` to `to` of each pair (`from` empty: from
// `to`'s parent, or the empty tree), each `to` at most once, by one run of git's plumbing (git
// diff-tree, renames found): a user's diff settings do not change what it prints, so diffs read
// here compare alike with one another, though not always with what read_diff_forms reads.
// Handed to `take` as each is read; whether git went to its end within `limit`.
bool read_plumbing_patch_ids(
    const std::filesystem::path& repo_root,
    const std::vector<std::pair<std::string, std::string>>& pairs, std::chrono::milliseconds limit,
    const std::function<void(const std::string& to, const std::string& patch_id)>& take);

}  // namespace velmor::repo
