#pragma once
// Helpers shared by the ledger engine's source files; not part of its interface.

#include <cstdint>
#include <optional>
#include <string>

#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"

namespace velmor::services::ledger_engine::detail {

using base::Json;

// The ledger engine's logger.
inline constexpr auto& log = base::log<"velmor_precommit.services.ledger_engine">;

using velmor::base::find_member;

// A JSON integer within 64 bits (booleans and floats are not integers); an integer
// beyond that range counts as no number.
using velmor::base::as_int64;

using velmor::base::text_form;

}  // namespace velmor::services::ledger_engine::detail
