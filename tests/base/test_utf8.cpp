#include "velmor/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vb = velmor::base;

namespace {

const std::string kFffd = "\uFFFD";

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

struct LossyCase {
  std::string bytes;
  std::string decoded;
};

// One U+FFFD per maximal invalid subpart, as the usual "replace" decoding gives.
TEST(Utf8, LossyDecodeReplacesEachMaximalSubpart) {
  const std::vector<LossyCase> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\u00E9 \U0001F600"},
      // The example of the Unicode standard: truncated sequences and stray continuations.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd(3) + "b" + kFffd + "c" + fffd(2) + "d"},
      {"\xC0\xAF", fffd(2)},              // overlong '/'
      {"\xE0\x80", fffd(2)},              // overlong lead, bad second byte
      {"\xED\xA0\x80", fffd(3)},          // surrogate D800
      {"\xF4\x90\x80\x80", fffd(4)},      // above U+10FFFF
      {"\xF0\x9F\x98", kFffd},            // truncated at the end: one subpart
      {"\xE2\x82", kFffd},
      {"\xFE\xFF", fffd(2)},
      {"\xEF\xBF\xBD", kFffd},            // a real U+FFFD stays
      {"a\xF0\x9F\x98\x80" "b", "a\U0001F600b"},
      {"x\xE2\x82y", "x" + kFffd + "y"},  // the subpart ends before the ASCII byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(vb::decode_utf8_lossy(c.bytes), c.decoded);
    EXPECT_TRUE(vb::is_valid_utf8(vb::decode_utf8_lossy(c.bytes)));
  }
}

TEST(Utf8, Validity) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"abc", true},
      {std::string("a\0b", 3), true},
      {"\xC2\x80", true},
      {"\xEF\xBF\xBD", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xED\x9F\xBF", true},      // U+D7FF
      {"\xEE\x80\x80", true},      // U+E000
      {"\xC1\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"\xC3", false},
      {"ok\xE2\x82", false},
  };
  for (const auto& [bytes, valid] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(vb::is_valid_utf8(bytes), valid);
  }
  // Long ASCII runs are checked many bytes at a time: a sequence anywhere in one still counts.
  for (std::size_t at = 0; at < 200; ++at) {
    SCOPED_TRACE(at);
    for (const auto& [bytes, valid] : cases) {
      std::string text(200, 'a');
      text.insert(at, bytes);
      EXPECT_EQ(vb::is_valid_utf8(text), valid);
    }
  }
}

TEST(Utf8, CodePointIterationGivesOffsets) {
  const std::string text = "a\u00E9\xFF\U0001F600";
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
  for (auto it = vb::CodePoints(text).begin(); it != vb::CodePoints(text).end(); ++it) {
    cps.push_back(*it);
    offsets.push_back(it.offset());
  }
  EXPECT_EQ(cps, (std::vector<char32_t>{U'a', U'\u00E9', vb::kReplacementChar, U'\U0001F600'}));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 4}));

  std::size_t pos = 1;
  EXPECT_EQ(vb::next_code_point(text, pos), U'\u00E9');
  EXPECT_EQ(pos, 3u);

  int count = 0;
  for (char32_t cp : vb::CodePoints("")) {
    (void)cp;
    ++count;
  }
  EXPECT_EQ(count, 0);
}

TEST(Utf8, EncodeBoundariesAndRoundTrip) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'\0', std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},    // a surrogate is no character
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [cp, bytes] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_EQ(vb::encode_utf8(cp), bytes);
  }
  const std::string text = "x\u00E9\u65E5\U0001F600";
  EXPECT_EQ(vb::to_code_points(text), U"x\u00E9\u65E5\U0001F600");
  EXPECT_EQ(vb::from_code_points(vb::to_code_points(text)), text);
  // Runs of ASCII around what is malformed, both ways.
  EXPECT_EQ(vb::to_code_points("ab\xFF"
                               "cd\xC3"),
            U"ab\uFFFDcd\uFFFD");
  EXPECT_EQ(vb::from_code_points(std::u32string{U'a', U'b', 0xD800, U'c', 0x110000}),
            "ab\xEF\xBF\xBD"
            "c\xEF\xBF\xBD");
}

}  // namespace
