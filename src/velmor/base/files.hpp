#pragma once
// Files: atomic replacement, reading with a size cap, and opening files of outside origin
// only when they are regular files (never a FIFO or a device).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::base {

// Replaces `target` with `bytes` through a temporary file in the same folder: write, fsync,
// rename. With `mode`, the file gets exactly that mode (umask aside); without, an existing
// file keeps its mode and a new one gets 0666 less the umask. On failure the old file is
// untouched, no temporary file is left, `error` (when given) holds the reason, and the
// result is false. A symbolic link at `target` is replaced, not followed.
bool atomic_write(const std::filesystem::path& target, std::string_view bytes,
                  std::optional<mode_t> mode = std::nullopt, std::string* error = nullptr);

// The same, throwing std::filesystem::filesystem_error (with the path and errno) on failure.
void atomic_write_or_throw(const std::filesystem::path& target, std::string_view bytes,
                           std::optional<mode_t> mode = std::nullopt);

// True when `path` is a regular file; with follow_links false a symbolic link is not.
bool is_regular_file(const std::filesystem::path& path, bool follow_links = true);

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
// An empty handle on failure, with `status` and `error` saying why when given.
UniqueFd open_regular_file(const std::filesystem::path& path, bool follow_links = true,
                           ReadStatus* status = nullptr, std::string* error = nullptr);

// The user's home folder: HOME when set and non-empty, else the account's entry; none when
// neither names one.
std::optional<std::filesystem::path> home_folder();

}  // namespace velmor::base
