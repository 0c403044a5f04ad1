#pragma once

namespace velmor {

// The package's version text: `velmor --version` and the client name sent to the platform.
inline constexpr const char* VERSION = "0.1.0";

}  // namespace velmor
