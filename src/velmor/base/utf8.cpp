#include "velmor/base/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "velmor/base/byte_scan.hpp"

namespace velmor::base {

namespace {

// Length of the well-formed sequence or maximal invalid subpart starting at `pos`, with the
// decoded value (U+FFFD for a subpart). Follows the well-formed byte table of UTF-8: the second
// byte's range depends on the lead (E0: A0..BF, ED: 80..9F, F0: 90..BF, F4: 80..8F), which rules
// out overlongs, surrogates and values above U+10FFFF.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len, bool& valid) {
  valid = false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    len = 1;
    valid = true;
    return b0;
  }
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    len = 1;  // 80..C1, F5..FF never start a sequence
    return kReplacementChar;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) {
      len = i - pos;
      return kReplacementChar;
    }
    cp = (cp << 6) | (byte(i) & 0x3Fu);
    lo = 0x80;
    hi = 0xBF;
  }
  len = i - pos;
  valid = true;
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII go whole (most text is ASCII).
    pos = byte_scan::ascii_end(bytes, pos);
    if (pos >= bytes.size()) break;
    std::size_t len = 0;
    bool valid = false;
    decode_at(bytes, pos, len, valid);
    if (!valid) return false;
    pos += len;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len = 0;
    bool valid = false;
    decode_at(bytes, pos, len, valid);
    if (valid)
      out.append(bytes.substr(pos, len));
    else
      out += "\xEF\xBF\xBD";
    pos += len;
  }
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  std::size_t len = 0;
  bool valid = false;
  const char32_t cp = decode_at(text, pos, len, valid);
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

std::u32string to_code_points(std::string_view text) {
  // No more code points than bytes: written in place, ASCII without the decoder.
  std::u32string out(text.size(), U'\0');
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out[count++] = byte;
      ++pos;
    } else {
      out[count++] = next_code_point(text, pos);
    }
  }
  out.resize(count);
  return out;
}

void append_utf8(std::string& out, std::u32string_view cps) {
  std::size_t i = 0;
  while (i < cps.size()) {
    // A run of ASCII goes in with one resize.
    std::size_t end = i;
    while (end < cps.size() && cps[end] < 0x80) ++end;
    if (end > i) {
      const std::size_t at = out.size();
      out.resize(at + (end - i));
      for (char* p = out.data() + at; i < end; ++i) *p++ = static_cast<char>(cps[i]);
    }
    if (i < cps.size()) append_utf8(out, cps[i++]);
  }
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  append_utf8(out, cps);
  return out;
}

}  // namespace velmor::base
