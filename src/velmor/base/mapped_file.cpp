#include "velmor/base/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace velmor::base {

namespace {

// The mappings watched for lost pages. A fixed table: the bus-error handler may only read
// memory that never moves.
struct Guard {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> low{0};
  std::atomic<std::uintptr_t> high{0};
  std::atomic<bool> lost{false};
};
constexpr int kGuards = 32;
Guard g_guards[kGuards];
std::uintptr_t g_page = 4096;
struct sigaction g_previous {};

void on_bus_error(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0) {
    for (Guard& guard : g_guards) {
      const std::uintptr_t low = guard.low.load(std::memory_order_acquire);
      if (low == 0 || at < low || at >= guard.high.load(std::memory_order_acquire)) continue;
      // A page past the file's new end: zeros in its place, and the reader is told.
      void* page = reinterpret_cast<void*>(at & ~(g_page - 1));
      if (::mmap(page, g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
          MAP_FAILED) {
        guard.lost.store(true, std::memory_order_release);
        return;
      }
    }
  }
  // Not ours: whatever handled it before does.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  ::sigaction(SIGBUS, &g_previous, nullptr);
  if (info->si_code <= 0) ::raise(signal);  // sent, not a fault: a fault repeats on return
}

bool install_handler() {
  static const bool installed = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page = static_cast<std::uintptr_t>(page);
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &g_previous) == 0;
  }();
  return installed;
}

int take_guard(const char* data, std::size_t size) {
  for (int i = 0; i < kGuards; ++i) {
    bool expected = false;
    if (!g_guards[i].used.compare_exchange_strong(expected, true)) continue;
    g_guards[i].lost.store(false);
    g_guards[i].high.store(reinterpret_cast<std::uintptr_t>(data) + size,
                           std::memory_order_release);
    g_guards[i].low.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
    return i;
  }
  return -1;
}

}  // namespace

MappedFile MappedFile::open(const std::filesystem::path& path, std::uint64_t max_bytes,
                            Status& status, Pages pages) {
  MappedFile out;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    status = Status::open_failed;
    return out;
  }
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode) ||
      (max_bytes != 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)) {
    ::close(fd);
    status = !stated                ? Status::open_failed
             : !S_ISREG(st.st_mode) ? Status::not_regular
                                    : Status::too_large;
    return out;
  }
  status = Status::ok;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    return out;
  }
  if (!install_handler()) {
    ::close(fd);
    status = Status::map_failed;
    return out;
  }
  const int populate = pages == Pages::whole ? MAP_POPULATE : 0;
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | populate, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) {
    status = Status::map_failed;
    return out;
  }
  const int guard = take_guard(static_cast<const char*>(data), size);
  if (guard < 0) {
    ::munmap(data, size);
    status = Status::map_failed;
    return out;
  }
  out.data_ = static_cast<const char*>(data);
  out.size_ = size;
  out.guard_ = guard;
  return out;
}

void MappedFile::read_ahead(std::size_t from, std::size_t to) const {
#ifdef MADV_POPULATE_READ
  to = std::min(to, size_);
  if (from >= to) return;
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(data_);
  const std::uintptr_t low = (base + from) & ~(g_page - 1);
  // Best effort: an older kernel refuses it, and the pages come in as they are read.
  ::madvise(reinterpret_cast<void*>(low), base + to - low, MADV_POPULATE_READ);
#else
  (void)from;
  (void)to;
#endif
}

void MappedFile::let_go(std::size_t to) const {
  to = std::min(to, size_);
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(data_);
  const std::uintptr_t high = (base + to) & ~(g_page - 1);
  if (high > base) ::madvise(const_cast<char*>(data_), high - base, MADV_DONTNEED);
}

bool MappedFile::changed() const {
  return guard_ >= 0 && g_guards[guard_].lost.load(std::memory_order_acquire);
}

void MappedFile::release() {
  if (guard_ >= 0) {
    Guard& guard = g_guards[guard_];
    guard.low.store(0, std::memory_order_release);
    guard.high.store(0, std::memory_order_release);
    ::munmap(const_cast<char*>(data_), size_);
    guard.used.store(false, std::memory_order_release);
  }
  data_ = nullptr;
  size_ = 0;
  guard_ = -1;
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      guard_(std::exchange(other.guard_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    guard_ = std::exchange(other.guard_, -1);
  }
  return *this;
}

}  // namespace velmor::base
