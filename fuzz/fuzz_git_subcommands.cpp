// libFuzzer target for the hooks' reading of a shell line: which git subcommands it runs.
//
// The input is the shell line. Besides crashes and sanitizer reports it checks:
//  - the line read through a view of a longer buffer gives what the line alone gives (nothing
//    is read past the end of the line, even where memory goes on);
//  - no subcommand is an option, and there are no more subcommands than simple commands;
//  - a line without quotes or backslashes, twice on two lines, gives its subcommands twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/repo/git_subcommands.hpp"

namespace {

using velmor::repo::git_subcommands;

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "property broken: %s\nline: %.*s\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> found = git_subcommands(line);

  // Bytes after the line that would change the answer if they were read.
  const std::string longer = std::string(line) + "\" 'x\\; git push; git commit\n";
  if (git_subcommands(std::string_view(longer).substr(0, size)) != found) {
    fail("read past the end of the line", line);
  }

  std::size_t separators = 0;
  for (const char c : line) {
    if (std::string_view(";&|\n()`").find(c) != std::string_view::npos) ++separators;
  }
  if (found.size() > separators + 1) fail("more subcommands than commands", line);
  for (const std::string& sub : found) {
    if (!sub.empty() && sub.front() == '-') fail("an option taken for the subcommand", line);
  }

  if (line.find_first_of("'\"\\") == std::string_view::npos) {
    std::vector<std::string> twice = found;
    twice.insert(twice.end(), found.begin(), found.end());
    if (git_subcommands(std::string(line) + "\n" + std::string(line)) != twice) {
      fail("a second line changes the first", line);
    }
  }
  return 0;
}
