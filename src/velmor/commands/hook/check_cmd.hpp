#pragma once
// `velmor check`: the attestation check that git's pre-commit hook runs. The checks themselves
// are the attestation service's (services/attestation): the fields, the staged-diff hash and,
// fail-open, the required milestones of the changes the attestation names. The command refuses
// the commit (status 1) only for what they find, one line per problem; whatever it cannot decide
// lets the commit pass with a note.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::check_cmd {

// Declares the command, registered on the root group as "check".
cli::Command check();

}  // namespace velmor::commands::check_cmd
