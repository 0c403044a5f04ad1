#pragma once
// What the installer's two halves (git hooks, agent rows) share.

#include <cstdint>
#include <filesystem>
#include <string>

#include "velmor/base/files.hpp"
#include "velmor/hooks/installer.hpp"

namespace velmor::hooks::installer::detail {

inline constexpr std::uintmax_t kMaxHookFile = 4 * 1024 * 1024;

bool is_link(const std::filesystem::path& path);

// Files are read and written through an opened folder, by name, never following a link.
base::FileRead read_at(int dir_fd, const std::string& name,
                       const std::filesystem::path& shown_path);

// The path as printed: relative to the repository when it lies there. The last component is not
// resolved, so a link is shown where it stands.
std::string shown(const std::filesystem::path& path, const std::filesystem::path& repo_root);

// The git hooks' part of install_hooks.
void install_git_hooks(const std::filesystem::path& repo_root, const InstallOptions& options,
                       InstallResult& result);

}  // namespace velmor::hooks::installer::detail
