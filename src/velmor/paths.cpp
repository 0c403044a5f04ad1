#include "velmor/paths.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "velmor/base/git_files.hpp"

namespace velmor::paths {

namespace fs = std::filesystem;

namespace {

// `root / tail` as one string and one path: the hook commands build these paths on every run,
// and each `/` splits the path it grows into its parts again. The text is what `/` gives: a
// separator only after a root that ends in a name, and an absolute tail replaces the root.
fs::path joined(const fs::path& root, std::string_view tail) {
  if (!tail.empty() && tail.front() == '/') return fs::path(tail);
  const std::string& base = root.native();
  std::string text;
  text.reserve(base.size() + 1 + tail.size());
  text = base;
  if (!base.empty() && base.back() != '/') text += '/';
  text += tail;
  return fs::path(std::move(text));
}

// `root / first / second`, the second part given as a slug or key is.
fs::path joined(const fs::path& root, std::string_view first, std::string_view second) {
  if (!second.empty() && second.front() == '/') return fs::path(second);
  std::string tail;
  tail.reserve(first.size() + 1 + second.size());
  tail = first;
  tail += '/';
  tail += second;
  return joined(root, tail);
}

bool is_plain_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr std::string_view kRepo = ".velmor";
constexpr std::string_view kPlatform = ".velmor/.platform";
constexpr std::string_view kLedger = ".velmor/.platform/ledger";
constexpr std::string_view kLoop = ".velmor/.platform/loop";
constexpr std::string_view kSessions = ".velmor/.platform/sessions";
constexpr std::string_view kSealed = ".velmor/.platform/sealed";

}  // namespace

fs::path records_root(const fs::path& repo_root) {
  // Relative roots (the forms opened beneath a root) stay as they are.
  if (!repo_root.is_absolute()) return repo_root;
  // The usual checkout has a `.git` folder: one lstat and done.
  struct stat st {};
  const fs::path dot_git = joined(repo_root, ".git");
  if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return repo_root;
  // Only a linked worktree's folder names the common one; a submodule's does not.
  const std::optional<base::git_files::GitDirs> dirs = base::git_files::locate(repo_root);
  if (!dirs || dirs->common == dirs->own) return repo_root;
  fs::path common = dirs->common.lexically_normal();
  if (!common.has_filename()) common = common.parent_path();
  // The main checkout is the folder whose `.git` is the common folder. A bare repository has
  // none: its worktrees keep their own records.
  const fs::path main = common.parent_path();
  if (common.filename() != ".git" || !is_plain_folder(joined(main, ".git"))) return repo_root;
  return main;
}

fs::path repo_dir(const fs::path& repo_root) { return joined(repo_root, kRepo); }

fs::path legacy_dir(const fs::path& repo_root) { return repo_dir(repo_root); }

fs::path platform_dir(const fs::path& repo_root) { return joined(repo_root, kPlatform); }

fs::path config_yaml(const fs::path& repo_root) {
  return joined(repo_root, ".velmor/.platform/config.yaml");
}

fs::path rules_yaml(const fs::path& repo_root) {
  return joined(repo_root, ".velmor/.platform/ruzizorezed.yaml");
}

fs::path resolve(const fs::path& repo_root, std::string_view name) {
  return platform_dir(repo_root) / fs::path(std::string(name));
}

fs::path guidance_file(const fs::path& repo_root) {
  return joined(repo_root, ".velmor/.platform/agent-guidance.md");
}

fs::path changes_dir(const fs::path& repo_root) { return joined(repo_root, ".velmor/changes"); }

fs::path ledger_dir(const fs::path& repo_root) { return joined(records_root(repo_root), kLedger); }

fs::path ledger_jsonl(const fs::path& repo_root, std::string_view slug) {
  return joined(records_root(repo_root), kLedger, std::string(slug) + ".jsonl");
}

fs::path loop_dir(const fs::path& repo_root) { return joined(records_root(repo_root), kLoop); }

fs::path loop_yaml(const fs::path& repo_root, std::string_view slug) {
  return joined(records_root(repo_root), kLoop, std::string(slug) + ".yaml");
}

fs::path loop_pointer(const fs::path& repo_root, std::string_view key) {
  return joined(records_root(repo_root), kLoop, ".active-" + std::string(key));
}

fs::path sessions_dir(const fs::path& repo_root) { return joined(repo_root, kSessions); }

fs::path session_starts(const fs::path& repo_root) {
  return joined(repo_root, ".velmor/.platform/sessions/session-starts.json");
}

fs::path attestations_dir(const fs::path& repo_root) {
  return joined(records_root(repo_root), ".velmor/.platform/attestations");
}

fs::path sealed_dir(const fs::path& repo_root) { return joined(records_root(repo_root), kSealed); }

fs::path sealed_slug_dir(const fs::path& repo_root, std::string_view slug) {
  return joined(records_root(repo_root), kSealed, slug);
}

fs::path commits_dir(const fs::path& repo_root) {
  return joined(repo_root, ".velmor/.platform/commits");
}

fs::path hooks_log(const fs::path& repo_root) {
  return joined(repo_root, ".velmor/.platform/hooks.log");
}

fs::path outbox_dir(const fs::path& repo_root) {
  return joined(repo_root, ".velmor/.platform/outbox");
}

std::vector<fs::path> private_places(const fs::path& repo_root) {
  return {ledger_dir(repo_root), loop_dir(repo_root),     attestations_dir(repo_root),
          sealed_dir(repo_root), sessions_dir(repo_root), commits_dir(repo_root),
          hooks_log(repo_root),  outbox_dir(repo_root)};
}

fs::path example_attestation(const fs::path& repo_root) {
  return joined(repo_root, ".velmor/.platform/example-attestation.yaml");
}

}  // namespace velmor::paths
