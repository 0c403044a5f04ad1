#include "velmor/base/mapped_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/harness.hpp"

namespace velmor::base {
namespace {

namespace fs = std::filesystem;
using Status = MappedFile::Status;

TEST(MappedFile, MapsRegularFilesWithinTheCap) {
  velmor::testing::TempDir tmp;
  const fs::path file = tmp.write("log.jsonl", "{\"a\":1}\n");
  const fs::path empty = tmp.write("empty.jsonl", "");
  struct Case {
    fs::path path;
    std::uint64_t cap;
    Status status;
    std::string bytes;
  };
  const Case cases[] = {
      {file, 0, Status::ok, "{\"a\":1}\n"},
      {file, 8, Status::ok, "{\"a\":1}\n"},
      {file, 7, Status::too_large, ""},
      {empty, 0, Status::ok, ""},
      {tmp.path() / "missing", 0, Status::open_failed, ""},
      {tmp.path(), 0, Status::not_regular, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " cap " + std::to_string(c.cap));
    Status status = Status::map_failed;
    const MappedFile mapped = MappedFile::open(c.path, c.cap, status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(mapped.bytes(), c.bytes);
    EXPECT_FALSE(mapped.changed());
  }
}

// Another process may cut a log shorter while it is read: the pages past its new end read as
// zeros instead of ending this process, and the reader is told.
TEST(MappedFile, AFileCutShorterReadsAsZeros) {
  velmor::testing::TempDir tmp;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string text(static_cast<std::size_t>(3 * page), 'x');
  const fs::path file = tmp.write("log.jsonl", text);
  Status status = Status::map_failed;
  MappedFile mapped = MappedFile::open(file, 0, status);
  ASSERT_EQ(status, Status::ok);
  MappedFile other = MappedFile::open(file, 0, status);  // another mapping, not cut
  ASSERT_EQ(status, Status::ok);
  EXPECT_EQ(mapped.bytes(), text);

  fs::resize_file(file, static_cast<std::uintmax_t>(page) / 2);
  const std::string_view bytes = mapped.bytes();
  EXPECT_EQ(bytes[0], 'x');
  EXPECT_EQ(bytes[static_cast<std::size_t>(2 * page) + 5], '\0');
  EXPECT_TRUE(mapped.changed());
  EXPECT_FALSE(other.changed());

  // A mapping moved keeps its watch.
  MappedFile moved = std::move(mapped);
  EXPECT_TRUE(moved.changed());
  EXPECT_TRUE(mapped.bytes().empty());
}

// Read piece by piece, pages come in ahead and go once read; what was let go reads the same
// again, and a file cut shorter meanwhile is still told.
TEST(MappedFile, PagesLetGoReadTheSameAgain) {
  velmor::testing::TempDir tmp;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string text;
  for (std::size_t i = 0; text.size() < 4 * page + 100; ++i) text += std::to_string(i) + "\n";
  const fs::path file = tmp.write("log.jsonl", text);
  Status status = Status::map_failed;
  const MappedFile mapped = MappedFile::open(file, 0, status, MappedFile::Pages::as_read);
  ASSERT_EQ(status, Status::ok);
  for (std::size_t from = 0; from < text.size(); from += page + 7) {
    mapped.read_ahead(from, from + page + 7);
    EXPECT_EQ(mapped.bytes().substr(from, page + 7), text.substr(from, page + 7));
    mapped.let_go(from + page + 7);
  }
  mapped.let_go(text.size() + page);
  EXPECT_EQ(mapped.bytes(), text);

  fs::resize_file(file, page);
  mapped.let_go(text.size());
  EXPECT_EQ(mapped.bytes()[2 * page], '\0');
  EXPECT_TRUE(mapped.changed());
}

}  // namespace
}  // namespace velmor::base
