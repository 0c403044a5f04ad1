#pragma once
// `velmor sync`: the local upkeep of a repository. It archives a pending
// `.commit-attestation.yaml` into `.velmor/.platform/attestations/` (as `<sha>.yaml` when it
// attests the last commit, else as `pending-<UTC time>.yaml`) and removes it; when it attests
// the last commit and passes the check, the changes it names end there and are sealed. It moves
// legacy residue into the trash, and in connected mode refreshes the cache files the platform
// serves. By hand it prints one summary line, an error line (exit 1) when a change could not be
// sealed or a refresh failed; with `--session-start` (the agents' session-sync row) or
// `--git-hook` (the post-commit script) it prints nothing, never fails and waits on the platform
// a few seconds at most. What happens to the attestation is the attestation service's
// (services/attestation).

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::sync_cmd {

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

// The summary line of a report (plain text); a change that could not be sealed and a refresh
// that failed, each with its cause, come first.
std::string summary_line(const SyncReport& report);

// Declares the command, registered on the root group as "sync".
cli::Command sync();

}  // namespace velmor::commands::sync_cmd
