#include "velmor/build_info.hpp"

#include "velmor/build_info_generated.hpp"
#include "velmor/version.hpp"

namespace velmor::build_info {

const char* commit() { return VELMOR_BUILD_COMMIT; }

const char* build_type() { return VELMOR_BUILD_TYPE; }

std::string version_text() {
  return std::string(VERSION) + " (commit " + commit() + ", " + build_type() + " build)";
}

}  // namespace velmor::build_info
