#pragma once
// Files: atomic replacement, reading with a size cap, and opening files of outside origin
// only when they are regular files (never a FIFO or a device).

#include <sys/types.h>

struct stat;

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

// Replaces `target` with `bytes` through a temporary file in the same folder: write, fsync,
// rename. With `mode`, the file gets exactly that mode (umask aside); without, an existing
// file keeps its mode and a new one gets 0666 less the umask. On failure the old file is
// untouched, no temporary file is left, `error` (when given) holds the reason, and the
// result is false. A symbolic link at `target` is replaced, not followed.
bool atomic_write(const std::filesystem::path& target, std::string_view bytes,
                  std::optional<mode_t> mode = std::nullopt, std::string* error = nullptr);

// Temporary files are named ".<name>.tmp-<pid>-<random>" beside the target.

// The same, throwing std::filesystem::filesystem_error (with the path and errno) on failure.
void atomic_write_or_throw(const std::filesystem::path& target, std::string_view bytes,
                           std::optional<mode_t> mode = std::nullopt);

// Removes temporary files of atomic_write for `target` that a killed writer left behind:
// regular files of the pattern above whose writer process is gone and that are older than
// `min_age`, and files of an older or foreign form of the pattern (no process id) older than
// an hour. A live writer's file is never touched. Returns how many were removed; never
// throws. Call it while holding the target's lock when writers can run at once.
int remove_stale_temporaries(const std::filesystem::path& target,
                             std::chrono::seconds min_age = std::chrono::seconds(10));
// The same for the temporary files of every target in `dir`.
int remove_stale_temporaries_in(const std::filesystem::path& dir,
                                std::chrono::seconds min_age = std::chrono::seconds(10));
// The same for every target of an opened folder.
int remove_stale_temporaries_in_at(int dir_fd,
                                   std::chrono::seconds min_age = std::chrono::seconds(10));
// The same for the target `name` of an opened folder (a folder reached without following
// links stays the one swept).
int remove_stale_temporaries_at(int dir_fd, const std::string& name,
                                std::chrono::seconds min_age = std::chrono::seconds(10));

// True when `path` is a regular file; with follow_links false a symbolic link is not.
bool is_regular_file(const std::filesystem::path& path, bool follow_links = true);

// What a path names, links followed, and a regular file's size. An entry that is simply not
// there (also behind a dangling link or a link loop) is missing; any other error (a permission
// error) throws std::filesystem::filesystem_error.
struct PathEntry {
  enum class Kind { missing, regular, directory, other };
  Kind kind = Kind::missing;
  std::uintmax_t size = 0;
};
PathEntry examine(const std::filesystem::path& path);

enum class ReadStatus {
  ok,
  missing,      // no such file (or a dangling link)
  not_regular,  // a folder, FIFO, device, socket; or a link when links are not followed
  too_large,    // more than the cap
  failed,       // any other error (permissions, I/O)
};

struct FileRead {
  ReadStatus status = ReadStatus::failed;
  std::string data;   // the whole file when status is ok
  std::string error;  // the operating system's words when status is failed
  std::uintmax_t size = 0;  // the size found when status is too_large
  explicit operator bool() const { return status == ReadStatus::ok; }
};

// Reads a whole regular file of at most `cap` bytes. The size is checked before reading,
// and again while reading (the file may grow).
FileRead read_regular_file(const std::filesystem::path& path, std::uintmax_t cap,
                           bool follow_links = true);

// The content, or nullopt for every kind of failure above.
std::optional<std::string> read_file_capped(const std::filesystem::path& path,
                                            std::uintmax_t cap, bool follow_links = true);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a regular file for reading (close-on-exec) without ever opening a FIFO or device.
// An empty handle on failure, with `status` and `error` saying why when given. With `blocking`
// false the descriptor keeps the O_NONBLOCK it was opened with (a read may then fail with
// EAGAIN where a file system honours it).
UniqueFd open_regular_file(const std::filesystem::path& path, bool follow_links = true,
                           ReadStatus* status = nullptr, std::string* error = nullptr,
                           bool blocking = true);

// ---- writing inside a folder that must not be left (a repository) ----------------------
//
// A file velmor writes into a repository is reached from the repository root one folder at
// a time: no folder on the way, and not the file itself, may be a symbolic link (each step
// is an openat() with O_NOFOLLOW), so a planted link can never send the write elsewhere.
// The root itself is taken as given.

// A write refused because a symbolic link (or something else than a folder) stands on the
// way from the root; the message names the target and the entry at fault.
class UnsafePathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the folder `relative` (no "..", not absolute; empty = the root itself) below `root`
// as above, creating missing folders with `mode` (umask aside) when `create` is set.
// Throws UnsafePathError for a link or non-folder on the way, std::filesystem::
// filesystem_error for other failures (a missing folder without `create` included).
UniqueFd open_dir_beneath(const std::filesystem::path& root,
                          const std::filesystem::path& relative, bool create = true,
                          mode_t mode = 0777);

// The folder `relative` below `root` as open_dir_beneath() opens it, its folders created as
// needed, the last of them for the user alone (0700): a folder of files that carry session ids
// and commit summaries. An existing last folder that others may enter is made 0700 (as far as
// that is allowed: a folder of another owner stays as it is).
UniqueFd open_private_dir_beneath(const std::filesystem::path& root,
                                  const std::filesystem::path& relative);

// The folder `relative` below `root` as open_dir_beneath() opens it, in one system call, when
// it is there and no entry on the whole way is a symbolic link, the root's own path included;
// an empty handle otherwise (open_dir_beneath() then walks, and says what stands in the way).
// Never throws.
UniqueFd open_dir_if_plain(const std::filesystem::path& root,
                           const std::filesystem::path& relative);

// Opens the entry `name` (one component) of an opened folder for writing with `flags`
// (O_CLOEXEC and O_NOFOLLOW are added; O_CREAT uses `mode`). A link there or anything but
// a regular file is refused with UnsafePathError naming `shown`; other failures throw
// std::filesystem::filesystem_error.
UniqueFd open_file_at(int dir_fd, const std::string& name, int flags,
                      const std::filesystem::path& shown, mode_t mode = 0666);

// Both steps: the file `relative` below `root`, its folders created as needed.
UniqueFd open_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                           int flags, mode_t mode = 0666);

// Replaces the entry `name` of an opened folder the way atomic_write does (a temporary file
// beside it, then a rename inside that folder), so the write stays in the folder whatever
// happens to the path that led to it. A link in its place is replaced, not followed; `mode`
// as for atomic_write. Throws std::filesystem::filesystem_error naming `shown`.
void atomic_write_at(int dir_fd, const std::string& name, std::string_view bytes,
                     const std::filesystem::path& shown, std::optional<mode_t> mode = std::nullopt);

// Writes the bytes [from, to) of `bytes` into the entry `name` of an opened folder, in place,
// when that leaves the file holding exactly `bytes`: it is a regular file of this user with
// one link (and of `mode` when given), of the same length, and equal to `bytes` outside the
// span. The span is written even when it is equal already, so the file's modification time is
// the write's. False, with nothing written, when any of this does not hold or a call fails.
// Readers may meet a mix of old and new bytes inside the span while it is written: for a span
// that any mix of the two leaves valid (a time stamp of fixed length), where a replace through
// a temporary file (and its flushes) costs far more than the write.
bool overwrite_span_at(int dir_fd, const std::string& name, std::string_view bytes,
                       std::size_t from, std::size_t to, std::optional<mode_t> mode = std::nullopt);

// The names of the entries of an opened folder ("." and ".." left out), in listing order;
// empty when it cannot be listed, and then `error`, when given, holds the errno.
std::vector<std::string> entry_names_at(int dir_fd, int* error = nullptr);

// The type bits (S_IFMT) of the entry `name` of an opened folder, the entry itself (a link is
// S_IFLNK); nullopt when there is none.
std::optional<mode_t> entry_kind_at(int dir_fd, const std::string& name);

// True when `path` equals `root` or lies below it, compared on whole components (empty ones,
// from a trailing separator, skipped). Both are taken as written: pass resolved, absolute paths.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// True when `path` (whose last parts may not exist yet) stays inside `root` once both are
// resolved, links included; the root itself counts as inside. False when either cannot be
// resolved.
bool resolves_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// The first entry on the way from `root` to `relative` (the last component included) that is
// a symbolic link, as root/...; nullopt when there is none (a missing entry ends the search).
std::optional<std::filesystem::path> first_link_beneath(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative);

// Reads what is left of an opened regular file, from its current offset, at most `cap`
// bytes (too_large beyond); the descriptor stays open.
FileRead read_open_file(int fd, std::uintmax_t cap);
// The same when the caller has made the descriptor's fstat() already (`looked`).
FileRead read_open_file(int fd, std::uintmax_t cap, const struct stat& looked);

// Reads the entry `name` (one component) of an opened folder as read_regular_file does, never
// following a link there: a link reads as not_regular.
FileRead read_regular_file_at(int dir_fd, const std::string& name, std::uintmax_t cap);
// The same when the caller has looked at the entry already (`looked`: its fstatat() with
// AT_SYMLINK_NOFOLLOW, made just before).
FileRead read_regular_file_at(int dir_fd, const std::string& name, std::uintmax_t cap,
                              const struct stat& looked);

// Creates the folder `dir` for the user alone (0700) when missing. An entry already there
// must be a folder, or with `allow_link` a link to one. Throws std::runtime_error
// "<dir>: <reason>" or "<dir>: not a folder".
void ensure_private_folder(const std::filesystem::path& dir, bool allow_link = false);

// Appends `line` with one write, so that concurrent writers never interleave inside it, to
// `file`, created 0600. Neither its folder nor the file may be a symbolic link, and the file
// must be regular. Returns the file's size after the write. Throws std::runtime_error
// "<file>: <reason>".
std::uintmax_t append_private_line(const std::filesystem::path& file, std::string_view line);

// Writes all of `bytes` to `fd`, going on after short and interrupted writes. False (errno
// set) when a write fails.
bool write_all(int fd, std::string_view bytes);

// Appends `line` and a line break to the file open for appending in `file`, then closes it.
// A last line left without its line break (a writer killed in the middle of its write) gets
// one first, so the new line starts a line of its own instead of being glued to the torn one
// and lost with it. Throws std::filesystem::filesystem_error naming `shown`, with
// `inspect_what` when the file cannot be inspected and `write_what` when the write or the
// close fails.
void append_line(UniqueFd file, std::string_view line, const std::filesystem::path& shown,
                 const char* inspect_what = "cannot read",
                 const char* write_what = "cannot append to");

// Throws the std::filesystem::filesystem_error a failed read of `path` stands for: "cannot
// read" (no such file) when it is missing, "not a regular file" (is a directory, or invalid
// argument) for anything but a regular file, else "cannot read: <reason>" (I/O error).
[[noreturn]] void throw_read_error(const std::filesystem::path& path, const FileRead& result);

// SHA-256 of a regular file's whole content, read in blocks (a large file is never held in
// memory). Throws as throw_read_error when it cannot be opened, "cannot read" on a failed read.
std::string file_sha256(const std::filesystem::path& path);

// What make_private_beneath() did: how many folders and files it changed, and one line for each
// it could not change (its path and why).
struct MadePrivate {
  std::size_t changed = 0;
  std::vector<std::string> failed;
};

// Takes group and other access away from the entry `relative` below `root` (reached as
// open_dir_beneath() reaches it) and, for a folder, from every folder and regular file in it,
// a few levels deep: what a write today makes 0700 or 0600. Links are neither followed nor
// changed, other kinds of files are left as they are, and a missing entry is nothing to do.
// Never throws.
MadePrivate make_private_beneath(const std::filesystem::path& root,
                                 const std::filesystem::path& relative);

// The user's home folder: HOME when set and non-empty, else the account's entry; none when
// neither names one.
std::optional<std::filesystem::path> home_folder();

}  // namespace velmor::base
