/*
 * These tests check the byte scans of velmor::base::byte_scan against plain expectations and
 * against their byte-at-a-time forms in bs::scalar. Each scan takes a view and a start index. It
 * returns the index of the first stopping byte at or after the start, or the view's size when
 * there is none. Fenced surrounds the text with stopping bytes, so a scan that reads outside its
 * view gives a wrong answer. Exhaustive sweeps cover every length to 80 and sizes around 128 and
 * 144. A seeded random round compares the vector and scalar forms, the 64-byte masks included.
 */
#include "velmor/base/byte_scan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace bs = velmor::base::byte_scan;

namespace {

// A text of `size` bytes of `fill` with `c` at `at`, inside a longer buffer of `c` around it:
// nothing outside the view may be read for the answer.
struct Fenced {
  // Every text is at least 128 bytes long, because 64 fence bytes lie on each side.
  std::string buffer;
  // The view points into buffer, so each Fenced is used where it was built.
  std::string_view view;
  Fenced(std::size_t size, std::size_t at, char c, char fill) {
    buffer = std::string(64, c) + std::string(size, fill) + std::string(64, c);
    // When at equals size, no stopper is placed inside the view. The scan must then run to the
    // end: for size 3 and at 3, every start yields 3.
    if (at < size) buffer[64 + at] = c;
    view = std::string_view(buffer).substr(64, size);
  }
};

// Each scan is wrapped to take only a view and a start, so one sweep can drive them all whatever
// their extra arguments.
struct ScanCase {
  const char* name;
  std::size_t (*scan)(std::string_view, std::size_t);
  char stopper;       // a byte that stops it
  // The blanks_end case sets this to a space and stops on 'x'. Every other case passes over 'a'.
  char passer = 'a';  // one that does not
};

// Some scans stop on more than one byte, but only one of them is planted per case. CR and LF, and
// tab, DEL and a high byte, therefore each get a case of their own.
const std::vector<ScanCase> kScans = {
    {"first_of", [](std::string_view s, std::size_t f) { return bs::first_of(s, f, '#', ':'); },
     ':'},
    {"line_end CR", [](std::string_view s, std::size_t f) { return bs::line_end(s, f); }, '\r'},
    {"line_end LF", [](std::string_view s, std::size_t f) { return bs::line_end(s, f); }, '\n'},
    {"long_line_end CR", [](std::string_view s, std::size_t f) { return bs::long_line_end(s, f); },
     '\r'},
    {"long_line_end LF", [](std::string_view s, std::size_t f) { return bs::long_line_end(s, f); },
     '\n'},
    {"ascii_end", [](std::string_view s, std::size_t f) { return bs::ascii_end(s, f); }, '\xC3'},
    {"ascii_end also", [](std::string_view s, std::size_t f) { return bs::ascii_end(s, f, '\r'); },
     '\r'},
    {"printable_end DEL", [](std::string_view s, std::size_t f) { return bs::printable_end(s, f); },
     '\x7F'},
    {"printable_end tab", [](std::string_view s, std::size_t f) { return bs::printable_end(s, f); },
     '\t'},
    {"printable_end high",
     [](std::string_view s, std::size_t f) { return bs::printable_end(s, f); }, '\xFF'},
    {"printable_end also",
     [](std::string_view s, std::size_t f) { return bs::printable_end(s, f, '"', '\\'); }, '\\'},
    {"blanks_end", [](std::string_view s, std::size_t f) { return bs::blanks_end(s, f); }, 'x',
     ' '},
    {"name_end slash", [](std::string_view s, std::size_t f) { return bs::name_end(s, f); }, '/'},
    {"name_end colon", [](std::string_view s, std::size_t f) { return bs::name_end(s, f); }, ':'},
    {"name_end at", [](std::string_view s, std::size_t f) { return bs::name_end(s, f); }, '@'},
    {"name_end bracket", [](std::string_view s, std::size_t f) { return bs::name_end(s, f); }, '['},
};

// Every length across the block sizes (and a few lengths around the steps after the first
// sixty-four bytes), the stopping byte at every place and every start: the scan stops at the
// byte when it lies at or after the start, else runs to the view's end.
TEST(ByteScan, EachScanStopsAtItsByteWhereverItStands) {
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 80; ++size) sizes.push_back(size);
  for (std::size_t size : {127u, 128u, 129u, 143u, 144u, 145u, 150u, 200u}) sizes.push_back(size);
  for (const ScanCase& c : kScans) {
    for (const std::size_t size : sizes) {
      for (std::size_t at = 0; at <= size; ++at) {
        const Fenced text(size, at, c.stopper, c.passer);
        for (std::size_t from = 0; from <= size; ++from) {
          // For example, with size 5 and the byte at 2, a start of 2 gives 2. A start of 3 gives
          // 5, since the byte lies before the start.
          const std::size_t expected = at >= from && at < size ? at : size;
          ASSERT_EQ(c.scan(text.view, from), expected)
              << c.name << ": size " << size << ", byte at " << at << ", from " << from;
        }
      }
    }
  }
}

// A run of 20 copies of one byte value makes each scan return either 0 or 20, so the scan's
// verdict on that byte is read directly.
TEST(ByteScan, NameCharactersAndPrintableBytesAreThoseOfTheirClasses) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::string s(20, c);
    const bool name = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      b == '_' || b == '-' || b == '.';
    EXPECT_EQ(bs::name_end(s, 0), name ? 20U : 0U) << b;
    EXPECT_EQ(bs::printable_end(s, 0), b >= 0x20 && b <= 0x7E ? 20U : 0U) << b;
    EXPECT_EQ(bs::ascii_end(s, 0), b < 0x80 ? 20U : 0U) << b;
    // Each mask has one bit per byte of a 64-byte block. A block of one byte value therefore sets
    // all bits or none.
    EXPECT_EQ(bs::control_mask(std::string(64, c).data()), b < 0x20 ? ~0ULL : 0ULL) << b;
    EXPECT_EQ(bs::non_ascii_mask(std::string(64, c).data()), b >= 0x80 ? ~0ULL : 0ULL) << b;
  }
}

// A Line holds the index of the first line feed, or the text's end, and whether every byte before
// it is printable.
TEST(ByteScan, PrintableLineEndsAtItsLineFeedAndJudgesOnlyTheBytesBefore) {
  struct Case {
    std::string text;
    std::size_t from;
    bs::Line line;
  };
  const std::string long_line(40, 'x');
  // In the case with é, the 40 x bytes are followed by é's two bytes at 40 and 41 and the LF at
  // 42.
  const std::vector<Case> cases = {
      {"", 0, {0, true}},
      {"abc", 0, {3, true}},
      {"abc\ndef", 0, {3, true}},
      {"abc\ndef", 4, {7, true}},
      {"a\tc\nd", 0, {3, false}},
      {"abc\n\td", 0, {3, true}},   // the tab is on the next line
      {"abc\r\nd", 0, {4, false}},  // a CR is no printable byte
      {long_line + "\xC3\xA9\n" + long_line, 0, {42, false}},
      {long_line + "\n\x01" + long_line, 0, {40, true}},
      {long_line + long_line + "\x7F", 0, {81, false}},
      {long_line + long_line, 3, {80, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(bs::printable_line(c.text, c.from), c.line) << c.text;
}

TEST(ByteScan, FindsWordsAndCountsBytes) {
  // The layout is 50 x, "needle" at 50, 30 x up to 85, "Needle" at 86 and "nee" at 92. That layout
  // gives the expected indexes and 80 x bytes in all.
  const std::string hay = std::string(50, 'x') + "needle" + std::string(30, 'x') + "Needle" + "nee";
  EXPECT_EQ(bs::find(hay, "needle"), 50U);
  EXPECT_EQ(bs::find(hay, "needle", 51), std::string_view::npos);
  EXPECT_EQ(bs::find(hay, "Needle", 51), 86U);
  EXPECT_EQ(bs::find(hay, "x"), 0U);
  EXPECT_EQ(bs::find_caseless(hay, "needle", 51), 86U);
  EXPECT_EQ(bs::find_caseless(hay, "needle"), 50U);
  EXPECT_EQ(bs::find_caseless(hay, "needles"), std::string_view::npos);
  EXPECT_EQ(bs::find_caseless(hay, "nee", 90), 92U);
  EXPECT_EQ(bs::find_caseless("a[b", "{b"), std::string_view::npos);  // '[' is no letter
  EXPECT_EQ(bs::count(hay, 'x'), 80U);
  EXPECT_EQ(bs::count(std::string(1000, 'e'), 'e'), 1000U);  // past the lanes' 255 steps
  EXPECT_EQ(bs::count("", 'e'), 0U);
  // The only ':' is byte 63 of the block, so only the top bit is set.
  EXPECT_EQ(bs::mask_of((std::string(63, 'a') + ":").data(), '#', ':'), 1ULL << 63);
}

// The same answer as std::string_view::find at every place and length, the block edges too.
TEST(ByteScan, FindAnswersAsStringFindAtEveryPlace) {
  // The empty word and a word longer than 16 bytes cover the edge lengths.
  for (const std::string_view word :
       {"process", "ab", "a", "", "xyzzy-longer-than-a-block-of-16"}) {
    for (std::size_t size = 0; size < 80; ++size) {
      for (std::size_t place = 0; place + word.size() <= size; place += 3) {
        // Near misses everywhere: the first and last letters without the middle.
        std::string text(size, 's');
        // The word's first letter is planted every five bytes, so a search meets many false
        // starts. For the empty word, 'p' is planted instead.
        for (std::size_t i = 0; i + 1 < size; i += 5) text[i] = word.empty() ? 'p' : word.front();
        text.replace(place, word.size(), word);
        SCOPED_TRACE(std::string(word) + " in " + text);
        EXPECT_EQ(bs::find(text, word), std::string_view(text).find(word));
      }
      // The word "process" starts with 'p', so this text offers a partial start at every byte. The
      // empty word is found at 0.
      const std::string none(size, 'p');
      EXPECT_EQ(bs::find(none, word), std::string_view(none).find(word));
    }
  }
}

// The vector forms against the byte-at-a-time ones on random texts of the bytes that matter.
TEST(ByteScan, VectorFormsAgreeWithTheByteAtATimeOnes) {
  // The fixed seed makes every failing round repeat on the next run.
  std::mt19937 random(7);
  // The NUL is appended on its own, because inside the literal it would end the string.
  const std::string alphabet = std::string("aZ09_-./:#[]{},\"\\ \t\r\n\x7F\x80\xC3\xFF") + '\0';
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 200, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    // The start may equal the text's size, which tests a scan from the very end.
    const std::size_t from = text.empty() ? 0 : random() % (text.size() + 1);
    ASSERT_EQ(bs::first_of(text, from, ',', ']', '[', '{', '}', '#', ':'),
              bs::scalar::first_of(text, from, ',', ']', '[', '{', '}', '#', ':'));
    ASSERT_EQ(bs::line_end(text, from), bs::scalar::line_end(text, from));
    // The long-line form is held to the scalar line_end.
    ASSERT_EQ(bs::long_line_end(text, from), bs::scalar::line_end(text, from));
    ASSERT_EQ(bs::ascii_end(text, from, '\r'), bs::scalar::ascii_end(text, from, '\r'));
    ASSERT_EQ(bs::printable_end(text, from, '"'), bs::scalar::printable_end(text, from, '"'));
    ASSERT_EQ(bs::blanks_end(text, from), bs::scalar::blanks_end(text, from));
    ASSERT_EQ(bs::name_end(text, from), bs::scalar::name_end(text, from));
    ASSERT_EQ(bs::printable_line(text, from), bs::scalar::printable_line(text, from));
    ASSERT_EQ(bs::count(text, ':'), bs::scalar::count(text, ':'));
    // The word is cut from the middle of the text and is 0 to 4 bytes long, so it is usually
    // present.
    const std::string word = text.substr(text.size() / 2, random() % 5);
    ASSERT_EQ(bs::find(text, word, from), bs::scalar::find(text, word, from));
    std::string lower = word;
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    ASSERT_EQ(bs::find_caseless(text, lower, from), bs::scalar::find_caseless(text, lower, from));
    // The mask forms read a full 64 bytes from the pointer, so they are compared only on texts at
    // least that long.
    if (text.size() >= 64) {
      ASSERT_EQ(
          bs::mask_of(text.data(), '"', '\\'),
          bs::scalar::mask64(text.data(), [](unsigned char c) { return c == '"' || c == '\\'; }));
      ASSERT_EQ(bs::control_mask(text.data()),
                bs::scalar::mask64(text.data(), [](unsigned char c) { return c < 0x20; }));
    }
  }
}

}  // namespace
