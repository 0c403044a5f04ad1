#pragma once
// What the program was built from, as `velmor --version` shows it.

#include <string>

namespace velmor::build_info {

// `git describe` of the source tree at build time ("v0.1.0-3-g1a2b3c4d5e6f", or the bare
// commit without tags; "-dirty" when files differed from it), or "unknown" outside a git
// checkout (a source archive).
const char* commit();
// The build type CMake was configured with ("Release", "Debug", ...).
const char* build_type();
// "0.1.0 (commit 1a2b3c4d5e6f, Release build, OpenSSL 3.0.19 built in)": the OpenSSL it runs
// with, "built in" where it is linked into the program.
std::string version_text();

}  // namespace velmor::build_info
