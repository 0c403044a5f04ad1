#pragma once
// `velmor check`: the attestation check that git's pre-commit hook runs. It reads
// `.commit-attestation.yaml`, checks its fields, that its hash is the staged diff's, and,
// fail-open, that the changes it names have credited every milestone the commit loop
// requires. It refuses the commit (status 1) only for what these checks find, one line per
// problem; whatever it cannot decide lets the commit pass with a note.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"

namespace velmor::commands::check_cmd {

struct CheckReport {
  std::vector<std::string> problems;   // each refuses the commit
  std::vector<std::string> notes;      // warnings and what could not be decided
  std::size_t milestone_problems = 0;  // of the problems, those of the changes' ledgers
};

// Runs every check in the current repository.
CheckReport check_attestation(const std::filesystem::path& repo_root);

// The check of an attestation already parsed, all but its staged-diff hash: the fields, the
// example's placeholders and the required milestones of the changes it names. After a commit
// this judges the attestation again, the commit itself standing for the staged diff.
CheckReport check_committed(const std::filesystem::path& repo_root, const base::Json& attestation);

// Declares the command, registered on the root group as "check".
cli::Command check();

}  // namespace velmor::commands::check_cmd
