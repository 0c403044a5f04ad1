// Bytes as lowercase hexadecimal digits, and back.

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::base {

// Writes the 2 * n digits of `bytes` to `out`.
inline void write_hex(const unsigned char* bytes, std::size_t n, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
}

inline std::string hex_of(const unsigned char* bytes, std::size_t n) {
  std::string out(2 * n, '\0');
  write_hex(bytes, n, out.data());
  return out;
}

inline std::string hex_of(std::string_view bytes) {
  return hex_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The bytes an even number of hexadecimal digits (either case) spell; none for anything else.
inline std::optional<std::string> bytes_of_hex(std::string_view hex) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace velmor::base
