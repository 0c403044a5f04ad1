#pragma once
// simdjson, loaded on first use instead of at start.
//
// Debian ships simdjson as a shared library only, and that library needs the shared
// libstdc++; loading both costs every start of velmor (every hook of every tool call)
// their symbol relocations. The DOM parser's code is inline in <simdjson.h> apart from a
// few functions, which jsonl_simdjson.cpp fetches from the library when a reader first asks
// for them.

namespace velmor::base::detail {

// True once the library is loaded (tried once per process); false when it cannot be, and
// the readers then parse with parse_json alone.
bool load_simdjson();

}  // namespace velmor::base::detail
