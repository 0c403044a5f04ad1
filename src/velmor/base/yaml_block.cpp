// The block forms most YAML files keep to, read straight from their lines: block mappings with
// plain keys, block sequences (indentless ones and mappings begun on an entry's line
// included), plain scalars (over several lines too), quoted scalars on one line, flow
// sequences of scalars on one line, "{}" and comments. Anything else declines, and the
// document goes to the event reader, which knows every rule and every message: a tab, a
// carriage return, a byte order mark or other character that is not plainly printable,
// document markers and directives, anchors, aliases and tags, block scalars, quoted or
// complex keys, keys that read as anything but text, flow mappings, quoted scalars over
// several lines, an indentation the structure does not expect, and every error. Whatever
// this reader takes, it reads to the value the event reader gives.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/base/yaml_internal.hpp"
#include "velmor/base/yaml_lines.hpp"

namespace velmor::base::yaml_detail {

namespace {

using namespace yaml_lines;

// Thrown where the text leaves the forms read here; caught in read_block_document.
struct Declined {};

[[noreturn]] void decline() { throw Declined{}; }

constexpr std::size_t kMaxDepth = 100;
// The event reader takes a key of at most 1024 characters.
constexpr std::size_t kMaxKeyBytes = 1000;

// Where a key's ':' stands (one followed by a blank or the line's end, before any comment);
// npos when the line holds none.
std::size_t key_colon(std::string_view content) {
  for (std::size_t p = content.find(':'); p != std::string_view::npos;
       p = content.find(':', p + 1)) {
    if (p + 1 == content.size() || content[p + 1] == ' ') {
      const std::size_t comment = comment_at(content);
      return comment != std::string_view::npos && comment < p ? std::string_view::npos : p;
    }
  }
  return std::string_view::npos;
}

// A plain scalar's text on its first line, without a comment after it; `commented` tells
// whether one followed. A text the event reader would end at a ':' declines.
std::string_view plain_line(std::string_view s, bool& commented) {
  const std::size_t comment = comment_at(s);
  commented = comment != std::string_view::npos;
  s = rstrip_spaces(s.substr(0, comment));
  if (s.find(": ") != std::string_view::npos || (!s.empty() && s.back() == ':')) decline();
  return s;
}

// A quoted scalar that opens at s[0] and closes on the same line; `end` is set past its
// closing quote. Without `keep` the text is only read through, and its runs not copied.
std::string quoted(std::string_view s, std::size_t& end, bool keep = true) {
  std::string out;
  if (s[0] == '\'') {
    // Runs between quotes go over whole; a doubled quote is one quote.
    for (std::size_t i = 1;;) {
      const std::size_t quote = s.find('\'', i);
      if (quote == std::string_view::npos) decline();
      if (keep) out.append(s, i, quote - i);
      if (quote + 1 < s.size() && s[quote + 1] == '\'') {
        out += '\'';
        i = quote + 2;
      } else {
        end = quote + 1;
        return out;
      }
    }
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    const std::size_t stop = s.find_first_of("\"\\", i);
    if (stop == std::string_view::npos) break;
    if (keep) out.append(s, i, stop - i);
    i = stop;
    if (s[i] == '"') {
      end = i + 1;
      return out;
    }
    if (++i == s.size()) decline();  // an escaped line break: the text goes on below
    std::size_t digits = 0;
    switch (s[i]) {
      case '0': out += '\0'; break;
      case 'a': out += '\x07'; break;
      case 'b': out += '\x08'; break;
      case 't': out += '\x09'; break;
      case 'n': out += '\x0A'; break;
      case 'v': out += '\x0B'; break;
      case 'f': out += '\x0C'; break;
      case 'r': out += '\x0D'; break;
      case 'e': out += '\x1B'; break;
      case ' ': out += ' '; break;
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case '\\': out += '\\'; break;
      case 'N': append_utf8(out, 0x85); break;
      case '_': append_utf8(out, 0xA0); break;
      case 'L': append_utf8(out, 0x2028); break;
      case 'P': append_utf8(out, 0x2029); break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: decline();
    }
    if (digits == 0) continue;
    if (i + digits >= s.size()) decline();
    char32_t cp = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      const char h = s[i + k];
      const int v = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (v < 0) decline();
      cp = (cp << 4) | static_cast<char32_t>(v);
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) decline();
    append_utf8(out, cp);
    i += digits;
  }
  decline();
}

// What may follow a value on its line: blanks, then nothing or a comment after a blank.
void expect_line_end(std::string_view rest) {
  if (!is_line_end(rest)) decline();
}

Json plain_value(std::string_view text) {
  std::optional<Json> value = plain_scalar_json(text);
  if (!value) decline();
  return std::move(*value);
}

struct Line {
  std::size_t indent = 0;    // leading blanks
  std::string_view content;  // the rest of the line, never empty, never a comment
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Only the member `key` of the root mapping is built; every other value is read to the
  // same end but kept nowhere. Gives whether the root is a mapping (or there is none) and
  // that member, the last one where the key comes twice as a mapping keeps the last.
  std::pair<bool, std::optional<Json>> member(std::string_view key) {
    const Line* first = peek();
    if (first == nullptr) return {true, std::nullopt};
    if (is_entry(first->content)) {
      building_ = false;
      node(0);
      if (peek() != nullptr) decline();
      return {false, std::nullopt};
    }
    wanted_ = key;
    building_ = false;
    node(0);
    if (peek() != nullptr) decline();
    return {true, std::move(member_)};
  }

  // The mappings `depth` levels below the root keep only the keys in `kept`.
  void trim(std::size_t depth, const std::vector<std::string_view>& kept) {
    kept_depth_ = depth;
    kept_ = &kept;
  }

  // The document's one node, or null when it holds none.
  Json document() {
    const Line* first = peek();
    if (first == nullptr) return nullptr;
    Json root = node(0);
    if (peek() != nullptr) decline();
    return root;
  }

 private:
  // The next line with content, blank and comment lines passed over (and counted); null at
  // the end of the text.
  const Line* peek() {
    if (peeked_) return at_end_ ? nullptr : &line_;
    peeked_ = true;
    blank_lines_ = 0;
    comment_between_ = false;
    while (pos_ < text_.size()) {
      const char* start = text_.data() + pos_;
      const auto* break_at =
          static_cast<const char*>(std::memchr(start, '\n', text_.size() - pos_));
      const std::size_t length =
          break_at != nullptr ? static_cast<std::size_t>(break_at - start) : text_.size() - pos_;
      const std::string_view raw(start, length);
      pos_ += length + (break_at != nullptr ? 1 : 0);
      if (!printable(raw)) decline();
      const std::size_t indent = raw.find_first_not_of(' ');
      if (indent == std::string_view::npos) {
        ++blank_lines_;
        continue;
      }
      if (raw[indent] == '#') {
        comment_between_ = true;
        continue;
      }
      // Document markers and directives.
      if (indent == 0 && (raw.starts_with("---") || raw.starts_with("...") || raw[0] == '%'))
        decline();
      line_ = {indent, raw.substr(indent)};
      return &line_;
    }
    at_end_ = true;
    return nullptr;
  }

  void take() { peeked_ = false; }

  // The block node whose first line is the next one.
  Json node(std::size_t depth) {
    if (depth > kMaxDepth) decline();
    const Line& first = *peek();
    if (is_entry(first.content)) return sequence(first.indent, false, depth);
    return mapping(first.indent, std::nullopt, depth);
  }

  // The mapping whose keys stand at column `indent`; `first`, when given, is its first
  // key's line, already taken (a mapping begun on a sequence entry's line).
  Json mapping(std::size_t indent, std::optional<std::string_view> first, std::size_t depth) {
    JsonObjectBuilder members;
    members.reserve(4);
    for (;;) {
      std::string_view content;
      if (first) {
        content = *first;
        first.reset();
      } else {
        const Line* line = peek();
        if (line == nullptr || line->indent < indent) break;
        if (line->indent > indent) decline();
        content = line->content;
        take();
      }
      const std::size_t colon = key_colon(content);
      if (colon == std::string_view::npos || colon == 0 || colon > kMaxKeyBytes) decline();
      const std::string_view key = content.substr(0, colon);
      if (is_indicator(key.front()) || key.back() == ' ' || resolve_plain(key) != Plain::str)
        decline();
      if (wanted_ && depth == 0) {
        building_ = key == *wanted_;
        Json member = value(content.substr(colon + 1), indent, true, depth);
        if (building_) member_ = std::move(member);
        building_ = false;
      } else if (building_ && kept_ != nullptr && depth == kept_depth_ &&
                 std::find(kept_->begin(), kept_->end(), key) == kept_->end()) {
        building_ = false;
        value(content.substr(colon + 1), indent, true, depth);
        building_ = true;
      } else if (building_) {
        members.add(std::string(key), value(content.substr(colon + 1), indent, true, depth));
      } else {
        value(content.substr(colon + 1), indent, true, depth);
      }
    }
    return members.take();
  }

  // The sequence whose entries stand at column `indent`; an indentless one (entries at
  // their key's column) ends at the next key.
  Json sequence(std::size_t indent, bool indentless, std::size_t depth) {
    Json list = Json::array();
    auto& items = list.get_ref<Json::array_t&>();
    for (;;) {
      const Line* line = peek();
      if (line == nullptr || line->indent < indent) break;
      if (line->indent > indent) decline();
      if (!is_entry(line->content)) {
        if (indentless) break;
        decline();
      }
      const std::string_view content = line->content;
      take();
      const std::string_view rest = lstrip_spaces(content.substr(1));
      if (!rest.empty() && rest.front() != '#' && key_colon(rest) != std::string_view::npos) {
        const std::size_t column = indent + static_cast<std::size_t>(rest.data() - content.data());
        if (depth + 1 > kMaxDepth) decline();
        Json item = mapping(column, rest, depth + 1);
        if (building_) items.push_back(std::move(item));
      } else {
        Json item = value(rest, indent, false, depth);
        if (building_) items.push_back(std::move(item));
      }
    }
    return list;
  }

  // The value after a key's ':' or an entry's '-' on its line (`rest`), owned by the key or
  // entry at column `owner`.
  Json value(std::string_view rest, std::size_t owner, bool of_key, std::size_t depth) {
    rest = lstrip_spaces(rest);
    if (rest.empty() || rest.front() == '#') {
      // The value stands on the lines below, or there is none.
      const Line* next = peek();
      if (next != nullptr && next->indent > owner) return node(depth + 1);
      if (next != nullptr && of_key && next->indent == owner && is_entry(next->content)) {
        if (depth + 1 > kMaxDepth) decline();
        return sequence(owner, true, depth + 1);
      }
      return nullptr;
    }
    Json result;
    const char c = rest.front();
    if (c == '[') {
      result = flow_sequence(rest);
    } else if (c == '{') {
      const std::string_view inner = lstrip_spaces(rest.substr(1));
      if (inner.empty() || inner.front() != '}') decline();
      expect_line_end(inner.substr(1));
      result = Json::object();
    } else if (c == '\'' || c == '"') {
      std::size_t end = 0;
      result = quoted(rest, end, building_);
      expect_line_end(rest.substr(end));
    } else {
      if (is_indicator(c) && !(c == '-' && rest.size() > 1 && rest[1] != ' ')) decline();
      return plain(rest, owner);
    }
    // Nothing of the value may go on below.
    const Line* next = peek();
    if (next != nullptr && next->indent > owner) decline();
    return result;
  }

  // A plain scalar from its first line on: lines indented deeper than its owner go on with
  // it, joined by a blank, or by a line break for each blank line between.
  Json plain(std::string_view first, std::size_t owner) {
    bool commented = false;
    const std::string_view head = plain_line(first, commented);
    std::string joined;
    bool folded = false;
    while (!commented) {
      const Line* next = peek();
      if (next == nullptr || comment_between_ || next->indent <= owner) break;
      const std::string_view more = plain_line(next->content, commented);
      if (!folded) {
        joined.assign(head);
        folded = true;
      }
      if (blank_lines_ == 0) {
        joined += ' ';
      } else {
        joined.append(blank_lines_, '\n');
      }
      joined.append(more);
      take();
    }
    const Line* next = peek();
    if (next != nullptr && next->indent > owner) decline();
    const std::string_view text = folded ? std::string_view(joined) : head;
    // A text kept nowhere need not be made; only other kinds of scalar can fail.
    if (!building_ && resolve_plain(text) == Plain::str) return nullptr;
    return plain_value(text);
  }

  // A flow sequence of scalars that opens at s[0] and closes on the same line.
  Json flow_sequence(std::string_view s) const {
    Json list = Json::array();
    auto& items = list.get_ref<Json::array_t&>();
    const bool read = read_flow_sequence(
        s,
        [&](std::string_view rest) {
          std::size_t end = 0;
          std::string text = quoted(rest, end, building_);
          if (building_) items.emplace_back(std::move(text));
          return end;
        },
        [&](std::string_view text) {
          if (building_ || resolve_plain(text) != Plain::str) items.push_back(plain_value(text));
        });
    if (!read) decline();
    return list;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Line line_;
  bool peeked_ = false;
  bool at_end_ = false;
  std::size_t blank_lines_ = 0;   // blank lines just before the peeked line
  bool comment_between_ = false;  // a comment line came since the last line taken
  bool building_ = true;          // values are kept
  std::optional<std::string_view> wanted_;  // the one root member built
  std::optional<Json> member_;
  const std::vector<std::string_view>* kept_ = nullptr;
  std::size_t kept_depth_ = 0;
};

}  // namespace

std::optional<Json> read_block_document(std::string_view text) {
  try {
    return Reader(text).document();
  } catch (const Declined&) {
    return std::nullopt;
  }
}

std::optional<Json> read_block_trimmed(std::string_view text, std::size_t depth,
                                       const std::vector<std::string_view>& kept) {
  try {
    Reader reader(text);
    reader.trim(depth, kept);
    return reader.document();
  } catch (const Declined&) {
    return std::nullopt;
  }
}

std::optional<std::pair<bool, std::optional<Json>>> read_block_member(std::string_view text,
                                                                      std::string_view key) {
  try {
    return Reader(text).member(key);
  } catch (const Declined&) {
    return std::nullopt;
  }
}

}  // namespace velmor::base::yaml_detail
