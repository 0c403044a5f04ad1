#include "velmor/base/jsonl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

namespace fs = std::filesystem;

// Small sources are read by parse_json alone; the parser tests take simdjson at any size so
// that both parsers are held to the same answers.
const JsonlOptions kFastParser{.fast_parser_min_bytes = 0};

struct Seen {
  std::uint64_t number;
  std::string text;
  bool too_long;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.number << ", \"" << s.text << "\"" << (s.too_long ? ", too long" : "") << "}";
}

std::vector<Seen> collect_text(std::string_view text, JsonlOptions options = {}) {
  std::vector<Seen> seen;
  read_jsonl_text(
      text,
      [&](JsonlLine& line) {
        seen.push_back({line.number(), std::string(line.text()), line.too_long()});
        return true;
      },
      options);
  return seen;
}

class JsonlFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmor-jsonl-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write_file(const std::string& name, std::string_view content) {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }

  std::vector<Seen> collect_file(const fs::path& path, JsonlOptions options = {},
                                 JsonlResult* result = nullptr) {
    std::vector<Seen> seen;
    const JsonlResult r = read_jsonl_file(
        path,
        [&](JsonlLine& line) {
          seen.push_back({line.number(), std::string(line.text()), line.too_long()});
          return true;
        },
        options);
    if (result != nullptr) *result = r;
    return seen;
  }

  fs::path dir_;
};

TEST(JsonlSplit, LineEndsBlankLinesAndWhiteSpace) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Seen> lines;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"lf", "a\nb\n", {{1, "a", false}, {2, "b", false}}},
      {"crlf", "a\r\nb\r\n", {{1, "a", false}, {2, "b", false}}},
      {"cr", "a\rb\r", {{1, "a", false}, {2, "b", false}}},
      {"mixed, no final end", "a\r\r\nb\n\rc", {{1, "a", false}, {3, "b", false}, {5, "c", false}}},
      {"lf cr is two ends", "a\n\rb", {{1, "a", false}, {3, "b", false}}},
      {"blank lines counted, not delivered", "\n  \n\t\nx\n\n", {{4, "x", false}}},
      {"ascii white space stripped", " \t{\"a\":1} \x0b\x0c\x1c", {{1, "{\"a\":1}", false}}},
      {"unicode white space stripped", "\xC2\xA0\xE3\x80\x80{}\xE2\x80\xA8\xC2\x85", {{1, "{}", false}}},
      {"inner white space kept", "{ \"a\" :\t1 }", {{1, "{ \"a\" :\t1 }", false}}},
      {"other breaks do not split", "a\x0b" "b\xE2\x80\xA8" "c", {{1, "a\x0b" "b\xE2\x80\xA8" "c", false}}},
      {"invalid utf-8 kept raw", "\xFF{}", {{1, "\xFF{}", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_text(c.text), c.lines);
  }
}

TEST(JsonlSplit, LinesOverTheLimitAreFlagged) {
  JsonlOptions options;
  options.max_line_bytes = 10;
  const std::string text = "0123456789\n01234567890\n  12345678  \n{}";
  const std::vector<Seen> expected = {
      {1, "0123456789", false},
      {2, "", true},
      {3, "", true},  // the limit counts the line before stripping
      {4, "{}", false},
  };
  EXPECT_EQ(collect_text(text, options), expected);
  read_jsonl_text(
      "01234567890",
      [](JsonlLine& line) {
        EXPECT_TRUE(line.too_long());
        EXPECT_FALSE(line.parsed());
        EXPECT_EQ(line.kind(), JsonKind::missing);
        return true;
      },
      options);
}

TEST(JsonlSplit, CallbackStopsTheRead) {
  int calls = 0;
  const JsonlResult result = read_jsonl_text("{}\n{}\n{}\n", [&](JsonlLine&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.lines, 2u);
  EXPECT_EQ(result.status, JsonlStatus::ok);
}

TEST(JsonlLineParse, ValidityOfLines) {
  struct Case {
    std::string text;
    bool parsed;
    bool object;
  };
  const std::vector<Case> cases = {
      {"{}", true, true},
      {R"({"a":[1,{"b":null}]})", true, true},
      {"[1]", true, false},
      {"\"x\"", true, false},
      {"12", true, false},
      {"null", true, false},
      {"{bad", false, false},
      {"{} {}", false, false},
      {"{\"a\":1,}", false, false},
      {"{\"a\":\"\x01\"}", false, false},  // raw control character in a string
      {"{\"a\":NaN}", true, true},           // only the fallback reads NaN
      {"{\"a\":\"\xFF\"}", true, true},      // only the fallback reads invalid UTF-8
      {"{\"a\":\"\\ud800\"}", true, true},   // lone surrogate
      {"{\"a\":123456789012345678901234}", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int calls = 0;
    read_jsonl_text(c.text, [&](JsonlLine& line) {
      ++calls;
      EXPECT_EQ(line.parsed(), c.parsed);
      EXPECT_EQ(line.is_object(), c.object);
      EXPECT_EQ(line.to_json().has_value(), c.parsed);
      return true;
    }, kFastParser);
    EXPECT_EQ(calls, 1);
  }
}

TEST(JsonlLineParse, NestingLimitMatchesParseJson) {
  for (const int depth : {kJsonMaxDepth, kJsonMaxDepth + 1}) {
    SCOPED_TRACE(depth);
    const std::string text = std::string(static_cast<std::size_t>(depth), '[') +
                             std::string(static_cast<std::size_t>(depth), ']');
    read_jsonl_text(text, [&](JsonlLine& line) {
      EXPECT_EQ(line.parsed(), depth <= kJsonMaxDepth);
      return true;
    }, kFastParser);
  }
}

TEST(JsonlLineParse, MemberLookups) {
  // The same entry in its plain form (fast parser) and with a NaN that sends it to the
  // fallback parser: every lookup must agree.
  const std::string fields =
      R"("type":"assistant","message":{"model":"m1","usage":{"input_tokens":5,"cache":1234.9,)"
      R"("big":18446744073709551615,"neg":-3,"flag":true,"none":null},"content":[{"type":"tool_use"}]},)"
      R"("dup":1,"dup":"last","caf\u00e9":"\ud83d\ude00")";
  for (const std::string& text : {"{" + fields + "}", "{" + fields + R"(,"nan":NaN})"}) {
    SCOPED_TRACE(text);
    read_jsonl_text(text, [](JsonlLine& line) {
      EXPECT_EQ(line.kind(), JsonKind::object);
      EXPECT_EQ(line.get_string({"type"}), "assistant");
      EXPECT_EQ(line.get_string({"message", "model"}), "m1");
      EXPECT_EQ(line.kind({"message", "usage"}), JsonKind::object);
      EXPECT_EQ(line.get_int({"message", "usage", "input_tokens"}), 5);
      EXPECT_EQ(line.get_number({"message", "usage", "input_tokens"}), 5.0);
      EXPECT_EQ(line.kind({"message", "usage", "cache"}), JsonKind::float_);
      EXPECT_EQ(line.get_int({"message", "usage", "cache"}), std::nullopt);
      EXPECT_EQ(line.get_number({"message", "usage", "cache"}), 1234.9);
      EXPECT_EQ(line.kind({"message", "usage", "big"}), JsonKind::integer);
      EXPECT_EQ(line.get_int({"message", "usage", "big"}), std::nullopt);  // beyond int64
      EXPECT_EQ(line.get_number({"message", "usage", "big"}), 18446744073709551615.0);
      EXPECT_EQ(line.get_int({"message", "usage", "neg"}), -3);
      EXPECT_EQ(line.get_bool({"message", "usage", "flag"}), true);
      EXPECT_EQ(line.get_int({"message", "usage", "flag"}), std::nullopt);  // a boolean is no number
      EXPECT_EQ(line.get_number({"message", "usage", "flag"}), std::nullopt);
      EXPECT_EQ(line.kind({"message", "usage", "none"}), JsonKind::null);
      EXPECT_EQ(line.kind({"message", "usage", "absent"}), JsonKind::missing);
      EXPECT_EQ(line.kind({"type", "deeper"}), JsonKind::missing);  // a text has no members
      EXPECT_EQ(line.get_string({"message"}), std::nullopt);
      EXPECT_EQ(line.get_string({"dup"}), "last");
      EXPECT_EQ(line.get_string({"caf\xC3\xA9"}), "\xF0\x9F\x98\x80");
      EXPECT_EQ(line.kind({"message", "content"}), JsonKind::array);
      const auto content = line.get_json({"message", "content"});
      EXPECT_EQ(content ? dump_json(*content) : "-", R"([{"type":"tool_use"}])");
      const auto whole = line.to_json();
      EXPECT_TRUE(whole.has_value());
      if (!whole) return true;
      EXPECT_EQ((*whole)["dup"], "last");
      EXPECT_EQ(whole->begin().key(), "type");
      EXPECT_EQ(std::next(whole->begin(), 2).key(), "dup");  // first position, last value
      return true;
    }, kFastParser);
  }
}

TEST(JsonlLineParse, ValuesMatchParseJson) {
  // Record hashes are computed over the values read back: both parsers must read every
  // number and text to the same value, with the same type.
  const std::vector<std::string> lines = {
      R"({"a":-0,"b":-0.0,"c":0,"d":1e-400,"e":-1e-400,"f":1e400,"g":-1e400})",
      R"({"a":9223372036854775807,"b":-9223372036854775808,"c":9223372036854775808})",
      R"({"a":18446744073709551615,"b":18446744073709551616,"c":-9223372036854775809})",
      R"({"a":0.1,"b":1E5,"c":1e+2,"d":2.5e-3,"e":123456789.123456789,"f":5e-324})",
      R"({"a":"\u0000\u001f\"\\\/\b\f\n\r\t","b":"\u00e9\u2028","c":"caf\u00e9"})",
      R"({"k":1,"k":{"x":[true,false,null]},"z":[]})",
  };
  for (const std::string& text : lines) {
    SCOPED_TRACE(text);
    const std::optional<Json> expected = parse_json(text);
    ASSERT_TRUE(expected.has_value());
    read_jsonl_text(text, [&](JsonlLine& line) {
      const std::optional<Json> got = line.to_json();
      EXPECT_TRUE(got.has_value());
      if (got) {
        EXPECT_EQ(dump_json(*got), dump_json(*expected));
      }
      return true;
    }, kFastParser);
  }
}

TEST(JsonlLineParse, ObjectsOfAnArrayWithChosenMembers) {
  // The fast parser and the fallback (the NaN) give the same picks: chosen members in their
  // order (a repeated key in its first place with its last value), other elements as null.
  const std::string items =
      R"("c":[{"type":"a","text":"long","id":1},7,{"id":2,"type":"b","id":3},{},"x"],"o":{"k":1})";
  for (const std::string& text : {"{" + items + "}", "{" + items + R"(,"nan":NaN})"}) {
    SCOPED_TRACE(text);
    read_jsonl_text(text, [](JsonlLine& line) {
      const auto picked = line.get_objects({"c"}, {"id", "type"});
      EXPECT_TRUE(picked.has_value());
      if (picked) {
        EXPECT_EQ(dump_json(Json(*picked)), R"([{"type":"a","id":1},null,{"id":3,"type":"b"},{},null])");
      }
      EXPECT_EQ(line.get_objects({"o"}, {"k"}), std::nullopt);  // no array
      EXPECT_EQ(line.get_objects({"absent"}, {"k"}), std::nullopt);
      return true;
    }, kFastParser);
  }
}

TEST(JsonlLineParse, ElementsOfAnArrayLookedAtInPlace) {
  // Both parsers (the NaN forces the fallback): elements in order, lookups through nested
  // objects, a repeated key with its last value, kinds that do not match give nothing.
  const std::string items =
      R"("c":[{"type":"a","in":{"p":"x","p":"y","n":3},"ok":true},7,{"type":5,"in":[1],"ok":"no"},"s"],"o":{"k":1})";
  for (const std::string& text : {"{" + items + "}", "{" + items + R"(,"nan":NaN})"}) {
    SCOPED_TRACE(text);
    read_jsonl_text(text, [](JsonlLine& line) {
      std::vector<std::string> seen;
      const auto text_or = [](std::optional<std::string_view> v) { return v ? "'" + std::string(*v) + "'" : "-"; };
      const auto bool_or = [](std::optional<bool> v) { return v ? (*v ? "T" : "F") : "-"; };
      EXPECT_TRUE(line.for_each_element({"c"}, [&](const JsonlElement& e) {
        seen.push_back(std::to_string(static_cast<int>(e.kind())) + " " + std::to_string(static_cast<int>(e.kind({"in"}))) +
                       " " + text_or(e.get_text({"type"})) + " " + text_or(e.get_text({"in", "p"})) + " " +
                       bool_or(e.get_bool({"ok"})) + " " + text_or(e.get_text({})));
      }));
      const std::vector<std::string> expected = {"7 7 'a' 'y' T -", "3 0 - - - -", "7 6 - - - -", "5 0 - - - 's'"};
      EXPECT_EQ(seen, expected);
      EXPECT_FALSE(line.for_each_element({"o"}, [](const JsonlElement&) { ADD_FAILURE(); }));
      EXPECT_FALSE(line.for_each_element({"absent"}, [](const JsonlElement&) { ADD_FAILURE(); }));
      return true;
    }, kFastParser);
  }
}

TEST(JsonlLineParse, FallbackDecodesBadTextWithReplacement) {
  struct Case {
    std::string line;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"{\"s\":\"a\xFF" "b\"}", "a\xEF\xBF\xBD" "b"},
      {R"({"s":"\ud800x"})", "\xEF\xBF\xBDx"},
      {R"({"s":"\udc00"})", "\xEF\xBF\xBD"},
      // A high surrogate followed by an escape that is no low surrogate stays unpaired.
      {R"({"s":"\ud800\ue000"})", "\xEF\xBF\xBD\xEE\x80\x80"},
      {R"({"s":"\uD83D\uDE00"})", "\xF0\x9F\x98\x80"},
      {R"({"s":"\\ud800"})", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    read_jsonl_text(c.line, [&](JsonlLine& line) {
      EXPECT_EQ(line.get_string({"s"}), c.value);
      return true;
    }, kFastParser);
  }
}

TEST(JsonlLineParse, UnpaddedTextAtTheEndOfMemory) {
  // The last lines of an in-memory text have no readable bytes after them; the reader
  // must copy them before the fast parser reads past their end (ASan watches).
  const std::string source = "{\"a\":1}\n[2]\n3";
  const auto exact = std::make_unique<char[]>(source.size());
  std::memcpy(exact.get(), source.data(), source.size());
  std::vector<std::string> dumps;
  read_jsonl_text(std::string_view(exact.get(), source.size()), [&](JsonlLine& line) {
    const auto value = line.to_json();
    dumps.push_back(value ? dump_json(*value) : "-");
    return true;
  }, kFastParser);
  EXPECT_EQ(dumps, (std::vector<std::string>{R"({"a":1})", "[2]", "3"}));
}

TEST_F(JsonlFile, FileReadMatchesTextRead) {
  // Random texts over an alphabet rich in line ends, read with small limits so that
  // lines cross buffer boundaries, grow the buffer and overflow it.
  std::mt19937 rng(12345);
  const std::string alphabet = "aaaaaaaa{}\" \r\n\n";
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const std::size_t size = rng() % 40000;
    const std::size_t run_max = 1 + rng() % 9000;
    while (text.size() < size) {
      const char c = alphabet[rng() % alphabet.size()];
      text.append(c == 'a' ? 1 + rng() % run_max : 1, c);
    }
    JsonlOptions options;
    options.max_line_bytes = 4095 + rng() % 6000;
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path path = write_file("random.jsonl", text);
    JsonlResult result;
    EXPECT_EQ(collect_file(path, options, &result), collect_text(text, options));
    EXPECT_EQ(result.status, JsonlStatus::ok);
  }
}

TEST_F(JsonlFile, CrLfSplitAcrossReads) {
  // The first read ends right after the CR (4096 bytes): the LF in the next read belongs
  // to it.
  JsonlOptions options;
  options.max_line_bytes = 4095;
  const std::string first(4095, 'x');
  const fs::path path = write_file("crlf.jsonl", first + "\r\n{}\r\n");
  const std::vector<Seen> expected = {{1, first, false}, {2, "{}", false}};
  EXPECT_EQ(collect_file(path, options), expected);
}

TEST_F(JsonlFile, LongLinesBeyondTheFirstBuffer) {
  const std::string big = "{\"s\":\"" + std::string(3 << 20, 'y') + "\"}";
  const fs::path path = write_file("big.jsonl", "{}\n" + big + "\r\n{\"n\":1}");
  std::vector<std::size_t> sizes;
  std::vector<bool> objects;
  const JsonlResult result = read_jsonl_file(path, [&](JsonlLine& line) {
    sizes.push_back(line.text().size());
    objects.push_back(line.is_object());
    return true;
  });
  EXPECT_EQ(result.status, JsonlStatus::ok);
  EXPECT_EQ(result.lines, 3u);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, big.size(), 7}));
  EXPECT_EQ(objects, (std::vector<bool>{true, true, true}));

  JsonlOptions small;
  small.max_line_bytes = 1 << 20;
  const std::vector<Seen> expected = {{1, "{}", false}, {2, "", true}, {3, "{\"n\":1}", false}};
  EXPECT_EQ(collect_file(path, small), expected);
}

// Files of several MiB are read ahead a chunk at a time on a second thread: lines crossing
// chunks (short ones, ones longer than the room kept in front of a chunk, ones over the
// limit), a CR LF split by a chunk's end, all as the same text read from memory.
TEST_F(JsonlFile, BigFilesReadAheadMatchTextRead) {
  const auto object = [](std::size_t size) {  // a JSON object of `size` bytes (at least 8)
    return "{\"s\":\"" + std::string(size - 8, 'y') + "\"}";
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::size_t long_line;  // size of a line that crosses the second chunk's end (0: none)
    std::size_t max_line;
  };
  const std::vector<Case> cases = {
      {"short lines", 0, JsonlOptions{}.max_line_bytes},
      {"a line longer than the room", 200 << 10, JsonlOptions{}.max_line_bytes},
      {"a line near a chunk", 1 << 20, JsonlOptions{}.max_line_bytes},
      {"a line over the limit", (8 * kMiB) + 12345, 8 * kMiB},
  };
  std::mt19937 rng(777);
  JsonlReader reader;  // reused: its buffers carry over between files
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    const char* const ends[] = {"\n", "\r\n", "\r", "\n\n"};
    while (text.size() < kMiB - 40) text += object(8 + rng() % 3000) + ends[rng() % 4];
    text.resize(kMiB - 1, ' ');
    text += "\r\n";  // the CR ends the first chunk, its LF starts the second
    const std::size_t lead = std::min(c.long_line / 2, kMiB / 2);  // of the long line, before 2 MiB
    while (text.size() < 2 * kMiB - lead) text += object(8 + rng() % 60000) + ends[rng() % 4];
    if (c.long_line != 0) text += object(c.long_line) + "\n";
    while (text.size() < 6 * kMiB) text += object(8 + rng() % 70000) + ends[rng() % 4];
    text += "[1,2]";

    JsonlOptions options;
    options.max_line_bytes = c.max_line;
    struct Entry {
      Seen seen;
      bool object;
      bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> from_text;
    read_jsonl_text(
        text,
        [&](JsonlLine& line) {
          from_text.push_back({{line.number(), std::string(line.text()), line.too_long()}, line.is_object()});
          return true;
        },
        options);
    const fs::path path = write_file("big.jsonl", text);
    std::vector<Entry> from_file;
    JsonlReader limited(options);
    JsonlReader& r = c.max_line == JsonlOptions{}.max_line_bytes ? reader : limited;
    const JsonlResult result = r.read_file(path, [&](JsonlLine& line) {
      from_file.push_back({{line.number(), std::string(line.text()), line.too_long()}, line.is_object()});
      return true;
    });
    EXPECT_EQ(result.status, JsonlStatus::ok);
    ASSERT_EQ(from_file.size(), from_text.size());
    for (std::size_t i = 0; i < from_file.size(); ++i) {
      ASSERT_EQ(from_file[i].seen, from_text[i].seen) << i;
      ASSERT_EQ(from_file[i].object, from_text[i].object) << i;
    }
    EXPECT_EQ(from_text.back().seen.text, "[1,2]");
    if (c.max_line != JsonlOptions{}.max_line_bytes) {
      EXPECT_TRUE(std::any_of(from_file.begin(), from_file.end(), [](const Entry& e) { return e.seen.too_long; }));
    }
  }
}

// A callback that stops, or throws, while a chunk is being read ahead ends the read cleanly.
TEST_F(JsonlFile, BigFileReadStopsMidway) {
  std::string text;
  while (text.size() < (std::size_t{5} << 20)) text += "{\"a\":[1,2,3]}\n";
  const fs::path path = write_file("stop.jsonl", text);
  std::uint64_t seen = 0;
  const JsonlResult result = read_jsonl_file(path, [&](JsonlLine& line) { return ++seen < 100000 && line.is_object(); });
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.lines, 100000u);
  EXPECT_THROW(read_jsonl_file(path, [&](JsonlLine& line) -> bool {
                 if (line.number() == 200000) throw std::runtime_error("stop");
                 return true;
               }),
               std::runtime_error);
}

TEST_F(JsonlFile, FilesThatAreNotRead) {
  JsonlResult result;
  EXPECT_TRUE(collect_file(dir_ / "missing.jsonl", {}, &result).empty());
  EXPECT_EQ(result.status, JsonlStatus::open_failed);
  EXPECT_EQ(result.error_number, ENOENT);

  EXPECT_TRUE(collect_file(dir_, {}, &result).empty());
  EXPECT_EQ(result.status, JsonlStatus::not_regular);

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(collect_file(fifo, {}, &result).empty());  // returns at once, no writer needed
  EXPECT_EQ(result.status, JsonlStatus::not_regular);

  const fs::path unreadable = write_file("secret.jsonl", "{}\n");
  fs::permissions(unreadable, fs::perms::none);
  if (access(unreadable.c_str(), R_OK) != 0) {  // root reads anyway
    EXPECT_TRUE(collect_file(unreadable, {}, &result).empty());
    EXPECT_EQ(result.status, JsonlStatus::open_failed);
    EXPECT_EQ(result.error_number, EACCES);
  }
}

TEST_F(JsonlFile, SizeCapIsCheckedBeforeReading) {
  const fs::path path = write_file("capped.jsonl", "{\"a\":1}\n{}\n");  // 11 bytes
  JsonlOptions options;
  options.max_file_bytes = 11;
  JsonlResult result;
  EXPECT_EQ(collect_file(path, options, &result).size(), 2u);
  EXPECT_EQ(result.status, JsonlStatus::ok);
  options.max_file_bytes = 10;
  EXPECT_TRUE(collect_file(path, options, &result).empty());
  EXPECT_EQ(result.status, JsonlStatus::too_large);
}

TEST_F(JsonlFile, ReaderIsReusableAcrossFiles) {
  JsonlReader reader;
  const fs::path a = write_file("a.jsonl", "{\"k\":\"a\"}\n{\"k\":\"b\"}");
  const fs::path b = write_file("b.jsonl", "{\"k\":\"c\"}\r");
  std::vector<std::string> keys;
  const auto on_line = [&](JsonlLine& line) {
    keys.push_back(line.get_string({"k"}).value_or("?") + std::to_string(line.number()));
    return true;
  };
  EXPECT_EQ(reader.read_file(a, on_line).lines, 2u);
  EXPECT_EQ(reader.read_file(b, on_line).lines, 1u);
  EXPECT_EQ(keys, (std::vector<std::string>{"a1", "b2", "c1"}));
}

// Pieces over one line far longer than the longest line taken: each piece holds its own bytes
// and at most that line's first `max_line` + 1, whichever piece the line starts or ends in, and
// the pieces still join to the file's lines with the long one cut there.
TEST_F(JsonlFile, APieceNeverHoldsALongLineWhole) {
  constexpr std::size_t kMaxLine = std::size_t{64} << 10;
  const std::string long_line(std::size_t{8} << 20, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string joined;  // the pieces' texts one after the other
  };
  const std::vector<Case> cases = {
      {"between short lines", "{\"a\":1}\n" + long_line + "\n{\"b\":2}\n",
       "{\"a\":1}\n" + long_line.substr(0, kMaxLine + 1) + "{\"b\":2}\n"},
      {"first, without a line before", long_line + "\n{\"b\":2}",
       long_line.substr(0, kMaxLine + 1) + "{\"b\":2}"},
      {"just as long as taken", "{\"a\":1}\n" + long_line.substr(0, kMaxLine + 1) + "\n",
       "{\"a\":1}\n" + long_line.substr(0, kMaxLine + 1) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_file("long.jsonl", c.text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::size_t count : {std::size_t{2}, std::size_t{128}}) {
      const std::size_t piece = c.text.size() / count + 1;
      std::string joined;
      std::size_t largest = 0;
      for (std::size_t k = 0; k < count; ++k) {
        LinePieceBuffer buffer;  // one a piece, so that each shows what it alone held
        std::string_view text;
        int error = 0;
        ASSERT_TRUE(read_line_piece(fd, c.text.size(), count, k, 0, buffer, text, error, kMaxLine));
        joined += text;
        largest = std::max(largest, buffer.capacity);
      }
      EXPECT_EQ(joined, c.joined) << count << " pieces";
      // The reader's room: the piece, the line taken, a read step beyond, and its growth.
      EXPECT_LE(largest, 2 * (piece + kMaxLine) + (std::size_t{256} << 10)) << count << " pieces";
    }
    ::close(fd);
  }
}

// A file read in pieces on several threads gives the lines of the whole read, piece by
// piece in file order: texts with every kind of line end and blank lines, pieces that hold
// no line at all, lines longer than a piece, over the line limit, and a last line without
// its end.
TEST_F(JsonlFile, PiecesJoinToTheWholeRead) {
  struct Entry {
    std::string text;
    bool too_long;
    bool object;
    bool operator==(const Entry&) const = default;
  };
  std::mt19937 rng(4242);
  const char* const ends[] = {"\n", "\r\n", "\r", "\n\n", "\r\r\n", "\n \n"};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string text;
    const std::size_t lines = rng() % 60;
    for (std::size_t i = 0; i < lines; ++i) {
      const std::size_t size = rng() % 5 == 0 ? 2000 + rng() % 9000 : rng() % 80;
      text += rng() % 7 == 0 ? "{\"bad\":" : "{\"s\":\"" + std::string(size, 'q') + "\"}";
      if (i + 1 < lines || rng() % 2 == 0) text += ends[rng() % 6];
    }
    JsonlOptions options = kFastParser;
    options.max_line_bytes = 5000;
    std::vector<Entry> whole;
    const JsonlResult whole_result = read_jsonl_text(
        text,
        [&](JsonlLine& line) {
          whole.push_back({std::string(line.text()), line.too_long(), line.is_object()});
          return true;
        },
        options);
    const fs::path path = write_file("pieces.jsonl", text);
    for (const std::size_t pieces : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
      SCOPED_TRACE("pieces " + std::to_string(pieces));
      std::vector<std::vector<Entry>> parts(pieces);
      std::vector<int> done(pieces, 0);
      const JsonlResult result = read_jsonl_file_pieces(
          path, pieces, 4,
          [&](std::size_t piece, JsonlLine& line) {
            parts[piece].push_back({std::string(line.text()), line.too_long(), line.is_object()});
            return true;
          },
          [&](std::size_t piece) { ++done[piece]; }, options);
      EXPECT_EQ(result.status, JsonlStatus::ok);
      EXPECT_EQ(result.lines, whole_result.lines);
      EXPECT_EQ(done, std::vector<int>(pieces, 1));
      std::vector<Entry> joined;
      for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
      EXPECT_EQ(joined, whole);
    }
  }
}

TEST_F(JsonlFile, PiecesStopFailAndRefuse) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  const fs::path path = write_file("stop.jsonl", text);
  std::atomic<int> seen{0};
  const JsonlResult stopped = read_jsonl_file_pieces(path, 16, 4, [&](std::size_t, JsonlLine&) { return ++seen < 10; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_LT(stopped.lines, 4000u);

  EXPECT_THROW(read_jsonl_file_pieces(path, 16, 4,
                                      [&](std::size_t piece, JsonlLine&) -> bool {
                                        if (piece == 9) throw std::runtime_error("stop");
                                        return true;
                                      }),
               std::runtime_error);

  EXPECT_EQ(read_jsonl_file_pieces(dir_ / "missing.jsonl", 4, 4, [](std::size_t, JsonlLine&) { return true; }).status,
            JsonlStatus::open_failed);
  EXPECT_EQ(read_jsonl_file_pieces(dir_, 4, 4, [](std::size_t, JsonlLine&) { return true; }).status,
            JsonlStatus::not_regular);
  JsonlOptions capped;
  capped.max_file_bytes = text.size() - 1;
  bool called = false;
  EXPECT_EQ(read_jsonl_file_pieces(path, 4, 4, [&](std::size_t, JsonlLine&) { return called = true; }, {}, capped).status,
            JsonlStatus::too_large);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace velmor::base
