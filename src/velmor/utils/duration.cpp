#include "velmor/utils/duration.hpp"

#include <limits>
#include <optional>
#include <string>

namespace velmor::utils::duration {

namespace {

[[noreturn]] void bad_parameter(const std::string& message) { throw DurationError(message); }

struct Parsed {
  std::string_view digits;
  std::int64_t unit_seconds;
};

// Matches the duration form; no leniency: ASCII digits only, nothing after the unit (not
// even a line feed).
std::optional<Parsed> match(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const std::string_view digits = s.substr(0, s.size() - 1);
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  for (const Unit& unit : UNITS_SECONDS)
    if (unit.letter == s.back()) return Parsed{digits, unit.seconds};
  return std::nullopt;
}

}  // namespace

std::chrono::seconds parse_duration(std::string_view s) {
  const auto parsed = match(s);
  if (!parsed) {
    bad_parameter("Invalid duration '" + std::string(s) +
                  "'. Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, 2w, 30m, "
                  "60s.");
  }
  // Checked: a number or span beyond 64-bit seconds is refused, never wrapped.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t number = 0;
  for (char c : parsed->digits) {
    const int digit = c - '0';
    if (number > (kMax - digit) / 10) {
      number = -1;
      break;
    }
    number = number * 10 + digit;
  }
  if (number < 0 || number > kMax / parsed->unit_seconds)
    bad_parameter("Invalid duration '" + std::string(s) + "'. The number is too large.");
  return std::chrono::seconds(number * parsed->unit_seconds);
}

std::chrono::seconds parse_duration(const base::Json& s) {
  if (!s.is_string()) {
    bad_parameter(std::string("Invalid duration: expected string, got ") + base::kind_name(s) +
                  ".");
  }
  return parse_duration(s.get_ref<const std::string&>());
}

bool is_duration_string(std::string_view s) { return match(s).has_value(); }

bool is_duration_string(const base::Json& s) {
  return s.is_string() && is_duration_string(s.get_ref<const std::string&>());
}

}  // namespace velmor::utils::duration
