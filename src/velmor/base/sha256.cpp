#include "velmor/base/sha256.hpp"

// The digest functions of old are used on purpose: the EVP interface sets up OpenSSL's
// providers, configuration and name tables at a process's first digest, which costs more
// than a hook's whole run; these go straight to the same accelerated code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#ifdef VELMOR_STATIC_CRYPTO
// Defined by the linked-in libcrypto; the shared one does not export it, and runs it itself.
extern "C" void OPENSSL_cpuid_setup(void);
#endif

namespace velmor::base {
namespace {

std::string to_hex(const std::array<unsigned char, 32>& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

}  // namespace

void prepare_crypto() {
#ifdef VELMOR_STATIC_CRYPTO
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_cpuid_setup(); });
#endif
}

Sha256::Sha256() : ctx_((prepare_crypto(), new SHA256_CTX)) {
  if (SHA256_Init(ctx_) != 1) {
    delete ctx_;
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { delete ctx_; }

Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), done_(other.done_), digest_(other.digest_) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    delete ctx_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    done_ = other.done_;
    digest_ = other.digest_;
  }
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
  if (done_ || ctx_ == nullptr) throw std::logic_error("SHA-256 updated after it was finished");
  if (!bytes.empty() && SHA256_Update(ctx_, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
  return *this;
}

std::array<unsigned char, 32> Sha256::digest() {
  if (!done_) {
    if (ctx_ == nullptr) throw std::logic_error("SHA-256 used after a move");
    if (SHA256_Final(digest_.data(), ctx_) != 1) {
      throw std::runtime_error("SHA-256 finish failed");
    }
    done_ = true;
  }
  return digest_;
}

std::string Sha256::hex() { return to_hex(digest()); }

Sha256& Sha256::reset() {
  if (ctx_ == nullptr) throw std::logic_error("SHA-256 used after a move");
  if (SHA256_Init(ctx_) != 1) throw std::runtime_error("SHA-256 is not available");
  done_ = false;
  return *this;
}

CrlfFoldingSha256& CrlfFoldingSha256::update(std::string_view bytes) {
  if (bytes.empty()) return *this;
  if (pending_cr_) {
    pending_cr_ = false;
    // A CR held back from the last piece: dropped when this piece starts with its LF.
    if (bytes.front() != '\n') inner_.update("\r");
  }
  // Hash runs that end just before the CR of each CR LF pair; the LF opens the next run.
  // A lone CR simply stays inside its run.
  std::size_t start = 0;
  std::size_t pos = 0;
  for (;;) {
    const void* hit = std::memchr(bytes.data() + pos, '\r', bytes.size() - pos);
    if (hit == nullptr) break;
    const auto cr = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
    if (cr + 1 == bytes.size()) {
      inner_.update(bytes.substr(start, cr - start));
      pending_cr_ = true;
      return *this;
    }
    if (bytes[cr + 1] == '\n') {
      inner_.update(bytes.substr(start, cr - start));
      start = cr + 1;
    }
    pos = cr + 1;
  }
  inner_.update(bytes.substr(start));
  return *this;
}

std::string CrlfFoldingSha256::hex() {
  if (pending_cr_) {
    pending_cr_ = false;
    inner_.update("\r");
  }
  return inner_.hex();
}

std::string sha256_hex(std::string_view bytes) { return Sha256().update(bytes).hex(); }

std::string sha256_hex_crlf_folded(std::string_view bytes) {
  return CrlfFoldingSha256().update(bytes).hex();
}

}  // namespace velmor::base
