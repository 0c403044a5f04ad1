#pragma once
// The git-hook side of velmor's installer: the markers that identify the hook files velmor
// writes, the names of the scripts those hooks run, and where git looks for a repository's
// hooks. Writing and merging the hook files builds on these; everything here only reads.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmor::hooks::installer {

// Written into the generated `pre-commit` and `post-commit` files so that velmor recognises
// its own hooks (and the lines it owns inside a hook that was there before).
inline constexpr std::string_view VELMOR_MARKER = "# >>> velmor pre-commit hook >>>";
inline constexpr std::string_view VELMOR_POST_COMMIT_MARKER = "# >>> velmor post-commit hook >>>";

// The git hook files velmor installs, inside the hooks directory.
inline constexpr std::string_view PRE_COMMIT_HOOK = "pre-commit";
inline constexpr std::string_view POST_COMMIT_HOOK = "post-commit";

// The scripts the hooks run, relative to the repository root.
inline constexpr std::string_view ATTESTATION_CHECK_SCRIPT = "scripts/velmor-attestation-check.sh";
inline constexpr std::string_view POST_COMMIT_UPLOAD_SCRIPT = "scripts/velmor-post-commit-upload.sh";

// How long one git query may take before it counts as unanswered.
inline constexpr std::chrono::seconds GIT_TIMEOUT{10};

// The directory in which git looks for this repository's hooks: what git itself reports
// (`core.hooksPath` with "~" expanded, resolved against the working tree; else the hooks
// folder of the common git directory, shared by linked worktrees). When git cannot be asked,
// the same is worked out from disk without `core.hooksPath`; a repository without a `.git`
// entry is taken to be bare, with its hooks in `<repo_root>/hooks`. Never fails.
std::filesystem::path resolve_hooks_dir(const std::filesystem::path& repo_root);

// A `core.hooksPath` value as git reads it: a leading "~" or "~user" expanded to that home
// folder (left as it is when the home folder is unknown), then a relative path taken from
// the repository root. "." and empty components are dropped ("./hooks/" -> <root>/hooks).
std::filesystem::path expand_hooks_path(const std::filesystem::path& repo_root, std::string_view raw);

// The common git directory from disk: `.git` itself, or the folder a `.git` file points to
// (following its `commondir` for a linked worktree). nullopt without a usable `.git` entry.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& repo_root);

}  // namespace velmor::hooks::installer
