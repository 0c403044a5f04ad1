#include "velmor/utils/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "velmor/base/log.hpp"

namespace velmor::utils::filelock {
namespace {

namespace fs = std::filesystem;

constexpr auto& log = base::log<"velmor_precommit.utils.filelock">;

int open_lock_file(const fs::path& lock_path, mode_t mode) {
  std::error_code ignored;
  // The guarded file's folder may not exist yet (a first append); the lock must work
  // all the same, so its folder is made here.
  fs::create_directories(lock_path.parent_path(), ignored);
  int fd = -1;
  do {
    // O_NOFOLLOW: a planted link must not make us create a file elsewhere.
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A blocking flock() has no time-out, and a polling loop lets a process that releases
// and re-takes the lock in a tight loop starve the others. So a helper thread waits in
// the blocking call (woken by the kernel like every other waiter) while we wait for it
// with a deadline. If the deadline passes first, the thread keeps the descriptor and
// closes it as soon as its flock() returns, so the lock is let go at once.
struct Waiter {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  bool acquired = false;
  bool abandoned = false;
  int fd = -1;
};

void wait_in_thread(const std::shared_ptr<Waiter>& waiter) {
  int rc = 0;
  do {
    rc = ::flock(waiter->fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  std::lock_guard<std::mutex> guard(waiter->mutex);
  waiter->finished = true;
  waiter->acquired = rc == 0;
  if (waiter->abandoned) {
    ::close(waiter->fd);
    return;
  }
  waiter->finished_cv.notify_all();
}

// Used only when no thread can be started.
bool poll_for_lock(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
  return false;
}

}  // namespace

fs::path lock_file_for(const fs::path& path) {
  fs::path lock_path = path;
  lock_path += ".lock";
  return lock_path;
}

Lock::~Lock() { release(); }

Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Lock::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the last descriptor of the open file drops the flock
    fd_ = -1;
  }
}

Lock locked(const fs::path& path, std::chrono::milliseconds timeout, mode_t mode) {
  const fs::path lock_path = lock_file_for(path);
  base::UniqueFd fd(open_lock_file(lock_path, mode));
  if (!fd) {
    throw LockError("cannot open the lock file " + lock_path.string() + ": " +
                    std::strerror(errno));
  }
  return lock_opened(std::move(fd), lock_path, timeout);
}

Lock lock_opened(base::UniqueFd owned, const fs::path& shown, std::chrono::milliseconds timeout) {
  if (!owned) throw LockError("cannot open the lock file " + shown.string());
  if (::flock(owned.get(), LOCK_EX | LOCK_NB) == 0) return Lock(owned.release());
  if (errno != EWOULDBLOCK && errno != EINTR) {
    throw LockError("cannot lock " + shown.string() + ": " + std::strerror(errno));
  }
  if (timeout.count() <= 0) return Lock();
  const int fd = owned.release();

  auto waiter = std::make_shared<Waiter>();
  waiter->fd = fd;
  try {
    std::thread(wait_in_thread, waiter).detach();
  } catch (const std::system_error&) {
    if (poll_for_lock(fd, timeout)) return Lock(fd);
    ::close(fd);
    log().debug("lock {} not had within {} ms; going ahead without it", shown.string(),
                timeout.count());
    return Lock();
  }

  std::unique_lock<std::mutex> guard(waiter->mutex);
  if (waiter->finished_cv.wait_for(guard, timeout, [&] { return waiter->finished; })) {
    if (waiter->acquired) return Lock(fd);
    ::close(fd);
    throw LockError("cannot lock " + shown.string());
  }
  waiter->abandoned = true;  // the thread now owns the descriptor
  log().debug("lock {} not had within {} ms; going ahead without it", shown.string(),
              timeout.count());
  return Lock();
}

}  // namespace velmor::utils::filelock
