// libFuzzer target for the duration texts of time-window options ("7d", "24h").
//
// The input is the text. Besides crashes and sanitizer reports it checks:
//  - a text is refused with the usage message exactly when it lacks the duration form, and
//    with the too-large message exactly when its span passes 64-bit seconds (counted apart
//    here in 128 bits);
//  - a span is never negative, is the number times its unit, and reads back the same when
//    written in seconds;
//  - the text as a JSON string value gives the same span or the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"
#include "velmor/utils/duration.hpp"

namespace {

namespace du = velmor::utils::duration;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "property broken: %s\ntext: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// The span in seconds, at most one past the largest 64-bit value.
unsigned __int128 expected_span(std::string_view text) {
  constexpr unsigned __int128 kPast =
      static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  unsigned __int128 number = 0;
  for (const char c : text.substr(0, text.size() - 1)) {
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number >= kPast) return kPast;
  }
  unsigned __int128 unit = 0;
  for (const du::Unit& u : du::UNITS_SECONDS) {
    if (u.letter == text.back()) unit = static_cast<unsigned __int128>(u.seconds);
  }
  const unsigned __int128 span = number * unit;
  return span >= kPast ? kPast : span;
}

// A message as what() gives it: up to its first NUL byte.
std::string shown(const std::string& message) { return message.substr(0, message.find('\0')); }

// The span, or the message it was refused with.
struct Outcome {
  std::optional<std::int64_t> seconds;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

template <typename Text>
Outcome outcome_of(const Text& text) {
  try {
    return {du::parse_duration(text).count(), {}};
  } catch (const du::DurationError& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome got = outcome_of(text);
  const std::string quoted = "Invalid duration '" + std::string(text) + "'. ";
  const bool form = du::is_duration_string(text);

  if (!form) {
    if (got.seconds || got.message != shown(quoted + "Use a number followed by s, m, h, d, or w. "
                                                     "Examples: 7d, 24h, 2w, 30m, 60s.")) {
      fail("text without the duration form", text);
    }
  } else {
    const unsigned __int128 span = expected_span(text);
    if (span > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
      if (got.seconds || got.message != shown(quoted + "The number is too large.")) {
        fail("span beyond 64 bits", text);
      }
    } else {
      if (!got.seconds) fail("duration refused", text);
      if (*got.seconds < 0) fail("negative span", text);
      if (static_cast<unsigned __int128>(*got.seconds) != span) fail("wrong span", text);
      const std::string in_seconds = std::to_string(*got.seconds) + "s";
      if (outcome_of(in_seconds) != got) fail("span in seconds reads back differently", text);
    }
  }

  if (outcome_of(velmor::base::Json(std::string(text))) != got) {
    fail("the JSON string differs from the text", text);
  }
  return 0;
}
