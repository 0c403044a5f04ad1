#pragma once
// `velmor sync`: the local upkeep of a repository. It archives a pending
// `.commit-attestation.yaml` into `.velmor/.platform/attestations/` (as `<sha>.yaml` when it
// attests the last commit, else as `pending-<UTC time>.yaml`) and removes it; when it attests
// the last commit and passes the check, the changes it names end there and are sealed. It moves
// legacy residue into the trash, and in connected mode refreshes the cache files the platform
// serves. By hand it prints one summary line, an error line (exit 1) when a change could not be
// sealed or a refresh failed; with `--session-start` (the agents' session-sync row) or
// `--git-hook` (the post-commit script) it prints nothing, never fails and waits on the platform
// a few seconds at most. `loop start` ends the last commit the same way before it begins a change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::sync_cmd {

inline constexpr const char* PENDING_ATTESTATION = ".commit-attestation.yaml";
// An attestation is a small YAML file; anything larger (1 MiB) is not one.
inline constexpr std::uintmax_t PENDING_ATTESTATION_CAP = 1024 * 1024;

struct SyncReport {
  std::optional<std::string> archived;  // file name in the archive
  std::vector<std::string> sealed;      // the changes the archived attestation ended
  std::vector<std::string> not_sealed;  // why a change it names was not sealed, one line each
  std::vector<std::string> residue;     // legacy names handled
  std::string mode;                     // "connected" or "local"
  std::vector<std::string> fetched;     // cache files refreshed from the platform
  std::vector<std::string> absent;      // cache files the platform has none of yet
  std::vector<std::pair<std::string, std::string>> failed;  // cache file, why not refreshed
};

// The steps both paths share.
SyncReport sync_repository(const std::filesystem::path& repo_root);

// What the end of the last commit did.
struct CommitEnd {
  std::string commit;                   // the last commit, which the attestation attests
  std::string archived;                 // the attestation's file name in the archive
  std::vector<std::string> sealed;      // the changes it ended
  std::vector<std::string> not_sealed;  // why a change it names was not sealed, one line each
};

// The end of the last commit where git ran no post-commit hook (an agent's shell that turns
// git's hooks off, `git -c core.hooksPath= commit`): a pending attestation that attests the last
// commit is archived, and the changes it names sealed when it passes the check, as after the
// commit itself.
// Any other pending attestation stays where it is: nullopt.
std::optional<CommitEnd> end_last_commit(const std::filesystem::path& repo_root);

// The summary line of a report (plain text); a change that could not be sealed and a refresh
// that failed, each with its cause, come first.
std::string summary_line(const SyncReport& report);

// Declares the command, registered on the root group as "sync".
cli::Command sync();

}  // namespace velmor::commands::sync_cmd
