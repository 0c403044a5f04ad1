#pragma once
// Streaming SHA-256, and the variant that folds every CR LF to LF first, as the staged-diff
// hash wants. On a processor with the SHA extensions the blocks go through those directly;
// elsewhere through OpenSSL's SHA-256 functions.

#include <array>
#include <string>
#include <string_view>

namespace velmor::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  // Finishes the hash; later calls give the same digest, and update() is then an error.
  std::array<unsigned char, 32> digest();
  std::string hex();  // 64 lowercase hexadecimal characters
  // Starts a new hash on the same context: cheaper than a new object where many short texts
  // are hashed one after the other.
  Sha256& reset();

 private:
  struct State;
  State* ctx_ = nullptr;
  bool done_ = false;
  std::array<unsigned char, 32> digest_{};
};

// Hashes bytes with every CR LF pair replaced by LF; a lone CR stays. A CR at the end of
// one update() is held back until the next byte (or the end) shows what follows it.
class CrlfFoldingSha256 {
 public:
  CrlfFoldingSha256& update(std::string_view bytes);
  std::string hex();

 private:
  Sha256 inner_;
  bool pending_cr_ = false;
};

std::string sha256_hex(std::string_view bytes);

// Lets OpenSSL probe the processor's features, once per process. The velmor executable keeps
// that probe out of its start-up (see cmake/deferred_crypto_probe.ld); whatever uses libcrypto
// calls this first, so the accelerated code is chosen all the same. Safe from any thread.
void prepare_crypto();
std::string sha256_hex_crlf_folded(std::string_view bytes);

}  // namespace velmor::base
