#include "velmor/base/byte_scan.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace velmor::base::byte_scan {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_caseless(const char* at, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (fold(at[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

// ---- byte at a time ---------------------------------------------------------------------------

std::size_t scalar::count(std::string_view s, char c) {
  std::size_t n = 0;
  for (const char b : s) n += b == c ? 1 : 0;
  return n;
}

std::size_t scalar::find(std::string_view s, std::string_view word, std::size_t from) {
  return s.find(word, from);
}

std::size_t scalar::find_caseless(std::string_view s, std::string_view lower, std::size_t from) {
  if (s.size() < lower.size()) return npos;
  for (std::size_t at = from; at <= s.size() - lower.size(); ++at) {
    if (same_caseless(s.data() + at, lower)) return at;
  }
  return npos;
}

#if VELMOR_BYTE_SCAN_SSE2

namespace {

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t line_end_avx2(std::string_view s, std::size_t from) {
  const char* const data = s.data();
  std::size_t i = from;
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  for (; i + 64 <= s.size(); i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    const auto low = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(a, cr))));
    const auto high = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(b, lf), _mm256_cmpeq_epi8(b, cr))));
    const std::uint64_t found = std::uint64_t{low} | (std::uint64_t{high} << 32);
    if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
  }
  return line_end(s, i);
}

// Asked of the processor on first use instead of through __builtin_cpu_supports: that pulls in
// a constructor which runs a dozen CPUID instructions at every start, and under a hypervisor
// each one traps (several microseconds apiece on every hook call).
bool processor_has_avx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kOsxsave = 1U << 27;
  constexpr unsigned kAvx = 1U << 28;
  if ((ecx & kOsxsave) == 0 || (ecx & kAvx) == 0) return false;
  // The system must save the vector registers too (XCR0 bits 1 and 2).
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  (void)xcr0_high;
  if ((xcr0_low & 0x6U) != 0x6U) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kAvx2 = 1U << 5;
  return (ebx & kAvx2) != 0;
}
#endif

}  // namespace

std::size_t long_line_end(std::string_view s, std::size_t from) {
#if defined(__x86_64__)
  static const bool avx2 = processor_has_avx2();
  if (avx2) return line_end_avx2(s, from);
#endif
  return line_end(s, from);
}

std::size_t count(std::string_view s, char c) {
  // The matches are summed per byte lane for up to 255 steps, then added up.
  const __m128i needle = _mm_set1_epi8(c);
  const char* const data = s.data();
  std::size_t n = 0;
  std::size_t i = 0;
  while (s.size() - i >= 16) {
    __m128i lanes = _mm_setzero_si128();
    for (int step = 0; step < 255 && s.size() - i >= 16; ++step, i += 16)
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(sse2::load(data + i), needle));
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  return n + scalar::count(s.substr(i), c);
}

std::size_t find(std::string_view s, std::string_view word, std::size_t from) {
  if (word.size() < 2 || from > s.size() || s.size() - from < word.size() + 16)
    return s.find(word, from);
  const std::size_t last = word.size() - 1;
  const std::size_t stop = s.size() - last - 16;  // the last block start that fits
  const __m128i first = _mm_set1_epi8(word.front());
  const __m128i final = _mm_set1_epi8(word.back());
  std::size_t i = from;
  for (; i <= stop; i += 16) {
    unsigned hits =
        sse2::bits(_mm_and_si128(_mm_cmpeq_epi8(sse2::load(s.data() + i), first),
                                 _mm_cmpeq_epi8(sse2::load(s.data() + i + last), final)));
    for (; hits != 0; hits &= hits - 1) {
      const std::size_t place = i + static_cast<std::size_t>(std::countr_zero(hits));
      if (s.compare(place, word.size(), word) == 0) return place;
    }
  }
  return s.find(word, i);
}

std::size_t find_caseless(std::string_view s, std::string_view lower, std::size_t from) {
  const std::size_t n = lower.size();
  if (n < 2) return scalar::find_caseless(s, lower, from);
  if (s.size() < n || from > s.size() - n) return npos;
  const auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
  // Tried by the first two and the last byte, ASCII letters folded by setting 0x20.
  const __m128i first = _mm_set1_epi8(lower[0]);
  const __m128i second = _mm_set1_epi8(lower[1]);
  const __m128i final = _mm_set1_epi8(lower.back());
  const __m128i first_fold = _mm_set1_epi8(is_letter(lower[0]) ? 0x20 : 0);
  const __m128i second_fold = _mm_set1_epi8(is_letter(lower[1]) ? 0x20 : 0);
  const __m128i final_fold = _mm_set1_epi8(is_letter(lower.back()) ? 0x20 : 0);
  const char* const data = s.data();
  const std::size_t last = s.size() - n;  // the last place a match can start
  std::size_t at = from;
  for (; at + 16 <= last + 1; at += 16) {
    const __m128i a = sse2::load(data + at);
    const __m128i b = sse2::load(data + at + 1);
    const __m128i c = sse2::load(data + at + n - 1);
    const __m128i hits =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_fold), first),
                                    _mm_cmpeq_epi8(_mm_or_si128(b, second_fold), second)),
                      _mm_cmpeq_epi8(_mm_or_si128(c, final_fold), final));
    for (unsigned bits = sse2::bits(hits); bits != 0; bits &= bits - 1) {
      const std::size_t candidate = at + static_cast<std::size_t>(std::countr_zero(bits));
      if (same_caseless(data + candidate, lower)) return candidate;
    }
  }
  return scalar::find_caseless(s, lower, at);
}

#else

std::size_t long_line_end(std::string_view s, std::size_t from) {
  return scalar::line_end(s, from);
}
std::size_t count(std::string_view s, char c) { return scalar::count(s, c); }
std::size_t find(std::string_view s, std::string_view word, std::size_t from) {
  return scalar::find(s, word, from);
}
std::size_t find_caseless(std::string_view s, std::string_view lower, std::size_t from) {
  return scalar::find_caseless(s, lower, from);
}

#endif

}  // namespace velmor::base::byte_scan
