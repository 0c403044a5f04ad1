#include "velmor/hooks/installer.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/git_files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/repo/git.hpp"

namespace velmor::hooks::installer {

namespace fs = std::filesystem;

namespace {

constexpr auto& log = base::log<"velmor_precommit.hooks.installer">;

std::optional<std::string> home_of(const std::string& user) {
  if (user.empty()) {
    // git takes HOME as it is; only an unset HOME leaves "~" unexpanded.
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return std::string(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// Drops "." and empty components ("a/./b//" -> "a/b"); ".." stays, since a link may sit
// before it. The path names the same place, written as people write it.
fs::path tidy(const fs::path& path) {
  fs::path out = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.empty() ? fs::path(".") : out;
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    const fs::path candidate = fs::path(folder.empty() ? "." : std::string(folder)) / std::string(name);
    if (base::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

fs::path expand_hooks_path(const fs::path& repo_root, std::string_view raw) {
  fs::path path{std::string(raw)};
  if (raw.starts_with('~')) {
    const std::size_t slash = raw.find('/');
    const std::string user(raw.substr(1, (slash == std::string_view::npos ? raw.size() : slash) - 1));
    if (auto home = home_of(user)) {
      path = fs::path(*home + std::string(slash == std::string_view::npos ? "" : raw.substr(slash)));
    }
  }
  return tidy(path.is_absolute() ? path : repo_root / path);
}

std::optional<fs::path> common_git_dir(const fs::path& repo_root) {
  std::optional<base::git_files::GitDirs> dirs = base::git_files::locate(repo_root);
  if (!dirs) return std::nullopt;
  return std::move(dirs->common);
}

fs::path resolve_hooks_dir(const fs::path& repo_root) {
  // The commit road asks this on every person's commit: git is started only where its files
  // leave the answer unsure.
  if (const std::optional<base::git_files::GitDirs> dirs =
          base::git_files::locate_as_git(repo_root, base::git_files::Reads::refs)) {
    if (std::optional<fs::path> hooks = base::git_files::hooks_dir(*dirs)) return tidy(*hooks);
  }
  try {
    const repo::GitResult result = repo::run_git(
        {.args = {"rev-parse", "--git-path", "hooks"}, .cwd = repo_root, .timeout = GIT_TIMEOUT});
    if (result.ok()) {
      const std::string answer(base::strip(base::first_line(base::decode_utf8_lossy(result.out))));
      if (!answer.empty()) {
        fs::path hooks{answer};
        return tidy(hooks.is_absolute() ? hooks : repo_root / hooks);
      }
    }
    log().debug("git rev-parse --git-path hooks gave no answer in {}", repo_root.string());
  } catch (const std::exception& error) {
    log().debug("git rev-parse --git-path hooks failed: {}", error.what());
  }
  if (auto common = common_git_dir(repo_root)) return tidy(*common / "hooks");
  return tidy(repo_root / "hooks");
}

std::optional<SharedHooks> shared_hooks_folder(const fs::path& repo_root,
                                               const fs::path& hooks_dir) {
  const auto git_dir = common_git_dir(repo_root);
  if ((git_dir && base::resolves_inside(*git_dir, hooks_dir)) ||
      !base::resolves_inside(repo_root, hooks_dir))
    return std::nullopt;
  std::error_code ec;
  const fs::path folder =
      fs::weakly_canonical(hooks_dir, ec).lexically_relative(fs::weakly_canonical(repo_root, ec));
  if (ec || folder.empty() || *folder.begin() == "..") return std::nullopt;
  repo::GitRequest request{
      .args = {"ls-files", "--cached", "--others", "--exclude-standard", "-t", "--"},
      .cwd = repo_root,
      .timeout = GIT_TIMEOUT};
  for (const GitHook& hook : GIT_HOOKS)
    request.args.push_back((folder / std::string(hook.name)).generic_string());
  try {
    const repo::GitResult result = repo::run_git(std::move(request));
    if (!result.ok()) return std::nullopt;
    std::optional<SharedHooks> shared;
    // "H <path>" and its kin for a tracked file, "? <path>" for one git does not ignore.
    for (std::string_view line : base::split_lines_basic(result.out)) {
      if (line.size() < 2) continue;
      if (!shared) shared = SharedHooks{folder.generic_string(), false};
      shared->tracked = shared->tracked || line.front() != '?';
    }
    return shared;
  } catch (const std::exception& error) {
    log().debug("git ls-files of the hooks folder failed: {}", error.what());
    return std::nullopt;
  }
}

std::string shared_hooks_note(const SharedHooks& shared) {
  return std::string(shared.tracked ? "tracked in this repository"
                                    : "in the work tree, and git does not ignore it") +
         ": a commit of it shares velmor's lines in its hooks with every clone";
}

}  // namespace velmor::hooks::installer
