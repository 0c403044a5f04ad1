#include "velmor/build_info.hpp"

#include <openssl/crypto.h>

#include "velmor/build_info_generated.hpp"
#include "velmor/version.hpp"

namespace velmor::build_info {

const char* commit() { return VELMOR_BUILD_COMMIT; }

const char* build_type() { return VELMOR_BUILD_TYPE; }

std::string version_text() {
  std::string text = std::string(VERSION) + " (commit " + commit() + ", " + build_type() +
                     " build, OpenSSL " + OpenSSL_version(OPENSSL_VERSION_STRING);
#ifdef VELMOR_STATIC_CRYPTO
  // Linked in: a security update of the system's libssl reaches this program only when it is
  // built again.
  text += " built in";
#endif
  return text + ")";
}

}  // namespace velmor::build_info
