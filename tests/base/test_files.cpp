/*
 * Exercises the velmor::base file helpers on real files in a temporary folder. They cover
 * replacing a whole file, writing a span in place, capped reads of regular files, classifying
 * paths, appending lines and hashing, plus opening, chmod-ing and resolving entries beneath a root
 * without following links. Most tests are tables of cases run in a loop under SCOPED_TRACE: each
 * case sets up files, calls the helper, then inspects the result through stat, the folder listing
 * and the temporary folder's read. Tests that change process-wide state (the umask, a file size
 * limit, the SIGXFSZ handler, a folder's mode) put it back before the assertions that could end
 * the test. Cases that depend on a permission check are skipped when running as root.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "support/harness.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/sha256.hpp"

namespace velmor::base {
namespace {

namespace fs = std::filesystem;

// Only direct entries are listed, as bare names in a set, so a test can compare the whole folder
// at once in any order, and a leftover temporary file makes the comparison fail.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// stat follows links. The mask keeps the permission bits with setuid, setgid and sticky and drops
// the file type, so a literal like 0600 compares directly; a failed stat is recorded as a test
// failure and yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Each test gets its own fresh temporary folder through dir_.
class AtomicWrite : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(AtomicWrite, CreatesWithTheRequestedModeWhateverTheUmask) {
  // With the umask at 0 nothing strips bits from a new file, so the 0600 seen afterwards can only
  // come from atomic_write applying the requested mode itself.
  mode_t old_umask = ::umask(0);
  auto target = dir_.path() / "config.yaml";
  std::string error;
  bool written = atomic_write(target, "api_key: k\n", 0600, &error);
  ::umask(old_umask);
  // The umask was put back just above, before this assertion, so an early return on failure does
  // not leave later tests running with umask 0.
  ASSERT_TRUE(written) << error;
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(dir_.read("config.yaml"), "api_key: k\n");
  // The folder holds the target alone: no temporary file from the write is left beside it.
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"config.yaml"});
}

TEST_F(AtomicWrite, ReplacesContentAndKeepsOrSetsTheMode) {
  // The old text is longer than the new, so a write that did not truncate would leave its tail
  // behind and the read below would differ.
  auto target = dir_.write("state.yaml", "old content that is longer\n");
  ::chmod(target.c_str(), 0640);
  // No mode is passed, so the replacement keeps the 0640 the file had.
  ASSERT_TRUE(atomic_write(target, "new\n"));
  EXPECT_EQ(dir_.read("state.yaml"), "new\n");
  EXPECT_EQ(mode_of(target), 0640u);
  // An explicit mode wins over the existing one, and empty content still replaces the file rather
  // than failing.
  ASSERT_TRUE(atomic_write(target, "", 0600));
  EXPECT_EQ(dir_.read("state.yaml"), "");
  EXPECT_EQ(mode_of(target), 0600u);
}

// The link's own entry is replaced by a regular file; writing through the link would have changed
// outside.txt instead.
TEST_F(AtomicWrite, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  auto outside = dir_.write("outside.txt", "keep me");
  auto link = dir_.path() / "link";
  fs::create_symlink(outside, link);
  ASSERT_TRUE(atomic_write(link, "mine"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(dir_.read("link"), "mine");
  EXPECT_EQ(dir_.read("outside.txt"), "keep me");
}

TEST_F(AtomicWrite, LongNamesStillFit) {
  // 250 bytes is within five of the usual 255-byte limit on one name, so a temporary name made by
  // lengthening the target's name by more than five bytes could not be created; the write still
  // has to succeed and leave only the target.
  const std::string name(250, 'n');
  ASSERT_TRUE(atomic_write(dir_.path() / name, "x"));
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{name});
}

// Each case makes the write fail at a different step. After every case the folder holds just what
// the setup made, the old file keeps its old text and target-dir stays empty, so neither a partial
// write nor a temporary file survives.
TEST_F(AtomicWrite, FailureLeavesTheOldFileAndNoTemporaryFile) {
  auto folder = dir_.path() / "folder";
  fs::create_directories(folder / "target-dir");
  auto blocker = dir_.write("plain-file", "");
  dir_.write("folder/existing", "old");
  struct Case {
    const char* name;
    fs::path target;
    // Set for the case that relies on a permission check, which root bypasses.
    bool needs_unprivileged;
  };
  const Case cases[] = {
      {"target is a directory", folder / "target-dir", false},
      {"parent folder missing", folder / "missing" / "file", false},
      {"parent is a file", blocker / "file", false},
      {"folder not writable", folder / "existing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_unprivileged && ::geteuid() == 0) continue;  // root writes anyway
    // Without write permission on folder no new entry, temporary or not, can be made there, so
    // replacing existing has to fail.
    if (c.needs_unprivileged) ::chmod(folder.c_str(), 0555);
    std::string error;
    // No mode is requested. The form that reports through an error string and the throwing form
    // are both tried on the same target.
    EXPECT_FALSE(atomic_write(c.target, "new", std::nullopt, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_THROW(atomic_write_or_throw(c.target, "new"), fs::filesystem_error);
    ::chmod(folder.c_str(), 0755);
    // This runs after the folder is set back to 0755, so the listing can be read; a temporary file
    // left by either call above would appear in it.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"existing", "target-dir"}));
    EXPECT_EQ(dir_.read("folder/existing"), "old");
    EXPECT_TRUE(fs::is_empty(folder / "target-dir"));
  }
}

TEST_F(AtomicWrite, FailedWriteRemovesItsTemporaryFile) {
  // A file size limit makes the write itself fail once the temporary file exists; this
  // works for root too.
  auto target = dir_.write("existing", "old");
  // With SIGXFSZ at its default, writing past the size limit would end the process; with it
  // ignored, the write call fails instead. The old handler is kept for restoring.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit drops, to 4 bytes: the temporary file can still be created, but the 1000
  // bytes written into it exceed the limit.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  // The limit and the handler are restored right after the call, before any expectation, so a
  // failure here does not affect later tests.
  bool written = atomic_write(target, std::string(1000, 'z'), 0600, &error);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(dir_.read("existing"), "old");
  // Only the original remains, so the temporary file was removed after the failed write.
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"existing"});
}

// A write in place happens only where it leaves exactly the new bytes in the file; otherwise
// nothing is written and the caller replaces the file.
TEST_F(AtomicWrite, WritesASpanInPlaceOnlyWhereTheRestIsEqual) {
  // The two texts have equal length and differ only inside the quoted stamp.
  const std::string old_text = "slug: a\nupdated_at: '2030-01-01T00:00:00Z'\n";
  const std::string new_text = "slug: a\nupdated_at: '2031-02-02T11:11:11Z'\n";
  // from is the stamp's first character at index 21 (8 bytes of first line, then 13 for the key
  // and opening quote). to is 41, so the span is exactly the 20-byte stamp and excludes the
  // closing quote.
  const std::size_t from = old_text.find('2');
  const std::size_t to = from + 20;
  // overwrite_span_at works relative to a folder descriptor, opened once here and closed by
  // UniqueFd at the end of the test.
  const UniqueFd dir(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    const char* what;
    std::string stands;  // the file's text; empty: no file
    mode_t mode;
    std::string bytes;
    std::size_t from, to;
    // Both the expected return value and whether the file ends up holding bytes.
    bool written;
  };
  // Only the first two cases qualify: same length, same mode and equal bytes outside [from, to).
  // The others change the first line's letter, add one byte, use 0644 against the 0600 asked for,
  // remove the file, or end the span one byte past the text.
  const Case cases[] = {
      {"the stamp alone differs", old_text, 0600, new_text, from, to, true},
      {"nothing differs", old_text, 0600, old_text, from, to, true},
      {"other bytes differ", "slug: b" + old_text.substr(7), 0600, new_text, from, to, false},
      {"another length", old_text + "x", 0600, new_text, from, to, false},
      {"another mode", old_text, 0644, new_text, from, to, false},
      {"no file", "", 0600, new_text, from, to, false},
      {"a span past the end", old_text, 0600, new_text, from, new_text.size() + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first so the no-file case really finds nothing and no case inherits the previous
    // case's file.
    fs::remove(dir_.path() / "f");
    if (!c.stands.empty()) {
      dir_.write("f", c.stands);
      ::chmod((dir_.path() / "f").c_str(), c.mode);
    }
    // The last argument is the mode the file must already have for the write to happen.
    EXPECT_EQ(overwrite_span_at(dir.get(), "f", c.bytes, c.from, c.to, 0600), c.written);
    if (!c.stands.empty()) {
      // A refused write leaves the old text exactly; an accepted one leaves the new text whole.
      EXPECT_EQ(dir_.read("f"), c.written ? c.bytes : c.stands);
    }
  }
  // Through a link, or into a file with a second name, nothing is written.
  dir_.write("target", old_text);
  // A symbolic link to target and a second hard link to it: neither name gets the write, even
  // though the bytes outside the span match.
  fs::create_symlink(dir_.path() / "target", dir_.path() / "link");
  fs::create_hard_link(dir_.path() / "target", dir_.path() / "second");
  ::chmod((dir_.path() / "target").c_str(), 0600);
  EXPECT_FALSE(overwrite_span_at(dir.get(), "link", new_text, from, to));
  EXPECT_FALSE(overwrite_span_at(dir.get(), "second", new_text, from, to));
  // The file both names lead to still holds its old text.
  EXPECT_EQ(dir_.read("target"), old_text);
}

// Each row names a path, a cap in bytes, whether a final link is followed, and the status
// expected. Every row is also checked against read_file_capped and is_regular_file.
TEST(ReadRegularFile, OnlyRegularFilesWithinTheCap) {
  testing::TempDir dir;
  auto file = dir.write("file", "hello");
  fs::create_symlink(file, dir.path() / "link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  fs::create_directories(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::uintmax_t cap;
    bool follow;
    ReadStatus status;
  };
  // A cap of 5 equals the length of hello and is accepted, so the cap is an inclusive maximum; 4
  // gives too_large. A path through a regular file and a dangling link count as missing. Devices
  // such as /dev/zero, which never ends, are not_regular.
  const Case cases[] = {
      {file, 100, true, ReadStatus::ok},
      {file, 5, true, ReadStatus::ok},
      {file, 4, true, ReadStatus::too_large},
      {dir.path() / "absent", 100, true, ReadStatus::missing},
      {file / "below", 100, true, ReadStatus::missing},
      {dir.path() / "dangling", 100, true, ReadStatus::missing},
      {dir.path() / "link", 100, true, ReadStatus::ok},
      {dir.path() / "link", 100, false, ReadStatus::not_regular},
      {dir.path() / "folder", 100, true, ReadStatus::not_regular},
      {dir.path() / "fifo", 100, true, ReadStatus::not_regular},
      {"/dev/null", 100, true, ReadStatus::not_regular},
      {"/dev/zero", 100, true, ReadStatus::not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.follow ? "" : " (no follow)"));
    FileRead read = read_regular_file(c.path, c.cap, c.follow);
    EXPECT_EQ(read.status, c.status);
    // Data is filled only on ok; every other status leaves it empty.
    EXPECT_EQ(read.data, c.status == ReadStatus::ok ? "hello" : "");
    EXPECT_EQ(read_file_capped(c.path, c.cap, c.follow).has_value(), c.status == ReadStatus::ok);
    // is_regular_file answers about the kind alone, so an oversized regular file still counts.
    EXPECT_EQ(is_regular_file(c.path, c.follow),
              c.status == ReadStatus::ok || c.status == ReadStatus::too_large);
    if (c.status == ReadStatus::too_large) {
      // On too_large the size found is reported, the file's 5 bytes, not the cap.
      EXPECT_EQ(read.size, 5u);
    }
  }
}

// The size found first is only a guess: a larger file, or one that shows no size at all (as
// the kernel's own files do), is read whole, and the cap still holds.
TEST(ReadRegularFile, ReadsEveryByteWhateverTheSizeFound) {
  testing::TempDir dir;
  std::string large(200'000, 'x');
  // Every 997th byte gets a letter, so a chunk read twice, skipped or out of order would change
  // the text.
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  const fs::path file = dir.write("large", large);
  EXPECT_EQ(read_regular_file(file, large.size()).data, large);
  // A cap of exactly the file's size reads it whole; one byte less is too_large.
  EXPECT_EQ(read_regular_file(file, large.size() - 1).status, ReadStatus::too_large);

  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The reference bytes come from a plain stream read of the same file.
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(cmdline.empty());
  // The kernel reports size 0 for this file, so a reader that trusted the size it found would
  // return nothing.
  ASSERT_EQ(fs::file_size("/proc/self/cmdline"), 0u);
  EXPECT_EQ(read_regular_file("/proc/self/cmdline", 1 << 20).data, cmdline);
  const FileRead capped = read_regular_file("/proc/self/cmdline", cmdline.size() - 1);
  EXPECT_EQ(capped.status, ReadStatus::too_large);
  // With no size known beforehand, the reported size is only required to exceed the cap.
  EXPECT_GT(capped.size, cmdline.size() - 1);
}

TEST(ReadRegularFile, UnreadableFileReportsTheReason) {
  // Mode 0 refuses the open to anyone but root, so the status is failed with a reason, not
  // missing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  testing::TempDir dir;
  auto file = dir.write("secret", "x");
  ::chmod(file.c_str(), 0);
  FileRead read = read_regular_file(file, 10);
  EXPECT_EQ(read.status, ReadStatus::failed);
  EXPECT_FALSE(read.error.empty());
}

TEST(OpenRegularFile, GivesADescriptorOnlyForRegularFiles) {
  testing::TempDir dir;
  auto file = dir.write("file", "abc");
  // status starts as failed, so the ok checked below must have been written by the call. The
  // descriptor is at the file's start: a 4-byte read returns the 3 bytes of abc. For a folder the
  // descriptor is empty, the status not_regular and the error filled.
  ReadStatus status = ReadStatus::failed;
  UniqueFd fd = open_regular_file(file, false, &status);
  ASSERT_TRUE(fd);
  EXPECT_EQ(status, ReadStatus::ok);
  char buffer[4] = {};
  EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 3);
  std::string error;
  EXPECT_FALSE(open_regular_file(dir.path(), true, &status, &error));
  EXPECT_EQ(status, ReadStatus::not_regular);
  EXPECT_FALSE(error.empty());
}

// Links are followed; what is not there is missing, but a folder that may not be searched
// is an error, not a missing entry.
TEST(Examine, KindAndSizeOfWhatAPathNames) {
  testing::TempDir dir;
  const fs::path file = dir.write("file", "hello");
  fs::create_symlink(file, dir.path() / "link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // A link naming itself cannot be resolved; examine reports it as missing rather than throwing.
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
  fs::create_directories(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  using Kind = PathEntry::Kind;
  struct Case {
    fs::path path;
    Kind kind;
    std::uintmax_t size;
  };
  // Size is given only for regular files; a folder, a fifo and anything missing all report 0.
  const Case cases[] = {
      {file, Kind::regular, 5},
      {dir.path() / "link", Kind::regular, 5},
      {dir.path() / "folder", Kind::directory, 0},
      {dir.path() / "fifo", Kind::other, 0},
      {dir.path() / "absent", Kind::missing, 0},
      {file / "below", Kind::missing, 0},
      {dir.path() / "dangling", Kind::missing, 0},
      {dir.path() / "loop", Kind::missing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const PathEntry found = examine(c.path);
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.size, c.size);
  }
  // Root may search a folder without permission, so the remaining check needs an ordinary user.
  if (::geteuid() == 0) return;  // root searches any folder
  const fs::path closed = dir.path() / "closed";
  fs::create_directories(closed / "inside");
  ::chmod(closed.c_str(), 0);
  // A folder that may not be searched makes examine throw, not answer missing, since what lies
  // inside cannot be known. The mode is restored next so the folder can be entered and removed
  // again.
  EXPECT_THROW(examine(closed / "inside"), fs::filesystem_error);
  ::chmod(closed.c_str(), 0700);
}

// A torn last line (a writer killed mid-write) is closed before the new line goes in.
TEST(AppendLine, StartsANewLineWhateverTheFileEndsWith) {
  testing::TempDir dir;
  struct Case {
    const char* before;
    const char* after;
  };
  // An empty file gets the line alone. A file ending without a newline gets one before the line.
  // An existing blank line is kept.
  const Case cases[] = {{"", "a\n"}, {"x\n", "x\na\n"}, {"x", "x\na\n"}, {"x\n\n", "x\n\na\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const fs::path file = dir.write("log", c.before);
    // The descriptor is opened for appending and handed over as a temporary UniqueFd; the path
    // serves the error messages.
    append_line(UniqueFd(::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC)), "a", file);
    EXPECT_EQ(dir.read("log"), c.after);
  }
}

TEST(AppendLine, FailuresNameTheFileAndTheStep) {
  testing::TempDir dir;
  const fs::path file = dir.write("log", "x\n");
  try {
    // A read-only descriptor makes the write fail with EBADF. Two texts are passed, one per step;
    // the exception carries the append step's text, the file's path and the error code. The file
    // is left as it was.
    append_line(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), "a", file,
                "cannot open ledger", "cannot append to ledger");
    FAIL() << "a read-only descriptor took the line";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), file);
    EXPECT_NE(std::string(e.what()).find("cannot append to ledger"), std::string::npos) << e.what();
    EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
  }
  EXPECT_EQ(dir.read("log"), "x\n");
}

TEST(WriteAll, WritesEveryByteOfALargeBuffer) {
  testing::TempDir dir;
  const fs::path file = dir.write("big", "");
  // 3 * 65536 + 7 is 196615 bytes: three full 64 KiB blocks and a 7-byte tail. A writer that
  // stopped after one write call, or dropped the remainder, would leave a shorter file.
  const std::string bytes(3 * 65536 + 7, 'z');
  {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(write_all(fd.get(), bytes));
  }
  EXPECT_EQ(dir.read("big"), bytes);
  // An invalid descriptor is reported by returning false, not by throwing.
  EXPECT_FALSE(write_all(-1, "x"));
}

TEST(FileSha256, HashesRegularFilesAndRefusesTheRest) {
  testing::TempDir dir;
  const std::string big(200000, 'q');  // more than one read block
  dir.write("small", "# plan\n");
  dir.write("big", big);
  fs::create_directories(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // The file's hash equals the hash of the same bytes held in memory, for a single short read and
  // for many.
  EXPECT_EQ(file_sha256(dir.path() / "small"), sha256_hex("# plan\n"));
  EXPECT_EQ(file_sha256(dir.path() / "big"), sha256_hex(big));
  struct Case {
    const char* name;
    std::errc code;
  };
  // Each refusal throws with its own code and names the path: ENOENT when absent, EISDIR for a
  // folder, EINVAL for a fifo. The fifo has no writer, so the call returns at all only if it never
  // blocks opening it.
  const Case refused[] = {{"absent", std::errc::no_such_file_or_directory},
                          {"folder", std::errc::is_a_directory},
                          {"fifo", std::errc::invalid_argument}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      (void)file_sha256(dir.path() / c.name);
      FAIL() << "hashed";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.code));
      EXPECT_EQ(e.path1(), dir.path() / c.name);
    }
  }
}

TEST(OpenFileBeneath, CreatesInsideAndRefusesEveryLinkOnTheWay) {
  testing::TempDir dir;
  testing::TempDir outside;
  const fs::path root = dir.path();
  {
    // The missing folders a and b are created on the way, then the file.
    UniqueFd fd = open_file_beneath(root, "a/b/c.txt", O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "x", 1), 1);
  }
  EXPECT_EQ(read_file_capped(root / "a" / "b" / "c.txt", 10), "x");

  fs::create_symlink(outside.path(), root / "linked");
  fs::create_directories(root / "d");
  fs::create_symlink(outside.path(), root / "d" / "e");
  fs::create_symlink(outside.path() / "f.txt", root / "d" / "f.txt");
  fs::create_directories(root / "g.txt");
  dir.write("plain", "not a folder");
  // The list covers a link at the root, in the middle and as the last entry, a folder where a file
  // is asked for, and a file where a folder is. Each throws UnsafePathError, including when a
  // folder after the link is still to be created.
  const char* refused[] = {"linked/x.txt", "linked/new/x.txt", "d/e/x.txt", "d/f.txt", "g.txt",
                           "plain/x.txt"};
  for (const char* relative : refused) {
    SCOPED_TRACE(relative);
    EXPECT_THROW(open_file_beneath(root, relative, O_WRONLY | O_CREAT), UnsafePathError);
  }
  // Nothing was made through any of the links.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A .. entry is rejected as an ordinary filesystem_error, not UnsafePathError, and so is a
  // missing folder.
  EXPECT_THROW(open_file_beneath(root, "../x.txt", O_WRONLY | O_CREAT), fs::filesystem_error);
  EXPECT_THROW(open_dir_beneath(root, "nope", false), fs::filesystem_error);
}

// Records an earlier version left readable by others become the user's alone, folders and
// regular files at any depth; links are neither followed nor changed, and what is not there is
// nothing to do.
TEST(MakePrivateBeneath, TakesOthersAccessAwayAndNeverFollowsALink) {
  testing::TempDir dir;
  testing::TempDir outside;
  const fs::path root = dir.path();
  const fs::path a = root / "a";
  fs::create_directories(a / "sub" / "deeper");
  dir.write("a/f", "x");
  dir.write("a/sub/g", "x");
  dir.write("a/sub/deeper/h", "x");
  dir.write("a/own", "x");
  dir.write("single", "x");
  outside.write("target", "x");
  fs::create_directories(outside.path() / "folder");
  outside.write("folder/inside", "x");
  fs::create_symlink(outside.path() / "target", a / "link");
  fs::create_symlink(outside.path() / "folder", a / "sub" / "folder-link");
  fs::create_symlink(outside.path() / "folder", root / "linked");
  ASSERT_EQ(::mkfifo((a / "fifo").c_str(), 0644), 0);
  struct Mode {
    fs::path path;
    mode_t before;
    mode_t after;
  };
  // Folders end at 0700 and regular files at 0600. Other entries keep their modes: own is already
  // private, the fifo is neither kind, single lies outside a, and everything outside is reached
  // only through links.
  const Mode modes[] = {
      {a, 0755, 0700},
      {a / "sub", 0775, 0700},
      {a / "sub" / "deeper", 0750, 0700},
      {a / "f", 0644, 0600},
      {a / "sub" / "g", 0640, 0600},
      {a / "sub" / "deeper" / "h", 0604, 0600},
      {a / "own", 0600, 0600},
      {a / "fifo", 0644, 0644},
      {root / "single", 0644, 0644},
      {outside.path() / "target", 0644, 0644},
      {outside.path() / "folder", 0755, 0755},
      {outside.path() / "folder" / "inside", 0644, 0644},
  };
  for (const Mode& m : modes) ::chmod(m.path.c_str(), m.before);

  const MadePrivate made = make_private_beneath(root, "a");
  // Six entries change: a, sub, deeper, f, g and h; own already had 0600 and is not counted.
  EXPECT_EQ(made.changed, 6u);
  EXPECT_TRUE(made.failed.empty()) << made.failed.front();
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.path);
    EXPECT_EQ(mode_of(m.path), m.after);
  }

  // One file; a link in the entry's place or on the way; nothing there.
  EXPECT_EQ(make_private_beneath(root, "single").changed, 1u);
  EXPECT_EQ(mode_of(root / "single"), 0600u);
  // A link as the named entry is left alone and counts as nothing.
  EXPECT_EQ(make_private_beneath(root, "a/link").changed, 0u);
  // A link on the way counts as one failure and changes nothing outside.
  const MadePrivate through = make_private_beneath(root, "linked/inside");
  EXPECT_EQ(through.changed, 0u);
  EXPECT_EQ(through.failed.size(), 1u);
  EXPECT_EQ(mode_of(outside.path() / "folder" / "inside"), 0644u);
  // A path that does not exist is neither a change nor a failure.
  const MadePrivate missing = make_private_beneath(root, "none/x");
  EXPECT_EQ(missing.changed, 0u);
  EXPECT_TRUE(missing.failed.empty());
}

// The folder opened in one call is the one the walk opens, and it is opened only where the
// walk finds no link; the walk then still says what stands in the way.
TEST(OpenDirBeneath, OneCallOpensWhatTheWalkOpensAndNothingElse) {
  testing::TempDir dir;
  testing::TempDir outside;
  const fs::path root = dir.path();
  fs::create_directories(root / "a" / "b");
  fs::create_symlink(outside.path(), root / "linked");
  fs::create_symlink(root / "a" / "b", root / "a" / "l");
  dir.write("plain", "not a folder");
  fs::create_directory_symlink(root, outside.path() / "to-root");
  enum class Walk { opens, refuses, fails };
  struct Case {
    fs::path root;
    fs::path relative;
    bool one_call;
    Walk walk;
  };
  // Only plain paths below a real root open in one call, including one with . and a trailing
  // slash. The walk also accepts a link in the root's own path. Links, a file, a missing entry and
  // .. below the root are refused or fail. An empty relative path opens the root itself, but an
  // empty root fails.
  const Case cases[] = {
      {root, "a", true, Walk::opens},
      {root, "a/b", true, Walk::opens},
      {root, "a/./b/", true, Walk::opens},
      {outside.path() / "to-root", "a/b", false, Walk::opens},  // a link in the root's path
      {root, "linked", false, Walk::refuses},
      {root, "linked/x", false, Walk::refuses},
      {root, "a/l", false, Walk::refuses},
      {root, "plain", false, Walk::refuses},
      {root, "missing", false, Walk::fails},
      {root, "a/../a", false, Walk::fails},
      {root, "", false, Walk::opens},
      {"", "a", false, Walk::fails},
  };
  // Two descriptors name the same folder when device and inode agree.
  const auto identity = [](int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::make_pair(st.st_dev, st.st_ino);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string() + " / " + c.relative.string());
    const UniqueFd one = open_dir_if_plain(c.root, c.relative);
    EXPECT_EQ(static_cast<bool>(one), c.one_call);
    switch (c.walk) {
      case Walk::opens: {
        const UniqueFd walked = open_dir_beneath(c.root, c.relative, false);
        // Compared only where the one call opened something.
        if (one) {
          EXPECT_EQ(identity(one.get()), identity(walked.get()));
        }
        break;
      }
      case Walk::refuses:
        EXPECT_THROW(open_dir_beneath(c.root, c.relative, false), UnsafePathError);
        break;
      case Walk::fails:
        EXPECT_THROW(open_dir_beneath(c.root, c.relative, false), fs::filesystem_error);
        break;
    }
  }
}

// A read given the look its caller made reads as the one that looks for itself.
TEST(ReadRegularFileAt, ALookMadeBeforeReadsAsOneMadeHere) {
  testing::TempDir dir;
  dir.write("file", "hello");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  fs::create_directories(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const UniqueFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  for (const std::string name : {"file", "link", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    struct stat looked {};
    // The look is made without following links. Cap 100 gives ok and cap 4 gives too_large for the
    // file, so both outcomes are compared for each kind of entry.
    ASSERT_EQ(::fstatat(at.get(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW), 0);
    for (const std::uintmax_t cap : {std::uintmax_t{100}, std::uintmax_t{4}}) {
      const FileRead here = read_regular_file_at(at.get(), name, cap);
      const FileRead before = read_regular_file_at(at.get(), name, cap, looked);
      EXPECT_EQ(before.status, here.status);
      EXPECT_EQ(before.data, here.data);
      EXPECT_EQ(before.size, here.size);
    }
  }
  // The descriptor's own look serves read_open_file() as well.
  const UniqueFd fd(::openat(at.get(), "file", O_RDONLY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(read_open_file(fd.get(), 100, st).data, "hello");
}

TEST(ResolvesInside, LinksAndLookalikeSiblings) {
  testing::TempDir top;
  const fs::path repo = top.path() / "repo";
  fs::create_directories(repo / "sub");
  fs::create_directories(top.path() / "repo2");
  // repo/out links to the sibling repo2 and top/into links to repo/sub, so paths through them
  // resolve outside and inside the root respectively.
  fs::create_directory_symlink(top.path() / "repo2", repo / "out");
  fs::create_directory_symlink(repo / "sub", top.path() / "into");
  // A path need not exist to be inside, as sub/not/yet shows. Climbing out with .. is outside, and
  // a root is not inside one of its own children.
  const struct {
    fs::path root;
    fs::path path;
    bool inside;
  } cases[] = {
      {repo, repo, true},
      {repo, repo / "sub" / "not" / "yet", true},
      {repo, repo / "sub" / ".." / ".." / "repo2", false},
      {repo, top.path() / "repo2", false},         // shares the root's name as a prefix
      {repo, repo / "out" / "file", false},        // a link leading out
      {repo, top.path() / "into" / "file", true},  // a link leading in
      {repo / "", repo / "sub", true},             // the root written with a trailing slash
      {repo / "sub", repo, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolves_inside(c.root, c.path), c.inside) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace velmor::base
