#include "velmor/base/json_skim.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "velmor/base/byte_scan.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::base {

namespace {

constexpr std::array<bool, 256> kSimpleEscapes = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : std::string_view("\"\\/bfnrt")) table[c] = true;
  return table;
}();

bool hex_digit(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || ((u | 0x20U) >= 'a' && (u | 0x20U) <= 'f');
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Of the bytes of a 64-byte step, those a backslash escapes (bit i for byte i). `carry` says
// whether the step before ended in an unfinished escape, and is set for the next one: in a run
// of backslashes every second one escapes the byte after it, found for all runs at once.
std::uint64_t escaped_bytes(std::uint64_t backslashes, std::uint64_t& carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  backslashes &= ~carry;  // an escaped backslash starts no escape
  const std::uint64_t follows = (backslashes << 1) | carry;
  const std::uint64_t odd_starts = backslashes & ~kEven & ~follows;
  std::uint64_t even_runs = 0;
  carry = __builtin_add_overflow(odd_starts, backslashes, &even_runs) ? 1 : 0;
  return (kEven ^ (even_runs << 1)) & follows;
}

}  // namespace

std::string_view json_span_text(const JsonSpan& span, std::string& scratch) {
  const std::string_view inner = span.text.substr(1, span.text.size() - 2);
  if (span.plain) return inner;
  if (inner.find('\\') == std::string_view::npos && is_valid_utf8(inner)) return inner;
  const auto value = parse_json(span.text);
  scratch = value && value->is_string() ? value->get_ref<const std::string&>() : std::string();
  return scratch;
}

bool JsonSkim::skip() {
  if (p_ >= end_) return false;
  switch (*p_) {
    case '{': return skip_object();
    case '[': return array([this] { return skip(); });
    case '"': {
      bool plain = false;
      return string(plain);
    }
    case 't': return word("true");
    case 'f': return word("false");
    case 'n': return word("null");
    case 'N':
    case 'I': return decline();
    default: return number();
  }
}

bool JsonSkim::take(JsonSpan& out) {
  const char* from = p_;
  out = JsonSpan{};
  if (!skip()) return false;
  out.text = std::string_view(from, static_cast<std::size_t>(p_ - from));
  return true;
}

bool JsonSkim::take_string(JsonSpan& out) {
  out = JsonSpan{};
  if (p_ >= end_ || *p_ != '"') return skip();
  const char* from = p_;
  bool plain = false;
  if (!string(plain)) return false;
  out = JsonSpan{std::string_view(from, static_cast<std::size_t>(p_ - from)), plain};
  return true;
}

bool JsonSkim::take_flag(std::optional<bool>& out) {
  out.reset();
  const char first = next();
  if (!skip()) return false;
  if (first == 't' || first == 'f') out = first == 't';
  return true;
}

bool JsonSkim::skip_object() {
  return members<false>([this](std::string_view) { return skip(); });
}

bool JsonSkim::word(std::string_view w) {
  if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
    return fail();
  p_ += w.size();
  return true;
}

bool JsonSkim::number() {
  const char* q = p_;
  if (q < end_ && *q == '-') {
    ++q;
    if (q < end_ && *q == 'I') return decline();
  }
  if (q >= end_) return fail();
  if (*q == '0') {
    ++q;
  } else if (digit(*q)) {
    while (q < end_ && digit(*q)) ++q;
  } else {
    return fail();
  }
  if (q < end_ && *q == '.') {
    ++q;
    if (q >= end_ || !digit(*q)) return fail();
    while (q < end_ && digit(*q)) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q >= end_ || !digit(*q)) return fail();
    while (q < end_ && digit(*q)) ++q;
  }
  p_ = q;
  return true;
}

// From the opening quote to just past the closing one. Most strings are short printable ASCII:
// those end at the first byte that stops a scan of plain bytes, their closing quote.
bool JsonSkim::string(bool& plain) {
  const char* const at = p_ + 1;
  const auto left = static_cast<std::size_t>(end_ - at);
  const std::size_t stop =
      byte_scan::printable_end(std::string_view(at, left < 16 ? left : 16), 0, '"', '\\');
  plain = stop < left && at[stop] == '"';
  if (plain) {
    p_ = at + stop + 1;
    return true;
  }
  return rest_of_string(at + stop);
}

// The rest of a string from `from` (no escape pending), 64 bytes a step: the closing quote is
// the first one no backslash escapes, and up to it no byte may be a raw control character and
// every escape must be one of JSON's. Each step finds its escaped bytes at once (code and
// prose have an escape every few dozen bytes); only those are checked one by one.
bool JsonSkim::rest_of_string(const char* from) {
  std::uint64_t carry = 0;
  while (end_ - from >= 64) {
    const std::uint64_t backslashes = byte_scan::mask_of(from, '\\');
    const std::uint64_t escaped =
        backslashes == 0 && carry == 0 ? 0 : escaped_bytes(backslashes, carry);
    const std::uint64_t quotes = byte_scan::mask_of(from, '"') & ~escaped;
    // The bytes before the closing quote, or all.
    const std::uint64_t inside = quotes == 0 ? ~std::uint64_t{0} : (quotes & (~quotes + 1)) - 1;
    if ((byte_scan::control_mask(from) & inside) != 0) return false;
    for (std::uint64_t bytes = escaped & inside; bytes != 0; bytes &= bytes - 1) {
      const char* at = from + std::countr_zero(bytes) - 1;
      if (!escape(at)) return false;
    }
    if (quotes != 0) {
      p_ = from + std::countr_zero(quotes) + 1;
      return true;
    }
    from += 64;
  }
  // An escape cut by the last step is read from its backslash.
  if (carry != 0) --from;
  while (from < end_) {
    const char c = *from;
    if (c == '"') {
      p_ = from + 1;
      return true;
    }
    if (c == '\\') {
      if (!escape(from)) return false;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    ++from;
  }
  return false;
}

// The escape at `at` (its backslash), checked; `at` moves past it.
bool JsonSkim::escape(const char*& at) {
  const auto left = static_cast<std::size_t>(end_ - at);
  if (left < 2) return false;
  const char c = at[1];
  if (c == 'u') {
    if (left < 6 || !hex_digit(at[2]) || !hex_digit(at[3]) || !hex_digit(at[4]) ||
        !hex_digit(at[5]))
      return false;
    at += 6;
    return true;
  }
  if (!kSimpleEscapes[static_cast<unsigned char>(c)]) return false;
  at += 2;
  return true;
}

}  // namespace velmor::base
