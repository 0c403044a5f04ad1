#include <gtest/gtest.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>
#include <string>

#include "velmor/base/sha256.hpp"

namespace velmor::base {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha256_hex(c.input), c.hex);
  }
}

TEST(Sha256, StreamsInPieces) {
  Sha256 hash;
  const std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; ++i) hash.update(thousand);
  EXPECT_EQ(hash.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(hash.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_THROW(hash.update("more"), std::logic_error);
  // A reset starts over on the same context: as a new hash, whether it was finished or not.
  EXPECT_EQ(hash.reset().update("abc").hex(), sha256_hex("abc"));
  hash.reset().update("half");
  EXPECT_EQ(hash.reset().hex(), sha256_hex(""));
}

// Every length around the block and padding edges, fed whole and in uneven pieces, gives
// OpenSSL's digest of the same bytes (whichever way this processor hashes).
TEST(Sha256, MatchesOpenSslAtEveryEdge) {
  std::string bytes;
  for (int i = 0; i < 1100; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  for (std::size_t size = 0; size <= bytes.size(); size += size < 200 ? 1 : 37) {
    const std::string_view input(bytes.data(), size);
    std::array<unsigned char, 32> expected{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected.data());
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{100}, bytes.size()}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", pieces of " + std::to_string(piece));
      Sha256 hash;
      for (std::size_t at = 0; at < size; at += piece) hash.update(input.substr(at, piece));
      EXPECT_EQ(hash.digest(), expected);
    }
  }
}

struct FoldCase {
  std::string input;
  std::string folded;
};

const FoldCase kFoldCases[] = {
    {"", ""},
    {"a\r\nb\r\n", "a\nb\n"},
    {"a\rb", "a\rb"},
    {"\r", "\r"},
    {"\r\r\n", "\r\n"},
    {"\r\n\r\n", "\n\n"},
    {"\n\r", "\n\r"},
    {"x\r\r\r\ny\r", "x\r\r\ny\r"},
    {"+line\r\n-old\r\n\r", "+line\n-old\n\r"},
};

TEST(CrlfFoldingSha256, FoldsEveryCrLfAndKeepsLoneCr) {
  for (const auto& c : kFoldCases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(sha256_hex_crlf_folded(c.input), sha256_hex(c.folded));
  }
  EXPECT_EQ(sha256_hex_crlf_folded("diff\r\n+a\r\n"), sha256_hex_crlf_folded("diff\n+a\n"));
  EXPECT_NE(sha256_hex_crlf_folded("diff\r+a\n"), sha256_hex_crlf_folded("diff\n+a\n"));
}

TEST(CrlfFoldingSha256, PairsSplitAcrossPiecesFoldTheSame) {
  for (const auto& c : kFoldCases) {
    const std::string expected = sha256_hex(c.folded);
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE(::testing::PrintToString(c.input) + " cut at " + std::to_string(cut));
      CrlfFoldingSha256 hash;
      hash.update(c.input.substr(0, cut)).update("").update(c.input.substr(cut));
      EXPECT_EQ(hash.hex(), expected);
    }
    SCOPED_TRACE(::testing::PrintToString(c.input) + " byte by byte");
    CrlfFoldingSha256 bytewise;
    for (char ch : c.input) bytewise.update(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.hex(), expected);
  }
}

}  // namespace
}  // namespace velmor::base
