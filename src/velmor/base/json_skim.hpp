#pragma once
// One line of a JSON-lines file read where it lies, for readers that want a few members of big
// lines (agent session logs): the caller walks the value, saying which members it keeps, and
// the rest is only looked through (no tree, no copy, long texts scanned 64 bytes a step).
//
// A shortcut of parse_json: what it reads, it reads as parse_json does (the same values, the
// last of repeated keys). What it is not sure of it declines, and the caller reads the line
// with parse_json instead:
//  - NaN, Infinity and -Infinity;
//  - nesting deeper than kMaxDepth;
//  - a key with an escape, in an object whose member names the caller looks at;
//  - a line break where white space may stand (the text is one line: LF and CR end it).
// Whatever else it refuses is no JSON to parse_json either (invalid).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::base {

// A value where it lies: its JSON text (a string with its quotes); empty when absent.
struct JsonSpan {
  std::string_view text;
  bool plain = false;  // a string of printable ASCII without escapes

  explicit operator bool() const { return !text.empty(); }
};

// The text of a string span as parse_json decodes it: the bytes between the quotes when they
// hold no escape and are valid UTF-8, else the decoded text, kept in `scratch`.
std::string_view json_span_text(const JsonSpan& span, std::string& scratch);

class JsonSkim {
 public:
  static constexpr int kMaxDepth = 64;

  // Reads from `begin`, never at or past `end`.
  JsonSkim(const char* begin, const char* end) : p_(begin), end_(end) {}

  // Just past the last value read.
  const char* at() const { return p_; }
  // After a step failed: whether it declined the text rather than found it no JSON.
  bool declined() const { return declined_; }
  // The first byte of the value that comes next; 0 at the end.
  char next() const { return p_ < end_ ? *p_ : '\0'; }

  // Each step reads one value from the cursor on, false when it failed.
  bool skip();
  // A value, `out` its text.
  bool take(JsonSpan& out);
  // A value, `out` its text when it is a string, else empty.
  bool take_string(JsonSpan& out);
  // A value, `out` set when it is true or false, else empty.
  bool take_flag(std::optional<bool>& out);

  // An object, the cursor on its "{": `member(name)` reads each member's value with the steps
  // above and says whether that went well. A member's name is the text of its key; a key with
  // an escape is declined.
  template <typename Member>
  bool object(Member&& member) {
    return members<true>(member);
  }
  // An array, the cursor on its "[": `element()` reads each element.
  template <typename Element>
  bool array(Element&& element);

 private:
  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }
  // A failed step: declined when a line break stands at the cursor, which parse_json would
  // take for white space.
  bool fail() {
    declined_ = p_ < end_ && (*p_ == '\n' || *p_ == '\r');
    return false;
  }
  bool decline() {
    declined_ = true;
    return false;
  }
  bool enter() { return ++depth_ <= kMaxDepth || decline(); }
  bool string(bool& plain);
  bool rest_of_string(const char* from);
  bool escape(const char*& at);
  bool number();
  bool word(std::string_view w);
  bool skip_object();
  // The members of an object; an escaped key is declined only when its name is looked at.
  template <bool kNamesRead, typename Member>
  bool members(Member&& member);

  const char* p_;
  const char* const end_;
  int depth_ = 0;
  bool declined_ = false;
};

template <bool kNamesRead, typename Member>
bool JsonSkim::members(Member&& member) {
  if (!enter()) return false;
  ++p_;  // {
  blanks();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    --depth_;
    return true;
  }
  while (true) {
    if (p_ >= end_ || *p_ != '"') return fail();
    const char* key = p_;
    bool plain = false;
    if (!string(plain)) return false;
    const std::string_view name(key + 1, static_cast<std::size_t>(p_ - key - 2));
    if (kNamesRead && !plain && name.find('\\') != std::string_view::npos) return decline();
    blanks();
    if (p_ >= end_ || *p_ != ':') return fail();
    ++p_;
    blanks();
    if (!member(name)) return false;
    blanks();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      blanks();
      continue;
    }
    if (p_ >= end_ || *p_ != '}') return fail();
    ++p_;
    --depth_;
    return true;
  }
}

template <typename Element>
bool JsonSkim::array(Element&& element) {
  if (!enter()) return false;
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
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      blanks();
      continue;
    }
    if (p_ >= end_ || *p_ != ']') return fail();
    ++p_;
    --depth_;
    return true;
  }
}

}  // namespace velmor::base
