/*
 * Indexes one JSON text in a single pass and without copying: each value becomes an entry in the
 * flat vector nodes_, holding offsets of its span and its key, its kind, and flags for escapes and
 * for text that differs from what dump_json writes. Entries are pushed in document order, so the
 * root is node 0 and each container's members follow it, linked through first and next. assign
 * must succeed before any other call. The other calls either read scalars in place, rebuild a Json
 * with to_json, or copy canonical spans straight into key-sorted compact text with append_sorted.
 * The grammar is stricter than parse_json's: no NaN or Infinity, no bytes beyond ASCII, and only
 * plain keys.
 */
#include "velmor/base/json_index.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "velmor/base/byte_scan.hpp"
#include "velmor/base/text.hpp"

namespace velmor::base {

namespace {

// True for a \u escape dump_json writes itself: control characters without a short escape,
// DEL, and every other code point of the Basic Multilingual Plane beyond ASCII but the
// surrogates (whose pairs are left to parse_json).
constexpr bool canonical_u_escape(unsigned unit) {
  if (unit < 0x20)
    return unit != '\b' && unit != '\t' && unit != '\n' && unit != '\f' && unit != '\r';
  if (unit == 0x7F) return true;
  if (unit < 0x80) return false;
  return unit < 0xD800 || unit >= 0xE000;
}

// A string node's raw span includes both quotes, so it is always at least two bytes long; only the
// quotes are dropped here.
std::string_view between_quotes(std::string_view raw) { return raw.substr(1, raw.size() - 2); }

// Keys are short: compared in place rather than through a library call.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The first eight bytes of a key as a big-endian number, zeros after a shorter key: numbers
// compare as the bytes do.
std::uint64_t key_prefix(std::string_view name) {
  // For example, "ab" gives 0x6162000000000000. Because the padding is zero, a shorter key sorts
  // before a longer one that starts with the same bytes.
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(name.size(), 8);
  for (std::size_t i = 0; i < n; ++i)
    prefix |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
  return prefix;
}

// Byte order, which is code point order for the printable ASCII keys hold here.
bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace

// Spans the index made itself always lie inside the text: taken without substr's check, and
// kept in line (called for every member of every record).
std::string_view JsonIndex::raw(Node node) const {
  const Entry& entry = nodes_[node];
  return {text_.data() + entry.begin, entry.end - entry.begin};
}

std::string_view JsonIndex::key(Node member) const {
  const Entry& entry = nodes_[member];
  // Array items and the root carry a key size of zero, so they give an empty view.
  return {text_.data() + entry.key_begin, entry.key_size};
}

inline void JsonIndex::skip_space() {
  // Only JSON's four white space bytes are skipped.
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Rebuilds the index from scratch. On any failure, nodes_ is emptied, so no partial index remains.
bool JsonIndex::assign(std::string_view text) {
  nodes_.clear();
  // Offsets are kept in 32 bits.
  if (text.size() >= kNone) return false;
  text_ = text;
  pos_ = 0;
  // The root has no key, and value() hands the pending key to the node it pushes.
  key_begin_ = 0;
  key_size_ = 0;
  skip_space();
  if (!value(0)) {
    nodes_.clear();
    return false;
  }
  skip_space();
  // Text after the value, as in "1 2", makes the whole text unreadable.
  if (pos_ != text_.size()) {
    nodes_.clear();
    return false;
  }
  return true;
}

// Scans from the opening quote at pos. On success, pos moves past the closing quote. escaped is
// set when any backslash appears, and canonical is cleared when dump_json would write the string
// differently.
bool JsonIndex::string_at(std::size_t& pos, bool& escaped, bool& canonical) const {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos + 1;  // after the opening quote
  while (true) {
    // To a quote, a backslash, a control character, DEL or a byte beyond ASCII.
    i = byte_scan::printable_end(text_, i, '"', '\\');
    // The string has no closing quote.
    if (i >= n) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c == 0x7F) {
      // Taken as it stands; dump_json writes it as an escape.
      canonical = false;
      ++i;
      continue;
    }
    if (c != '\\') return false;  // a raw control character, or a byte beyond ASCII
    escaped = true;
    if (i + 1 >= n) return false;
    switch (s[i + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': i += 2; break;
      case '/':
        canonical = false;
        i += 2;
        break;
      case 'u': {
        // The escape needs six bytes from i: the backslash, the u and four hex digits.
        if (n - i < 6) return false;
        unsigned unit = 0;
        bool lower = true;
        for (std::size_t k = 2; k < 6; ++k) {
          const char h = s[i + k];
          unsigned digit = 0;
          if (h >= '0' && h <= '9') {
            digit = static_cast<unsigned>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            digit = static_cast<unsigned>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            digit = static_cast<unsigned>(h - 'A' + 10);
            lower = false;
          } else {
            return false;
          }
          unit = unit * 16 + digit;
        }
        if (!lower || !canonical_u_escape(unit)) canonical = false;
        i += 6;
        break;
      }
      default: return false;
    }
  }
}

bool JsonIndex::literal(std::string_view word, Kind kind) {
  // substr stops at the end of the text, so a cut word fails. Only the prefix is checked here: in
  // "truex", the caller rejects the x that follows.
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  nodes_.back().kind = kind;
  return true;
}

// Reads the JSON number grammar. A leading zero ends the integer part, so "01" reads as 0 and
// leaves a "1" that the caller rejects.
bool JsonIndex::number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  // value() has already made sure that pos_ is inside the text.
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= n) return false;
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (is_ascii_digit(text_[pos_])) {
    while (pos_ < n && is_ascii_digit(text_[pos_])) ++pos_;
  } else {
    return false;
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || !is_ascii_digit(text_[pos_])) return false;
    while (pos_ < n && is_ascii_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !is_ascii_digit(text_[pos_])) return false;
    while (pos_ < n && is_ascii_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  Entry& entry = nodes_.back();
  entry.kind = is_float ? Kind::number : Kind::integer;
  // An integer is canonical when it fits int64 or uint64 and is not "-0". For example,
  // 18446744073709551615 is canonical, but 18446744073709551616 is not.
  if (is_float) {
    entry.canonical = false;  // dump_json writes the shortest form, which may differ
  } else {
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    const bool fits = std::from_chars(first, last, i).ec == std::errc{} ||
                      (*first != '-' && std::from_chars(first, last, u).ec == std::errc{});
    // "-0" reads as 0; beyond 64 bits it becomes a float.
    entry.canonical = fits && !(last - first == 2 && first[0] == '-' && first[1] == '0');
  }
  return true;
}

bool JsonIndex::container(Kind kind, int depth) {
  // value() passes depth + 1, so the root container is at depth 1.
  if (depth > kMaxDepth) return false;
  // This is the entry that value() just pushed for this container.
  const Node self = static_cast<Node>(nodes_.size() - 1);
  nodes_[self].kind = kind;
  const char close = kind == Kind::object ? '}' : ']';
  const std::size_t n = text_.size();
  ++pos_;
  skip_space();
  // An empty container never links a child or sets its count, so both keep the entry's initial
  // values.
  if (pos_ < n && text_[pos_] == close) {
    ++pos_;
    return true;
  }
  Node previous = kNone;
  std::uint32_t count = 0;
  while (true) {
    if (kind == Kind::object) {
      if (pos_ >= n || text_[pos_] != '"') return false;
      std::size_t after = pos_;
      bool escaped = false;
      bool canonical = true;
      // Keys are plain printable ASCII here, so that they compare and sort as their text.
      if (!string_at(after, escaped, canonical) || escaped || !canonical) return false;
      key_begin_ = static_cast<std::uint32_t>(pos_ + 1);
      // Both quotes are excluded from the key. For example, "ab" at pos_ 10 gives after 14, a key
      // beginning at 11 and a key size of 2.
      key_size_ = static_cast<std::uint32_t>(after - pos_ - 2);
      pos_ = after;
      skip_space();
      if (pos_ >= n || text_[pos_] != ':') return false;
      ++pos_;
      skip_space();
    }
    // value() pushes the child at this index. The child's own descendants follow it, which is why
    // siblings are linked through next.
    const Node child = static_cast<Node>(nodes_.size());
    if (!value(depth)) return false;
    if (previous == kNone) {
      nodes_[self].first = child;
    } else {
      nodes_[previous].next = child;
    }
    previous = child;
    ++count;
    skip_space();
    // Text that ends after a member or a comma, as in "[1," or "[1", fails.
    if (pos_ >= n) return false;
    if (text_[pos_] == ',') {
      ++pos_;
      skip_space();
      continue;
    }
    if (text_[pos_] != close) return false;
    ++pos_;
    nodes_[self].count = count;
    return true;
  }
}

bool JsonIndex::value(int depth) {
  if (pos_ >= text_.size()) return false;
  // The key that container() left pending goes into this entry and is cleared at once, so nested
  // values and array items do not inherit it.
  const Node self = static_cast<Node>(nodes_.size());
  Entry entry;
  entry.begin = static_cast<std::uint32_t>(pos_);
  entry.key_begin = key_begin_;
  entry.key_size = key_size_;
  key_begin_ = 0;
  key_size_ = 0;
  nodes_.push_back(entry);
  bool ok = false;
  switch (text_[pos_]) {
    case '{': ok = container(Kind::object, depth + 1); break;
    case '[': ok = container(Kind::array, depth + 1); break;
    case '"': {
      std::size_t after = pos_;
      bool escaped = false;
      bool canonical = true;
      ok = string_at(after, escaped, canonical);
      if (ok) {
        pos_ = after;
        Entry& string = nodes_[self];
        string.kind = Kind::string;
        string.escaped = escaped;
        string.canonical = canonical;
      }
      break;
    }
    case 't': ok = literal("true", Kind::boolean); break;
    case 'f': ok = literal("false", Kind::boolean); break;
    case 'n': ok = literal("null", Kind::null); break;
    default:
      if (text_[pos_] == '-' || is_ascii_digit(text_[pos_])) ok = number();
      break;
  }
  if (!ok) return false;
  // end is set after the children are read, so a container's raw span covers it whole.
  nodes_[self].end = static_cast<std::uint32_t>(pos_);
  return true;
}

// Walks every member and keeps the last match, the same value that parse_json takes for a repeated
// key. A node that is not an object gives kNone.
JsonIndex::Node JsonIndex::find(Node object, std::string_view key) const {
  if (nodes_[object].kind != Kind::object) return kNone;
  Node found = kNone;
  for (Node member = nodes_[object].first; member != kNone; member = nodes_[member].next) {
    const Entry& entry = nodes_[member];
    if (entry.key_size == key.size() &&
        same_bytes(text_.data() + entry.key_begin, key.data(), key.size())) {
      found = member;
    }
  }
  return found;
}

JsonIndex::Node JsonIndex::find_string(Node object, std::string_view key) const {
  const Node found = find(object, key);
  return found != kNone && nodes_[found].kind == Kind::string ? found : kNone;
}

// Only unescaped strings give a view, which points into the indexed text itself.
std::optional<std::string_view> JsonIndex::plain_text(Node string) const {
  if (nodes_[string].kind != Kind::string || nodes_[string].escaped) return std::nullopt;
  return between_quotes(raw(string));
}

// Escaped strings are decoded by parse_json reading the quoted span. If that reading gives no
// string, the result is an empty string.
std::string JsonIndex::text(Node string) const {
  if (!nodes_[string].escaped) return std::string(between_quotes(raw(string)));
  const std::optional<Json> decoded = parse_json(raw(string));
  return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
}

// Unescaped strings are compared in place, and only escaped ones are decoded first.
bool JsonIndex::text_is(Node string, std::string_view expected) const {
  if (nodes_[string].kind != Kind::string) return false;
  if (!nodes_[string].escaped) return between_quotes(raw(string)) == expected;
  return text(string) == expected;
}

// from_chars fails above the int64 range, so integers that fit only uint64 give nullopt.
std::optional<std::int64_t> JsonIndex::int64(Node node) const {
  if (nodes_[node].kind != Kind::integer) return std::nullopt;
  const std::string_view digits = raw(node);
  std::int64_t value = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc{}) {
    return std::nullopt;
  }
  return value;
}

// Scalars that can be read in place are built here. Objects go through JsonObjectBuilder, so
// repeated keys merge the same way parse_json merges them.
Json JsonIndex::to_json(Node node) const {
  const Entry& entry = nodes_[node];
  switch (entry.kind) {
    case Kind::null: return Json(nullptr);
    case Kind::boolean: return Json(text_[entry.begin] == 't');
    case Kind::integer:
      if (auto value = int64(node)) return Json(*value);
      break;
    case Kind::number: break;
    case Kind::string:
      if (!entry.escaped) return Json(std::string(between_quotes(raw(node))));
      break;
    case Kind::array: {
      Json::array_t items;
      items.reserve(entry.count);
      for (Node item = entry.first; item != kNone; item = nodes_[item].next)
        items.push_back(to_json(item));
      return Json(std::move(items));
    }
    case Kind::object: {
      JsonObjectBuilder builder;
      builder.reserve(entry.count);
      for (Node member = entry.first; member != kNone; member = nodes_[member].next) {
        builder.add(std::string(key(member)), to_json(member));
      }
      return builder.take();
    }
  }
  // Numbers beyond 64-bit integers, floats and escaped texts: the reader's own reading.
  std::optional<Json> value = parse_json(raw(node));
  return value ? std::move(*value) : Json(nullptr);
}

// On failure, anything write_sorted had already appended is cut away, leaving out as it was before
// the call.
bool JsonIndex::append_sorted(Node node, std::string& out,
                              std::optional<std::string_view> skip) const {
  const std::size_t size = out.size();
  if (write_sorted(node, out, skip)) return true;
  out.resize(size);
  return false;
}

// Writes compact text with object keys in sorted order. A scalar is copied as it stands only when
// it is canonical, and false means this copy cannot give dump_json's text. skip drops one key, but
// only from this node; nested objects keep all their keys.
bool JsonIndex::write_sorted(Node node, std::string& out,
                             std::optional<std::string_view> skip) const {
  const Entry& entry = nodes_[node];
  switch (entry.kind) {
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (Node item = entry.first; item != kNone; item = nodes_[item].next) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_sorted(item, out, std::nullopt)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Kind::object: {
      // Members sorted by key. Keys compare by their first eight bytes, read as one number,
      // and only on a tie by the rest. Records hold a dozen members; larger objects take the
      // heap.
      struct Sorted {
        std::uint64_t prefix;
        Node node;
      };
      // entry.count includes any skipped member, so the buffer always has room for every member.
      constexpr std::size_t kSmall = 32;
      Sorted small[kSmall];
      std::vector<Sorted> large;
      Sorted* members = small;
      if (entry.count > kSmall) {
        large.resize(entry.count);
        members = large.data();
      }
      std::size_t count = 0;
      for (Node member = entry.first; member != kNone; member = nodes_[member].next) {
        const std::string_view name = key(member);
        if (skip && name == *skip) continue;
        members[count++] = Sorted{key_prefix(name), member};
      }
      const auto less = [this](const Sorted& a, const Sorted& b) {
        // Ties on the first eight bytes happen with keys such as "created_at" and "created_by",
        // which share "created_"; key_less then decides by the full key.
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return key_less(key(a.node), key(b.node));
      };
      if (count > kSmall) {
        std::sort(members, members + count, less);
      } else {
        // Few members: an insertion sort beats std::sort there.
        for (std::size_t i = 1; i < count; ++i) {
          const Sorted moving = members[i];
          std::size_t j = i;
          for (; j > 0 && less(moving, members[j - 1]); --j) members[j] = members[j - 1];
          members[j] = moving;
        }
      }
      // After sorting, repeated keys sit next to each other. Output with both copies would not
      // match the single merged member that parse_json keeps.
      for (std::size_t i = 1; i < count; ++i) {
        // parse_json merges repeated keys
        if (members[i - 1].prefix == members[i].prefix &&
            key(members[i - 1].node) == key(members[i].node))
          return false;
      }
      out.push_back('{');
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out.push_back(',');
        const std::string_view name = key(members[i].node);
        out.push_back('"');
        // Keys can be copied as they are, because assign accepts only keys without escapes or DEL.
        out.append(name.data(), name.size());
        out.append("\":", 2);
        if (!write_sorted(members[i].node, out, std::nullopt)) return false;
      }
      out.push_back('}');
      return true;
    }
    // Strings, numbers, booleans and null are written from their raw span.
    default:
      if (!entry.canonical) return false;
      out.append(raw(node));
      return true;
  }
}

}  // namespace velmor::base
