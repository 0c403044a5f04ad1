// libFuzzer target for the byte scans: each vector form must give what its byte-at-a-time form
// gives, from every start.
//
// Input: a byte naming the start (as a share of the text), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmor/base/byte_scan.hpp"

namespace {

namespace bs = velmor::base::byte_scan;

void expect(bool same, const char* scan, std::string_view text, std::size_t from) {
  if (same) return;
  std::fprintf(stderr, "%s differs from its byte-at-a-time form, from %zu over %zu bytes\n", scan,
               from, text.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A copy of its own, so that the sanitizer sees a read past the text.
  const std::string copy(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view text(copy);
  const std::size_t from = text.size() * data[0] / 255;
  expect(bs::first_of(text, from, ',', ']', '[', '{', '}', '#', ':') ==
             bs::scalar::first_of(text, from, ',', ']', '[', '{', '}', '#', ':'),
         "first_of", text, from);
  expect(bs::line_end(text, from) == bs::scalar::line_end(text, from), "line_end", text, from);
  expect(bs::long_line_end(text, from) == bs::scalar::line_end(text, from), "long_line_end", text,
         from);
  expect(bs::ascii_end(text, from, '\r') == bs::scalar::ascii_end(text, from, '\r'), "ascii_end",
         text, from);
  expect(
      bs::printable_end(text, from, '"', '\\') == bs::scalar::printable_end(text, from, '"', '\\'),
      "printable_end", text, from);
  expect(bs::blanks_end(text, from) == bs::scalar::blanks_end(text, from), "blanks_end", text,
         from);
  expect(bs::name_end(text, from) == bs::scalar::name_end(text, from), "name_end", text, from);
  expect(bs::printable_line(text, from) == bs::scalar::printable_line(text, from), "printable_line",
         text, from);
  expect(bs::count(text, '\n') == bs::scalar::count(text, '\n'), "count", text, from);
  // The word: a few bytes of the text's second half, as they stand and lowercased.
  const std::string word(text.substr(text.size() / 2, data[0] % 7));
  expect(bs::find(text, word, from) == bs::scalar::find(text, word, from), "find", text, from);
  std::string lower = word;
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  expect(bs::find_caseless(text, lower, from) == bs::scalar::find_caseless(text, lower, from),
         "find_caseless", text, from);
  if (text.size() >= 64) {
    const char* at = text.data() + (text.size() - 64) * data[0] / 255;
    expect(bs::mask_of(at, '"', '\\') ==
               bs::scalar::mask64(at, [](unsigned char c) { return c == '"' || c == '\\'; }),
           "mask_of", text, from);
    expect(bs::control_mask(at) == bs::scalar::mask64(at, [](unsigned char c) { return c < 0x20; }),
           "control_mask", text, from);
    expect(bs::non_ascii_mask(at) == bs::scalar::mask64(at, bs::stops::non_ascii), "non_ascii_mask",
           text, from);
  }
  return 0;
}
