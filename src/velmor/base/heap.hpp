// Getting the heap ready for a burst of small allocations, such as a walk over a long log.

#pragma once

#include <cstddef>

namespace velmor::base {

// Readies this thread's heap for about `bytes` more of allocations. Where every page fault is
// dear (a virtual machine takes tens of microseconds for one), a walk that gathers a few MiB
// spends more in faults than in its work: the heap grows in one step, its memory comes in
// 2 MiB pages where the system allows them, and large blocks stay in it, so that memory freed
// by a growing vector is used again instead of mapped anew. Affects only allocation; the first
// call of the process counts, later ones do nothing. For the main thread, whose heap is the
// process's data segment; elsewhere it only keeps large blocks in the heap.
void expect_allocations(std::size_t bytes);

}  // namespace velmor::base
