// libFuzzer target for the JSON-lines reader, the JSON parser and the writer.
//
// Besides crashes and sanitizer reports it checks three properties:
//  - the fast parser (simdjson) and parse_json agree on every line: same acceptance,
//    same value;
//  - what dump_json writes, parse_json reads back to the same text, in every style;
//  - a line's member lookups agree with the value that to_json builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"
#include "velmor/base/jsonl.hpp"

namespace {

using velmor::base::Json;
using velmor::base::JsonKind;
using velmor::base::JsonStyle;

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "property broken: %s\nline: %.*s\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

void check_round_trip(const Json& value, std::string_view line) {
  for (JsonStyle style : {JsonStyle::compact, JsonStyle::spaced, JsonStyle::indented}) {
    const std::string text = velmor::base::dump_json(value, style);
    for (unsigned char c : text) {
      if (c >= 0x80) fail("non-ASCII output", line);
    }
    const auto again = velmor::base::parse_json(text);
    if (!again) fail("written text does not parse", line);
    if (velmor::base::dump_json(*again) != velmor::base::dump_json(value)) fail("round trip changed the value", line);
  }
  const std::string sorted = velmor::base::dump_json_sorted(value);
  const auto sorted_again = velmor::base::parse_json(sorted);
  if (!sorted_again || velmor::base::dump_json_sorted(*sorted_again) != sorted) fail("sorted form unstable", line);
  (void)velmor::base::display_form(value);
}

bool check_line(velmor::base::JsonlLine& line) {
  const std::string_view text = line.text();
  const auto slow = velmor::base::parse_json(text);
  const auto fast = line.to_json();
  if (slow.has_value() != fast.has_value()) fail("fast and slow parsers disagree on acceptance", text);
  if (line.parsed() != fast.has_value()) fail("parsed() disagrees with to_json()", text);
  if (!fast) return true;
  if (velmor::base::dump_json(*fast) != velmor::base::dump_json(*slow)) fail("fast and slow values differ", text);
  check_round_trip(*fast, text);
  // Lookups of each top-level member agree with the built value.
  if (fast->is_object()) {
    for (const auto& member : fast->items()) {
      const std::string& key = member.key();
      const Json& value = member.value();
      const auto sub = line.get_json({key});
      if (!sub || velmor::base::dump_json(*sub) != velmor::base::dump_json(value)) fail("get_json differs", text);
      const auto str = line.get_string({key});
      if (str.has_value() != value.is_string() || (str && *str != value.get<std::string>())) fail("get_string differs", text);
      const auto flag = line.get_bool({key});
      if (flag.has_value() != value.is_boolean()) fail("get_bool differs", text);
      const auto number = line.get_number({key});
      if (number.has_value() != value.is_number()) fail("get_number differs", text);
      if (line.kind({key}) == JsonKind::missing) fail("member reported missing", text);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Each input is read as JSON lines, and as one whole JSON text.
  velmor::base::JsonlOptions options;
  if (size > 0 && data[0] == '#') options.max_line_bytes = 16;  // exercise over-long lines
  velmor::base::read_jsonl_text(input, check_line, options);
  if (const auto whole = velmor::base::parse_json(input)) check_round_trip(*whole, input);
  return 0;
}
