#pragma once
// `velmor sync`: the local upkeep of a repository. It ends the commits made since the last one
// it ended (the attestation service judges each as it was made, archives a commit's attestation
// into `.velmor/.platform/attestations/` as `<sha>.yaml` and seals the changes a passing one
// names, retrying seals still pending), archives a pending attestation of no commit as
// `pending-<UTC time>.yaml`, moves legacy residue into the trash, and in connected mode
// refreshes the cache files the platform serves. By hand it prints one summary line, an error
// line (exit 1) when a change could not be sealed, a commit failed its check after it was made,
// or a refresh failed; with `--session-start` (the agents' session-sync row) or `--git-hook`
// (the post-commit script) it prints nothing, never fails, logs what it could not do in
// `.velmor/.platform/hooks.log` and waits on the platform a few seconds at most.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/cli/command_line.hpp"
#include "velmor/services/attestation.hpp"

namespace velmor::commands::sync_cmd {

struct SyncReport {
  services::attestation::EndReport end;  // what the end of the commits did
  std::vector<std::string> residue;      // legacy names handled
  std::string mode;                      // "connected" or "local"
  std::vector<std::string> fetched;      // cache files refreshed from the platform
  std::vector<std::string> absent;       // cache files the platform has none of yet
  std::vector<std::pair<std::string, std::string>> failed;  // cache file, why not refreshed
};

// The steps both paths share.
SyncReport sync_repository(const std::filesystem::path& repo_root,
                           const services::attestation::EndOptions& options);

// Whether the report holds a failure: a seal not done, a commit refused after it was made, a
// refresh that failed.
bool failed(const SyncReport& report);

// The summary line of a report (plain text); the failures, each with its cause, come first.
std::string summary_line(const SyncReport& report);

// Declares the command, registered on the root group as "sync".
cli::Command sync();

}  // namespace velmor::commands::sync_cmd
