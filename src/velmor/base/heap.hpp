// The heap of a process that ends once its work is done, and getting it ready for a burst of
// small allocations, such as a walk over a long log.

#pragma once

#include <cstddef>

namespace velmor::base {

// Large blocks come from the heap, and memory freed stays in it until the process ends: where
// every page fault is dear (a virtual machine takes tens of microseconds for one), memory given
// back is paid for again when it is taken again. For a command that ends once its work is done;
// one that keeps running (a server, a watch) would keep what it once needed for good. Set by the
// entry point before the command runs.
void keep_heap_until_exit();

// Readies this thread's heap for about `bytes` more of allocations, in a process that keeps its
// heap until it exits (elsewhere it does nothing): a walk that gathers a few MiB spends more in
// faults than in its work, so the heap grows in one step, its memory in 2 MiB pages where the
// system allows them. Affects only allocation; the first call of the process counts, later ones
// do nothing. For the main thread, whose heap is the process's data segment.
void expect_allocations(std::size_t bytes);

}  // namespace velmor::base
