// The heap of a process that ends once its work is done.

#pragma once

namespace velmor::base {

// Large blocks come from the heap, and memory freed stays in it until the process ends: where
// every page fault is dear (a virtual machine takes tens of microseconds for one), memory given
// back is paid for again when it is taken again. For a command that ends once its work is done;
// one that keeps running (a server, a watch) would keep what it once needed for good. Set by the
// entry point before the command runs.
void keep_heap_until_exit();

}  // namespace velmor::base
