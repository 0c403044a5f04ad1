/*
 * Tests the YAML layer, covering both directions. dump_yaml writes a Json value in one fixed block
 * style, and load_yaml reads a single document, typing plain scalars by YAML 1.1 rules. Round-trip
 * tests feed the written text back through load_yaml and expect an equal value. Loading never
 * throws; a failure comes back as a YamlLoad holding a status, a message and a null value. The
 * later tests hold the shortcut readers (the line reader, load_yaml_member, load_yaml_trimmed) to
 * exactly what the full event reader gives for the same text.
 */
#include "velmor/base/yaml.hpp"

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "velmor/base/yaml_internal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {
namespace {

// An integer too large for 64 bits, as the reader keeps it.
Json integer_text(std::string_view digits) {
  // Builds the expected value the loader stores for such an integer: a binary Json tagged
  // kJsonNumberTextSubtype whose bytes are the decimal digits.
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kJsonNumberTextSubtype);
}

// Marks the test failed when loading reports an error, printing the numeric status and the
// message. The value is returned in every case, so on failure the later checks see null.
Json load_ok(std::string_view text) {
  YamlLoad r = load_yaml(text);
  EXPECT_TRUE(r.ok()) << "status " << static_cast<int>(r.status) << ": " << r.message;
  return r.value;
}

// ---- writing: the bytes other tools write for the same data -----------------------------

struct DumpCase {
  const char* what;
  Json value;
  const char* expected;
};

// A key a mapping holds twice is found at any depth; the same key in two mappings, a merge key
// and what is no YAML are not.
TEST(YamlRepeatedKey, TheFirstKeyAMappingHoldsTwice) {
  // found holds the exact message expected, or nullopt when no key repeats within one mapping.
  struct Case {
    const char* text;
    std::optional<std::string> found;
  };
  // The rows mark the limits of the check. Repeated items in a flow list are not keys. Two "<<"
  // merge keys are not counted. Unfinished text gives nullopt rather than an error.
  const Case cases[] = {
      {"a: 1\nb: 2\n", std::nullopt},
      {"a: 1\nb: 2\na: 3\n", "found duplicate key 'a' (line 3)"},
      {"x:\n  k: 1\n  k: 2\n", "found duplicate key 'k' (line 3)"},
      {"- {k: 1, j: 2}\n- {k: 3}\n", std::nullopt},
      {"a: {k: [k, k]}\nk: 1\n", std::nullopt},
      {"base: &b {k: 1}\nm:\n  <<: *b\n  <<: *b\n", std::nullopt},
      {"a: [\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(first_repeated_key(c.text), c.found) << c.text;
}

TEST(YamlDump, WritesTheSharedBlockForm) {
  const std::vector<DumpCase> cases = {
      {"text that reads as a bool is quoted", {{"yes_str", "yes"}}, "yes_str: 'yes'\n"},
      {"text that reads as an int is quoted", {{"num_str", "123"}}, "num_str: '123'\n"},
      {"leading-zero octal text is quoted", {{"octal", "012"}}, "octal: '012'\n"},
      {"date-like text is quoted", {{"day", "2024-01-01"}}, "day: '2024-01-01'\n"},
      {"timestamp-like text is quoted",
       {{"updated_at", "2024-05-01T10:00:00Z"}},
       "updated_at: '2024-05-01T10:00:00Z'\n"},
      {"empty text", {{"empty", ""}}, "empty: ''\n"},
      {"a key that reads as a bool", {{"true", true}}, "'true': true\n"},
      {"list items stand at the key's column", {{"key", {"a"}}}, "key:\n- a\n"},
      {"empty list inline", {{"empty_list", Json::array()}}, "empty_list: []\n"},
      {"empty mapping inline", {{"m", Json::object()}}, "m: {}\n"},
      {"non-ASCII escaped in double quotes", {{"word", "caf\u00e9"}}, "word: \"caf\\xE9\"\n"},
      {"astral and BMP escapes",
       {{"w", "\u65e5\U0001F600"}},
       "w: \"\\u65E5\\U0001F600\"\n"},
      {"control characters escaped", {{"t", "tab\tx"}}, "t: \"tab\\tx\"\n"},
      {"null, bool, int", {{"a", nullptr}, {"b", false}, {"c", -42}}, "a: null\nb: false\nc: -42\n"},
      {"multi-line text single-quoted",
       {{"text", "first line\nsecond line\n"}},
       "text: 'first line\n\n  second line\n\n  '\n"},
      {"indicators and edge blanks",
       {{"s", {"a: b", "#x", "- x", "x #y", " lead", "trail ", "quote'here", "null", "~"}}},
       "s:\n- 'a: b'\n- '#x'\n- '- x'\n- 'x #y'\n- ' lead'\n- 'trail '\n- quote'here\n- 'null'\n"
       "- '~'\n"},
      {"other YAML 1.1 forms are quoted, YAML 1.2-only ones are not",
       {{"s", {"0x1F", "1:30", "1_000", ".5", "<<", "=", "1e5", "y"}}},
       "s:\n- '0x1F'\n- '1:30'\n- '1_000'\n- '.5'\n- '<<'\n- '='\n- 1e5\n- y\n"},
      {"nested mappings indent by two, lists inside them too",
       {{"state",
         {{"slug", "my-change"},
          {"waves", {{{"id", "W1-T1"}, {"status", "pending"}}}},
          {"review", {{"round", 0}, {"clean", false}}}}}},
       "state:\n  review:\n    clean: false\n    round: 0\n  slug: my-change\n  waves:\n"
       "  - id: W1-T1\n    status: pending\n"},
      {"long plain text folds at width 80",
       {{"long", "word word word word word word word word word word word word word word word "
                 "word word word word word end"}},
       "long: word word word word word word word word word word word word word word word word\n"
       "  word word word word end\n"},
      {"long escaped text folds with backslashes",
       {{"acceptance", "R\u00e9\u00e9crire le module de paiement pour g\u00e9rer les "
                       "remboursements partiels et les devises \u00e9trang\u00e8res sans perte"}},
       "acceptance: \"R\\xE9\\xE9crire le module de paiement pour g\\xE9rer les remboursements\\\n"
       "  \\ partiels et les devises \\xE9trang\\xE8res sans perte\"\n"},
      {"an empty key and a key of 123 characters are complex keys",
       {{"", 2}, {std::string(123, 'k'), 1}},
       "? ''\n: 2\n? kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
       "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\n: 1\n"},
      {"empty mapping document", Json::object(), "{}\n"},
      {"empty list document", Json::array(), "[]\n"},
      {"plain scalar document is closed with ...", 0, "0\n...\n"},
      {"plain text document", "abc", "abc\n...\n"},
      {"null document", nullptr, "null\n...\n"},
      {"quoted scalar document is not closed", "", "''\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sorted order makes the output fixed no matter how the initializer lists built each mapping.
    EXPECT_EQ(dump_yaml(c.value, YamlKeyOrder::sorted), c.expected);
  }
}

// Every float carries a point or an exponent, so it reads back as a float: 1.0 is written "1.0",
// not "1". Exponents have a sign and at least two digits, as in "1.5e-05". 1e15 is written out in
// full, while 1e16 switches to exponent form. Infinities and NaN use the YAML spellings.
TEST(YamlDump, FloatsInTheSharedForm) {
  const double inf = std::numeric_limits<double>::infinity();
  Json list = {1.0, 1e20, inf, -inf, std::nan(""), 1e15, 1.5e-5, -0.0, 0.1, 1e16};
  EXPECT_EQ(dump_yaml(list, YamlKeyOrder::sorted),
            "- 1.0\n- 1.0e+20\n- .inf\n- -.inf\n- .nan\n- 1000000000000000.0\n- 1.5e-05\n"
            "- -0.0\n- 0.1\n- 1.0e+16\n");
}

// Insertion order applies at every level, so the nested "b" also keeps z before a.
TEST(YamlDump, KeyOrderSortedOrAsInserted) {
  Json config = Json::object();
  config["project_id"] = "p1";
  config["api_url"] = "https://example.test";
  config["b"] = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(dump_yaml(config, YamlKeyOrder::sorted),
            "api_url: https://example.test\nb:\n  a: 2\n  z: 1\nproject_id: p1\n");
  EXPECT_EQ(dump_yaml(config, YamlKeyOrder::insertion),
            "project_id: p1\napi_url: https://example.test\nb:\n  z: 1\n  a: 2\n");
}

// A byte that is not valid UTF-8 is written as the escape for U+FFFD, which also forces double
// quotes.
TEST(YamlDump, InvalidUtf8IsWrittenAsReplacementCharacter) {
  Json v = {{"k", std::string("a\xff" "b")}};
  EXPECT_EQ(dump_yaml(v, YamlKeyOrder::sorted), "k: \"a\\uFFFDb\"\n");
}

// ---- round trips ------------------------------------------------------------------------

TEST(YamlRoundTrip, TextStaysText) {
  struct Case {
    const char* text;
    const char* written;
  };
  // The written form shows the quoting each string gets. Plain style is used when inner quotes and
  // backslashes are harmless. Single quotes are used for text that would type as something else or
  // that spans lines. Double quotes are used when leading blanks, tabs or a trailing newline must
  // survive.
  const std::vector<Case> cases = {
      {"123", "v: '123'\n"},
      {"yes", "v: 'yes'\n"},
      {"012", "v: '012'\n"},
      {"2024-01-01", "v: '2024-01-01'\n"},
      {"", "v: ''\n"},
      {"\u00e9", "v: \"\\xE9\"\n"},
      {"line one\nline two", "v: 'line one\n\n  line two'\n"},
      {"  indented\n\ttabbed \n", "v: \"  indented\\n\\ttabbed \\n\"\n"},
      {"it's \"quoted\" \\ back", "v: it's \"quoted\" \\ back\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json value = {{"v", c.text}};
    const std::string written = dump_yaml(value, YamlKeyOrder::sorted);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(load_ok(written), value);
  }
}

TEST(YamlRoundTrip, EmptyListAndNestedValues) {
  Json value = {{"empty_list", Json::array()},
                {"nested", {{"list", {1, "two", nullptr, true, 2.5}}, {"m", Json::object()}}}};
  const std::string written = dump_yaml(value, YamlKeyOrder::insertion);
  // A list under a mapping key starts at the key's own column, as "  - 1" under "  list:".
  EXPECT_EQ(written, "empty_list: []\nnested:\n  list:\n  - 1\n  - two\n  - null\n  - true\n"
                     "  - 2.5\n  m: {}\n");
  EXPECT_EQ(load_ok(written), value);
}

// A loaded date is not a string. is_yaml_date recognises it, it is written back unquoted, and
// reading it again gives an equal value. A date held as a string, by contrast, is written quoted.
TEST(YamlRoundTrip, DateStaysADate) {
  const Json loaded = load_ok("d: 2024-01-01\n");
  ASSERT_TRUE(is_yaml_date(loaded["d"]));
  EXPECT_EQ(dump_yaml(loaded, YamlKeyOrder::sorted), "d: 2024-01-01\n");
  EXPECT_EQ(load_ok(dump_yaml(loaded, YamlKeyOrder::sorted)), loaded);
}

// ---- reading: YAML 1.1 typing of plain scalars -------------------------------------------

struct TypeCase {
  const char* scalar;
  Json expected;
};

// Bool words count only in lower, capitalised or upper case, so "tRUE" stays text. A leading zero
// means octal: "012" gives 10, while "09" stays text. Base 60 multiplies each earlier part by 60:
// "190:20:30" is 190*3600 + 20*60 + 30 = 685230. A part of 60 or more makes the scalar text. A
// float needs a point, so "1e5" is text. Values past int64 fall back to the digit-text form.
TEST(YamlLoad, TypesPlainScalarsByYaml11) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<TypeCase> cases = {
      {"yes", true},   {"No", false},   {"ON", true},     {"off", false},  {"TRUE", true},
      {"False", false}, {"y", "y"},     {"n", "n"},       {"tRUE", "tRUE"},
      {"~", nullptr},  {"null", nullptr}, {"NULL", nullptr}, {"", nullptr}, {"nil", "nil"},
      {"123", 123},    {"-17", -17},    {"+5", 5},        {"012", 10},     {"-012", -10},
      {"09", "09"},    {"0x1F", 31},    {"-0x1f", -31},   {"0b101", 5},    {"1_000", 1000},
      {"0o17", "0o17"}, {"1:30", 90},   {"190:20:30", 685230}, {"1:60", "1:60"},
      {"1.5", 1.5},    {"-1.5", -1.5},  {"1.", 1.0},      {".5", 0.5},     {"1.0e+3", 1000.0},
      {"1e5", "1e5"},  {"1.0e5", "1.0e5"}, {"1_000.5", 1000.5}, {"1:30.5", 90.5},
      {".inf", inf},   {"-.Inf", -inf}, {"+.INF", inf},   {"inf", "inf"},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", integer_text("9223372036854775808")},
      {"99999999999999999999", integer_text("99999999999999999999")},
      {"0x10000000000000000", integer_text("18446744073709551616")},
      {"1.0e+999", inf},
      {"<<", "<<"},    {"=", "="},      {"a b", "a b"},   {"2024-1-1", "2024-1-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("scalar: ") + c.scalar);
    const Json got = load_ok(std::string("v: ") + c.scalar + "\n")["v"];
    // The type is checked on its own, so a row passes only when the kind matches as well as the
    // value.
    EXPECT_EQ(got.type(), c.expected.type()) << got.dump();
    EXPECT_EQ(got, c.expected);
  }
  // NaN never equals itself, so it is checked with isnan instead of in the table.
  EXPECT_TRUE(std::isnan(load_ok("v: .NaN\n")["v"].get<double>()));
}

// Integers beyond 64 bits keep every digit: read, shown, typed, used as a key and written
// back.
TEST(YamlLoad, IntegersBeyond64BitsKeepTheirDigits) {
  const struct {
    const char* scalar;
    const char* digits;
  } cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"+18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"1_000_000_000_000_000_000_000", "1000000000000000000000"},
      {"0xFFFFFFFFFFFFFFFFFF", "4722366482869645213695"},
      {"0b10000000000000000000000000000000000000000000000000000000000000000", "18446744073709551616"},
      {"01777777777777777777777", "18446744073709551615"},
      {"0100000000000000000000000", "590295810358705651712"},
      {"85401592933:0:0", "307445734558800"},
      {"5124095576030431:0:0", "18446744073709551600"},
      {"5124095576030432:0:0", "18446744073709555200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    const Json doc = load_ok(std::string("metadata:\n  serial: ") + c.scalar + "\n");
    const Json& serial = doc["metadata"]["serial"];
    // In these rows, more than 18 characters marks exactly the values outside int64. Shorter rows,
    // such as the base-60 "85401592933:0:0" = 85401592933*3600 = 307445734558800, are plain
    // integers and skip the stored-form checks.
    const bool beyond = std::string(c.digits).size() > 18;
    if (beyond) {
      EXPECT_EQ(serial, integer_text(c.digits));
      EXPECT_EQ(yaml_kind_name(serial), "int");
    }
    EXPECT_EQ(yaml_text_form(serial), c.digits);
    // dump_json writes the digits as a bare JSON number, not as a string.
    EXPECT_EQ(dump_json(doc), std::string(R"({"metadata":{"serial":)") + c.digits + "}}");
    const std::string written = dump_yaml(doc, YamlKeyOrder::insertion);
    EXPECT_EQ(written, std::string("metadata:\n  serial: ") + c.digits + "\n");
    EXPECT_EQ(load_ok(written), doc);
    // Used as a key, the big integer becomes its normalised digits, so "+" signs, underscores and
    // other bases disappear.
    EXPECT_EQ(load_ok(std::string(c.scalar) + ": k\n"), Json({{c.digits, "k"}}));
  }
  // However long, decimal digits stay exact.
  const std::string long_digits = "1" + std::string(5000, '7');
  // Decimal digits have no length limit before they are kept as text.
  EXPECT_EQ(load_ok("n: " + long_digits + "\n")["n"], integer_text(long_digits));
  // A JSON number beyond the double range is still the infinity it reads as.
  EXPECT_EQ(dump_yaml(Json{{"a", *parse_json("1e400")}}, YamlKeyOrder::insertion), "a: .inf\n");
}

// Quoted and block scalars skip implicit typing. "|" keeps the final newline and ">-" strips it.
TEST(YamlLoad, QuotedAndBlockScalarsStayText) {
  const Json v = load_ok("a: '123'\nb: \"yes\"\nc: |\n  012\nd: >-\n  null\ne: ''\n");
  EXPECT_EQ(v, Json({{"a", "123"}, {"b", "yes"}, {"c", "012\n"}, {"d", "null"}, {"e", ""}}));
}

// Tags force the type. "!!int" parses quoted text as a number, "!!float 1" yields a float, the
// bare "!" leaves 12 an integer, and "!!null" ignores its content. "!!timestamp" accepts
// single-digit month and day and writes them zero-padded.
TEST(YamlLoad, StandardTagsOverrideTyping) {
  const Json v = load_ok("a: !!str 123\nb: !!int '12'\nc: !!float 1\nd: !!bool 'yes'\n"
                         "e: !!null x\nf: ! 12\ng: !!timestamp 2024-1-2\n");
  EXPECT_EQ(v["a"], "123");
  EXPECT_EQ(v["b"], 12);
  EXPECT_EQ(v["c"], 1.0);
  EXPECT_TRUE(v["c"].is_number_float());
  EXPECT_EQ(v["d"], true);
  EXPECT_TRUE(v["e"].is_null());
  EXPECT_EQ(v["f"], 12);
  EXPECT_TRUE(is_yaml_date(v["g"]));
  EXPECT_EQ(dump_yaml(v["g"], YamlKeyOrder::sorted), "2024-01-02\n...\n");
}

TEST(YamlLoad, DuplicateKeyKeepsLastValueInFirstPosition) {
  const Json v = load_ok("a: 1\nb: 2\na: 3\n");
  // The later value replaces the earlier one, but the key keeps its first slot, so "a" still comes
  // before "b".
  EXPECT_EQ(v.dump(), R"({"a":3,"b":2})");
}

// Own keys beat merged ones, so "q: 5" wins over the 2 from base. A quoted "<<" is an ordinary
// key, not a merge.
TEST(YamlLoad, MergeKeysApplyWithOwnKeysWinning) {
  const Json v = load_ok(
      "base: &base {p: 1, q: 2}\n"
      "other: &other {q: 9, r: 3}\n"
      "one:\n  <<: *base\n  q: 5\n"
      "many:\n  s: 4\n  <<: [*base, *other]\n"
      "quoted:\n  '<<': *base\n");
  EXPECT_EQ(v["one"].dump(), R"({"p":1,"q":5})");
  // Earlier mappings in the list win; merged keys come before the mapping's own.
  EXPECT_EQ(v["many"].dump(), R"({"q":2,"r":3,"p":1,"s":4})");
  EXPECT_EQ(v["quoted"].dump(), R"({"<<":{"p":1,"q":2}})");
}

TEST(YamlLoad, AliasesShareValues) {
  // An alias reads as a value equal to the anchored one.
  const Json v = load_ok("a: &x [1, {b: c}]\nd: *x\n");
  EXPECT_EQ(v["d"], v["a"]);
}

TEST(YamlLoad, KeysOfOtherTypesBecomeTheirText) {
  // Non-string keys become the text of their typed value, not of the source: "0x10" becomes "16"
  // and "~" becomes "null". The quoted '1' lands on the same key as "1: a", so it replaces that
  // value in the first slot.
  const Json v = load_ok("1: a\n1.5: b\ntrue: c\n~: d\n0x10: e\n2024-01-01: f\n'1': g\n");
  EXPECT_EQ(v.dump(), R"({"1":"g","1.5":"b","true":"c","null":"d","16":"e","2024-01-01":"f"})");
}

TEST(YamlLoad, EmptyDocumentsAreNull) {
  // The last input is a lone UTF-8 byte order mark. Each of these counts as an empty document.
  for (const char* text : {"", "# only a comment\n", "---\n", "--- \n...\n", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(text);
    const YamlLoad r = load_yaml(text);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(yaml_kind_name(r.value), "NoneType");
  }
}

// Every row must leave a null value and a message holding the given fragment. Tags outside the
// supported set are refused as unknown_tag rather than built, binary and set included. Calendar
// checks reject days and hours that do not exist. Keys that are lists are refused. Nesting 600
// brackets deep passes the depth limit.
TEST(YamlLoad, FailuresAreReportedNeverThrown) {
  struct Case {
    const char* what;
    std::string text;
    YamlStatus status;
    const char* in_message;
  };
  const std::vector<Case> cases = {
      {"unclosed flow list", "a: [1, 2\n", YamlStatus::syntax_error, "line"},
      {"bad indentation", "a: 1\n b: 2\n", YamlStatus::syntax_error, "line 2"},
      {"invalid UTF-8", "a: caf\xe9\n", YamlStatus::syntax_error, "UTF-8"},
      {"second document", "a: 1\n---\nb: 2\n", YamlStatus::multiple_documents,
       "single document"},
      {"two bare documents", "--- 1\n--- 2\n", YamlStatus::multiple_documents, "line 2"},
      {"application tag", "a: !!python/object:os.system x\n", YamlStatus::unknown_tag,
       "tag:yaml.org,2002:python/object:os.system"},
      {"local tag", "a: !thing x\n", YamlStatus::unknown_tag, "'!thing'"},
      {"binary", "a: !!binary aGk=\n", YamlStatus::unknown_tag, "binary"},
      {"set", "a: !!set {x: null}\n", YamlStatus::unknown_tag, "set"},
      {"date that does not exist", "a: 2023-02-29\n", YamlStatus::syntax_error, "2023-02-29"},
      {"hour 25", "a: 2024-01-01T25:00:00\n", YamlStatus::syntax_error, "timestamp"},
      {"bad !!int", "a: !!int abc\n", YamlStatus::syntax_error, "abc"},
      {"list as a key", "? [a, b]\n: 1\n", YamlStatus::syntax_error, "unhashable"},
      {"undefined alias", "a: *nope\n", YamlStatus::syntax_error, "nope"},
      {"alias to itself", "a: &r [*r]\n", YamlStatus::syntax_error, "recursive"},
      {"duplicate anchor", "a: &x 1\nb: &x 2\n", YamlStatus::syntax_error, "duplicate anchor"},
      {"merge of a scalar", "a: &x 1\nb:\n  <<: *x\n", YamlStatus::syntax_error, "merg"},
      {"too deep", std::string(600, '[') + std::string(600, ']'), YamlStatus::syntax_error,
       "deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const YamlLoad r = load_yaml(c.text);
    EXPECT_EQ(r.status, c.status) << r.message;
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.value.is_null());
    EXPECT_NE(r.message.find(c.in_message), std::string::npos) << r.message;
  }
}

TEST(YamlLoad, AliasExpansionIsBounded) {
  // Each level doubles the previous one: 2^40 values if expanded in full.
  std::string bomb = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 40; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
            std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
  }
  // The same through merge keys.
  std::string merges = "m0: &m0 {x: 1}\n";
  for (int i = 1; i <= 40; ++i) {
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [*m" +
              std::to_string(i - 1) + ", *m" + std::to_string(i - 1) + "]}\n";
  }
  // Both doubling chains, one of aliases and one of merge keys, must stop with a message about
  // expansion, before the values are built out.
  for (const std::string& text : {bomb, merges}) {
    const YamlLoad r = load_yaml(text);
    EXPECT_EQ(r.status, YamlStatus::syntax_error);
    EXPECT_NE(r.message.find("expand"), std::string::npos) << r.message;
  }
}

// ---- dates and kind names --------------------------------------------------------------

TEST(YamlTimestamps, KindTextAndWrittenForm) {
  struct Case {
    const char* scalar;
    const char* kind;
    const char* written;  // the form a dump gives
  };
  const std::vector<Case> cases = {
      {"2024-01-01", "date", "2024-01-01"},
      {"2024-02-29", "date", "2024-02-29"},
      {"2024-01-01T10:00:00Z", "datetime", "2024-01-01 10:00:00+00:00"},
      {"2024-01-01 10:00:00", "datetime", "2024-01-01 10:00:00"},
      {"2024-1-2t3:04:05.5-05:30", "datetime", "2024-01-02 03:04:05.500000-05:30"},
      {"2024-01-01 10:00:00.1234567 +1", "datetime", "2024-01-01 10:00:00.123456+01:00"},
      {"2024-01-01T10:00:00.", "datetime", "2024-01-01 10:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    const Json v = load_ok(std::string("t: ") + c.scalar + "\n")["t"];
    EXPECT_TRUE(is_yaml_timestamp(v));
    EXPECT_FALSE(v.is_string());
    EXPECT_EQ(yaml_kind_name(v), c.kind);
    EXPECT_EQ(yaml_timestamp_text(v), c.scalar);
    EXPECT_EQ(dump_yaml({{"t", v}}, YamlKeyOrder::sorted), std::string("t: ") + c.written + "\n");
    // What is written reads back as a timestamp of the same kind.
    const Json again = load_ok(dump_yaml({{"t", v}}, YamlKeyOrder::sorted))["t"];
    EXPECT_EQ(yaml_kind_name(again), c.kind);
  }
}

TEST(YamlTimestamps, MakeChecksTheText) {
  // make_yaml_timestamp returns nullopt for a month of 13, year zero, second 60, an offset of 24
  // hours, words and trailing text. For a plain string, yaml_timestamp_text gives empty text.
  ASSERT_TRUE(make_yaml_timestamp("2024-01-01").has_value());
  EXPECT_TRUE(is_yaml_date(*make_yaml_timestamp("2024-01-01")));
  EXPECT_TRUE(is_yaml_datetime(*make_yaml_timestamp("2024-01-01T00:00:00Z")));
  for (const char* bad : {"2024-13-01", "0000-01-01", "2024-01-01T10:00:60", "2024-01-01T10:00:00+24:00",
                          "yesterday", "2024-01-01x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(make_yaml_timestamp(bad).has_value());
  }
  EXPECT_EQ(yaml_timestamp_text("2024-01-01"), "");
}

TEST(YamlTimestamps, TextFormShowsThemAsWritten) {
  // Timestamps and strings show as their text. Bool, null and list use the spellings "True",
  // "None" and "['a']".
  const Json doc = load_ok("t: 2024-01-01T10:00:00Z\ns: '2024-01-02'\ni: 7\nb: true\nn: null\nl: [a]\n");
  EXPECT_EQ(yaml_text_form(doc["t"]), "2024-01-01T10:00:00Z");
  EXPECT_EQ(yaml_text_form(doc["s"]), "2024-01-02");
  EXPECT_EQ(yaml_text_form(doc["i"]), "7");
  EXPECT_EQ(yaml_text_form(doc["b"]), "True");
  EXPECT_EQ(yaml_text_form(doc["n"]), "None");
  EXPECT_EQ(yaml_text_form(doc["l"]), "['a']");
}

TEST(YamlKinds, NamesOfEveryKind) {
  const Json doc = load_ok(
      "n: null\nb: true\ni: 1\nf: 1.5\ns: text\nl: []\nm: {}\nd: 2024-01-01\n"
      "t: 2024-01-01 10:00:00\n");
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"n", "NoneType"}, {"b", "bool"}, {"i", "int"},   {"f", "float"},   {"s", "str"},
      {"l", "list"},     {"m", "dict"}, {"d", "date"},  {"t", "datetime"}};
  for (const auto& [key, kind] : expected) {
    SCOPED_TRACE(key);
    // Each of the nine kinds gets its own name; dates and datetimes are told apart.
    EXPECT_EQ(yaml_kind_name(doc[key]), kind);
  }
}

// ---- mapping files that fail open --------------------------------------------------------

TEST(YamlMappingFile, EmptyDocumentsMappingsAndEverythingElse) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Json> expected;
  };
  // Empty, comment-only, marker-only and null documents give an empty object, and a mapping gives
  // itself. Any other root, and any load failure, gives nullopt, so callers treat a bad file as
  // absent.
  const std::vector<Case> cases = {
      {"empty file", "", Json::object()},
      {"only comments", "# nothing\n# here\n", Json::object()},
      {"lone document marker", "---\n", Json::object()},
      {"explicit null", "~\n", Json::object()},
      {"mapping", "a: 1\nb: [x]\n", Json::parse(R"({"a": 1, "b": ["x"]})")},
      {"list", "- a\n- b\n", std::nullopt},
      {"text", "just text\n", std::nullopt},
      {"number", "42\n", std::nullopt},
      {"syntax error", "a: [b\n", std::nullopt},
      {"two documents", "a: 1\n---\nb: 2\n", std::nullopt},
      {"unknown tag", "a: !custom x\n", std::nullopt},
      {"bytes that are not UTF-8", "a: caf\xe9\n", std::nullopt},
  };
  velmor::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.write("f.yaml", c.bytes);
    EXPECT_EQ(load_yaml_mapping_file(path), c.expected);
  }
}

// A missing path and a directory give nullopt. So does a file over the byte limit: here 4 bytes
// against a 14-byte file, which the default limit admits.
TEST(YamlMappingFile, MissingFolderAndOversizeFileGiveNone) {
  velmor::testing::TempDir dir;
  EXPECT_FALSE(load_yaml_mapping_file(dir.path() / "missing.yaml"));
  EXPECT_FALSE(load_yaml_mapping_file(dir.path()));
  const auto path = dir.write("big.yaml", "a: 1234567890\n");
  EXPECT_FALSE(load_yaml_mapping_file(path, 4));
  EXPECT_TRUE(load_yaml_mapping_file(path));
}

TEST(YamlWriter, DeepIndentsStillReadBackEqual) {
  // Past the width every point is a folding point; a fold may never part an escape from
  // the blank it keeps.
  const std::vector<std::string> texts = {"/\t 5", "\t  x", "a\t\t b c", "x\t \t y", "\t", " lead",
                                          "tail ", "a\nb \t c", "q\"\t \\ z"};
  for (const std::string& text : texts) {
    // Depths near 40 bring the indentation close to the fold width. Each text is checked bare and
    // under a key, and only the round trip is pinned, not the written bytes.
    for (int depth : {1, 30, 39, 40, 41, 45, 60}) {
      SCOPED_TRACE(::testing::Message() << depth << " " << ::testing::PrintToString(text));
      Json value = text;
      for (int i = 0; i < depth; ++i) value = Json::array({value});
      Json mapped = Json{{"k", value}};
      for (const Json& whole : {value, mapped}) {
        const std::string written = dump_yaml(whole, YamlKeyOrder::sorted);
        const YamlLoad back = load_yaml(written);
        ASSERT_TRUE(back.ok()) << back.message << "\n" << written;
        EXPECT_EQ(back.value, whole) << written;
      }
    }
  }
}

}  // namespace
}  // namespace velmor::base

namespace {

// The second "k3" comes after all 40 entries. The count stays 40, and "k3" keeps its place at
// index 3 while taking the later value.
TEST(YamlLoad, LargeMappingsKeepTheFirstPositionOfARepeatedKey) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "k" + std::to_string(i) + ": {n: " + std::to_string(i) + ", list: [a, 1]}\n";
  text += "k3: last\n";
  const velmor::base::YamlLoad loaded = velmor::base::load_yaml(text);
  ASSERT_TRUE(loaded.ok()) << loaded.message;
  ASSERT_EQ(loaded.value.size(), 40u);
  auto it = loaded.value.begin();
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "k3");
  EXPECT_EQ(*it, "last");
  EXPECT_EQ(loaded.value["k39"], velmor::base::Json::parse(R"({"n":39,"list":["a",1]})"));
}

// A list used as a key fails just as in the full reader, while anchors, aliases and tags still
// load.
TEST(YamlLoad, ComplexKeysAndAnchoredValuesTakeTheFullReader) {
  const velmor::base::YamlLoad complex = velmor::base::load_yaml("? [a, b]\n: 1\n");
  EXPECT_EQ(complex.status, velmor::base::YamlStatus::syntax_error);
  const velmor::base::YamlLoad anchored = velmor::base::load_yaml("a: &x {b: 1}\nc: *x\nd: !!str 12\n");
  ASSERT_TRUE(anchored.ok());
  EXPECT_EQ(anchored.value.dump(), R"({"a":{"b":1},"c":{"b":1},"d":"12"})");
}

}  // namespace

namespace {

// The block forms read straight from the lines must give what the event reader gives; those
// it cannot vouch for go to the event reader whole.
struct BlockCase {
  const char* text;
  bool taken;  // read by the line reader
};

// The line reader must either decline by returning nullopt, or match what the event reader gives.
// load_yaml must report the same status and message as the event reader on every row, whichever
// reader it used.
TEST(YamlLoad, LineReaderAgreesWithTheEventReader) {
  const BlockCase cases[] = {
      {"a: 1\nb: [x, 'y', \"z\\u00e9\", -1, 2.5, null, ~, yes]\n", true},
      {"constraints:\n  rule-1:\n    description: Keeps the layers.  # why\n    appliesAt: "
       "[pre_commit]\n"
       "    commandPattern: 'git\\s+push\\s+.*--force\\b'\n    checkCondition: '{\"k\": "
       "\"it''s\"}'\n",
       true},
      {"a:\n- d: 1\n  e: 2\n- f\n-\n- g: [h]\nb: 0x1F\nc: 2024-01-01\nd: 2001-12-14 21:59:43.10 "
       "-5\n",
       true},
      {"f: plain text\n  folded here\n\n  and here\ng: 1_000\nh: 1:30\ni: .NaN\nj: 017\nk: =\n",
       true},
      {"a: foo\n  - bar\nb: foo\n  [x] &a *b !t 'q\nc: a#b\nd: http://x.y\ne: {}\nf: []\ng: "
       "''\nh:\n",
       true},
      {"a: \"\\x41\\N\\_\\L\\P\\0\\a\\e\\ \\/\\\\\\\"\"\nb: 12345678901234567890123\nc: -.INF\n",
       true},
      {"  a: 1\n  b: 2\na: 1\na: 2\n", false},
      {"  a: 1\n  b: 2\n", true},
      {"k: 1\nk: 2\nj: 3\n", true},
      {"é: ü\nb: café\n", true},
      {"# only a comment\n\n", true},
      {"", true},
      // Left to the event reader: errors, and the forms the line reader does not read.
      {"a: - b\n", false},
      {"a: b: c\n", false},
      {"a:\n    b: 1\n  c: 2\n", false},
      {"a: 1\n  b: 2\n", false},
      {"a: 2024-02-30\n", false},
      {"a: 'multi\n  line'\n", false},
      {"a: |\n  x\n", false},
      {"a:\t1\n", false},
      {"a: 1\r\n", false},
      {"---\na: 1\n", false},
      {"a: &x 1\nb: *x\n", false},
      {"<<: {}\n", false},
      {"null: 1\n1: 2\n", false},
      {"\"a\": 1\n", false},
      {"a: [a, b,]\n", false},
      {"a: \"\\ud800\"\n", false},
      {"a: [x]\n  y\n", false},
      {"a: \"x\"#c\n", false},
      {"- a: 1\n   b: 2\n", false},
      {"a: x\n # comment\n  y\n", false},
      {"plain scalar\n", false},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<velmor::base::Json> block =
        velmor::base::yaml_detail::read_block_document(c.text);
    EXPECT_EQ(block.has_value(), c.taken);
    const velmor::base::YamlLoad events = velmor::base::yaml_detail::load_yaml_events(c.text);
    const velmor::base::YamlLoad loaded = velmor::base::load_yaml(c.text);
    EXPECT_EQ(loaded.status, events.status);
    EXPECT_EQ(loaded.message, events.message);
    if (!events.ok()) continue;
    // Written text compares NaN and timestamps as the values mean them.
    const auto written = [](const velmor::base::Json& v) {
      return velmor::base::dump_yaml(v, velmor::base::YamlKeyOrder::insertion);
    };
    EXPECT_EQ(written(loaded.value), written(events.value));
    if (block) {
      EXPECT_EQ(written(*block), written(events.value));
    }
  }
}

// One member read alone is that member of the whole, whatever else the text holds; the line
// reader takes for it what it takes for the whole.
TEST(YamlLoad, OneMemberIsThatOfTheWhole) {
  const char* texts[] = {
      "process:\n  p1:\n    required_milestones: [tests-run]\nconstraints:\n  a:\n    "
      "commandPattern: 'git\\s+push\\b'\n    checkCondition: '{\"k\": \"v\"}'\n",
      "a: 1\nprocess: x\nprocess:\n  - y\n  - {}\nb: [1, 'two']\n",
      "a:\n  process: nested\n",
      "- process: in a list\n",
      "",
      "# process: only a comment\n",
      "process: 1\r\nb: 2\r\n",
      "process:\t1\n",
      "a: &p {x: 1}\nprocess: *p\n",
      "<<: {process: merged}\n",
      "\"pro\\x63ess\": escaped\n",
      "\"\\u0070rocess\": escaped\n",
      "? \"pro\\\n  cess\"\n: joined\n",
      "{process: flow}\n",
      "'process': quoted\n",
      "b: caf\u00e9\nprocess:\n  r: {status: active}\n",
      "b: 'it''s \\x'\nc: \"\\\\x\"\n",
      "process: 2024-02-30\n",
      "a: b: c\nprocess: 1\n",
      "process: 1\nprocess: 2\n  bad\n",
      "process: [x, y]\n---\nprocess: 2\n",
  };
  // Returns nullopt when the value is not an object or lacks the key.
  const auto member_of = [](const velmor::base::Json& whole, const std::string& key) {
    std::optional<velmor::base::Json> out;
    if (whole.is_object() && whole.contains(key)) out = whole.at(key);
    return out;
  };
  for (const char* text : texts) {
    const velmor::base::YamlLoad whole = velmor::base::load_yaml(text);
    const std::optional<velmor::base::Json> block =
        velmor::base::yaml_detail::read_block_document(text);
    // "pro\\x63ess" holds a literal backslash, so an escaped key in double quotes must not be read
    // as this raw text, nor this text as that key.
    for (const std::string key : {"process", "a", "b", "c", "pro\\x63ess"}) {
      SCOPED_TRACE(std::string(text) + " / " + key);
      const std::optional<velmor::base::Json> expected =
          whole.ok() ? member_of(whole.value, key) : std::nullopt;
      EXPECT_EQ(velmor::base::load_yaml_member(text, key), expected);
      const auto alone = velmor::base::yaml_detail::read_block_member(text, key);
      // read_block_member declines exactly when read_block_document does. Its first flag says
      // whether the root is a mapping or null.
      ASSERT_EQ(alone.has_value(), block.has_value());
      if (alone) {
        EXPECT_EQ(alone->first, block->is_object() || block->is_null());
        EXPECT_EQ(alone->second, member_of(*block, key));
      }
    }
  }
}

}  // namespace

namespace {

// The value with the mappings two levels below the root holding only `kept` keys.
velmor::base::Json trimmed_by_hand(velmor::base::Json value,
                                   const std::vector<std::string_view>& kept) {
  // Walks the children of the root, whether object values or array items, and rebuilds each
  // grandchild object with only the kept keys. Scalars at either level are left as they are.
  if (!value.is_structured()) return value;
  for (auto& child : value) {
    if (!child.is_structured()) continue;
    for (auto& rule : child) {
      if (!rule.is_object()) continue;
      velmor::base::Json only = velmor::base::Json::object();
      for (const auto& [key, field] : rule.items()) {
        if (std::find(kept.begin(), kept.end(), key) != kept.end()) only[key] = field;
      }
      rule = std::move(only);
    }
  }
  return value;
}

}  // namespace

// A cache read with only some fields of its rules gives those fields as the whole read does,
// and fails where the whole read fails, whatever the fields left out hold.
TEST(YamlLoad, TrimmedReadKeepsItsFieldsAsTheWhole) {
  // load_yaml_trimmed must succeed exactly when the whole load does. Errors inside dropped fields
  // must still fail it: an impossible date, an unknown tag, a tab indent, a second document. Both
  // results are then trimmed by hand before comparing, so extra fields the trimmed read keeps do
  // not count.
  const char* texts[] = {
      "constraints:\n  a:\n    description: Keep it. # why\n    appliesAt: [pre_commit, "
      "session_start]\n    checkCondition: '{\"k\": [1]}'\n    status: active\n",
      "constraints:\r\n  a:\r\n    name: \"Caf\u00e9 r\u00e8gle\"\r\n    appliesAt:\r\n    - "
      "session_start\r\n    extra: |\r\n      block\r\n      text\r\n",
      "# top\nconstraints:\n  # a rule\n  a:\n    title: 'it''s'\n    other: {x: 1}\n    "
      "applies_at: [\"session_start\"]\n",
      "constraints:\n  - name: listed\n    appliesAt: [session_start]\n    nested:\n      deep: "
      "1\n  - name: second\n",
      "constraints:\n  a:\n    description: first\n    description: second\n    x: 2024-02-30\n",
      "constraints:\n  a:\n    description: ok\n    x: 2024-01-01\n    y: 0x1F\n",
      "constraints:\n  a:\n    description: plain text\n      going on\n    ruleType: "
      "guardrail\n",
      "constraints:\n  a: &r\n    name: anchored\n    x: 1\n  b: *r\n",
      "constraints:\n  a:\n    <<: {name: merged}\n    x: 1\n",
      "constraints: {a: {name: flow, x: 1}}\n",
      "constraints:\n  a:\n    x: [1, {y: 2}]\n    name: n\n",
      "constraints:\n  a:\n    x: \"unterminated\n",
      "constraints:\n  a:\n    x: !custom 1\n    name: n\n",
      "constraints:\n  a:\n    name: n\n---\nb: 2\n",
      "constraints:\n  a:\n    name: n\n\tx: 1\n",
      "constraints:\n  a: just text\n  b:\n  c: [1, 2]\nguardrails:\n  g:\n    status: draft\n",
      "- a\n- b\n",
      "",
  };
  const std::vector<std::string_view> kept = {"name",       "description", "title",   "appliesAt",
                                              "applies_at", "status",      "ruleType"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const velmor::base::YamlLoad whole = velmor::base::load_yaml(text);
    const velmor::base::YamlLoad part = velmor::base::load_yaml_trimmed(text, 2, kept);
    ASSERT_EQ(part.ok(), whole.ok());
    if (whole.ok()) {
      EXPECT_EQ(trimmed_by_hand(part.value, kept), trimmed_by_hand(whole.value, kept));
    }
  }
}
