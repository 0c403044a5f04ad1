#pragma once
// An exclusive lock between processes around a short critical section, such as an
// append to a ledger that several agent sessions write at once.
//
// The lock is flock() on a companion file, `<path>.lock`, which is created (with its
// missing folders) on first use and never removed: removing a lock file while another
// process waits on it would let two holders in. When the lock cannot be had within the
// time-out, the guarded block runs anyway without it: a stuck or foreign holder must never
// stop an agent's hook for good. A lock file that cannot be opened or locked at all (a
// folder or a link in its place, no permission) is an error (LockError): going ahead then
// would let every writer in at once, for good.
//
//   {
//     auto guard = velmor::utils::filelock::locked(ledger_path);
//     ... read the tail, append a line ...
//   }  // released here

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "velmor/base/files.hpp"

namespace velmor::utils::filelock {

// The lock file could not be opened or locked; the message names it and why.
class LockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long locked() waits for another holder before it gives up and goes ahead.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10'000};

// The file whose lock guards `path`: the same path with ".lock" added.
std::filesystem::path lock_file_for(const std::filesystem::path& path);

// A held (or abandoned) lock; released when destroyed. Move-only.
class Lock {
 public:
  Lock() = default;
  ~Lock();
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // True when the lock is held; false when the block runs without it (time-out).
  [[nodiscard]] bool held() const { return fd_ >= 0; }
  // Releases early; later calls do nothing.
  void release();

 private:
  friend Lock lock_opened(base::UniqueFd fd, const std::filesystem::path& shown,
                          std::chrono::milliseconds timeout);
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the exclusive lock that guards `path`, waiting at most `timeout`: a held lock, or
// an unheld one when the time ran out. A missing lock file is created with `mode` (umask
// aside). Throws LockError when the lock file cannot be opened (never through a link) or
// locked.
[[nodiscard]] Lock locked(const std::filesystem::path& path,
                          std::chrono::milliseconds timeout = DEFAULT_TIMEOUT, mode_t mode = 0600);

// The same for a lock file the caller opened itself (read-write), for example one opened
// beneath a checked folder; `shown` names it in messages. Takes ownership of `fd`.
[[nodiscard]] Lock lock_opened(base::UniqueFd fd, const std::filesystem::path& shown,
                               std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

}  // namespace velmor::utils::filelock
