#pragma once
// `velmor attest`: writes `.commit-attestation.yaml` for what is staged, then gives the verdict
// `velmor check` will give at the commit.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::attest_cmd {

cli::Command attest();

}  // namespace velmor::commands::attest_cmd
