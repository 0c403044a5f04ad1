#pragma once
// Fast scans over bytes: where a line ends, where the first of a few bytes stands, how far a
// run of plain ASCII, blanks or name characters goes, where a word stands, how often a byte
// occurs. Each scan reads only inside the view it is given, sixteen bytes a step with SSE2
// (every x86-64 processor has it) and a byte at a time elsewhere; `byte_scan::scalar` holds the
// byte-at-a-time forms under the same names, which the vector forms must always agree with.
//
// Positions: a scan from `from` (at most s.size()) gives the place of the first byte that stops
// it, or s.size() when none does; find and find_caseless give npos when the word is nowhere.
// The bitmaps (mask_of and the like) read 64 bytes at a given place, all of which must be there.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELMOR_BYTE_SCAN_SSE2 1
#endif

namespace velmor::base::byte_scan {

inline constexpr std::size_t npos = std::string_view::npos;

// What stops each scan, byte by byte: the meaning of the scans, and their other architectures'
// form.
namespace stops {
template <typename... Bytes>
constexpr bool one_of(unsigned char c, Bytes... bytes) {
  return ((c == static_cast<unsigned char>(bytes)) || ...);
}
constexpr bool outside_printable(unsigned char c) { return c < 0x20 || c > 0x7E; }
constexpr bool non_ascii(unsigned char c) { return c >= 0x80; }
constexpr bool line_break(unsigned char c) { return c == '\n' || c == '\r'; }
// Letters, digits, '_', '-' and '.': the characters of a simple YAML key or a slug.
constexpr bool name(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}
}  // namespace stops

// ---- byte at a time ---------------------------------------------------------------------------

namespace scalar {

template <typename Stop>
constexpr std::size_t first(std::string_view s, std::size_t from, Stop stop) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (stop(static_cast<unsigned char>(s[i]))) return i;
  }
  return s.size();
}

template <typename... Bytes>
constexpr std::size_t first_of(std::string_view s, std::size_t from, Bytes... bytes) {
  return first(s, from, [=](unsigned char c) { return stops::one_of(c, bytes...); });
}

constexpr std::size_t line_end(std::string_view s, std::size_t from) {
  return first(s, from, stops::line_break);
}

constexpr std::size_t long_line_end(std::string_view s, std::size_t from) {
  return line_end(s, from);
}

template <typename... Also>
constexpr std::size_t ascii_end(std::string_view s, std::size_t from, Also... also) {
  return first(s, from,
               [=](unsigned char c) { return stops::non_ascii(c) || stops::one_of(c, also...); });
}

template <typename... Also>
constexpr std::size_t printable_end(std::string_view s, std::size_t from, Also... also) {
  return first(s, from, [=](unsigned char c) {
    return stops::outside_printable(c) || stops::one_of(c, also...);
  });
}

constexpr std::size_t blanks_end(std::string_view s, std::size_t from) {
  return first(s, from, [](unsigned char c) { return c != ' '; });
}

constexpr std::size_t name_end(std::string_view s, std::size_t from) {
  return first(s, from, [](unsigned char c) { return !stops::name(c); });
}

// Where the line from `from` ends at its LF (or s.size()), and whether every byte before that
// is printable ASCII.
struct Line {
  std::size_t end = 0;
  bool printable = true;
  friend bool operator==(const Line&, const Line&) = default;
};

constexpr Line printable_line(std::string_view s, std::size_t from) {
  Line line{from, true};
  for (; line.end < s.size(); ++line.end) {
    const auto c = static_cast<unsigned char>(s[line.end]);
    if (c == '\n') break;
    if (stops::outside_printable(c)) line.printable = false;
  }
  return line;
}

std::size_t count(std::string_view s, char c);
std::size_t find(std::string_view s, std::string_view word, std::size_t from = 0);
std::size_t find_caseless(std::string_view s, std::string_view lower, std::size_t from = 0);

// Bit i for at[i], of 64 bytes at `at`.
template <typename Stop>
constexpr std::uint64_t mask64(const char* at, Stop stop) {
  std::uint64_t bits = 0;
  for (unsigned i = 0; i < 64; ++i) {
    if (stop(static_cast<unsigned char>(at[i]))) bits |= std::uint64_t{1} << i;
  }
  return bits;
}

}  // namespace scalar

using scalar::Line;

// ---- sixteen bytes a step -----------------------------------------------------------------------

#if VELMOR_BYTE_SCAN_SSE2
namespace sse2 {

using Block = __m128i;

inline Block load(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
inline unsigned bits(Block marked) { return static_cast<unsigned>(_mm_movemask_epi8(marked)); }
inline Block equal(Block v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

template <typename... Bytes>
inline Block any_of([[maybe_unused]] Block v, Bytes... bytes) {
  Block marked = _mm_setzero_si128();
  ((marked = _mm_or_si128(marked, equal(v, bytes))), ...);
  return marked;
}

// Below 0x20 or 0x7F and above: as signed bytes, 0x80 and above are below 0x20 too.
inline Block outside_printable(Block v) {
  return _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), equal(v, 0x7F));
}

inline Block in_range(Block v, char low, char high) {
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
}

inline Block not_name(Block v) {
  // With 0x20 set, a letter of either case is a lowercase one and no other byte becomes one.
  const Block letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
  // '-', '.' and the digits, which '/' alone breaks.
  const Block other = _mm_andnot_si128(equal(v, '/'), in_range(v, '-', '9'));
  const Block named = _mm_or_si128(_mm_or_si128(letter, other), equal(v, '_'));
  return _mm_andnot_si128(named, _mm_set1_epi8(-1));
}

// The first place from `from` where `marks` marks a byte of a block: the first sixty-four
// bytes sixteen a step (most scans, a JSON string or a key, stop within them), then sixty-four
// a step while they last, then sixteen, and the last few as the last sixteen of the view, so
// that nothing outside it is read. A view shorter than a block goes a byte at a time (`stop`).
template <typename Marks, typename Stop>
inline std::size_t first(std::string_view s, std::size_t from, Marks marks, Stop stop) {
  const char* const data = s.data();
  const std::size_t n = s.size();
  std::size_t i = from;
  for (const std::size_t lead = from + 64; i + 16 <= n && i < lead; i += 16) {
    const unsigned found = bits(marks(load(data + i)));
    if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
  }
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t found = std::uint64_t{bits(marks(load(data + i)))} |
                                std::uint64_t{bits(marks(load(data + i + 16)))} << 16 |
                                std::uint64_t{bits(marks(load(data + i + 32)))} << 32 |
                                std::uint64_t{bits(marks(load(data + i + 48)))} << 48;
    if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
  }
  for (; i + 16 <= n; i += 16) {
    const unsigned found = bits(marks(load(data + i)));
    if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
  }
  if (i >= n) return n;
  if (n < 16) return scalar::first(s, i, stop);
  const unsigned found = bits(marks(load(data + n - 16))) >> (i - (n - 16));
  return found != 0 ? i + static_cast<std::size_t>(std::countr_zero(found)) : n;
}

template <typename... Bytes>
inline std::size_t first_of(std::string_view s, std::size_t from, Bytes... bytes) {
  return first(
      s, from, [=](Block v) { return any_of(v, bytes...); },
      [=](unsigned char c) { return stops::one_of(c, bytes...); });
}

template <typename... Also>
inline std::size_t ascii_end(std::string_view s, std::size_t from, Also... also) {
  // The top bit of each byte is what bits() gathers.
  return first(
      s, from, [=](Block v) { return _mm_or_si128(v, any_of(v, also...)); },
      [=](unsigned char c) { return stops::non_ascii(c) || stops::one_of(c, also...); });
}

template <typename... Also>
inline std::size_t printable_end(std::string_view s, std::size_t from, Also... also) {
  return first(
      s, from, [=](Block v) { return _mm_or_si128(outside_printable(v), any_of(v, also...)); },
      [=](unsigned char c) { return stops::outside_printable(c) || stops::one_of(c, also...); });
}

inline std::size_t blanks_end(std::string_view s, std::size_t from) {
  return first(
      s, from, [](Block v) { return _mm_andnot_si128(equal(v, ' '), _mm_set1_epi8(-1)); },
      [](unsigned char c) { return c != ' '; });
}

inline std::size_t name_end(std::string_view s, std::size_t from) {
  return first(s, from, not_name, [](unsigned char c) { return !stops::name(c); });
}

inline Line printable_line(std::string_view s, std::size_t from) {
  const std::size_t n = s.size();
  if (n < 16) return scalar::printable_line(s, from);
  Line line{from, true};
  // One block at `at`, of which the bytes from `skip` on count.
  const auto step = [&](std::size_t at, unsigned skip) {
    const Block v = load(s.data() + at);
    const unsigned breaks = bits(equal(v, '\n')) >> skip;
    const unsigned odd = bits(outside_printable(v)) >> skip;
    if (breaks != 0) {
      if ((odd & ((breaks & (~breaks + 1)) - 1)) != 0) line.printable = false;
      line.end = at + skip + static_cast<std::size_t>(std::countr_zero(breaks));
      return true;
    }
    if (odd != 0) line.printable = false;
    return false;
  };
  std::size_t at = from;
  for (; at + 16 <= n; at += 16) {
    if (step(at, 0)) return line;
  }
  if (at < n && step(n - 16, static_cast<unsigned>(at - (n - 16)))) return line;
  line.end = n;
  return line;
}

template <typename Marks>
inline std::uint64_t mask64(const char* at, Marks marks) {
  return std::uint64_t{bits(marks(load(at)))} | std::uint64_t{bits(marks(load(at + 16)))} << 16 |
         std::uint64_t{bits(marks(load(at + 32)))} << 32 |
         std::uint64_t{bits(marks(load(at + 48)))} << 48;
}

}  // namespace sse2
#endif

// ---- the scans ----------------------------------------------------------------------------------

#if VELMOR_BYTE_SCAN_SSE2
namespace fast = sse2;
#else
namespace fast = scalar;
#endif

// The first of `bytes` (a few chars) from `from` on.
template <typename... Bytes>
inline std::size_t first_of(std::string_view s, std::size_t from, Bytes... bytes) {
  static_assert(sizeof...(Bytes) > 0 && sizeof...(Bytes) <= 8);
  return fast::first_of(s, from, bytes...);
}

// The first LF or CR from `from` on.
inline std::size_t line_end(std::string_view s, std::size_t from) {
  return fast::first_of(s, from, '\n', '\r');
}

// line_end for long lines (the JSON-lines reader): with AVX2 where the processor has it. The
// processor is asked at the first call, which costs a few microseconds under a hypervisor: a
// short-lived process that reads a few short lines is quicker with line_end.
std::size_t long_line_end(std::string_view s, std::size_t from);

// The first byte from `from` on that is not ASCII (0x80 and above), or one of `also`.
template <typename... Also>
inline std::size_t ascii_end(std::string_view s, std::size_t from, Also... also) {
  return fast::ascii_end(s, from, also...);
}

// The first byte from `from` on that is not printable ASCII (0x20 to 0x7E), or one of `also`.
template <typename... Also>
inline std::size_t printable_end(std::string_view s, std::size_t from, Also... also) {
  return fast::printable_end(s, from, also...);
}

// The first byte from `from` on that is not a blank (' ').
inline std::size_t blanks_end(std::string_view s, std::size_t from = 0) {
  return fast::blanks_end(s, from);
}

// The first byte from `from` on that is not a letter, digit, '_', '-' or '.' of ASCII.
inline std::size_t name_end(std::string_view s, std::size_t from) {
  return fast::name_end(s, from);
}

// Where the line from `from` ends at its LF (or s.size()), and whether every byte before that
// is printable ASCII.
inline Line printable_line(std::string_view s, std::size_t from) {
  return fast::printable_line(s, from);
}

// How many times `c` occurs in `s`.
std::size_t count(std::string_view s, char c);

// Where `word` first stands in `s` from `from` on, or npos: only places where the word's first
// and last bytes both stand are compared.
std::size_t find(std::string_view s, std::string_view word, std::size_t from = 0);

// find with ASCII letters of either case alike; `lower` holds no uppercase ASCII letter.
std::size_t find_caseless(std::string_view s, std::string_view lower, std::size_t from = 0);

// Bitmaps of the 64 bytes at `at` (all of them readable): bit i stands for at[i].
template <typename... Bytes>
inline std::uint64_t mask_of(const char* at, Bytes... bytes) {
#if VELMOR_BYTE_SCAN_SSE2
  return sse2::mask64(at, [=](sse2::Block v) { return sse2::any_of(v, bytes...); });
#else
  return scalar::mask64(at, [=](unsigned char c) { return stops::one_of(c, bytes...); });
#endif
}

// Bytes below 0x20.
inline std::uint64_t control_mask(const char* at) {
#if VELMOR_BYTE_SCAN_SSE2
  return sse2::mask64(
      at, [](sse2::Block v) { return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v); });
#else
  return scalar::mask64(at, [](unsigned char c) { return c < 0x20; });
#endif
}

// Bytes of 0x80 and above.
inline std::uint64_t non_ascii_mask(const char* at) {
#if VELMOR_BYTE_SCAN_SSE2
  return sse2::mask64(at, [](sse2::Block v) { return v; });
#else
  return scalar::mask64(at, stops::non_ascii);
#endif
}

}  // namespace velmor::base::byte_scan
