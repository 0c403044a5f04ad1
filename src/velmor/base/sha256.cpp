#include "velmor/base/sha256.hpp"

// The digest functions of old are used on purpose: the EVP interface sets up OpenSSL's
// providers, configuration and name tables at a process's first digest, which costs more
// than a hook's whole run; these go straight to the same accelerated code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "velmor/base/hex.hpp"

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#include <immintrin.h>
#ifdef __clang__
// The header spells its result C's way, which clang's C++ does not take.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define VELMOR_SHA_EXTENSIONS 1
#endif

#ifdef VELMOR_STATIC_CRYPTO
// Defined by the linked-in libcrypto; the shared one does not export it, and runs it itself.
extern "C" void OPENSSL_cpuid_setup(void);
#endif

namespace velmor::base {
namespace {

std::string to_hex(const std::array<unsigned char, 32>& digest) {
  return hex_of(digest.data(), digest.size());
}

#ifdef VELMOR_SHA_EXTENSIONS

// The processor's SHA extensions, as the dynamic loader found them at start-up: asking it
// costs no CPUID, which OpenSSL's own probe issues many of (slow under a hypervisor).
bool sha_extensions() {
  static const bool present =
      CPU_FEATURE_ACTIVE(SHA) && CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1);
  return present;
}

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Hashes whole 64-byte blocks into h (a, b, ..., h in that order).
__attribute__((target("sha,sse4.1,ssse3"))) void sha_blocks(std::uint32_t* h,
                                                            const unsigned char* data,
                                                            std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions keep the state as the lanes ABEF and CDGH.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  dcba = _mm_shuffle_epi32(dcba, 0xB1);  // CDAB
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);  // EFGH
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w[4];  // the message schedule, four words per lane group, as a ring
    for (int group = 0; group < 16; ++group) {
      __m128i& words = w[group & 3];
      if (group < 4) {
        words = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), byte_swap);
      } else {
        const __m128i& last = w[(group - 1) & 3];
        const __m128i& before_last = w[(group - 2) & 3];
        __m128i next = _mm_sha256msg1_epu32(words, w[(group - 3) & 3]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(last, before_last, 4));
        words = _mm_sha256msg2_epu32(next, last);
      }
      __m128i msg = _mm_add_epi32(
          words, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#else

bool sha_extensions() { return false; }
void sha_blocks(std::uint32_t*, const unsigned char*, std::size_t) {}

#endif

}  // namespace

// One hash in progress: on the SHA extensions (h, the bytes of an unfinished block and the
// length so far) or in OpenSSL's context.
struct Sha256::State {
  bool native = sha_extensions();
  SHA256_CTX openssl{};
  std::uint32_t h[8]{};
  std::uint64_t length = 0;
  unsigned char pending[64]{};

  bool init() {
    if (!native) {
      prepare_crypto();
      return SHA256_Init(&openssl) == 1;
    }
    static constexpr std::uint32_t kStart[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(h, kStart, sizeof h);
    length = 0;
    return true;
  }

  bool update(const unsigned char* data, std::size_t size) {
    if (!native) return SHA256_Update(&openssl, data, size) == 1;
    std::size_t held = length % 64;
    length += size;
    if (held > 0) {
      const std::size_t take = std::min(size, 64 - held);
      std::memcpy(pending + held, data, take);
      data += take;
      size -= take;
      if (held + take < 64) return true;
      sha_blocks(h, pending, 1);
    }
    sha_blocks(h, data, size / 64);
    std::memcpy(pending, data + size / 64 * 64, size % 64);
    return true;
  }

  bool final(unsigned char* out) {
    if (!native) return SHA256_Final(out, &openssl) == 1;
    const std::uint64_t bits = length * 8;
    std::size_t held = length % 64;
    pending[held++] = 0x80;
    if (held > 56) {
      std::memset(pending + held, 0, 64 - held);
      sha_blocks(h, pending, 1);
      held = 0;
    }
    std::memset(pending + held, 0, 56 - held);
    for (int i = 0; i < 8; ++i) pending[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    sha_blocks(h, pending, 1);
    for (int i = 0; i < 8; ++i) {
      for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(h[i] >> (24 - 8 * b));
    }
    return true;
  }
};

void prepare_crypto() {
#ifdef VELMOR_STATIC_CRYPTO
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_cpuid_setup(); });
#endif
}

Sha256::Sha256() : ctx_(new State) {
  if (!ctx_->init()) {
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
  if (!bytes.empty() &&
      !ctx_->update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {
    throw std::runtime_error("SHA-256 update failed");
  }
  return *this;
}

std::array<unsigned char, 32> Sha256::digest() {
  if (!done_) {
    if (ctx_ == nullptr) throw std::logic_error("SHA-256 used after a move");
    if (!ctx_->final(digest_.data())) {
      throw std::runtime_error("SHA-256 finish failed");
    }
    done_ = true;
  }
  return digest_;
}

std::string Sha256::hex() { return to_hex(digest()); }

Sha256& Sha256::reset() {
  if (ctx_ == nullptr) throw std::logic_error("SHA-256 used after a move");
  if (!ctx_->init()) throw std::runtime_error("SHA-256 is not available");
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
