#pragma once
// An exclusive lock between processes around a short critical section, such as an
// append to a ledger that several agent sessions write at once.
//
// The lock is flock() on a companion file, `<path>.lock`, which is created (with its
// missing folders) on first use and never removed: removing a lock file while another
// process waits on it would let two holders in. When the lock cannot be had within the
// time-out, or the lock file cannot be created at all, the guarded block runs anyway
// without it: a stuck or foreign holder must never stop an agent's hook for good.
//
//   {
//     auto guard = velmor::utils::filelock::locked(ledger_path);
//     ... read the tail, append a line ...
//   }  // released here

#include <chrono>
#include <filesystem>

namespace velmor::utils::filelock {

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

  // True when the lock is held; false when the block runs without it (time-out, or no
  // lock file could be made).
  [[nodiscard]] bool held() const { return fd_ >= 0; }
  // Releases early; later calls do nothing.
  void release();

 private:
  friend Lock locked(const std::filesystem::path& path, std::chrono::milliseconds timeout);
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the exclusive lock that guards `path`, waiting at most `timeout`. Never throws
// for the lock itself (see above); std::bad_alloc and the like pass through.
[[nodiscard]] Lock locked(const std::filesystem::path& path,
                          std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

}  // namespace velmor::utils::filelock
