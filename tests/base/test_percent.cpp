/*
 * Checks that percent_encode leaves ASCII letters, digits and -._~ unchanged, along with any
 * characters named in its second argument, and writes every other byte as % and two uppercase hex
 * digits.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmor/base/percent.hpp"

namespace velmor::base {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string input;
    std::string keep;
    std::string encoded;
  };
  // Bytes are encoded one at a time, so a multi-byte character or a NUL becomes one %XX per byte,
  // and % itself is encoded as well.
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b", "", "a%20b"},
      {"team/42", "", "team%2F42"},
      {"AB CD/EF", "/", "AB%20CD/EF"},
      {"100%+&=?#", "", "100%25%2B%26%3D%3F%23"},
      {"caf\xC3\xA9", "", "caf%C3%A9"},
      {std::string("\0\x7f\xff", 3), "", "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_encode(c.input, c.keep), c.encoded);
  }
}

}  // namespace
}  // namespace velmor::base
