#pragma once
// How far git gets through a shell hook script. A hook that ends in `exec` (the pre-commit
// framework's generated hooks do) or `exit` never runs lines placed after that point, so
// velmor's lines must stand before it, and the doctor must tell when they do not.
//
// The reader knows the shell's grammar well enough for hook scripts: quotes, escapes,
// comments, here-documents, command and parameter substitutions, arrays, and the compound
// commands. Anything it cannot follow leaves the script "not understood", and callers then
// change nothing on a guess.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmor::hooks::hook_script {

// A statement of the script's top level, by its lines (0-based, inclusive).
struct Statement {
  std::size_t first_line = 0;
  std::size_t last_line = 0;
  bool starts_line = false;  // nothing of another statement stands before it on its first line
};

struct Reach {
  bool understood = false;
  // The first top-level statement after which nothing runs: an `exit`, an `exec` of a
  // command, a brace group holding one, or an `if` that has an `else` and ends in one on
  // every branch. Unset when git runs the script to its end.
  std::optional<Statement> end;

  // Whether a line of the script can run: it stands at or before the end statement. A line
  // inside that statement (a branch of an `if`) counts as reached. Unknown counts as reached.
  bool reaches(std::size_t line) const { return !understood || !end || line <= end->last_line; }
};

// Reads `text` as a shell script.
Reach reach(std::string_view text);

}  // namespace velmor::hooks::hook_script
