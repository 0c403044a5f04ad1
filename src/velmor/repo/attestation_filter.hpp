#pragma once
// What a diff leaves out when velmor hashes it, takes its patch id, compares or carries it: the
// regular file `.commit-attestation.yaml` at the top of the tree, and nothing else. The attestation
// is that file; staged with the rest, it would change the very hash it states. Any other entry of
// that name (a folder and everything under it, a symbolic link, a submodule) is content like any
// other, so that nothing can hide behind the name.
//
// git's exclude pathspec cannot say this (it leaves out a folder of that name and all under it),
// so the diff is taken whole and the file's own part dropped from what git printed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/repo/git.hpp"

namespace velmor::repo {

// The attestation's path, from the top of the tree.
inline constexpr std::string_view ATTESTATION_FILE = ".commit-attestation.yaml";

// Drops the attestation file's part from a diff as git prints it (`git diff`, or one commit of
// `git log -p`), a line at a time: the sides named a/ b/, c/ i/, c/ w/, i/ w/ or with no prefix,
// names quoted or not. A part of that name is dropped only when its modes say it is a regular
// file (100644, 100755); a folder's files, a link and a submodule pass.
//
// git may pair the attestation file with another file (a rename or a copy), and then prints no
// part of its own for either: `paired()` says so, and the diff is to be taken again with
// `run_counted_diff`, which keeps the file out of git's pairing. A reader of many diffs in one
// run of git (a log) takes only those diffs again.
class AttestationFileFilter {
 public:
  // One line of the diff, with its line end. Answers the bytes that count as far as this line
  // lets them be known: the line, header lines held back before it, or nothing. The answer
  // holds until the next call.
  std::string_view line(std::string_view text);
  // Ends one diff: the lines still held back, after which the filter starts afresh.
  std::string_view end();
  // git paired the attestation file with another file in this diff (since the last `end`).
  bool paired() const { return paired_; }

 private:
  enum class State { body, held, dropping };
  std::string_view begin_part(std::string_view text);
  std::string_view settle_held(std::string_view text);
  void note_pair(std::string_view text);

  State state_ = State::body;
  std::string held_;  // the header lines of a part that may be the attestation file's
  std::string out_;
  bool regular_ = true;    // every mode the held header names is a regular file's
  bool any_mode_ = false;  // it names one at all
  bool renamed_ = false;   // it names a rename or copy (of other files: its sides differ)
  bool paired_ = false;
  bool ended_ = false;  // the next line begins another diff
};

// Runs `git diff <args>` (the arguments stop before any `--`; velmor adds none of its own) where
// `cwd` says, and hands `take` what counts of its output, under AttestationFileFilter. Where git
// paired the attestation file with another file, `restart` is called and the diff taken again:
// with the file left out of git's pairing (what git prints then is what it printed before this
// rule for every diff without a folder, link or submodule of that name), or, where a link or
// submodule of that name is in the diff too, whole, the attestation file counted with the rest,
// so that nothing of it is vouched for. The result is of git's last run.
GitResult run_counted_diff(std::vector<std::string> args, const std::filesystem::path& cwd,
                           std::optional<std::chrono::milliseconds> limit,
                           std::map<std::string, std::optional<std::string>> env,
                           const std::function<void(std::string_view)>& take,
                           const std::function<void()>& restart);

}  // namespace velmor::repo
