#include "velmor/agents/claude_link_skim.hpp"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <array>
#include <cstring>

#include "velmor/base/json.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::agents::claude_link::detail {

namespace {

// The bytes of one 64-byte stretch that matter inside a string, one bit each.
struct Marks {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t control = 0;  // below 0x20: never raw inside a string
};

Marks marks_of(const char* at) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i top = _mm_set1_epi8(0x1F);
  Marks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
    const auto bits = [](__m128i hits) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hits)));
    };
    m.quote |= bits(_mm_cmpeq_epi8(v, quote)) << (16 * k);
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash)) << (16 * k);
    m.control |= bits(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v)) << (16 * k);
  }
  return m;
}

// The bytes that the backslashes of a stretch escape, given whether its first byte is escaped
// (`carry`, updated for the next stretch). A run of backslashes escapes every other byte: the
// subtraction finds the runs that start on an even or an odd bit at once.
std::uint64_t escaped_by(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t kOdd = 0xAAAAAAAAAAAAAAAAULL;
  const std::uint64_t starts = backslash & ~carry;
  const std::uint64_t code = (((starts << 1) | kOdd) - starts) ^ kOdd;
  const std::uint64_t escaped = code ^ (backslash | carry);
  carry = (code & backslash) >> 63;
  return escaped;
}

// The bytes of a stretch that, escaped, are escapes of the commonest kinds: n, t, quote and
// backslash.
std::uint64_t common_escapes(const char* at) {
  std::uint64_t out = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('t'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    out |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hits)))
           << (16 * k);
  }
  return out;
}

constexpr std::array<bool, 256> kSimpleEscapes = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : std::string_view("\"\\/bfnrt")) table[c] = true;
  return table;
}();

bool is_hex(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || ((u | 0x20U) >= 'a' && (u | 0x20U) <= 'f');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `name` is the literal `word`; its length is known when compiled, so the test unrolls into a
// few byte compares instead of a call.
template <std::size_t N>
bool is(std::string_view name, const char (&word)[N]) {
  if (name.size() != N - 1) return false;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (name[i] != word[i]) return false;
  }
  return true;
}

// The member of a usage object that `name` is, or -1.
int count_index(std::string_view name) {
  if (is(name, "input_tokens")) return 0;
  if (is(name, "cache_creation_input_tokens")) return 1;
  if (is(name, "cache_read_input_tokens")) return 2;
  if (is(name, "output_tokens")) return 3;
  return -1;
}

// The member of a tool input that `name` is, or -1.
int input_index(std::string_view name) {
  switch (name.size()) {
    case 3: return is(name, "key") ? kKey : -1;
    case 4: return is(name, "path") ? kPath : -1;
    case 5: return is(name, "skill") ? kSkill : is(name, "query") ? kQuery : -1;
    case 7: return is(name, "command") ? kCommand : is(name, "pattern") ? kPattern : -1;
    case 9: return is(name, "file_path") ? kFilePath : -1;
    case 11: return is(name, "description") ? kDescription : -1;
    case 13:
      return is(name, "notebook_path")   ? kNotebookPath
             : is(name, "subagent_type") ? kSubagentType
                                         : -1;
    default: return -1;
  }
}

// A recursive reader with parse_json's grammar that keeps, instead of values, where the
// members of interest lie.
class Skimmer {
 public:
  Skimmer(const char* begin, const char* end, SkimEntry& entry)
      : p_(begin), end_(end), entry_(entry) {}

  bool entry() {
    return object<true>([&](std::string_view name) {
      if (is(name, "type")) return text_member(entry_.type);
      if (is(name, "message")) return message();
      if (is(name, "requestId")) return text_member(entry_.request_id);
      return value();
    });
  }

  const char* at() const { return p_; }

 private:
  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
      return false;
    p_ += w.size();
    return true;
  }

  // Any value, checked and passed over.
  bool value() {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return object<false>([&](std::string_view) { return value(); });
      case '[': return array([&] { return value(); });
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      case 'N': return word("NaN");
      case 'I': return word("Infinity");
      default: return number();
    }
  }

  // `member` reads each member's value, given its name; the names are decoded only when
  // `kNames` asks for them.
  template <bool kNames, typename Member>
  bool object(Member&& member) {
    if (++depth_ > velmor::base::kJsonMaxDepth) return false;
    ++p_;  // {
    blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (p_ >= end_ || *p_ != '"') return false;
      const char* key_at = p_;
      bool key_escaped = false;
      if (!string(key_escaped)) return false;
      std::string_view name;
      if constexpr (kNames) {
        const Raw key{std::string_view(key_at, static_cast<std::size_t>(p_ - key_at)), key_escaped};
        name = key_escaped ? text_of(key, name_scratch_) : key.text.substr(1, key.text.size() - 2);
      }
      blanks();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      blanks();
      if (!member(name)) return false;
      blanks();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        blanks();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  template <typename Element>
  bool array(Element&& element) {
    if (++depth_ > velmor::base::kJsonMaxDepth) return false;
    ++p_;  // [
    blanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (!element()) return false;
      blanks();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        blanks();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // From the opening quote to just past the closing one. `escaped` tells whether the string
  // held a backslash.
  bool string(bool& escaped) {
    const char* at = p_ + 1;
    // Most strings are short and plain: done with one look at sixteen bytes.
    if (end_ - at >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const auto quotes =
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
      const auto stops = static_cast<std::uint32_t>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                         _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v))));
      if (quotes != 0 && (((quotes & (~quotes + 1)) - 1) & stops) == 0) {
        p_ = at + __builtin_ctz(quotes) + 1;
        escaped = false;
        return true;
      }
    }
    return long_string(at, escaped);
  }

  // The same, 64 bytes a step, from `at` (just past the opening quote).
  bool long_string(const char* at, bool& escaped) {
    std::uint64_t carry = 0;  // the first byte of this stretch is escaped
    bool any = false;
    while (true) {
      const auto left = static_cast<std::size_t>(end_ - at);
      const bool last = left < 64;
      // The last stretch is read from a copy; the zeros after it end the string as invalid.
      alignas(16) char tail[64 + 16];
      const char* block = at;
      if (last) {
        std::memset(tail, 0, sizeof tail);
        std::memcpy(tail, at, left);
        block = tail;
      }
      // The log is read straight from the page cache: ask for what comes next early.
      _mm_prefetch(at + 1024, _MM_HINT_T0);
      const Marks m = marks_of(block);
      const std::uint64_t escaped_bits = escaped_by(m.backslash, carry);
      const std::uint64_t ends = m.quote & ~escaped_bits;
      const std::uint64_t inside = ends != 0 ? (ends & (~ends + 1)) - 1 : ~std::uint64_t{0};
      if ((m.control & inside) != 0) return false;
      if (std::uint64_t escapes = escaped_bits & inside; escapes != 0) {
        any = true;
        // The common escapes in one go; the rest one by one.
        escapes &= ~common_escapes(block);
        while (escapes != 0) {
          const int i = __builtin_ctzll(escapes);
          escapes &= escapes - 1;
          const char c = block[i];
          if (c == 'u') {
            const char* hex = block + i + 1;
            if (!last && at + i + 5 > end_) return false;
            if (!is_hex(hex[0]) || !is_hex(hex[1]) || !is_hex(hex[2]) || !is_hex(hex[3]))
              return false;
          } else if (!kSimpleEscapes[static_cast<unsigned char>(c)]) {
            return false;
          }
        }
      }
      if (ends != 0) {
        p_ = at + __builtin_ctzll(ends) + 1;
        escaped = any;
        return true;
      }
      if (last) return false;
      at += 64;
    }
  }

  bool number() {
    const char* q = p_;
    if (*q == '-') {
      ++q;
      if (static_cast<std::size_t>(end_ - q) >= 8 && std::memcmp(q, "Infinity", 8) == 0) {
        p_ = q + 8;
        return true;
      }
    }
    if (q >= end_) return false;
    if (*q == '0') {
      ++q;
    } else if (is_digit(*q)) {
      while (q < end_ && is_digit(*q)) ++q;
    } else {
      return false;
    }
    if (q < end_ && *q == '.') {
      ++q;
      if (q >= end_ || !is_digit(*q)) return false;
      while (q < end_ && is_digit(*q)) ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q >= end_ || !is_digit(*q)) return false;
      while (q < end_ && is_digit(*q)) ++q;
    }
    p_ = q;
    return true;
  }

  // Any value; `out` keeps its text when it is a string.
  bool text_member(Raw& out) {
    out = Raw{};
    if (p_ >= end_ || *p_ != '"') return value();
    const char* at = p_;
    bool escaped = false;
    if (!string(escaped)) return false;
    out = Raw{std::string_view(at, static_cast<std::size_t>(p_ - at)), escaped};
    return true;
  }

  // Any value; `out` is set when it is a boolean.
  bool flag_member(std::optional<bool>& out) {
    out.reset();
    if (word("true")) {
      out = true;
      return true;
    }
    if (word("false")) {
      out = false;
      return true;
    }
    return value();
  }

  bool message() {
    entry_.message_object = false;
    entry_.message_id = {};
    entry_.model = {};
    clear_usage();
    entry_.content_array = false;
    entry_.blocks.clear();
    if (p_ >= end_ || *p_ != '{') return value();
    entry_.message_object = true;
    return object<true>([&](std::string_view name) {
      if (is(name, "id")) return text_member(entry_.message_id);
      if (is(name, "model")) return text_member(entry_.model);
      if (is(name, "usage")) return usage();
      if (is(name, "content")) return content();
      return value();
    });
  }

  void clear_usage() {
    entry_.usage_object = false;
    entry_.usage = {};
    for (Raw& count : entry_.counts) count = {};
  }

  bool usage() {
    clear_usage();
    if (p_ >= end_ || *p_ != '{') return value();
    const char* at = p_;
    const bool ok = object<true>([&](std::string_view name) {
      const int i = count_index(name);
      if (i < 0) return value();
      const char* from = p_;
      if (!value()) return false;
      entry_.counts[i] = Raw{std::string_view(from, static_cast<std::size_t>(p_ - from)), false};
      return true;
    });
    if (!ok) return false;
    entry_.usage_object = true;
    entry_.usage = std::string_view(at, static_cast<std::size_t>(p_ - at));
    return true;
  }

  bool content() {
    entry_.content_array = false;
    entry_.blocks.clear();
    if (p_ >= end_ || *p_ != '[') return value();
    entry_.content_array = true;
    return array([&] {
      if (p_ >= end_ || *p_ != '{') return value();
      // Nothing inside a block adds blocks, so the reference holds.
      return block(entry_.blocks.emplace_back());
    });
  }

  bool block(SkimBlock& b) {
    return object<true>([&](std::string_view name) {
      if (is(name, "type")) return text_member(b.type);
      if (is(name, "name")) return text_member(b.name);
      if (is(name, "id")) return text_member(b.id);
      if (is(name, "input")) return input(b);
      if (is(name, "tool_use_id")) return text_member(b.tool_use_id);
      if (is(name, "is_error")) return flag_member(b.is_error);
      return value();
    });
  }

  bool input(SkimBlock& b) {
    b.input_object = false;
    for (Raw& text : b.inputs) text = {};
    if (p_ >= end_ || *p_ != '{') return value();
    b.input_object = true;
    return object<true>([&](std::string_view name) {
      const int i = input_index(name);
      return i >= 0 ? text_member(b.inputs[i]) : value();
    });
  }

  const char* p_;
  const char* const end_;
  int depth_ = 0;
  SkimEntry& entry_;
  std::string name_scratch_;
};

}  // namespace

void SkimEntry::clear() {
  type = {};
  request_id = {};
  message_object = false;
  message_id = {};
  model = {};
  usage_object = false;
  usage = {};
  for (Raw& count : counts) count = {};
  content_array = false;
  blocks.clear();
}

bool skim_object(const char* begin, const char* end, const char*& after, SkimEntry& entry) {
  entry.clear();
  if (begin >= end || *begin != '{') return false;
  Skimmer skimmer(begin, end, entry);
  if (!skimmer.entry()) return false;
  after = skimmer.at();
  return true;
}

std::string_view text_of(const Raw& raw, std::string& scratch) {
  const std::string_view inner = raw.text.substr(1, raw.text.size() - 2);
  if (!raw.escaped && velmor::base::is_valid_utf8(inner)) return inner;
  const auto value = velmor::base::parse_json(raw.text);
  scratch = value && value->is_string() ? value->get_ref<const std::string&>() : std::string();
  return scratch;
}

}  // namespace velmor::agents::claude_link::detail
