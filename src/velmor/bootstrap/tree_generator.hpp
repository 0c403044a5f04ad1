#pragma once
// The directory tree that opens a bootstrap conversation: a compact text picture of the
// repository for the remote analysis agent, which then asks for files by the paths it saw.
//
// Layout: the first line is the root's own name followed by "/"; below it one line per
// entry, indented by two blanks per level, directories (with a trailing "/") before files,
// each group sorted by name. What the bootstrap tools never show stays out here as well:
// the always-pruned directory names, paths the root's ".gitignore" / ".velmorignore"
// exclude, and symbolic links whose target leaves the repository. Directories at the depth
// limit are shown but not opened. The text is bounded: a folder shows at most
// MAX_ENTRIES_PER_DIR entries and the whole tree at most MAX_TREE_LINES lines, each cut
// marked by a line "... (<n> more)".

#include <cstddef>
#include <filesystem>
#include <string>

namespace velmor::bootstrap::tree_generator {

inline constexpr std::size_t MAX_ENTRIES_PER_DIR = 200;
inline constexpr std::size_t MAX_TREE_LINES = 4000;

// The tree of `root` down to `max_depth` levels (the root's entries are level 1). Folders
// that cannot be read are shown without contents; never throws for them. A root that is
// not a directory gives just its name line.
std::string generate_directory_tree(const std::filesystem::path& root, int max_depth = 4);

}  // namespace velmor::bootstrap::tree_generator
