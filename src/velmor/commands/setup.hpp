#pragma once
// Repository set-up: the guardrail installation behind `velmor setup` and `velmor init`, the
// agent choice it asks for, and the `setup` group's own commands (doctor, hooks, project, auth).

#include <filesystem>
#include <string>
#include <vector>

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::setup {

struct GuardrailOptions {
  bool hooks = true;  // git hooks, agent rows, MCP registration and the Codex warning
  bool yes = false;   // take the proposed agents without asking
  bool no_share = false;  // commit records stay on this machine (`share: false`)
};

// Prepares the repository: project folders, example attestation, hook scripts, `.gitignore`,
// the agent choice, the clean-up, then (with hooks) the git hooks and agent rows. Failures
// (an unparsable agent hook file included, after the hook lines are printed) reach the caller.
void install_guardrails(const std::filesystem::path& repo_root, const GuardrailOptions& options = {});

// `velmor setup` (a group that runs the set-up itself without a subcommand) and `velmor init`.
cli::Command setup();
cli::Command init();

}  // namespace velmor::commands::setup
