#pragma once
// The verdict of the attestation check as `velmor check` prints it, and `velmor attest` after
// writing the attestation.

#include "velmor/services/attestation/attestation.hpp"

namespace velmor::commands::check_verdict {

// The lines `velmor check` prints for a report (its notes, its problems and the closing line
// that says what to mend), and the status it ends with.
int print_verdict(const services::attestation::CheckReport& report);

}  // namespace velmor::commands::check_verdict
