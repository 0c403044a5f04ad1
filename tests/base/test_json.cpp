/*
 * Tests the JSON helpers in velmor::base by round-tripping fixed texts and values through them.
 * Values are built as Json or read by parse_json, which returns an empty optional on refusal. They
 * are then written by dump_json, dump_json_strict or dump_json_sorted in one of three styles, or
 * shown by display_form, and the expected text is compared byte for byte. The canonical sorted
 * record is also hashed with SHA-256 through OpenSSL, so any change in those bytes fails. The
 * truth and member helpers are checked against small objects holding null, zero and empty members.
 */
#include "velmor/base/json.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

// Non-finite inputs for the writer, key-text, display and truth cases.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Hashes with the one-shot EVP_Digest and writes two lowercase hex digits per digest byte, high
// nibble first. A byte 0xa7 gives "a7", and SHA-256's 32 bytes give 64 characters.
std::string sha256_hex(const std::string& text) {
  // EVP_MAX_MD_SIZE fits any digest, and `size` receives the real length.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

TEST(JsonWrite, StringsArePureAsciiWithLowercaseEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text / slash", R"("plain text / slash")"},
      {"caf\xC3\xA9", R"("caf\u00e9")"},
      {"na\xC3\xAFve", R"("na\u00efve")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},              // beyond U+FFFF: a surrogate pair
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"a\xFFz", R"("a\ufffdz")"},                              // invalid UTF-8
      {"\xE2\x82", R"("\ufffd")"},                              // cut-off sequence: one U+FFFD
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},              // an encoded surrogate is invalid
      {"", R"("")"},
  };
  // The trace names the expected text, so a failing case can be told apart within the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(dump_json(Json(c.in)), c.out);
  }
}

// Floats get the shortest digits that read back, and always carry ".0" or an exponent so they read
// back as floats. Plain notation holds from 0.0001 up to just below 1e16, so 0.00001 gives "1e-05"
// and 1e16 gives "1e+16", with a signed two-digit exponent at least. Non-finite values become bare
// words.
TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  struct Case {
    double in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {10.0, "10.0"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(dump_json(Json(c.in)), c.out);
    // json_float_text alone gives the same text as dumping the float.
    EXPECT_EQ(json_float_text(c.in), c.out);
  }
}

// Strict output turns NaN into null and the infinities into 1e400 and -1e400. Numbers beyond the
// double range keep their own digits, and a 23-digit integer is written in float form.
TEST(JsonWrite, StrictOutputHasNoBareWords) {
  // What strict readers (a front end's JSON.parse) must be able to take.
  struct Case {
    std::string in;
    std::string strict;
  };
  const std::vector<Case> cases = {
      {"[NaN,Infinity,-Infinity]", "[null,1e400,-1e400]"},
      {R"({"big":1e400,"small":-2E999,"n":12345678901234567890123})", R"({"big":1e400,"small":-2E999,"n":1.2345678901234568e+22})"},
      {"[1.5,1e16,-0.0]", "[1.5,1e+16,-0.0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto value = parse_json(c.in);
    ASSERT_TRUE(value);
    EXPECT_EQ(dump_json_strict(*value), c.strict);
    const std::string indented = dump_json_strict(*value, JsonStyle::indented);
    // Indented strict text must also be free of bare words and parse back.
    EXPECT_EQ(indented.find("NaN"), std::string::npos);
    EXPECT_EQ(indented.find("Infinity"), std::string::npos);
    EXPECT_TRUE(parse_json(indented));
  }
  // Text beyond the double range is kept as number text: it is not a number value, yet it writes
  // and displays as its digits.
  const Json kept = *parse_json("1e400");
  EXPECT_TRUE(is_json_number_text(kept));
  EXPECT_FALSE(kept.is_number());
  EXPECT_EQ(json_number_text(kept), "1e400");
  EXPECT_EQ(display_form(kept), "1e400");
}

// Integers cover the full int64 and uint64 range and never gain ".0".
TEST(JsonWrite, IntegersStayIntegers) {
  EXPECT_EQ(dump_json(Json(10)), "10");
  EXPECT_EQ(dump_json(Json(-9223372036854775807LL - 1)), "-9223372036854775808");
  EXPECT_EQ(dump_json(Json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(dump_json(Json::parse("[true,false,null]")), "[true,false,null]");
}

// Compact output has no spaces. Spaced output uses ", " and ": ". Indented output uses two spaces
// per level, with empty containers staying "{}" and "[]". Members keep the order in which they
// were read.
TEST(JsonWrite, ThreeStylesKeepInsertionOrder) {
  const Json value = Json::parse(R"({"z":1,"b":[1,2.0,{"c":null}],"d":{},"e":[],"a":"x"})");
  EXPECT_EQ(dump_json(value), R"({"z":1,"b":[1,2.0,{"c":null}],"d":{},"e":[],"a":"x"})");
  EXPECT_EQ(dump_json(value, JsonStyle::spaced),
            R"({"z": 1, "b": [1, 2.0, {"c": null}], "d": {}, "e": [], "a": "x"})");
  EXPECT_EQ(dump_json(value, JsonStyle::indented),
            "{\n"
            "  \"z\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": [],\n"
            "  \"a\": \"x\"\n"
            "}");
  // Empty containers and scalars stay on one line even when indented.
  EXPECT_EQ(dump_json(Json::array(), JsonStyle::indented), "[]");
  EXPECT_EQ(dump_json(Json("x"), JsonStyle::indented), "\"x\"");
}

TEST(JsonWrite, EnvelopeExample) {
  Json data = Json::object();
  // nullptr in an initializer list becomes JSON null.
  data["workspaces"] = Json::array({Json{{"path", "/r"}, {"project_id", nullptr}}});
  const Json envelope = {{"v", 1}, {"data", data}};
  EXPECT_EQ(dump_json(envelope), R"({"v":1,"data":{"workspaces":[{"path":"/r","project_id":null}]}})");
}

TEST(JsonWrite, DiscardedValuesThrow) {
  // A discarded value, even nested inside an object, makes the writer throw instead of writing.
  EXPECT_THROW(dump_json(Json{{"k", Json(Json::value_t::discarded)}}), std::invalid_argument);
}

// YAML dates arrive as binary values carrying their text; they print as that text.
TEST(JsonWrite, BinaryValuesAreWrittenAsTheirText) {
  const std::string date = "2024-01-01";
  // The binary holds the text's bytes. dump_json writes them as a quoted string, and display_form
  // writes them unquoted.
  const Json value = {{"day", Json::binary({date.begin(), date.end()}, 0x64)}};
  EXPECT_EQ(dump_json(value), R"({"day":"2024-01-01"})");
  EXPECT_EQ(display_form(value), "{'day': 2024-01-01}");
}

// Key text gives strings raw and unescaped, and numbers and literals in their written form, so
// 10.0 keeps ".0" and NaN reads "NaN". Arrays and objects throw.
TEST(JsonWrite, KeyTextOfScalars) {
  EXPECT_EQ(json_key_text(Json("x")), "x");
  EXPECT_EQ(json_key_text(Json("caf\xC3\xA9")), "caf\xC3\xA9");  // the key itself, escaped on writing
  EXPECT_EQ(json_key_text(Json(1)), "1");
  EXPECT_EQ(json_key_text(Json(-3)), "-3");
  EXPECT_EQ(json_key_text(Json(2.5)), "2.5");
  EXPECT_EQ(json_key_text(Json(10.0)), "10.0");
  EXPECT_EQ(json_key_text(Json(kNaN)), "NaN");
  EXPECT_EQ(json_key_text(Json(true)), "true");
  EXPECT_EQ(json_key_text(Json(nullptr)), "null");
  EXPECT_THROW(json_key_text(Json::array()), std::invalid_argument);
  EXPECT_THROW(json_key_text(Json::object()), std::invalid_argument);
}

// The canonical text sorts keys at every level, with no spaces and non-ASCII escaped. The pinned
// hash fails on any byte change.
TEST(JsonSorted, CanonicalLedgerRecord) {
  Json record = Json::object();
  record["seq"] = 1;
  record["ts"] = "2024-01-02T03:04:05Z";
  record["session_id"] = nullptr;
  record["agent"] = "claude-code";
  record["event"] = "milestone";
  record["data"] = Json::object();
  record["data"]["kind"] = "tests-run";
  record["data"]["evidence"] = Json::object();
  record["data"]["evidence"]["exit"] = 0;
  record["data"]["evidence"]["cmd"] = "pytest -k caf\xC3\xA9";
  record["provenance"] = "self";
  record["prev_hash"] = "genesis";

  const std::string canonical = dump_json_sorted(record);
  EXPECT_EQ(canonical,
            R"({"agent":"claude-code","data":{"evidence":{"cmd":"pytest -k caf\u00e9","exit":0},)"
            R"("kind":"tests-run"},"event":"milestone","prev_hash":"genesis","provenance":"self",)"
            R"("seq":1,"session_id":null,"ts":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(sha256_hex(canonical), "39c2732dee659a1cf12f49a8a3b7bd298c24d7e96de73ab34d23ed950b35bdac");
  // The stored line keeps insertion order.
  EXPECT_EQ(dump_json(record).substr(0, 8), R"({"seq":1)");
  // A record read back from its line gives the same canonical text.
  const auto reread = parse_json(dump_json(record));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(dump_json_sorted(*reread), canonical);
}

// Sorting by code point puts U+1F600 last. Sorting by UTF-16 units would put its lead surrogate
// 0xD83D before 0xFF5E.
TEST(JsonSorted, KeysSortByCodePointAtEveryLevel) {
  // "B" < "a" < U+00E9 < U+FF5E < U+1F600; arrays keep their order.
  const auto value = parse_json(
      R"({"\ud83d\ude00":1,"\uff5e":2,"\u00e9":3,"a":[{"y":1,"x":2},3],"B":{"d":1,"c":2}})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(dump_json_sorted(*value),
            R"({"B":{"c":2,"d":1},"a":[{"x":2,"y":1},3],"\u00e9":3,"\uff5e":2,"\ud83d\ude00":1})");
  EXPECT_EQ(dump_json_sorted(*value, JsonStyle::spaced),
            R"({"B": {"c": 2, "d": 1}, "a": [{"x": 2, "y": 1}, 3], "\u00e9": 3, "\uff5e": 2, "\ud83d\ude00": 1})");
}

// Of note here, "-0" reads as integer 0 while "-0.0" stays a float, and 1e2 becomes the float
// 100.0. Integers past the 64-bit range become floats, 1e-400 underflows to 0.0, and a repeated
// key keeps its first place with its last value.
TEST(JsonParse, AcceptedTexts) {
  struct Case {
    std::string in;
    std::string out;  // compact dump of the parsed value
  };
  const std::vector<Case> cases = {
      {" \t\r\n{\"a\" : [ 1 , 2 ] }\n ", R"({"a":[1,2]})"},
      {"[1,2.0,-0,-0.0,1e2,1E-2,0.5e1]", "[1,2.0,0,-0.0,100.0,0.01,5.0]"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\u00E9\/\b\f\n\r\t\"\\")", R"("\u00e9/\b\f\n\r\t\"\\")"},
      {"\"caf\xC3\xA9\"", R"("caf\u00e9")"},
      // Lone surrogates decode as U+FFFD; the character after them stays.
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\udc00x")", R"("\ufffdx")"},
      {R"("\ud800\u0041")", R"("\ufffdA")"},
      {R"("\ud800\ue000")", R"("\ufffd\ue000")"},
      {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},
      {R"("\udbff\udfff")", R"("\udbff\udfff")"},
      // Invalid UTF-8 decodes as U+FFFD, one per maximal invalid subpart.
      {"\"a\xFF" "b\"", R"("a\ufffdb")"},
      {"\"\xED\xA0\x80\"", R"("\ufffd\ufffd\ufffd")"},
      {"\"\xF0\x9F\x98\"", R"("\ufffd")"},
      {"\"\xC0\xAF\"", R"("\ufffd\ufffd")"},
      {"[NaN,Infinity,-Infinity]", "[NaN,Infinity,-Infinity]"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      // Beyond the double range: the number's own digits, never a bare word.
      {"1e400", "1e400"},
      {"-1.5e999", "-1.5e999"},
      {"[1E+400,{\"a\":-0.5e400}]", "[1E+400,{\"a\":-0.5e400}]"},
      {"123456789012345678901234567890e-10", "1.2345678901234567e+19"},
      {"1e-400", "0.0"},
      {"-0.000e99999", "-0.0"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"":{}})", R"({"":{}})"},
      {"[[],{},\"\",0]", R"([[],{},"",0])"},
      {"\"\x7f\"", R"("\u007f")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto value = parse_json(c.in);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(dump_json(*value), c.out);
  }
}

// Refusals include trailing text, leading zeros, a byte-order mark, a NUL after the value,
// comments, lowercase "infinity", "-NaN", and raw tabs or newlines inside strings. Each comes back
// as an empty optional, never a throw.
TEST(JsonParse, RefusedTexts) {
  const std::vector<std::string> cases = {
      "", " ", "{", "}", "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})", "{1:2}", "{'a':1}",
      "01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "0x10", "tru", "nul", "True", "None",
      "NaNx", "-NaN", "infinity", "Infinity1", "'x'", "\"abc", "\"a\tb\"", "\"a\nb\"",
      R"("\x41")", R"("\u12")", R"("\u12G4")", R"("\ud800\u12")", "[1] x", "{} {}",
      "\xEF\xBB\xBF{}", "\xFF", std::string("1\0", 2), "[", "[[]", "//c\n1",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(parse_json(c).has_value());
  }
}

// Exactly kJsonMaxDepth levels are accepted and one more is refused, for both arrays and objects.
TEST(JsonParse, NestingLimit) {
  // Depth 3 with '[' and ']' gives "[[[]]]".
  const auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_TRUE(parse_json(nested(kJsonMaxDepth, '[', ']')).has_value());
  EXPECT_FALSE(parse_json(nested(kJsonMaxDepth + 1, '[', ']')).has_value());
  std::string objects;
  // kJsonMaxDepth + 1 nested objects chained through "k", closed by as many braces after the 1.
  for (int i = 0; i < kJsonMaxDepth + 1; ++i) objects += "{\"k\":";
  objects += "1" + std::string(static_cast<std::size_t>(kJsonMaxDepth + 1), '}');
  EXPECT_FALSE(parse_json(objects).has_value());
  // A long run of unclosed brackets is refused as well.
  EXPECT_FALSE(parse_json(std::string(100000, '[')).has_value());
}

// Forty distinct keys, then three repeats. The size stays 40, each repeated key keeps its first
// position, and k0 ends up holding null.
TEST(JsonParse, LargeObjectKeepsFirstPositionsAndLastValues) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k5":"late","k30":"later","k0":null})";
  const auto value = parse_json(text);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->size(), 40u);
  auto it = value->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_TRUE(it.value().is_null());
  EXPECT_EQ((*value)["k5"], "late");
  EXPECT_EQ((*value)["k30"], "later");
  EXPECT_EQ(std::next(value->begin(), 30).key(), "k30");
  EXPECT_EQ(std::next(value->begin(), 39).key(), "k39");
}

// Re-adding "k7" replaces the value in its seventh place. Members at positions 64 and 99 still
// hold their nested arrays after the object has grown.
TEST(JsonBuild, NestedValuesSurviveTheObjectGrowing) {
  JsonObjectBuilder builder;
  for (int i = 0; i < 100; ++i) {
    builder.add("k" + std::to_string(i), Json{{"n", i}, {"list", Json::array({i, std::to_string(i)})}});
  }
  builder.add("k7", "again");
  const Json object = builder.take();
  ASSERT_EQ(object.size(), 100u);
  EXPECT_EQ(std::next(object.begin(), 7).key(), "k7");
  EXPECT_EQ(object["k7"], "again");
  EXPECT_EQ(object["k99"].dump(), R"({"n":99,"list":[99,"99"]})");
  EXPECT_EQ(std::next(object.begin(), 64).value().dump(), R"({"n":64,"list":[64,"64"]})");
  // take empties the builder, so a second take gives an empty object.
  EXPECT_EQ(builder.take(), Json::object());
}

TEST(JsonParse, ReadBackWritesTheSameText) {
  // A stored line read back writes the same bytes (the ledger hash depends on it).
  const std::vector<std::string> lines = {
      R"({"seq":2,"x":1.0,"y":0.1,"z":1e+16,"w":1.5e-05,"n":-0.0,"s":"\u00e9\ud83d\ude00\n"})",
      R"([NaN,Infinity,-Infinity,1000000000000000.0,18446744073709551615,-9223372036854775808])",
      R"({"nested":{"a":[[],{},[{"b":null}]],"t":true,"f":false}})",
  };
  // Covers float forms, -0.0, the non-finite words, the integer extremes and surrogate pairs, each
  // of which must write back unchanged.
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    const auto value = parse_json(line);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(dump_json(*value), line);
  }
}

// Display form writes None, True and False, and nan and -inf in lowercase. Strings take single
// quotes, or double quotes when they contain one, with a newline shown as \n. Lists join with ", "
// and objects use ": ".
TEST(JsonDisplay, MessageForms) {
  struct Case {
    Json in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {Json(nullptr), "None"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(42), "42"},
      {Json(-7), "-7"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(1.5), "1.5"},
      {Json(10.0), "10.0"},
      {Json(1e16), "1e+16"},
      {Json(kNaN), "nan"},
      {Json(-kInf), "-inf"},
      {Json("feature"), "'feature'"},
      {Json(""), "''"},
      {Json("it's"), "\"it's\""},
      {Json("a\nb"), "'a\\nb'"},
      {Json::array({"spec", "ticket", "bug-fix", "ad-hoc"}), "['spec', 'ticket', 'bug-fix', 'ad-hoc']"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::parse(R"({"a":[1,null],"b":{"c":true}})"), "{'a': [1, None], 'b': {'c': True}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(display_form(c.in), c.out);
  }
}

// Null, false, integer and float zero (including -0.0), "", empty containers and empty binary are
// false. NaN and a single space are true.
TEST(JsonTruth, LooseTruthAndMembers) {
  struct Case {
    Json value;
    bool truth;
  };
  const std::vector<Case> cases = {
      {nullptr, false},          {false, false},       {true, true},
      {0, false},                {-1, true},           {0u, false},
      {0.0, false},              {-0.0, false},        {kNaN, true},
      {"", false},               {" ", true},          {Json::array(), false},
      {Json::array({0}), true},  {Json::object(), false}, {Json{{"a", nullptr}}, true},
      {Json::binary({}), false}, {Json::binary({1}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(truthy(c.value), c.truth);
  }

  const Json object = {{"a", nullptr}, {"b", 2}};
  // find_member returns a pointer into the object, and a null member still gives a non-null
  // pointer.
  ASSERT_NE(find_member(object, "a"), nullptr);
  EXPECT_TRUE(find_member(object, "a")->is_null());  // a null member is present
  EXPECT_EQ(*find_member(object, "b"), 2);
  EXPECT_EQ(find_member(object, "c"), nullptr);
  // Arrays and strings have no members, so the lookup gives nullptr.
  EXPECT_EQ(find_member(Json::array({"a"}), "a"), nullptr);
  EXPECT_EQ(find_member(Json("a"), "a"), nullptr);
}

// truthy_member gives nullptr for a missing or falsy member and otherwise the same pointer as
// find_member. object_member gives an empty object unless both holder and member are objects.
TEST(JsonTruth, TruthyMembersAndTextOrEmpty) {
  const Json object = {{"none", nullptr}, {"zero", 0}, {"blank", ""}, {"one", 1}, {"name", "x"}};
  for (const char* key : {"none", "zero", "blank", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(truthy_member(object, key), nullptr);
  }
  EXPECT_EQ(truthy_member(object, "one"), find_member(object, "one"));
  EXPECT_EQ(truthy_member(Json::array({1}), "one"), nullptr);

  const Json holder = {{"meta", {{"tags", 1}}}, {"list", Json::array()}};
  EXPECT_EQ(object_member(holder, "meta"), holder["meta"]);
  for (const char* key : {"list", "missing"}) EXPECT_EQ(object_member(holder, key), Json::object());
  EXPECT_EQ(object_member(Json::array(), "meta"), Json::object());

  const Json values[] = {"text", 5, 1.5, true, Json::array({"a"})};
  for (const Json& value : values) {
    SCOPED_TRACE(value.dump());
    // For non-null values, text_or_empty matches text_form exactly.
    EXPECT_EQ(text_or_empty(&value), text_form(value));
  }
  const Json null_value;
  EXPECT_EQ(text_or_empty(&null_value), "");  // not "None"
  EXPECT_EQ(text_or_empty(nullptr), "");
}

}  // namespace
}  // namespace velmor::base
