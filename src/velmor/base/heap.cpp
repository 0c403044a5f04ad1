#include "velmor/base/heap.hpp"

#include <malloc.h>

#include <atomic>

namespace velmor::base {

void keep_heap_until_exit() {
  static std::atomic<bool> kept{false};
  if (kept.exchange(true)) return;
  // glibc takes no mmap threshold above 32 MiB.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // What is freed at the top stays for the next allocation instead of going back, and back.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace velmor::base
