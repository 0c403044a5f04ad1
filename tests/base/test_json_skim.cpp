#include "velmor/base/json_skim.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::base {
namespace {

enum class Outcome { read, invalid, declined };

struct Reading {
  Outcome outcome = Outcome::invalid;
  std::vector<std::pair<std::string, JsonSpan>> members;  // the top level's, each taken
};

// Reads the object `text` as a caller that looks at the top level's names and keeps every
// member's text: the whole text must be the object.
Reading read_top(const std::string& text) {
  Reading out;
  const char* const end = text.data() + text.size();
  JsonSkim json(text.data(), end);
  const bool read = !text.empty() && text.front() == '{' && json.object([&](std::string_view name) {
    return json.take(out.members.emplace_back(std::string(name), JsonSpan{}).second);
  });
  out.outcome = read && json.at() == end   ? Outcome::read
                : !read && json.declined() ? Outcome::declined
                                           : Outcome::invalid;
  return out;
}

// What is read reads as parse_json reads it: each member's text gives the member's value, the
// last of repeated names counting; what is called invalid parse_json refuses.
void expect_as_parse_json(const std::string& text, Outcome expected) {
  SCOPED_TRACE(text.size() > 200 ? text.substr(0, 60) : text);
  const Reading reading = read_top(text);
  ASSERT_EQ(reading.outcome, expected);
  const std::optional<Json> value = parse_json(text);
  if (expected == Outcome::invalid) {
    EXPECT_FALSE(value && value->is_object());
  }
  if (expected != Outcome::read) return;
  ASSERT_TRUE(value && value->is_object());
  Json members = Json::object();
  for (const auto& [name, span] : reading.members) {
    const std::optional<Json> member = parse_json(span.text);
    ASSERT_TRUE(member) << span.text;
    members[name] = *member;
  }
  EXPECT_EQ(dump_json(members), dump_json(*value));
}

TEST(JsonSkim, ReadsAsParseJsonOrDeclines) {
  const std::string deepest = std::string(63, '[') + std::string(63, ']');
  const std::string too_deep = std::string(64, '[') + std::string(64, ']');
  const std::vector<std::pair<std::string, Outcome>> cases = {
      {R"({})", Outcome::read},
      {R"({"a":1,"b":[true,false,null,-0,0.5,-1.5e+3,2E-2,1e400],"c":{"d":"e"}})", Outcome::read},
      {"{ \"a\" :\t1 , \"b\" : [ ] }", Outcome::read},
      {R"({"a":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE80\ud800 lone"})", Outcome::read},
      {"{\"a\":\"caf\xC3\xA9 \xFF\xFE bad bytes \x7F\"}", Outcome::read},
      {R"({"a":1,"a":2})", Outcome::read},
      {R"({"a":{"k\u0065y":1}})", Outcome::read},  // names of skipped objects are not looked at
      {"{\"a\":" + deepest + "}", Outcome::read},
      // Left to parse_json.
      {R"({"a":NaN})", Outcome::declined},
      {R"({"a":[Infinity]})", Outcome::declined},
      {R"({"a":-Infinity})", Outcome::declined},
      {R"({"a":Nope})", Outcome::declined},
      {"{\"a\":" + too_deep + "}", Outcome::declined},
      {R"({"k\u0065y":1})", Outcome::declined},
      {"{\"a\":\n1}", Outcome::declined},
      {"{\"a\":1\r,\"b\":2}", Outcome::declined},
      {"{\"a\":[1,\n2]}", Outcome::declined},
      // No JSON to parse_json either.
      {R"({"a":1,})", Outcome::invalid},
      {R"({"a":1}})", Outcome::invalid},
      {R"({"a"})", Outcome::invalid},
      {R"({"a":})", Outcome::invalid},
      {R"({a:1})", Outcome::invalid},
      {R"({"a":01})", Outcome::invalid},
      {R"({"a":1.})", Outcome::invalid},
      {R"({"a":.5})", Outcome::invalid},
      {R"({"a":1e})", Outcome::invalid},
      {R"({"a":-})", Outcome::invalid},
      {R"({"a":+1})", Outcome::invalid},
      {R"({"a":nan})", Outcome::invalid},
      {R"({"a":tru})", Outcome::invalid},
      {R"({"a":[1,]})", Outcome::invalid},
      {R"({"a":[1 2]})", Outcome::invalid},
      {R"({"a":"\x"})", Outcome::invalid},
      {R"({"a":"\u12G4"})", Outcome::invalid},
      {R"({"a":"\ud800\u12"})", Outcome::invalid},
      {"{\"a\":\"tab\there\"}", Outcome::invalid},
      {"{\"a\":\"line\nbreak\"}", Outcome::invalid},
      {R"({"a":"unclosed})", Outcome::invalid},
      {R"({"a":"ends in a backslash\"})", Outcome::invalid},
      {"{\"a\":1,\xC2\xA0\"b\":2}", Outcome::invalid},
  };
  for (const auto& [text, outcome] : cases) expect_as_parse_json(text, outcome);
}

// Strings are looked through sixteen and sixty-four bytes at a time: escapes, quotes, bad bytes
// and control characters at every place around those edges, with the text ending right after
// the object or going on.
TEST(JsonSkim, StringsAcrossEveryEdge) {
  const std::vector<std::string> pieces = {
      "\\\\", "\\\"", "\\\\\\\"", "\\u00e9", "\\ud83d\\ude80", "\xC3\xA9", "\xFF", "\\",
      "\"",   "\t",   "\\x",      "\\u12",   "\\\\\\",         "\\/",      "\x1F"};
  for (std::size_t offset = 0; offset < 140; ++offset) {
    for (const std::string& piece : pieces) {
      const std::string value = std::string(offset, 'm') + piece + std::string(offset % 7, 'n');
      const std::string text = R"({"k":")" + value + R"(","z":1})";
      SCOPED_TRACE(std::to_string(offset) + " " + piece);
      const std::optional<Json> parsed = parse_json(text);
      const Reading reading = read_top(text);
      ASSERT_EQ(reading.outcome, parsed ? Outcome::read : Outcome::invalid);
      if (!parsed) continue;
      std::string scratch;
      EXPECT_EQ(json_span_text(reading.members.front().second, scratch),
                parsed->at("k").get<std::string>());
      // The same string with a long text after it, which the scan may look into.
      const std::string longer = text + std::string(200, ' ');
      JsonSkim json(longer.data(), longer.data() + longer.size());
      JsonSpan span;
      ASSERT_TRUE(json.object([&](std::string_view name) {
        return name == "k" ? json.take_string(span) : json.skip();
      }));
      EXPECT_EQ(json_span_text(span, scratch), parsed->at("k").get<std::string>());
    }
  }
}

// Runs of backslashes of each length, ending at every place around the 64-byte steps, before a
// quote (escaped by an odd run), a letter or the end of the text.
TEST(JsonSkim, BackslashRunsAcrossSteps) {
  for (std::size_t offset = 40; offset < 140; ++offset) {
    for (std::size_t run = 1; run <= 9; ++run) {
      for (const std::string after : {"\"", "n", "u0041\"", ""}) {
        const std::string text = R"({"k":")" + std::string(offset, 'm') + std::string(run, '\\') +
                                 after + R"(","z":")" + std::string(offset % 3 * 70, 'z') + R"("})";
        expect_as_parse_json(text, parse_json(text) ? Outcome::read : Outcome::invalid);
      }
    }
  }
}

TEST(JsonSkim, KeptValuesByKind) {
  const std::string text = R"({"s":"plain","e":"caf\u00e9","n":12,"t":true,"f":false,"z":null})";
  JsonSkim json(text.data(), text.data() + text.size());
  JsonSpan plain, escaped, number, not_text;
  std::optional<bool> yes, no, none;
  ASSERT_TRUE(json.object([&](std::string_view name) {
    if (name == "s") return json.take_string(plain);
    if (name == "e") return json.take_string(escaped);
    if (name == "n") return json.take_string(not_text);
    if (name == "t") return json.take_flag(yes);
    if (name == "f") return json.take_flag(no);
    return json.take_flag(none);
  }));
  std::string scratch;
  EXPECT_TRUE(plain.plain);
  EXPECT_EQ(json_span_text(plain, scratch), "plain");
  EXPECT_FALSE(escaped.plain);
  EXPECT_EQ(json_span_text(escaped, scratch), "caf\xC3\xA9");
  EXPECT_FALSE(not_text);
  EXPECT_EQ(yes, true);
  EXPECT_EQ(no, false);
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace velmor::base
