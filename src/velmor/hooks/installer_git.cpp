// Writing velmor's git hooks: a block of lines between markers in each hook script, placed where
// git reaches it, or an item of the pre-commit framework's configuration for the hooks that
// framework generated.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/hooks/hook_script.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/hooks/installer_internal.hpp"
#include "velmor/hooks/precommit_framework.hpp"

namespace velmor::hooks::installer {

namespace fs = std::filesystem;
namespace framework = precommit_framework;

namespace detail {

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

base::FileRead read_at(int dir_fd, const std::string& name, const fs::path& shown_path) {
  try {
    const base::UniqueFd fd = base::open_file_at(dir_fd, name, O_RDONLY, shown_path);
    return base::read_open_file(fd.get(), kMaxHookFile);
  } catch (const std::exception& e) {
    base::FileRead failed;
    failed.error = e.what();
    return failed;
  }
}

std::string shown(const fs::path& path, const fs::path& repo_root) {
  std::error_code ec;
  const fs::path placed = fs::weakly_canonical(path.parent_path(), ec) / path.filename();
  const fs::path relative = placed.lexically_relative(fs::weakly_canonical(repo_root, ec));
  if (!relative.empty() && *relative.begin() != "..") return relative.generic_string();
  return path.string();
}

}  // namespace detail

namespace {

using detail::read_at;
using detail::shown;

constexpr auto& git_log = base::log<"velmor_precommit.hooks.installer">;

// The interpreter line of a hook file velmor creates.
constexpr std::string_view kShebang = "#!/bin/sh\n";

// How long the pre-commit framework may take to say its version.
constexpr std::chrono::seconds kVersionTimeout{5};

HookOutcome refused(std::string message, std::string to_add = "") {
  return {HookStatus::refused, std::move(message), std::move(to_add)};
}

// make_executable on a file of an opened folder; whether the mode had to change.
bool make_executable_at(int dir_fd, const std::string& name, const fs::path& shown_path) {
  const base::UniqueFd fd = base::open_file_at(dir_fd, name, O_RDONLY, shown_path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw fs::filesystem_error("cannot read the mode of", shown_path,
                               std::error_code(errno, std::generic_category()));
  }
  mode_t add = S_IXUSR;
  if ((st.st_mode & S_IRGRP) != 0) add |= S_IXGRP;
  if ((st.st_mode & S_IROTH) != 0) add |= S_IXOTH;
  if ((st.st_mode & add) == add) return false;
  if (::fchmod(fd.get(), (st.st_mode & 07777) | add) != 0) {
    throw fs::filesystem_error("cannot change the mode of", shown_path,
                               std::error_code(errno, std::generic_category()));
  }
  return true;
}

// A file its owner made read-only is left alone, whoever runs set-up (root may write anyway).
bool writable_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if ((st.st_mode & 0222) == 0) return false;
  return ::faccessat(dir_fd, name.c_str(), W_OK, AT_EACCESS) == 0;
}

// A folder and the root it is reached from without "..": one of `roots`, as given or resolved.
struct Placed {
  fs::path root;
  fs::path relative;
};

std::optional<Placed> place_below(const fs::path& path, const std::vector<fs::path>& roots) {
  const auto try_root = [&](const fs::path& root) -> std::optional<Placed> {
    const fs::path relative = path.lexically_relative(root).lexically_normal();
    if (relative.empty()) return std::nullopt;
    for (const fs::path& part : relative) {
      if (part == "..") return std::nullopt;
    }
    return Placed{root, relative};
  };
  for (const fs::path& root : roots) {
    if (auto placed = try_root(root)) return placed;
  }
  for (const fs::path& root : roots) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(root, ec);
    if (ec) continue;
    if (auto placed = try_root(real)) return placed;
  }
  return std::nullopt;
}

// The lines velmor owns in one hook. velmor on PATH runs by itself: a shell of the script's own
// would cost every commit a process more, and the script does no more than that. Only its refusal
// (exit status 1) stops git, also in a hook of the user's under `set -e`: velmor's status is read
// on the right of `||`, where a failure of its own ends no script. Without velmor, the checkout's
// script (set-up's, or the team's) runs, or a blocking hook says that nothing was checked.
std::string hook_block(const GitHook& hook, std::string_view command) {
  std::string out(hook.begin);
  out += "\n# Managed by velmor (velmor setup hooks); edit outside these lines.\n";
  const auto words = base::split_whitespace(command);
  const std::string_view script = words.empty() ? std::string_view{} : words.back();
  const bool guarded = script.size() > 3 && script.substr(script.size() - 3) == ".sh";
  const std::string run =
      std::string(command) + std::string(hook.args) + (hook.blocking ? " || exit $?" : " || true");
  if (!guarded) return out + run + "\n" + std::string(hook.end) + "\n";
  out += "if command -v velmor >/dev/null 2>&1; then\n  " + std::string(hook.direct) +
         (hook.blocking ? " || [ $? -ne 1 ] || exit 1" : " || true") + "\n";
  out += "elif [ -f \"" + std::string(script) + "\" ]; then\n  " + run + "\n";
  // Said once a commit: commit-msg runs after pre-commit (or pre-merge-commit) has said it.
  if (hook.blocking && hook.name != COMMIT_MSG_HOOK) {
    out +=
        "else\n  echo \"velmor: not found on PATH, nor its script in this checkout: commit not "
        "checked\" >&2\n";
  }
  out += "fi\n" + std::string(hook.end) + "\n";
  return out;
}

// Whether a hook file without our lines may take them: a shell script (or no interpreter
// line at all, which git runs with sh).
bool is_shell_hook(const std::string& text) {
  if (text.rfind("#!", 0) != 0) return true;
  const std::string first(base::strip(base::first_line(text)));
  for (std::string_view shell :
       {"/sh", "/bash", "/dash", "/zsh", "/ksh", "env sh", "env bash", "env zsh"}) {
    const auto at = first.find(shell);
    if (at != std::string::npos) {
      const std::size_t after = at + shell.size();
      if (after == first.size() || first[after] == ' ' || first[after] == '\t') return true;
    }
  }
  return false;
}

// Where velmor's marked lines stand in a hook script: from the start of the begin marker to the
// end of the end marker's line. `broken`: a begin marker without its end.
struct BlockSpan {
  std::optional<framework::Span> span;
  bool broken = false;
};

BlockSpan find_block(std::string_view text, std::string_view begin, std::string_view end) {
  BlockSpan out;
  const std::size_t at = text.find(begin);
  if (at == std::string_view::npos) return out;
  const std::size_t stop = text.find(end, at);
  if (stop == std::string_view::npos) {
    out.broken = true;
    return out;
  }
  std::size_t after = stop + end.size();
  if (after < text.size() && text[after] == '\n') ++after;
  out.span = framework::Span{at, after};
  return out;
}

std::size_t line_of(std::string_view text, std::size_t offset) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) line += text[i] == '\n' ? 1 : 0;
  return line;
}

// The text without velmor's lines, and without the blank line set-up put before them.
std::string without_block(std::string_view text, framework::Span span) {
  std::size_t begin = span.begin;
  if (begin >= 2 && text[begin - 1] == '\n' && text[begin - 2] == '\n') --begin;
  return std::string(text.substr(0, begin)) + std::string(text.substr(span.end));
}

// The script with `block` where git reaches it: at the end, or right before the statement that
// ends the script (a final `exec` or `exit`). nullopt when the script cannot be read as shell,
// or that statement shares its first line with another one.
std::optional<std::string> with_block_placed(const std::string& text, const std::string& block) {
  const hook_script::Reach reach = hook_script::reach(text);
  if (!reach.understood) return std::nullopt;
  if (reach.end && !reach.end->starts_line) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string_view line : base::split_lines_basic(text)) lines.emplace_back(line);
  const std::size_t insert_at = reach.end ? reach.end->first_line : lines.size();
  std::string out;
  for (std::size_t i = 0; i < insert_at && i < lines.size(); ++i) out += lines[i] + "\n";
  if (!out.empty() && !base::is_blank(lines[std::min(insert_at, lines.size()) - 1])) out += "\n";
  out += block;
  for (std::size_t i = insert_at; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

std::string add_yourself(std::string_view command) {
  return " (add \"" + std::string(command) + "\" to it yourself, before any exec or exit)";
}

// One hook script that velmor writes itself. `dir` is the opened hooks folder.
HookOutcome write_git_hook(const fs::path& repo_root, int dir, const fs::path& hooks_dir,
                           const GitHook& hook, std::string_view command) {
  const std::string name(hook.name);
  const fs::path file = hooks_dir / name;
  const std::string where = shown(file, repo_root);
  const std::optional<mode_t> kind = base::entry_kind_at(dir, name);
  if (kind == S_IFLNK)
    return refused(where + " is a symbolic link; left unchanged" + add_yourself(command));
  const std::string block = hook_block(hook, command);
  if (!kind) {
    try {
      base::atomic_write_at(dir, name, std::string(kShebang) + block, file, 0755);
    } catch (const fs::filesystem_error& error) {
      if (error.code() != std::errc::permission_denied &&
          error.code() != std::errc::read_only_file_system)
        throw;
      return refused(where + " cannot be created (" + error.code().message() + "); add \"" +
                     std::string(command) + "\" to a " + name + " hook yourself");
    }
    return {HookStatus::installed, "installed at " + where, ""};
  }
  base::FileRead read = read_at(dir, name, file);
  if (!read) return refused(where + " is not a regular file that can be read; left unchanged");
  if (!base::is_valid_utf8(read.data)) return refused(where + " is not UTF-8 text; left unchanged");
  const std::string& text = read.data;
  const BlockSpan found = find_block(text, hook.begin, hook.end);
  if (found.broken)
    return refused(where + " has velmor's start marker without its end marker; left unchanged");
  if (!found.span && !is_shell_hook(text)) {
    return refused(where + " is not a shell script; left unchanged (add \"" + std::string(command) +
                   "\" to it yourself)");
  }
  if (!writable_at(dir, name))
    return refused(where + " is not writable; left unchanged" + add_yourself(command));

  std::string updated;
  bool moved = false;
  if (found.span && hook_script::reach(text).reaches(line_of(text, found.span->begin))) {
    updated = text.substr(0, found.span->begin) + block + text.substr(found.span->end);
  } else {
    // New, or standing after the exec or exit that ends the script (an earlier set-up put it
    // there): placed where git gets to.
    const std::string rest = found.span ? without_block(text, *found.span) : text;
    const std::optional<std::string> placed = with_block_placed(rest, block);
    if (!placed) {
      return refused(where + ": velmor cannot tell where its lines would run; left unchanged" +
                     add_yourself(command));
    }
    updated = *placed;
    moved = found.span.has_value();
  }
  const bool same = updated == text;
  if (!same) base::atomic_write_at(dir, name, updated, file);
  const bool mode_changed = make_executable_at(dir, name, file);
  if (!found.span) return {HookStatus::added_to_existing, "added to the existing " + where, ""};
  if (moved)
    return {
        HookStatus::updated,
        "updated " + where + " (velmor's lines moved before its exec or exit, where git runs them)",
        ""};
  // Still "updated" for the caller (velmor's lines are as they should be); the message says
  // whether anything was written.
  return {HookStatus::updated, same && !mode_changed ? where + " unchanged" : "updated " + where,
          ""};
}

// ---- the pre-commit framework ---------------------------------------------------------------

// What a hook written by hand runs when it runs velmor's check or upload.
std::vector<std::string> velmor_commands() {
  return {"velmor-attestation-check", "velmor check", "velmor-post-commit-upload",
          "velmor-pre-push"};
}

std::vector<framework::FrameworkHook> framework_hooks(const InstallOptions& options) {
  // Where the checkout has no copy of the scripts, velmor itself; only a check's refusal fails.
  const std::string check = "velmor check; [ $? -ne 1 ] || exit 1";
  return {
      {std::string(FRAMEWORK_CHECK_ID),
       "velmor attestation check",
       options.pre_commit_command,
       {std::string(PRE_COMMIT_HOOK), std::string(PRE_MERGE_COMMIT_HOOK)},
       "",
       check},
      {std::string(FRAMEWORK_UPLOAD_ID),
       "velmor post-commit upload",
       options.post_commit_command,
       {std::string(POST_COMMIT_HOOK), std::string(POST_MERGE_HOOK)},
       "",
       "velmor sync --git-hook >/dev/null 2>&1 || true"},
      {std::string(FRAMEWORK_PUSH_ID),
       "velmor pre-push records",
       options.pre_push_command,
       {std::string(PRE_PUSH_HOOK)},
       "",
       "velmor sync --pre-push=\"${PRE_COMMIT_REMOTE_NAME:-}\" </dev/null || true"},
      // The framework passes no message file here; the check finds the one git wrote.
      {std::string(FRAMEWORK_COMMIT_MSG_ID),
       "velmor commit message attestation",
       options.pre_commit_command,
       {std::string(COMMIT_MSG_HOOK)},
       std::string(COMMIT_MSG_OPTION),
       "velmor check --commit-msg; [ $? -ne 1 ] || exit 1"},
  };
}

// What the framework says its version is: the interpreter its hook runs it with, else the
// program on PATH.
std::optional<std::string> framework_version(const fs::path& repo_root,
                                             const std::optional<std::string>& python) {
  std::vector<std::vector<std::string>> tries;
  if (python) tries.push_back({*python, "-m", "pre_commit", "--version"});
  tries.push_back({"pre-commit", "--version"});
  for (const auto& argv : tries) {
    base::ProcessRequest request;
    request.argv = argv;
    request.cwd = repo_root;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kVersionTimeout);
    try {
      const base::ProcessResult result = base::run_process(request);
      if (result.ok()) return std::string(base::strip(base::first_line(result.out)));
    } catch (const std::exception& e) {
      git_log().debug("{} --version: {}", argv[0], e.what());
    }
  }
  return std::nullopt;
}

// The framework's configuration: where it is and what happened to it.
struct FrameworkConfig {
  HookOutcome outcome;  // its message names the configuration; the hook is added per hook
  bool placed = false;  // velmor's item is in it (written now or before)
  std::string note;     // said last, after the hook
};

// Said where velmor leaves its entry for the user to add.
constexpr char kByHand[] = ": add these lines to its repos list yourself";

// The framework's configuration file, its folder opened beneath the repository.
struct ConfigFile {
  base::UniqueFd dir;
  std::string name;
  fs::path path;
  std::string where;  // as the messages name it
};

// The configuration named `config_name`, reached without a link; nullopt, and why in `refusal`,
// where it is outside the repository or cannot be reached so.
std::optional<ConfigFile> reach_framework_config(const fs::path& repo_root,
                                                 const std::string& config_name,
                                                 const std::string& lines, HookOutcome& refusal) {
  const fs::path relative = fs::path(config_name).lexically_normal();
  const bool inside = !relative.empty() && relative.is_relative() &&
                      std::none_of(relative.begin(), relative.end(),
                                   [](const fs::path& part) { return part == ".."; });
  if (!inside) {
    refusal = refused("the pre-commit framework reads " + config_name +
                          ", outside the repository; left unchanged" + kByHand,
                      lines);
    return std::nullopt;
  }
  const fs::path path = repo_root / relative;
  const std::string where = shown(path, repo_root);
  if (base::first_link_beneath(repo_root, relative)) {
    refusal = refused(where + " is behind a symbolic link; left unchanged" + kByHand, lines);
    return std::nullopt;
  }
  base::UniqueFd dir;
  try {
    dir = base::open_dir_beneath(repo_root, relative.parent_path(), false);
  } catch (const std::exception& e) {
    refusal = refused(
        where + " cannot be reached (" + std::string(e.what()) + "); left unchanged" + kByHand,
        lines);
    return std::nullopt;
  }
  return ConfigFile{std::move(dir), relative.filename().string(), path, where};
}

using FrameworkVersion = std::function<std::optional<std::string>()>;

// A configuration velmor's item is not placed in, and why.
FrameworkConfig not_placed(HookOutcome outcome) {
  FrameworkConfig out;
  out.outcome = std::move(outcome);
  return out;
}

// A configuration where there was none: velmor's hooks alone.
FrameworkConfig create_framework_config(const ConfigFile& file,
                                        const std::vector<framework::FrameworkHook>& hooks,
                                        const FrameworkVersion& version) {
  const framework::StageNames names = framework::stage_names_for(base::Json::object(), version);
  base::atomic_write_at(file.dir.get(), file.name,
                        "repos:\n" + framework::entry_lines(hooks, names, 0), file.path, 0644);
  return {.outcome = {HookStatus::installed, "created " + file.where + " with velmor's hooks", ""},
          .placed = true,
          .note = framework_stage_note(file.where)};
}

// velmor's hooks placed in the configuration the user keeps (`text`), where that is safe and
// they are not there already.
FrameworkConfig place_in_framework_config(const ConfigFile& file, const std::string& text,
                                          const std::vector<framework::FrameworkHook>& hooks,
                                          const FrameworkVersion& version) {
  FrameworkConfig out;
  const std::string& where = file.where;
  if (!base::is_valid_utf8(text)) {
    out.outcome = {HookStatus::invalid,
                   where + " is not valid YAML (not UTF-8 text); left unchanged", ""};
    return out;
  }
  const base::YamlLoad load = base::load_yaml(text);
  if (!load.ok()) {
    out.outcome = {HookStatus::invalid,
                   where + " is not valid YAML (" + load.message + "); left unchanged", ""};
    return out;
  }
  const framework::Located located = framework::locate(text);
  if (!located.span && !located.broken &&
      framework::mentions(load.value,
                          {std::string(FRAMEWORK_CHECK_ID), std::string(FRAMEWORK_UPLOAD_ID),
                           std::string(FRAMEWORK_PUSH_ID), std::string(FRAMEWORK_COMMIT_MSG_ID)},
                          velmor_commands())) {
    out.outcome = {HookStatus::updated, where + " runs velmor's hooks already; left as it is", ""};
    out.placed = true;
    return out;
  }
  const framework::StageNames names = framework::stage_names_for(load.value, version);
  const framework::Placement placement = framework::place_entry(text, hooks, names);
  const std::string wanted = framework::entry_lines(hooks, names, 0);
  if (!placement.text) {
    out.outcome = refused("velmor's hooks cannot be placed in " + where + " safely (" +
                              placement.why + "); left unchanged" + kByHand,
                          wanted);
    return out;
  }
  if (*placement.text == text) {
    out.outcome = {HookStatus::updated, where + " unchanged", ""};
    out.placed = true;
    return out;
  }
  if (!writable_at(file.dir.get(), file.name)) {
    out.outcome = refused(where + " is not writable; left unchanged" + kByHand, wanted);
    return out;
  }
  base::atomic_write_at(file.dir.get(), file.name, *placement.text, file.path);
  out.outcome =
      located.span
          ? HookOutcome{HookStatus::updated, "updated velmor's hooks in " + where, ""}
          : HookOutcome{HookStatus::added_to_existing, "added velmor's hooks to " + where, ""};
  out.note = framework_stage_note(where);
  out.placed = true;
  return out;
}

FrameworkConfig place_framework_entry(const fs::path& repo_root, const std::string& config_name,
                                      const std::optional<std::string>& python,
                                      const InstallOptions& options) {
  const std::vector<framework::FrameworkHook> hooks = framework_hooks(options);
  const std::string lines = framework::entry_lines(hooks, framework::StageNames::former, 0);
  HookOutcome refusal;
  const std::optional<ConfigFile> file =
      reach_framework_config(repo_root, config_name, lines, refusal);
  if (!file) return not_placed(std::move(refusal));
  const std::optional<mode_t> kind = base::entry_kind_at(file->dir.get(), file->name);
  const FrameworkVersion version = [&] { return framework_version(repo_root, python); };
  if (!kind) return create_framework_config(*file, hooks, version);
  if (*kind == S_IFLNK) {
    return not_placed(
        refused(file->where + " is a symbolic link; left unchanged" + kByHand, lines));
  }
  const base::FileRead read = read_at(file->dir.get(), file->name, file->path);
  if (!read) {
    return not_placed(refused(
        file->where + " is not a regular file that can be read; left unchanged" + kByHand, lines));
  }
  return place_in_framework_config(*file, read.data, hooks, version);
}

// velmor's lines taken out of a file git or the framework no longer reaches them in (or runs
// them from besides the configuration). A `.legacy` copy that held only what set-up wrote goes.
// Whether anything changed.
bool take_block_out(int dir, const fs::path& hooks_dir, const std::string& name,
                    const GitHook& hook) {
  if (base::entry_kind_at(dir, name) != S_IFREG) return false;
  const base::FileRead read = read_at(dir, name, hooks_dir / name);
  if (!read || !base::is_valid_utf8(read.data) || !writable_at(dir, name)) return false;
  const BlockSpan found = find_block(read.data, hook.begin, hook.end);
  if (!found.span) return false;
  const std::string rest = without_block(read.data, *found.span);
  if (name.ends_with(".legacy") &&
      (base::is_blank(rest) || base::strip(rest) == base::strip(kShebang))) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
      throw fs::filesystem_error("cannot remove", hooks_dir / name,
                                 std::error_code(errno, std::generic_category()));
    }
    return true;
  }
  base::atomic_write_at(dir, name, rest, hooks_dir / name);
  return true;
}

// The text of a hook file when it is a readable regular UTF-8 file.
std::optional<std::string> hook_text(int dir, const fs::path& hooks_dir, const std::string& name) {
  if (base::entry_kind_at(dir, name) != S_IFREG) return std::nullopt;
  base::FileRead read = read_at(dir, name, hooks_dir / name);
  if (!read || !base::is_valid_utf8(read.data)) return std::nullopt;
  return std::move(read.data);
}

HookOutcome& outcome_of(InstallResult& result, std::string_view hook) {
  if (hook == PRE_COMMIT_HOOK) return result.pre_commit;
  if (hook == POST_COMMIT_HOOK) return result.post_commit;
  if (hook == POST_MERGE_HOOK) return result.post_merge;
  if (hook == PRE_PUSH_HOOK) return result.pre_push;
  if (hook == COMMIT_MSG_HOOK) return result.commit_msg;
  return result.pre_merge_commit;
}

std::string_view command_of(const InstallOptions& options, std::string_view hook) {
  if (hook == PRE_PUSH_HOOK) return options.pre_push_command;
  return hook == POST_COMMIT_HOOK || hook == POST_MERGE_HOOK
             ? std::string_view(options.post_commit_command)
             : std::string_view(options.pre_commit_command);
}

// The hooks of an opened hooks folder.
void write_hooks_in(const fs::path& repo_root, int dir, const fs::path& hooks_dir,
                    const InstallOptions& options, InstallResult& result) {
  // The hooks the framework generated, by the configuration they read.
  std::map<std::string, std::vector<const GitHook*>> by_config;
  std::map<std::string, std::optional<std::string>> python_of;
  for (const GitHook& hook : GIT_HOOKS) {
    const std::string name(hook.name);
    const std::optional<std::string> text = hook_text(dir, hooks_dir, name);
    if (!text) continue;
    if (const auto config = framework::generated_hook_config(*text)) {
      by_config[*config].push_back(&hook);
      if (!python_of[*config]) python_of[*config] = framework::generated_hook_python(*text);
    }
  }
  for (const auto& [config, hooks] : by_config) {
    const FrameworkConfig placed =
        place_framework_entry(repo_root, config, python_of[config], options);
    for (const GitHook* hook : hooks) {
      const std::string name(hook->name);
      const std::string where = shown(hooks_dir / name, repo_root);
      HookOutcome outcome = placed.outcome;
      if (placed.placed) {
        outcome.message += " (the pre-commit framework runs " + where + ")";
      } else {
        outcome.message = "the pre-commit framework runs " + where + ", but " + outcome.message;
      }
      if (placed.placed) {
        std::vector<std::string> cleared;
        for (const std::string& file : {name, name + ".legacy"}) {
          if (take_block_out(dir, hooks_dir, file, *hook))
            cleared.push_back(shown(hooks_dir / file, repo_root));
        }
        if (!cleared.empty())
          outcome.message += "; velmor's lines moved out of " + base::join(cleared, ", ");
      }
      outcome.message += placed.note;
      outcome_of(result, hook->name) = std::move(outcome);
    }
  }
  for (const GitHook& hook : GIT_HOOKS) {
    bool by_framework = false;
    for (const auto& [config, hooks] : by_config) {
      for (const GitHook* h : hooks) by_framework = by_framework || h->name == hook.name;
    }
    if (by_framework) continue;
    outcome_of(result, hook.name) =
        write_git_hook(repo_root, dir, hooks_dir, hook, command_of(options, hook.name));
  }
}

}  // namespace

std::string_view HookOutcome::value() const {
  switch (status) {
    case HookStatus::installed: return "installed";
    case HookStatus::added_to_existing: return "added_to_existing";
    case HookStatus::updated: return "updated";
    case HookStatus::refused: return "refused";
    case HookStatus::invalid: return "invalid";
  }
  return "refused";
}

bool runs_without_script(std::string_view hook_text, const GitHook& hook) {
  const BlockSpan found = find_block(hook_text, hook.begin, hook.end);
  if (!found.span) return false;
  const std::string_view block =
      hook_text.substr(found.span->begin, found.span->end - found.span->begin);
  return block.find(hook.direct) != std::string_view::npos;
}

namespace detail {

void install_git_hooks(const fs::path& repo_root, const InstallOptions& options,
                       InstallResult& result) {
  const fs::path hooks_dir = resolve_hooks_dir(repo_root);
  const auto git_dir = common_git_dir(repo_root);
  const auto refuse_all = [&](const std::string& why) {
    for (const GitHook& hook : GIT_HOOKS) {
      outcome_of(result, hook.name) =
          refused(why + " (add \"" + std::string(command_of(options, hook.name)) + "\" to its " +
                  std::string(hook.name) + " yourself)");
    }
  };
  const bool allowed = base::resolves_inside(repo_root, hooks_dir) ||
                       (git_dir && base::resolves_inside(*git_dir, hooks_dir));
  if (!allowed) {
    refuse_all("the hooks folder git uses (" + hooks_dir.string() +
               ", core.hooksPath) lies outside the repository; left unchanged");
    return;
  }
  // The folder is opened from the repository (or git folder) down, one step at a time, so a
  // link anywhere on the way is refused, not only one in the hooks folder's own place.
  std::vector<fs::path> roots{repo_root};
  if (git_dir) roots.push_back(*git_dir);
  const std::optional<Placed> placed = place_below(hooks_dir, roots);
  const std::optional<fs::path> link =
      placed ? base::first_link_beneath(placed->root, placed->relative)
             : std::optional<fs::path>(hooks_dir);
  if (link || is_link(hooks_dir)) {
    const std::string why =
        shown(link.value_or(hooks_dir), repo_root) + " is a symbolic link; left unchanged";
    for (const GitHook& hook : GIT_HOOKS) outcome_of(result, hook.name) = refused(why);
    return;
  }
  base::UniqueFd dir;
  try {
    dir = base::open_dir_beneath(placed->root, placed->relative, true);
  } catch (const base::UnsafePathError&) {
    // A link planted since the look above; anything else in the way fails as before.
    const auto planted = base::first_link_beneath(placed->root, placed->relative);
    if (!planted) throw;
    const std::string why = shown(*planted, repo_root) + " is a symbolic link; left unchanged";
    for (const GitHook& hook : GIT_HOOKS) outcome_of(result, hook.name) = refused(why);
    return;
  }
  write_hooks_in(repo_root, dir.get(), hooks_dir, options, result);
}

}  // namespace detail

// The framework runs no hook at all while its configuration has unstaged changes.
std::string framework_stage_note(const std::string& where) {
  return "; stage it (git add " + where +
         "): the framework runs nothing while it has unstaged changes";
}

std::vector<fs::path> framework_configs(const fs::path& repo_root) {
  std::vector<std::string> names{std::string(framework::CONFIG_FILE)};
  const fs::path hooks_dir = resolve_hooks_dir(repo_root);
  for (const GitHook& hook : GIT_HOOKS) {
    const base::FileRead read =
        base::read_regular_file(hooks_dir / hook.name, detail::kMaxHookFile, false);
    if (!read) continue;
    if (const auto config = framework::generated_hook_config(read.data)) names.push_back(*config);
  }
  std::vector<fs::path> out;
  for (const std::string& name : names) {
    const fs::path relative = fs::path(name).lexically_normal();
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") continue;
    const fs::path file = repo_root / relative;
    if (std::find(out.begin(), out.end(), file) == out.end()) out.push_back(file);
  }
  return out;
}

std::vector<Placement> velmor_placements(const fs::path& repo_root) {
  std::vector<Placement> out;
  const fs::path hooks_dir = resolve_hooks_dir(repo_root);
  for (const GitHook& hook : GIT_HOOKS) {
    for (const std::string& name : {std::string(hook.name), std::string(hook.name) + ".legacy"}) {
      const fs::path file = hooks_dir / name;
      const base::FileRead read = base::read_regular_file(file, detail::kMaxHookFile, false);
      if (!read) continue;
      const BlockSpan found = find_block(read.data, hook.begin, hook.end);
      if (!found.span) continue;
      const std::string rest = without_block(read.data, *found.span);
      out.push_back({Placement::Kind::hook_block, file, found.span->begin, found.span->end,
                     base::is_blank(rest) || base::strip(rest) == base::strip(kShebang)});
    }
  }
  for (const fs::path& file : framework_configs(repo_root)) {
    const base::FileRead read = base::read_regular_file(file, detail::kMaxHookFile, false);
    if (!read) continue;
    const framework::Located located = framework::locate(read.data);
    if (!located.span) continue;
    const std::string rest =
        read.data.substr(0, located.span->begin) + read.data.substr(located.span->end);
    out.push_back({Placement::Kind::framework_entry, file, located.span->begin, located.span->end,
                   base::is_blank(rest) || base::strip(rest) == "repos:"});
  }
  return out;
}

InstallOptions set_up_options(std::vector<std::string> agents) {
  InstallOptions options;
  options.pre_commit_command = "bash " + std::string(ATTESTATION_CHECK_SCRIPT);
  options.post_commit_command = "bash " + std::string(POST_COMMIT_UPLOAD_SCRIPT);
  options.pre_push_command = "bash " + std::string(PRE_PUSH_SCRIPT);
  options.agents = std::move(agents);
  return options;
}

std::vector<framework::FrameworkHook> published_framework_hooks() {
  return framework_hooks(set_up_options());
}

}  // namespace velmor::hooks::installer
