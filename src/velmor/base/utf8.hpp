#pragma once
// UTF-8 decoding and code point iteration.
//
// Texts are std::string holding UTF-8. Input from outside (child process output, files) may be
// malformed; decoding then replaces each maximal invalid subpart with one U+FFFD, which is what
// the rest of the system expects of "decode with replacement".

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes decoded as UTF-8, each maximal invalid subpart replaced by U+FFFD. Valid input comes
// back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes the code point starting at byte `pos` and moves `pos` past it. A malformed sequence
// yields U+FFFD and advances over its maximal invalid subpart (at least one byte).
// Precondition: pos < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp`. Surrogates and values above U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
void append_utf8(std::string& out, std::u32string_view cps);
std::string encode_utf8(char32_t cp);

// Whole-text conversions (decoding is lossy, as above).
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view cps);

// Iterates the code points of a UTF-8 text (lossy), e.g.
//   for (char32_t cp : CodePoints(text)) ...
// Each step also exposes the byte offset where the code point starts.
class CodePoints {
 public:
  class iterator {
   public:
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos) { load(); }
    char32_t operator*() const { return cp_; }
    iterator& operator++() {
      pos_ = next_;
      load();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const { return pos_ == other.pos_; }
    std::size_t offset() const { return pos_; }       // byte offset of this code point
    std::size_t next_offset() const { return next_; }  // byte offset just past it

   private:
    void load() {
      next_ = pos_;
      cp_ = 0;
      if (pos_ < text_.size()) cp_ = next_code_point(text_, next_);
    }
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
    char32_t cp_ = 0;
  };

  explicit CodePoints(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

}  // namespace velmor::base
