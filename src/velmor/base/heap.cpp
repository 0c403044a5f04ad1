#include "velmor/base/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace velmor::base {

namespace {

std::atomic<bool> g_kept{false};

}  // namespace

void keep_heap_until_exit() {
  if (g_kept.exchange(true)) return;
  // glibc takes no mmap threshold above 32 MiB.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // What is freed at the top stays for the next allocation instead of going back, and back.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void expect_allocations(std::size_t bytes) {
  static std::atomic<bool> done{false};
  if (!g_kept.load() || done.exchange(true)) return;
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  bytes = std::clamp(bytes, kHugePage, std::size_t{16} << 20);
  bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);

  // Grow the heap now, in one step, so that its 2 MiB pages can be asked for before any of
  // its new memory is touched (a later growth is a mapping of its own, in small pages). The
  // block spans the growth: allocating it touches only its first and last page, which stay
  // outside the huge pages.
  ::mallopt(M_TOP_PAD, 0);
  const auto before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // Through a volatile pointer: the compiler may drop an allocation that nothing uses.
  void* volatile block = std::malloc(bytes);
  std::free(block);
  ::mallopt(M_TOP_PAD, static_cast<int>(bytes));
  const auto after = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (before == static_cast<std::uintptr_t>(-1) || after <= before) return;
  const std::uintptr_t from = (before + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = after & ~(kHugePage - 1);
  if (to <= from) return;
  // Refused where transparent huge pages are off: the heap then keeps its small pages.
  if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) != 0) return;

  // The free top of the heap up to the first huge page is taken by a block that is never
  // used, so that what comes next is served from huge pages and not from up to 2 MiB of
  // small ones first. Only its header is ever touched.
  const std::uintptr_t top = after - ::mallinfo2().keepcost;
  constexpr std::uintptr_t kHeader = sizeof(std::size_t);
  if (top < from && from - top > 4 * kHeader) {
    [[maybe_unused]] void* volatile filler = std::malloc(from - top - kHeader);
  }
}

}  // namespace velmor::base
