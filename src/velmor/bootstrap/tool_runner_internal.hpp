#pragma once
// Pieces shared by the tool runner's source files; not part of its interface.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmor::bootstrap::tool_runner::detail {

// File bytes as the tools read them: UTF-8 with U+FFFD for bad bytes, CR LF and a lone CR
// turned into LF. Works in place when nothing needs changing.
void decode_text(std::string& bytes);

// One non-directory entry met by walk_tree.
struct WalkFile {
  std::string_view name;            // the bare name; NUL-terminated
  const std::string& rel;           // repository-relative path, "/" separators
  const std::filesystem::path& abs; // a link's own path (not resolved); empty for others
  bool is_link = false;             // a symbolic link (to a file, or dangling)
  bool is_regular = false;          // listed as a regular file (no link)
  int dir_fd = -1;                  // the open folder holding the entry
};

// Walks the tree below `root` top-down, depth first, in the order the file system lists
// entries: a folder's files (anything but a folder or a link to one) before its
// subfolders. Folders for which `prune` answers true are not entered, links to folders are
// never followed, and a folder that cannot be read is passed over. `visit` returns false to
// stop the whole walk.
void walk_tree(const std::filesystem::path& root,
               const std::function<bool(std::string_view dirname)>& prune,
               const std::function<bool(const WalkFile&)>& visit);

}  // namespace velmor::bootstrap::tool_runner::detail
