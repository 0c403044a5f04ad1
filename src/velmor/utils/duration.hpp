#pragma once
// Compact duration texts of time-window options: "7d", "24h", "2w", "30m", "60s".
//
// Bad input raises DurationError; a command that parses an option with it turns that into
// its usage error (exit status 2), with the same message.

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"

namespace velmor::utils::duration {

// The accepted form, from the first character to the last: ASCII digits, then one unit letter.
inline constexpr std::string_view DURATION_RE = "^([0-9]+)([smhdw])$";

struct Unit {
  char letter;
  std::int64_t seconds;
};
inline constexpr std::array<Unit, 5> UNITS_SECONDS = {{
    {'s', 1},
    {'m', 60},
    {'h', 3600},
    {'d', 86400},
    {'w', 604800},
}};

// A text or value that is no duration; the message is the one the user sees.
class DurationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The span of a duration text, in whole seconds (never negative). Throws DurationError
// "Invalid duration '<s>'. Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, 2w,
// 30m, 60s." for a text that is not a duration, and "Invalid duration '<s>'. The number is too
// large." when the span does not fit 64-bit seconds.
// Callers that subtract the span from a clock reading must check that range themselves.
std::chrono::seconds parse_duration(std::string_view s);
inline std::chrono::seconds parse_duration(const std::string& s) {
  return parse_duration(std::string_view(s));
}
inline std::chrono::seconds parse_duration(const char* s) {
  return parse_duration(std::string_view(s));
}
// The same for a value of any kind: a value that is not text throws DurationError
// "Invalid duration: expected string, got <type>." (int, float, bool, NoneType, list, dict).
std::chrono::seconds parse_duration(const base::Json& s);

// Whether `s` has the duration form; never throws (also true for a number too large to parse).
bool is_duration_string(std::string_view s);
inline bool is_duration_string(const std::string& s) {
  return is_duration_string(std::string_view(s));
}
inline bool is_duration_string(const char* s) { return is_duration_string(std::string_view(s)); }
// False for a value that is not text.
bool is_duration_string(const base::Json& s);

}  // namespace velmor::utils::duration
