#pragma once
// The `ledger` command group: `mark` appends one validated milestone to a change's ledger (by
// hand, or from an agent's hook with the payload on standard input), `process` prints the
// change's derived process section, `show` the raw records, optionally after verifying their
// hash chain.

#include <array>
#include <string_view>

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::ledger_verbs {

// The kinds `mark --from-hook` may record; any other kind from a hook records nothing.
inline constexpr std::array<std::string_view, 1> HOOK_MARKABLE_KINDS = {"spec-approved"};

// Declares the group, registered on the root group as "ledger".
cli::Command ledger();

}  // namespace velmor::commands::ledger_verbs
