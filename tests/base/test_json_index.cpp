#include "velmor/base/json_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::base {
namespace {

// What the index takes reads as parse_json reads it, and its sorted text is dump_json_sorted's.
void expect_reads_as_parse_json(const std::string& text, bool taken, bool sorted_from_text) {
  SCOPED_TRACE(text);
  JsonIndex index;
  const std::optional<Json> value = parse_json(text);
  ASSERT_EQ(index.assign(text), taken);
  if (!taken) return;
  ASSERT_TRUE(value);
  EXPECT_EQ(dump_json(index.to_json(JsonIndex::root())), dump_json(*value));
  std::string out = "kept:";
  EXPECT_EQ(index.append_sorted(JsonIndex::root(), out), sorted_from_text);
  EXPECT_EQ(out, sorted_from_text ? "kept:" + dump_json_sorted(*value) : "kept:");
}

TEST(JsonIndex, ReadsAsParseJsonOrDeclines) {
  struct Case {
    std::string text;
    bool taken;
    bool sorted_from_text;  // the sorted text comes from the spans
  };
  const std::vector<Case> cases = {
      {R"({"seq":1,"ts":"t","data":{"kind":"x","evidence":{"cmd":"a","exit":0}},"hash":"h"})", true,
       true},
      {R"( { "b" : [1, -2, true, false, null, "\"\\\b\f\n\r\t"] , "a" : {} , "c" : [] } )", true,
       true},
      {R"({"e":"caf\u00e9 \ud83d\ude00 \u0001 \u007f"})", true,
       false},  // a surrogate pair: left to the Json
      {R"({"e":"caf\u00e9 \u0001 \u007f"})", true, true},
      {R"({"e":"caf\u00E9"})", true, false},   // upper-case hex is written lower-case
      {R"({"e":"a\/b"})", true, false},        // "/" needs no escape
      {R"({"e":"\u0041"})", true, false},      // nor does "A"
      {R"({"e":"\u0008"})", true, false},      // written \b
      {R"({"e":"\ud800"})", true, false},      // a lone surrogate reads as U+FFFD
      {"{\"e\":\"\x7f\"}", true, false},       // DEL is written as an escape
      {R"({"n":-0})", true, false},            // reads as 0
      {R"({"n":1.50,"m":1e2})", true, false},  // floats take their shortest form
      {R"({"n":18446744073709551615,"m":-9223372036854775808})", true, true},
      {R"({"n":18446744073709551616})", true, false},  // beyond 64 bits: a float
      {R"({"a":1,"b":2,"a":3})", true,
       false},  // a repeated key keeps its place, takes the last value
      {R"([{"b":1,"a":2},"x"])", true, true},
      {R"("text")", true, true},
      {"{\"e\":\"caf\xc3\xa9\"}", false, false},  // beyond ASCII: left to parse_json
      {R"({"k\u0065y":1})", false, false},        // an escape in a key
      {R"({"n":NaN})", false, false},
      {R"({"n":-Infinity})", false, false},
      {"{\"e\":\"a\tb\"}", false, false},  // a raw control character is no JSON
      {R"({"a":1} x)", false, false},
      {R"({"a":01})", false, false},
      {R"({"a":1,})", false, false},
      {R"({"a")", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) expect_reads_as_parse_json(c.text, c.taken, c.sorted_from_text);

  std::string deep(70, '[');
  deep += std::string(70, ']');
  expect_reads_as_parse_json(deep, false, false);  // deeper than the index goes: parse_json's
}

// Values of every shape as dump_json writes them: the index takes each, and (without floats)
// writes the sorted text from the spans.
TEST(JsonIndex, TakesWhatDumpJsonWrites) {
  std::mt19937 rng(7);
  const std::vector<std::string> texts = {
      "", "a", "caf\xc3\xa9", "\x01\x1f\x7f", "\"\\", "\xf0\x9f\x98\x80", "long text "};
  std::function<Json(int, bool)> make = [&](int depth, bool floats) -> Json {
    switch (rng() % (depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<std::int64_t>(rng()) - 2000000000;
      case 3:
        return floats ? Json(static_cast<double>(rng()) / 7.0) : Json(texts[rng() % texts.size()]);
      case 4: return texts[rng() % texts.size()] + std::to_string(rng() % 100);
      case 5: {
        Json list = Json::array();
        for (unsigned i = rng() % 4; i > 0; --i) list.push_back(make(depth + 1, floats));
        return list;
      }
      default: {
        Json object = Json::object();
        for (unsigned i = rng() % 5; i > 0; --i)
          object["k" + std::to_string(rng() % 9)] = make(depth + 1, floats);
        return object;
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    const bool floats = i % 3 == 0;
    const Json value = make(0, floats);
    const std::string text = dump_json(value);
    const bool has_surrogates = text.find("\\ud83d") != std::string::npos;
    const bool has_float = floats && text.find('.') != std::string::npos;
    expect_reads_as_parse_json(text, true, !has_surrogates && !has_float);
  }
}

TEST(JsonIndex, LooksUpMembersAsTheReaderKeepsThem) {
  JsonIndex index;
  ASSERT_TRUE(
      index.assign(R"({"a":1,"s":"x\ny","a":{"b":[true]},"n":12,"big":9223372036854775808})"));
  const JsonIndex::Node a = index.find(JsonIndex::root(), "a");
  ASSERT_NE(a, JsonIndex::kNone);
  EXPECT_EQ(index.kind(a), JsonIndex::Kind::object);  // the last of repeated keys
  EXPECT_EQ(index.find(a, "missing"), JsonIndex::kNone);
  EXPECT_EQ(index.find(index.find(a, "b"), "x"), JsonIndex::kNone);  // no object
  const JsonIndex::Node s = index.find_string(JsonIndex::root(), "s");
  EXPECT_EQ(index.text(s), "x\ny");
  EXPECT_TRUE(index.text_is(s, "x\ny"));
  EXPECT_EQ(index.plain_text(s), std::nullopt);
  EXPECT_EQ(index.find_string(JsonIndex::root(), "n"), JsonIndex::kNone);
  EXPECT_EQ(index.int64(index.find(JsonIndex::root(), "n")), 12);
  EXPECT_EQ(index.int64(index.find(JsonIndex::root(), "big")), std::nullopt);
  std::string out;
  EXPECT_TRUE(index.append_sorted(JsonIndex::root(), out, "a"));
  EXPECT_EQ(out, R"({"big":9223372036854775808,"n":12,"s":"x\ny"})");
}

}  // namespace
}  // namespace velmor::base
