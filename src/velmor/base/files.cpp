/*
 * Filesystem helpers over POSIX calls: whole-file replacement through a temporary file renamed
 * into place, removal of temporaries that a finished writer left behind, reading regular files
 * with checks against links, devices and FIFOs, walking folders beneath a root without following
 * links, and tightening permissions. The writers share replace_through_temporary, whose temporary
 * names (".<name>.tmp-<pid>-<random>") are what the stale-temporary removal parses back to find
 * the writing process. Readers look before opening and again through the opened descriptor, so an
 * entry swapped in between is caught, then hand the second look to read_opened. The *_at functions
 * take single names relative to a folder descriptor, such as one from open_dir_beneath; a
 * process-wide flag remembers once openat2 has been refused.
 */
#include "velmor/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "velmor/base/hex.hpp"
#include "velmor/base/sha256.hpp"

namespace velmor::base {
namespace {

namespace fs = std::filesystem;

// Six random bytes as hex, for a temporary name; getrandom is asked not to block, and any result
// short of all six bytes falls back to mixing the process id with a stack address.
std::string random_suffix() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy this early in boot: pid and address still make clashes unlikely, and
    // O_EXCL catches the rest.
    auto mix = static_cast<unsigned long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&bytes);
    // Only the first six bytes of mix's storage are copied, overwriting whatever getrandom may
    // have partly filled.
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  return hex_of(bytes, sizeof bytes);
}

// The start of a temporary file's name for `name`. A long name is cut so that the
// temporary name still fits the 255-byte limit.
std::string temp_prefix(const std::string& name) { return "." + name.substr(0, 200) + ".tmp-"; }

// Writes `bytes` to a new temporary file named `temp_base` + "<pid>-<random>" and renames it
// onto `target`, both names taken relative to `dir_fd` (AT_FDCWD for plain paths). Returns 0
// or the errno of the first failing step; the temporary file does not outlive a failure.
int replace_through_temporary(int dir_fd, const std::string& target, const std::string& temp_base,
                              std::string_view bytes, std::optional<mode_t> final_mode) {
  std::string temp;
  int fd = -1;
  // Up to 100 names are tried: only EEXIST, a name already taken, moves on to a fresh suffix,
  // while any other open error returns at once. O_EXCL makes creation fail rather than reuse an
  // existing file, and O_NOFOLLOW refuses a link planted at the name.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temp_base + std::to_string(::getpid()) + "-" + random_suffix();
    // A new file that will hold an explicit mode starts private, so a secret is never
    // readable by others, not even for a moment.
    const mode_t create_mode = final_mode ? 0600 : 0666;
    fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  // After 100 clashes in a row the function gives up with EEXIST itself.
  if (fd < 0) return EEXIST;

  int error = 0;
  // Each step runs only while no earlier one failed, so error keeps the first errno; close runs
  // even after a failure so the descriptor never leaks, and its own failure counts only when
  // nothing came first. fsync comes before the rename so the new name never shows bytes that are
  // not on disk.
  if (!write_all(fd, bytes)) error = errno;
  if (error == 0 && final_mode && ::fchmod(fd, *final_mode) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // renameat replaces the target in one step: a reader sees either the whole old file or the whole
  // new one.
  if (error == 0 && ::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0) error = errno;
  // After a successful rename the temporary name no longer exists, so the unlink is needed only on
  // failure.
  if (error != 0) ::unlinkat(dir_fd, temp.c_str(), 0);
  return error;
}

// Returns 0 or the errno of the first failing step.
int write_atomically(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  // A bare file name has an empty parent, and "." stands in for both the temporary and the folder
  // fsync: "notes.txt" gives the temporary "./.notes.txt.tmp-<pid>-<hex>".
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().string();
  // A path ending in "/", "." or ".." names no file to replace; EISDIR comes back with nothing
  // written.
  if (name.empty() || name == "." || name == "..") return EISDIR;

  // Without a requested mode an existing file keeps its own.
  std::optional<mode_t> final_mode = mode;
  if (!final_mode) {
    struct stat st {};
    // Masking with 07777 drops the file-type bits: st_mode 0100640 keeps 0640 for the new file.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) final_mode = st.st_mode & 07777;
  }

  const int error = replace_through_temporary(AT_FDCWD, target.string(), (dir / temp_prefix(name)).string(),
                                              bytes, final_mode);
  if (error != 0) return error;
  // The rename itself survives a crash only once the folder is on disk.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The folder fsync's result is not reported: by then the target has already been replaced.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return 0;
}

// Turns an errno from stat or open into a ReadStatus: a missing path part is missing, ELOOP (what
// O_NOFOLLOW gives for a link at the last component) is not_regular, and everything else is
// failed.
ReadStatus status_of_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ReadStatus::missing;
    case ELOOP:  // O_NOFOLLOW met a link
      return ReadStatus::not_regular;
    default:
      return ReadStatus::failed;
  }
}

}  // namespace

// The target is untouched on failure; the strerror text goes to *error only when a place for it is
// given.
bool atomic_write(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode,
                  std::string* error) {
  int code = write_atomically(target, bytes, mode);
  if (code != 0 && error != nullptr) *error = std::strerror(code);
  return code == 0;
}

void atomic_write_or_throw(const fs::path& target, std::string_view bytes,
                           std::optional<mode_t> mode) {
  // The errno travels in generic_category, so callers can compare e.code() against std::errc
  // values.
  int code = write_atomically(target, bytes, mode);
  if (code != 0) {
    throw fs::filesystem_error("cannot write file", target,
                               std::error_code(code, std::generic_category()));
  }
}

namespace {

// True when the temporary file `name` of the folder `dir_fd`, whose name goes on with `rest`
// ("<pid>-<random>") after its ".tmp-", was left by a writer that is gone.
bool left_by_gone_writer(int dir_fd, const std::string& name, std::string_view rest,
                         std::chrono::seconds min_age) {
  // Only a regular file owned by this effective user can count as stale; a link, folder or another
  // user's file is kept whatever its name.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return false;
  }
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
  // "<pid>-<random>": the writer's process id decides; without one, only age does.
  const std::size_t dash = rest.find('-');
  long pid = 0;
  // The pid part must be one to ten decimal digits before the first dash: "4021-a1b2c3" gives
  // 4021, while "-abc" or "12x-ab" give none. Ten digits at most keeps the sum within a long.
  bool has_pid = dash != std::string_view::npos && dash > 0 && dash <= 10;
  for (std::size_t i = 0; has_pid && i < dash; ++i) {
    if (rest[i] < '0' || rest[i] > '9') has_pid = false;
    else pid = pid * 10 + (rest[i] - '0');
  }
  if (has_pid && pid > 0) {
    // Our own process may have a write under way (another thread).
    const bool gone = pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    return gone && age >= min_age;
  }
  // Names without a usable pid, pid 0 included, wait a fixed hour whatever min_age says.
  return age >= std::chrono::hours(1);
}

// Removes the temporaries in the folder `dir_fd` whose name `rest_of` accepts (giving what
// follows ".tmp-").
template <typename RestOf>
int remove_gone_writers_files_at(int dir_fd, std::chrono::seconds min_age, RestOf rest_of) {
  // The listing is taken once before any removal; an entry that cannot be unlinked is skipped and
  // not counted.
  const std::vector<std::string> names = entry_names_at(dir_fd);
  int removed = 0;
  for (const std::string& name : names) {
    const std::optional<std::string_view> rest = rest_of(std::string_view(name));
    if (rest && left_by_gone_writer(dir_fd, name, *rest, min_age) &&
        ::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++removed;
    }
  }
  return removed;
}

template <typename RestOf>
int remove_gone_writers_files(const fs::path& dir, std::chrono::seconds min_age, RestOf rest_of) {
  // An empty parent means the current folder; a folder that cannot be opened removes nothing and
  // gives 0.
  const UniqueFd dir_fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return 0;
  return remove_gone_writers_files_at(dir_fd.get(), min_age, rest_of);
}

// What follows ".tmp-" in the name of a temporary file of `target_name`.
auto temporaries_of(const std::string& target_name) {
  // Matches exactly the names that write_atomically and atomic_write_at give temporaries of this
  // target, and requires something after the mark: for "state.json", ".state.json.tmp-77-0a1b"
  // gives "77-0a1b", while ".state.json.tmp-" alone gives nothing.
  return [prefix =
              temp_prefix(target_name)](std::string_view name) -> std::optional<std::string_view> {
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) return std::nullopt;
    return name.substr(prefix.size());
  };
}

}  // namespace

int remove_stale_temporaries(const fs::path& target, std::chrono::seconds min_age) {
  return remove_gone_writers_files(target.parent_path(), min_age,
                                   temporaries_of(target.filename().string()));
}

int remove_stale_temporaries_at(int dir_fd, const std::string& name, std::chrono::seconds min_age) {
  return remove_gone_writers_files_at(dir_fd, min_age, temporaries_of(name));
}

namespace {

// What follows ".tmp-" in the name of a temporary file of any target.
std::optional<std::string_view> any_temporary(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  const std::size_t mark = name.rfind(kMark);
  // The last ".tmp-" is taken so that a target whose own name holds ".tmp-" still yields the pid
  // tail. Requiring mark >= 2 asks for a name character between the leading dot and the mark:
  // ".x.tmp-1-ab" passes with mark 2, and ".tmp-1-ab" fails with mark 0.
  if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) return std::nullopt;
  return name.substr(mark + kMark.size());
}

}  // namespace

int remove_stale_temporaries_in(const fs::path& dir, std::chrono::seconds min_age) {
  return remove_gone_writers_files(dir, min_age, any_temporary);
}

int remove_stale_temporaries_in_at(int dir_fd, std::chrono::seconds min_age) {
  return remove_gone_writers_files_at(dir_fd, min_age, any_temporary);
}

bool is_regular_file(const fs::path& path, bool follow_links) {
  struct stat st {};
  // Any stat error, a missing path included, counts as not a regular file.
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISREG(st.st_mode);
}

PathEntry examine(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A path that does not resolve (missing, a non-folder on the way, a link loop) gives the
    // default PathEntry instead of an exception; other stat errors throw.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF) return {};
    throw fs::filesystem_error("cannot examine", path,
                               std::error_code(err, std::generic_category()));
  }
  if (S_ISREG(st.st_mode))
    return {PathEntry::Kind::regular, static_cast<std::uintmax_t>(st.st_size)};
  if (S_ISDIR(st.st_mode)) return {PathEntry::Kind::directory, 0};
  return {PathEntry::Kind::other, 0};
}

void UniqueFd::reset(int fd) {
  // Closes the descriptor held, if any, before taking fd as its own.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// open_regular_file(), giving the descriptor's own look in `st`.
UniqueFd open_regular(const fs::path& path, bool follow_links, ReadStatus* status,
                      std::string* error, bool blocking, struct stat& st) {
  auto fail = [&](ReadStatus why, int code) {
    if (status != nullptr) *status = why;
    // Code 0 marks a refusal by the type check rather than by a system call, so the text is fixed.
    if (error != nullptr) *error = code != 0 ? std::strerror(code) : "not a regular file";
    return UniqueFd();
  };
  // Look before opening: opening a device can have effects of its own.
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return fail(status_of_errno(errno), errno);
  }
  // A non-regular entry is refused without being opened at all.
  if (!S_ISREG(st.st_mode)) return fail(ReadStatus::not_regular, 0);
  // O_NONBLOCK keeps a FIFO swapped in since the look from blocking the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail(status_of_errno(errno), errno);
  // This look, of what was actually opened, is the one that counts, because the path may have
  // changed since the stat; st ends up describing the opened file, and read_regular_file passes it
  // on.
  if (::fstat(fd.get(), &st) != 0) return fail(ReadStatus::failed, errno);
  if (!S_ISREG(st.st_mode)) return fail(ReadStatus::not_regular, 0);
  // O_NONBLOCK is cleared only once the file is known to be regular; if fcntl fails the descriptor
  // just stays non-blocking, with no error.
  if (blocking) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  if (status != nullptr) *status = ReadStatus::ok;
  return fd;
}

}  // namespace

UniqueFd open_regular_file(const fs::path& path, bool follow_links, ReadStatus* status,
                           std::string* error, bool blocking) {
  struct stat st {};
  return open_regular(path, follow_links, status, error, blocking, st);
}

namespace {

// Reads what is left of `fd`; `st` is its fstat() when the caller made one already.
FileRead read_opened(int fd, FileRead result, std::uintmax_t cap,
                     const struct stat* known = nullptr) {
  // Status starts as failed, so every early return that sets no other status reports a failure.
  result.status = ReadStatus::failed;
  struct stat st {};
  if (known != nullptr) {
    st = *known;
  } else if (::fstat(fd, &st) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  auto size = static_cast<std::uintmax_t>(st.st_size);
  // A size over cap is refused before anything is read, and result.size tells how large the file
  // is.
  if (size > cap) {
    result.status = ReadStatus::too_large;
    result.size = size;
    return result;
  }
  // Straight into the buffer, one byte over the size found: that one shows a file that grew.
  std::string data(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(got + 65536);
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = std::strerror(errno);
      return result;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // cap is checked against the bytes really read, so a file that grows past cap during the read
    // is refused too, with size set to the count so far.
    if (got > cap) {
      result.status = ReadStatus::too_large;
      result.size = got;
      return result;
    }
  }
  // The spare byte is dropped; a file that shrank meanwhile gives just what was read.
  data.resize(got);
  result.status = ReadStatus::ok;
  result.data = std::move(data);
  return result;
}

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int code) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

}  // namespace

FileRead read_regular_file(const fs::path& path, std::uintmax_t cap, bool follow_links) {
  FileRead result;
  struct stat st {};
  UniqueFd fd = open_regular(path, follow_links, &result.status, &result.error, true, st);
  if (!fd) return result;
  return read_opened(fd.get(), std::move(result), cap, &st);
}

// Reads from the descriptor's current offset; this form makes its own fstat, while the next one
// trusts looked to describe the same descriptor.
FileRead read_open_file(int fd, std::uintmax_t cap) { return read_opened(fd, FileRead(), cap); }

FileRead read_open_file(int fd, std::uintmax_t cap, const struct stat& looked) {
  return read_opened(fd, FileRead(), cap, &looked);
}

namespace {

// read_regular_file_at() once the name is known to be one component; `looked` is the
// fstatat() of the entry made before, nullptr to make it here.
FileRead read_entry_at(int dir_fd, const std::string& name, std::uintmax_t cap,
                       const struct stat* looked) {
  FileRead result;
  const auto fail = [&](ReadStatus why, int code) {
    result.status = why;
    result.error = code != 0 ? std::strerror(code) : "not a regular file";
    return result;
  };
  // Only one path component is accepted: "a/b", "." or ".." fail with EINVAL before any look.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(ReadStatus::failed, EINVAL);
  }
  struct stat st {};
  if (looked == nullptr) {
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(status_of_errno(errno), errno);
    looked = &st;
  }
  if (!S_ISREG(looked->st_mode)) return fail(ReadStatus::not_regular, 0);
  // O_NOFOLLOW turns a link swapped in since the look into ELOOP, which becomes not_regular.
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return fail(status_of_errno(errno), errno);
  // This look, of what was opened, also gives the size read_opened() starts from.
  if (::fstat(fd.get(), &st) != 0) return fail(ReadStatus::failed, errno);
  if (!S_ISREG(st.st_mode)) return fail(ReadStatus::not_regular, 0);
  return read_opened(fd.get(), std::move(result), cap, &st);
}

}  // namespace

FileRead read_regular_file_at(int dir_fd, const std::string& name, std::uintmax_t cap) {
  return read_entry_at(dir_fd, name, cap, nullptr);
}

FileRead read_regular_file_at(int dir_fd, const std::string& name, std::uintmax_t cap,
                              const struct stat& looked) {
  return read_entry_at(dir_fd, name, cap, &looked);
}

namespace {

// Set once the kernel or a sandbox refuses openat2(): the walk one folder at a time then serves.
std::atomic<bool> no_openat2{false};

}  // namespace

// Opens root/relative in one openat2 call with RESOLVE_NO_SYMLINKS, so a link anywhere in the
// joined path, root's own parts included, makes it fail. An empty result only means the
// one-folder-at-a-time walk should be used, never that the folder is absent: it comes back for
// empty or absolute input, any ".." part, or any failure.
UniqueFd open_dir_if_plain(const fs::path& root, const fs::path& relative) {
  if (root.empty() || relative.empty() || relative.is_absolute()) return UniqueFd();
  for (const fs::path& part : relative) {
    if (part.native() == "..") return UniqueFd();
  }
  if (no_openat2.load(std::memory_order_relaxed)) return UniqueFd();
  std::string whole;
  whole.reserve(root.native().size() + 1 + relative.native().size());
  whole.append(root.native()).push_back('/');
  whole.append(relative.native());
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, whole.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // These errnos mean the call itself is unavailable or filtered; once one is seen, later calls
  // return empty at once. ENOENT or ELOOP leave the flag alone, since they concern only this path.
  if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG)
    no_openat2.store(true, std::memory_order_relaxed);
  return UniqueFd();
}

namespace {

// The folder `name` of `dir`, made with `mode` first when `create` allows; never through a link.
// `reached` names it for a message.
template <typename Reached>
UniqueFd open_step(int dir, const std::string& name, bool create, mode_t mode,
                   const Reached& reached) {
  // On ENOENT with create set, the folder is made and opened again; EEXIST from mkdirat is
  // accepted because another process may create it in between.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) {
      const int code = errno;
      throw_errno("cannot create folder", reached(), code);
    }
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    const int code = errno;
    struct stat st {};
    // A second look without following links tells a link or non-folder, refused as unsafe, from
    // any other error, which keeps its errno.
    const bool there = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (code == ELOOP || code == ENOTDIR || (there && !S_ISDIR(st.st_mode))) {
      const bool link = there && S_ISLNK(st.st_mode);
      throw UnsafePathError("refusing to write below " + fs::path(reached()).string() + ": it is " +
                            (link ? "a symbolic link" : "not a folder"));
    }
    throw_errno("cannot open folder", reached(), code);
  }
  return UniqueFd(fd);
}

}  // namespace

UniqueFd open_dir_beneath(const fs::path& root, const fs::path& relative, bool create,
                          mode_t mode) {
  // Root is opened with a plain open, so links within root's own path are followed on the walk;
  // only parts of relative are opened without following. Empty and "." parts are skipped and ".."
  // is refused.
  if (relative.is_absolute()) throw_errno("not a relative folder", relative, EINVAL);
  // Most runs find every folder in place and no link anywhere: one call instead of an open
  // and a close per folder. Anything else (a link in the root's own path included) walks.
  if (UniqueFd whole = open_dir_if_plain(root, relative)) return whole;
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw_errno("cannot open folder", root, errno);
  for (const fs::path& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") throw_errno("no \"..\" allowed", relative, EINVAL);
    // The folder being reached, built only for a message: every hook run passes here.
    const auto reached = [&] {
      fs::path at = root;
      for (const fs::path& step : relative) {
        if (step.native().empty() || step.native() == ".") continue;
        at /= step;
        if (&step == &part) break;
      }
      return at;
    };
    // Each step's descriptor replaces the previous one, which closes the parent folder.
    dir = open_step(dir.get(), name, create, mode, reached);
  }
  return dir;
}

UniqueFd open_private_dir_beneath(const fs::path& root, const fs::path& relative) {
  const fs::path parent = relative.parent_path();
  const std::string name = relative.filename().native();
  if (name.empty() || name == "." || name == "..") {
    throw_errno("not a folder name", relative, EINVAL);
  }
  // Parent folders are created with open_dir_beneath's default mode; only the last one is made
  // 0700.
  const UniqueFd dir = open_dir_beneath(root, parent, true);
  UniqueFd last = open_step(dir.get(), name, true, 0700, [&] { return root / relative; });
  struct stat st {};
  // An existing folder of this user with any group or other bit set is narrowed to 0700; a folder
  // of another owner keeps its mode.
  if (::fstat(last.get(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    (void)::fchmod(last.get(), 0700);
  }
  return last;
}

UniqueFd open_file_at(int dir_fd, const std::string& name, int flags, const fs::path& shown,
                      mode_t mode) {
  // O_NONBLOCK: a FIFO in the file's place must not block the open (it fails with ENXIO).
  UniqueFd fd(::openat(dir_fd, name.c_str(),
                       flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd) {
    const int code = errno;
    struct stat st {};
    // ELOOP means a link at the name, EISDIR a folder, ENXIO a FIFO or device without a peer; any
    // of these, or an existing entry that is not regular, is refused as unsafe instead of being
    // reported by errno.
    if (code == ELOOP || code == EISDIR || code == ENXIO ||
        (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))) {
      const bool link =
          ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      throw UnsafePathError("refusing to write " + shown.string() + ": it is " +
                            (link ? "a symbolic link" : "not a regular file"));
    }
    throw_errno("cannot open", shown, code);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot open", shown, errno);
  // The look through the descriptor catches a non-regular file that the open itself accepted.
  if (!S_ISREG(st.st_mode)) {
    throw UnsafePathError("refusing to write " + shown.string() + ": it is not a regular file");
  }
  // Unless the caller asked for O_NONBLOCK, it is cleared once the file is known to be regular.
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

UniqueFd open_file_beneath(const fs::path& root, const fs::path& relative, int flags,
                           mode_t mode) {
  const std::string name = relative.filename().string();
  if (name.empty() || name == "." || name == "..") throw_errno("not a file name", relative, EINVAL);
  // Missing folders on the way are created; root / relative is the name that error messages show.
  UniqueFd dir = open_dir_beneath(root, relative.parent_path(), true);
  return open_file_at(dir.get(), name, flags, root / relative, mode);
}

std::optional<std::string> read_file_capped(const fs::path& path, std::uintmax_t cap,
                                            bool follow_links) {
  // Any read that fails the FileRead test becomes nullopt, without its status or error text.
  FileRead read = read_regular_file(path, cap, follow_links);
  if (!read) return std::nullopt;
  return std::move(read.data);
}

void ensure_private_folder(const fs::path& dir, bool allow_link) {
  // An existing folder is accepted with its mode unchanged; a link is accepted only with
  // allow_link and only when it resolves to a folder.
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  const int code = errno;
  struct stat info {};
  // mkdir errors other than EEXIST throw with that error's own text.
  if (code != EEXIST || ::lstat(dir.c_str(), &info) != 0) {
    throw std::runtime_error(dir.string() + ": " + std::generic_category().message(code));
  }
  if (S_ISDIR(info.st_mode)) return;
  if (allow_link && S_ISLNK(info.st_mode)) {
    struct stat target {};
    if (::stat(dir.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return;
  }
  throw std::runtime_error(dir.string() + ": not a folder");
}

std::uintmax_t append_private_line(const fs::path& file, std::string_view line) {
  const auto fail = [&file](const std::string& why) { throw std::runtime_error(file.string() + ": " + why); };
  const auto reason = [](int code) { return std::generic_category().message(code); };
  const fs::path folder = file.parent_path();
  // O_NOFOLLOW here refuses a link as the folder's last component; the file itself is created 0600
  // when new, and O_NONBLOCK keeps a FIFO from holding the open.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) throw std::runtime_error(folder.string() + ": " + reason(errno));
  UniqueFd fd(::openat(dir.get(), file.filename().c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    const int code = errno;
    fail(code == ELOOP ? std::string("is a symbolic link") : reason(code));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) fail("not a regular file");
  const ssize_t wrote = ::write(fd.get(), line.data(), line.size());
  if (wrote < 0) fail(reason(errno));
  if (static_cast<std::size_t>(wrote) != line.size()) fail("short write");
  // release() hands the descriptor to close, so UniqueFd does not close it a second time and a
  // close error is still reported.
  if (::close(fd.release()) != 0) fail(reason(errno));
  // The size before plus the line: a 120-byte file with a 30-byte line gives 150, the length
  // expected after this append.
  return static_cast<std::uintmax_t>(info.st_size) + line.size();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Partial writes continue from where they stopped, and EINTR retries; on false, errno is the
    // one from the failing write.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void append_line(UniqueFd file, std::string_view line, const fs::path& shown,
                 const char* inspect_what, const char* write_what) {
  const auto fail = [&shown](const char* what, int code) {
    throw fs::filesystem_error(what, shown, std::error_code(code, std::generic_category()));
  };
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(inspect_what, errno);
  std::string bytes;
  if (st.st_size > 0) {
    char last = '\n';
    // pread reads the last byte without moving the offset; when it is not a newline one is written
    // first, so "a\nb" with line "c" becomes "a\nb\nc\n". A failed pread is taken as a newline.
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') bytes.push_back('\n');
  }
  bytes += line;
  bytes.push_back('\n');
  if (!write_all(fd, bytes)) fail(write_what, errno);
  // The descriptor is owned by this call and closed here, so a failed close can be reported as a
  // write failure.
  if (::close(file.release()) != 0) fail(write_what, errno);
}

void throw_read_error(const fs::path& path, const FileRead& result) {
  if (result.status == ReadStatus::missing) {
    throw fs::filesystem_error("cannot read", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (result.status == ReadStatus::not_regular) {
    std::error_code ec;
    // is_directory follows links and discards its own error; it only picks between EISDIR and
    // EINVAL.
    const bool folder = fs::is_directory(path, ec);
    throw fs::filesystem_error(
        "not a regular file", path,
        std::make_error_code(folder ? std::errc::is_a_directory : std::errc::invalid_argument));
  }
  // too_large and failed both end here, as io_error carrying the stored text.
  throw fs::filesystem_error("cannot read: " + result.error, path,
                             std::make_error_code(std::errc::io_error));
}

std::string file_sha256(const fs::path& path) {
  FileRead failed;
  // Links are followed, and the file is streamed in 64 KiB blocks with no size cap.
  UniqueFd fd = open_regular_file(path, true, &failed.status, &failed.error);
  if (!fd) throw_read_error(path, failed);
  Sha256 hasher;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("cannot read", path,
                                 std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return hasher.hex();
}

std::optional<std::filesystem::path> home_folder() {
  // A set, non-empty HOME wins; only otherwise is the password entry of the real user id
  // consulted.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no limit, so 16384 bytes stand in then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

void atomic_write_at(int dir_fd, const std::string& name, std::string_view bytes, const fs::path& shown,
                     std::optional<mode_t> mode) {
  const auto fail = [&shown](int code) {
    throw fs::filesystem_error("cannot write file", shown, std::error_code(code, std::generic_category()));
  };
  // Only one path component is accepted, so the file always stays directly inside dir_fd.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) fail(EINVAL);
  std::optional<mode_t> final_mode = mode;
  if (!final_mode) {
    struct stat st {};
    // fstatat does not follow links here, so only an existing regular file's mode is carried over.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      final_mode = st.st_mode & 07777;
    }
  }
  // The temporary is named relative to dir_fd like the target; the folder fsync that follows makes
  // the rename durable, and its result is ignored.
  const int error = replace_through_temporary(dir_fd, name, temp_prefix(name), bytes, final_mode);
  if (error != 0) fail(error);
  ::fsync(dir_fd);
}

bool overwrite_span_at(int dir_fd, const std::string& name, std::string_view bytes,
                       std::size_t from, std::size_t to, std::optional<mode_t> mode) {
  // Rewrites bytes[from, to) in place and gives false whenever that cannot be done exactly, so the
  // caller can fall back to a full replace. A file "abcdef" with bytes "abXYef", from 2 to 4, gets
  // only "XY" written at offset 2.
  if (from > to || to > bytes.size()) return false;
  // O_NONBLOCK: a FIFO put in the file's place cannot hold the open up.
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  struct stat st {};
  // The file must be regular, have one link (another name would see the change in place), belong
  // to this user, already have bytes' length, and have the given mode when one is asked for.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || static_cast<std::uintmax_t>(st.st_size) != bytes.size() ||
      (mode && (st.st_mode & 07777) != *mode)) {
    return false;
  }
  // What the file holds is read through the descriptor that writes it: a file replaced
  // meanwhile is another file, and this one is then no longer anybody's.
  std::string current(bytes.size(), '\0');
  std::size_t got = 0;
  while (got < current.size()) {
    const ssize_t n =
        ::pread(fd.get(), current.data() + got, current.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // Everything outside the span must already match bytes; otherwise writing only the span would
  // leave a file equal to neither version.
  if (bytes.substr(0, from) != std::string_view(current).substr(0, from) ||
      bytes.substr(to) != std::string_view(current).substr(to)) {
    return false;
  }
  const std::string_view span = bytes.substr(from, to - from);
  ssize_t written = 0;
  do {
    written = ::pwrite(fd.get(), span.data(), span.size(), static_cast<off_t>(from));
  } while (written < 0 && errno == EINTR);
  // Only a complete write of the span counts as success.
  if (static_cast<std::size_t>(written) == span.size()) return true;
  // A short write leaves a mix inside the span at worst; the caller's replace mends it.
  return false;
}

std::vector<std::string> entry_names_at(int dir_fd, int* error) {
  std::vector<std::string> names;
  // The listing gets a descriptor of its own: closedir() closes it.
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (listing == nullptr) {
    // On failure the result is empty and errno goes to *error when given; an error from readdir
    // mid-listing is not reported.
    if (error != nullptr) *error = errno;
    if (list_fd >= 0) ::close(list_fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

std::optional<mode_t> entry_kind_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // Only the type bits of the entry itself, links not followed; nullopt when it is absent or
  // cannot be examined.
  return st.st_mode & S_IFMT;
}

// A purely lexical test, part by part, skipping empty parts on both sides: "/a/b/c" is within
// "/a/b", "/a/bc" is not since "bc" differs from "b", and ".." is compared as a plain name.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

bool resolves_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // Both paths are made absolute and resolved through the links that exist before the lexical
  // test; any error makes the answer false.
  const fs::path real_root = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  return is_within(real, real_root);
}

std::optional<fs::path> first_link_beneath(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    at /= part;
    struct stat st {};
    // Each prefix root/p1, root/p1/p2 and so on is looked at without following; the first missing
    // part ends the search with nullopt, and root itself is never checked.
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return at;
  }
  return std::nullopt;
}

namespace {

// How deep make_private_beneath() goes: the deepest record is three folders down
// (sealed/<slug>/<n>/ledger.jsonl).
constexpr int kPrivateDepth = 6;

void make_private_at(int dir, const std::string& name, const fs::path& shown, int depth,
                     MadePrivate& made) {
  const auto fail = [&](int code) {
    // Errors are collected in made.failed instead of thrown, so one bad entry does not stop the
    // rest.
    made.failed.push_back(shown.string() + ": " + std::generic_category().message(code));
  };
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail(errno);
    return;
  }
  // Only folders and regular files are changed; links, devices and the like are left as they are.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  const bool folder = S_ISDIR(st.st_mode);
  // Changed through a descriptor of the entry itself: a link put in its place since is refused
  // by O_NOFOLLOW, never followed.
  const UniqueFd fd(
      ::openat(dir, name.c_str(),
               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (folder ? O_DIRECTORY : O_NONBLOCK)));
  if (!fd) {
    if (errno != ENOENT && errno != ELOOP) fail(errno);
    return;
  }
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  // The look through the descriptor must agree with the first one; an entry whose type changed in
  // between is skipped silently.
  if (S_ISDIR(st.st_mode) != folder || (!folder && !S_ISREG(st.st_mode))) return;
  if ((st.st_mode & 077) != 0) {
    // Masking with 07700 keeps the owner bits and setuid, setgid and sticky, clearing group and
    // other: 0644 becomes 0600 and 02775 becomes 02700.
    if (::fchmod(fd.get(), st.st_mode & 07700) != 0) return fail(errno);
    ++made.changed;
  }
  // The entry named by relative is depth 0; folders at depth 6 are changed themselves but not
  // listed.
  if (!folder || depth >= kPrivateDepth) return;
  int listing_error = 0;
  const std::vector<std::string> names = entry_names_at(fd.get(), &listing_error);
  if (listing_error != 0) return fail(listing_error);
  for (const std::string& entry_name : names)
    make_private_at(fd.get(), entry_name, shown / entry_name, depth + 1, made);
}

}  // namespace

MadePrivate make_private_beneath(const fs::path& root, const fs::path& relative) {
  MadePrivate made;
  const std::string name = relative.filename().native();
  if (name.empty() || name == "." || name == "..") return made;
  try {
    // Parent folders are opened without being created; a missing one means nothing to change,
    // while other errors are recorded as failures.
    const UniqueFd dir = open_dir_beneath(root, relative.parent_path(), false);
    make_private_at(dir.get(), name, root / relative, 0, made);
  } catch (const fs::filesystem_error& e) {
    // A folder on the way that is not there holds nothing to change.
    if (e.code() != std::errc::no_such_file_or_directory)
      made.failed.push_back((root / relative).string() + ": " + e.what());
  } catch (const std::exception& e) {
    made.failed.push_back((root / relative).string() + ": " + e.what());
  }
  return made;
}

}  // namespace velmor::base
