#pragma once
// What the files of the rules service share.

#include "velmor/base/log.hpp"

namespace velmor::services::rules {

inline constexpr auto& log = base::log<"velmor_precommit.services.rules">;

}  // namespace velmor::services::rules
