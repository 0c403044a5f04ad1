#pragma once
// Whether anything is staged, told from git's own files without starting git: starting git
// costs more than the rest of a short command, and mostly nothing is staged.

#include <filesystem>

namespace velmor::repo {

// True only when `git diff --cached`, run in `repo_root` (the top of a work tree), is sure to
// list nothing: HEAD's ref is unborn and the index holds no entries, or the index's cached
// root tree is HEAD's commit's tree. False means "ask git": whenever an environment variable
// could send git elsewhere, or anything read is missing, unexpected, too large or corrupt.
// Reads only small files under the git folder and never throws.
bool nothing_staged(const std::filesystem::path& repo_root);

}  // namespace velmor::repo
