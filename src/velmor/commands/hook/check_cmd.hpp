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

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::check_cmd {

struct CheckReport {
  std::vector<std::string> problems;   // each refuses the commit
  std::vector<std::string> notes;      // warnings and what could not be decided
  std::size_t milestone_problems = 0;  // of the problems, those of the changes' ledgers
};

// Runs every check in the current repository.
CheckReport check_attestation(const std::filesystem::path& repo_root);

// Declares the command, registered on the root group as "check".
cli::Command check();

}  // namespace velmor::commands::check_cmd
