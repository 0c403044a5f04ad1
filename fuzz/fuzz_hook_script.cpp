// libFuzzer target for the reading of a hook script: where git stops running it.
//
// The input is the script. Besides crashes, sanitizer reports and runaway recursion it checks:
//  - the script read through a view of a longer buffer reads as the script alone (nothing is
//    read past its end, even where memory goes on);
//  - the statement that ends the script starts no later than it ends, and within the script.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmor/hooks/hook_script.hpp"

namespace {

using velmor::hooks::hook_script::Reach;
using velmor::hooks::hook_script::reach;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

bool same(const Reach& a, const Reach& b) {
  if (a.understood != b.understood || a.end.has_value() != b.end.has_value()) return false;
  if (!a.end) return true;
  return a.end->first_line == b.end->first_line && a.end->last_line == b.end->last_line &&
         a.end->starts_line == b.end->starts_line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Reach found = reach(text);

  const std::string longer = std::string(text) + "\n'\"`$( exit 1\nEOF\nfi\n";
  if (!same(reach(std::string_view(longer).substr(0, size)), found))
    fail("read past the end of the script");

  if (found.end) {
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    if (found.end->first_line > found.end->last_line)
      fail("an end statement that ends before it starts");
    if (found.end->last_line > lines) fail("an end statement past the last line");
    if (!found.understood) fail("an end statement in a script not understood");
  }
  return 0;
}
