#include "velmor/hooks/removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "velmor/agents/known_agents.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/hooks/agent_guidance.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/hooks/mcp_config.hpp"
#include "velmor/hooks/precommit_framework.hpp"
#include "velmor/hooks/scripts.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/local_config.hpp"

namespace velmor::hooks::removal {

namespace fs = std::filesystem;
namespace stages = agents::hook_stages;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.hooks.removal">;

constexpr std::uintmax_t kMaxFile = 4 * 1024 * 1024;
constexpr std::string_view kExcludeLine = "/.commit-attestation.yaml";

enum class Kind {
  gitignore,
  exclude,
  git_hook,
  agent_rows,
  guidance,
  script,
  framework_config,
  recorded
};

// Files the MCP step of set-up writes (the agents' MCP server files): put back from the record;
// velmor's part of them otherwise comes out through that step's own removal.
// (.gemini/settings.json holds hook rows too: it is an agent hook file here.)
std::vector<std::string_view> recorded_only() {
  std::vector<std::string_view> files;
  for (const mcp_config::AgentFile& file : mcp_config::AGENT_FILES) {
    if (file.path != ".gemini/settings.json") files.push_back(file.path);
  }
  return files;
}

struct Candidate {
  Candidate(fs::path file, Kind of, std::string hook_name = {},
            stages::HookLayout file_layout = stages::HookLayout::grouped)
      : path(std::move(file)), kind(of), hook(std::move(hook_name)), layout(file_layout) {}
  fs::path path;  // absolute
  Kind kind;
  std::string hook;  // git_hook: its name
  stages::HookLayout layout;
  std::string (*written)() = nullptr;  // script: what set-up writes there
};

bool inside(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

std::optional<fs::path> exclude_file(const fs::path& repo_root) {
  try {
    const repo::GitResult result =
        repo::run_git({.args = {"rev-parse", "--git-path", "info/exclude"},
                       .cwd = repo_root,
                       .timeout = installer::GIT_TIMEOUT});
    const std::string named(base::strip(result.out));
    if (!result.ok() || named.empty()) return std::nullopt;
    const fs::path file(named);
    return (file.is_absolute() ? file : repo_root / file).lexically_normal();
  } catch (const std::exception& e) {
    log().debug("git could not name the exclude file: {}", e.what());
    return std::nullopt;
  }
}

// The git hooks folder, when set-up may write there (inside the repository or git's folder).
std::optional<fs::path> hooks_folder(const fs::path& repo_root) {
  const fs::path dir = installer::resolve_hooks_dir(repo_root).lexically_normal();
  const auto git_dir = installer::common_git_dir(repo_root);
  if (base::resolves_inside(repo_root, dir) || (git_dir && base::resolves_inside(*git_dir, dir)))
    return dir;
  return std::nullopt;
}

std::vector<Candidate> candidates(const fs::path& repo_root) {
  std::vector<Candidate> out;
  out.emplace_back(repo_root / ".gitignore", Kind::gitignore);
  if (auto exclude = exclude_file(repo_root)) out.emplace_back(*exclude, Kind::exclude);
  if (auto hooks = hooks_folder(repo_root)) {
    // The pre-commit framework keeps a hook it took over as `<hook>.legacy` and runs it first.
    for (std::string_view hook : GIT_HOOKS) {
      out.emplace_back(*hooks / hook, Kind::git_hook, std::string(hook));
      out.emplace_back(*hooks / (std::string(hook) + ".legacy"), Kind::git_hook, std::string(hook));
    }
  }
  for (const fs::path& config : installer::framework_configs(repo_root)) {
    out.emplace_back(config, Kind::framework_config);
  }
  for (const stages::HookTypeFile& type : stages::HOOK_TYPE_FILES) {
    out.emplace_back(repo_root / type.folder / type.file, Kind::agent_rows, "", type.layout);
  }
  std::set<std::string_view> guidance;
  for (const auto& agent : agents::known_agents::KNOWN_AGENTS) {
    if (guidance.insert(agent.guidance_file).second)
      out.emplace_back(repo_root / agent.guidance_file, Kind::guidance);
  }
  out.emplace_back(repo_root / installer::ATTESTATION_CHECK_SCRIPT, Kind::script).written =
      &scripts::attestation_pre_commit_script;
  out.emplace_back(repo_root / installer::POST_COMMIT_UPLOAD_SCRIPT, Kind::script).written =
      &scripts::post_commit_upload_script;
  out.emplace_back(repo_root / installer::PRE_PUSH_SCRIPT, Kind::script).written =
      &scripts::pre_push_script;
  for (std::string_view file : recorded_only()) out.emplace_back(repo_root / file, Kind::recorded);
  return out;
}

// Where a file is written from: the repository root, or git's own folder (a linked worktree's
// exclude file and hooks), reached without following a link on the way.
struct Place {
  fs::path root;
  fs::path relative;
};

std::optional<Place> place_of(const fs::path& path, const fs::path& repo_root) {
  if (inside(path, repo_root)) return Place{repo_root, path.lexically_relative(repo_root)};
  if (auto git_dir = installer::common_git_dir(repo_root)) {
    const fs::path dir = git_dir->lexically_normal();
    if (inside(path, dir)) return Place{dir, path.lexically_relative(dir)};
  }
  return std::nullopt;
}

std::string shown(const fs::path& path, const fs::path& repo_root) {
  return inside(path, repo_root) ? path.lexically_relative(repo_root).generic_string()
                                 : path.string();
}

// A file as found: its folder opened from its root without following a link.
struct Found {
  base::UniqueFd dir;
  std::string name;
  bool link = false;     // the file, or a folder on its way, is a symbolic link
  bool present = false;  // something is there
  bool regular = false;
  std::optional<std::string> content;  // a regular file read whole
  mode_t mode = 0644;
  std::string error;
};

Found look(const Place& place) {
  Found found;
  found.name = place.relative.filename().string();
  try {
    found.dir = base::open_dir_beneath(place.root, place.relative.parent_path(), false);
  } catch (const base::UnsafePathError&) {
    found.link = true;
    found.present = true;
    return found;
  } catch (const std::exception&) {
    return found;  // no folder, so no file
  }
  const std::optional<mode_t> kind = base::entry_kind_at(found.dir.get(), found.name);
  if (!kind) return found;
  found.present = true;
  if (*kind == S_IFLNK) {
    found.link = true;
    return found;
  }
  if (*kind != S_IFREG) return found;
  found.regular = true;
  struct stat st {};
  if (::fstatat(found.dir.get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    found.mode = st.st_mode & 07777;
  base::FileRead read = base::read_regular_file_at(found.dir.get(), found.name, kMaxFile);
  if (read) {
    found.content = std::move(read.data);
  } else {
    found.error = read.error.empty() ? "cannot be read" : read.error;
  }
  return found;
}

std::string hash_of(const std::optional<std::string>& content) {
  return content ? base::sha256_hex(*content) : std::string();
}

// ---- the record ----

// In the work tree's own git folder (a linked worktree's is its own too).
std::optional<fs::path> record_path(const fs::path& repo_root) {
  try {
    const repo::GitResult result = repo::run_git({.args = {"rev-parse", "--absolute-git-dir"},
                                                  .cwd = repo_root,
                                                  .timeout = installer::GIT_TIMEOUT});
    const std::string named(base::strip(result.out));
    if (!result.ok() || named.empty() || !fs::path(named).is_absolute()) return std::nullopt;
    return fs::path(named) / RECORD_FILE;
  } catch (const std::exception& e) {
    log().debug("git could not name its folder: {}", e.what());
    return std::nullopt;
  }
}

std::string record_key(const fs::path& path, const fs::path& repo_root) {
  return inside(path, repo_root) ? path.lexically_relative(repo_root).generic_string()
                                 : path.string();
}

fs::path path_of_key(const std::string& key, const fs::path& repo_root) {
  const fs::path path(key);
  return path.is_absolute() ? path : (repo_root / path).lexically_normal();
}

Json load_record(const fs::path& repo_root) {
  const auto path = record_path(repo_root);
  const base::FileRead read =
      path ? base::read_regular_file(*path, 64 * kMaxFile, false) : base::FileRead{};
  std::optional<Json> record = read ? base::parse_json(read.data) : std::nullopt;
  if (!record || !record->is_object()) record = Json::object();
  if (!record->contains("files") || !(*record)["files"].is_object())
    (*record)["files"] = Json::object();
  if (!record->contains("folders") || !(*record)["folders"].is_array())
    (*record)["folders"] = Json::array();
  return std::move(*record);
}

void save_record(const fs::path& repo_root, const Json& record) {
  const auto path = record_path(repo_root);
  if (!path) return;
  // It holds copies of the user's files as they were: for the user alone.
  base::atomic_write_or_throw(*path, base::dump_json(record, base::JsonStyle::indented) + "\n",
                              0600);
}

void delete_record(const fs::path& repo_root) {
  const auto path = record_path(repo_root);
  std::error_code ec;
  if (path && !fs::is_symlink(*path, ec)) fs::remove(*path, ec);
}

// ---- writing ----

void apply(const Found& found, const Place& place, const std::optional<std::string>& text,
           std::optional<mode_t> mode) {
  const fs::path target = place.root / place.relative;
  if (!text) {
    if (::unlinkat(found.dir.get(), found.name.c_str(), 0) != 0 && errno != ENOENT) {
      throw fs::filesystem_error("cannot delete", target,
                                 std::error_code(errno, std::generic_category()));
    }
    return;
  }
  if (found.dir) {
    base::atomic_write_at(found.dir.get(), found.name, *text, target, mode);
    return;
  }
  // A file of the record whose folder went since: made again, as set-up found it.
  const base::UniqueFd dir = base::open_dir_beneath(place.root, place.relative.parent_path(), true);
  base::atomic_write_at(dir.get(), found.name, *text, target, mode);
}

// What is left of a text once velmor's parts of a file of `kind` are out: nullopt when it holds
// none of them; an empty optional inside means the file goes.
std::optional<std::optional<std::string>> take_out(const Candidate& c, const std::string& text,
                                                   const std::string& where) {
  switch (c.kind) {
    case Kind::git_hook: {
      auto rest = hook_without_velmor(text, c.hook);
      if (!rest) return std::nullopt;
      return rest->empty() ? std::optional<std::string>()
                           : std::optional<std::string>(std::move(*rest));
    }
    case Kind::agent_rows: {
      auto rest = rows_without_velmor(text, c.layout, where);
      if (!rest) return std::nullopt;
      return rest->empty() ? std::optional<std::string>()
                           : std::optional<std::string>(std::move(*rest));
    }
    case Kind::guidance: {
      auto rest = without_block(text, agent_guidance::GUIDANCE_BEGIN, agent_guidance::GUIDANCE_END,
                                Separator::always);
      if (!rest) return std::nullopt;
      return base::is_blank(*rest) ? std::optional<std::string>()
                                   : std::optional<std::string>(std::move(*rest));
    }
    case Kind::gitignore: {
      auto rest = without_lines(
          text, {repo::VELMOR_GITIGNORE_ENTRIES.begin(), repo::VELMOR_GITIGNORE_ENTRIES.end()});
      if (!rest) return std::nullopt;
      return rest->empty() ? std::optional<std::string>()
                           : std::optional<std::string>(std::move(*rest));
    }
    case Kind::exclude: {
      auto rest = without_lines(text, {kExcludeLine});
      if (!rest) return std::nullopt;
      return std::optional<std::string>(std::move(*rest));  // git's own file stays, even empty
    }
    case Kind::script: return std::optional<std::string>();
    case Kind::framework_config: {
      const precommit_framework::Located located = precommit_framework::locate(text);
      if (located.broken)
        throw std::runtime_error(where + ": velmor's begin marker stands without its end marker");
      if (!located.span) return std::nullopt;
      std::string rest = text.substr(0, located.span->begin) + text.substr(located.span->end);
      // A configuration set-up made holds nothing else.
      return base::is_blank(rest) || base::strip(rest) == "repos:"
                 ? std::optional<std::string>()
                 : std::optional<std::string>(std::move(rest));
    }
    case Kind::recorded: return std::nullopt;
  }
  return std::nullopt;
}

std::string what_went(Kind kind) {
  switch (kind) {
    case Kind::agent_rows: return "velmor's hook rows";
    case Kind::framework_config: return "velmor's hooks";
    case Kind::git_hook: return "velmor's lines";
    case Kind::guidance: return "velmor's guidance section";
    case Kind::gitignore:
    case Kind::exclude: return "velmor's lines";
    case Kind::script:
    case Kind::recorded: break;
  }
  return "velmor's part";
}

// Whether a file behind a link holds something of velmor's, read through the link (reading
// cannot send a write anywhere).
bool holds_velmor(const Candidate& c) {
  const base::FileRead read = base::read_regular_file(c.path, kMaxFile, true);
  if (!read) return false;
  try {
    return take_out(c, read.data, c.path.string()).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// The empty folders set-up made, deepest first.
void remove_folders(const fs::path& repo_root, const Json& record,
                    const std::vector<Candidate>& files, std::vector<FileOutcome>& out) {
  // Only folders on the way to a file set-up writes, outside git's own folder.
  std::set<fs::path> on_the_way;
  for (const Candidate& c : files) {
    if (!inside(c.path, repo_root)) continue;
    const fs::path rel = c.path.lexically_relative(repo_root);
    if (*rel.begin() == ".git") continue;
    fs::path folder = repo_root;
    for (const fs::path& part : rel.parent_path()) on_the_way.insert(folder /= part);
  }
  std::vector<fs::path> folders;
  for (const Json& entry : record["folders"]) {
    if (!entry.is_string()) continue;
    const fs::path folder = path_of_key(entry.get<std::string>(), repo_root);
    if (on_the_way.count(folder) != 0) folders.push_back(folder);
  }
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  for (const fs::path& folder : folders) {
    if (!inside(folder, repo_root) ||
        base::first_link_beneath(repo_root, folder.lexically_relative(repo_root)))
      continue;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || !fs::is_empty(folder, ec) || ec)
      continue;
    if (fs::remove(folder, ec))
      out.push_back({shown(folder, repo_root) + "/", Action::deleted, "made by set-up", false});
  }
}

}  // namespace

// ---- text ---------------------------------------------------------------------------------------

std::optional<std::string> without_block(std::string_view text, std::string_view begin,
                                         std::string_view end, Separator separator) {
  const std::size_t at = text.find(begin);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t stop = text.find(end, at);
  if (stop == std::string_view::npos)
    throw std::runtime_error("velmor's start marker stands without its end marker");
  const std::size_t line_start =
      text.rfind('\n', at) == std::string_view::npos ? 0 : text.rfind('\n', at) + 1;
  std::size_t after = text.find('\n', stop);
  after = after == std::string_view::npos ? text.size() : after + 1;
  std::string before(text.substr(0, line_start));
  if (before.ends_with("\n\n")) {
    const bool line_before = before.size() > 2 && before[before.size() - 3] != '\n';
    if (separator == Separator::always || line_before) before.pop_back();
  }
  return before + std::string(text.substr(after));
}

std::optional<std::string> hook_without_velmor(std::string_view text, std::string_view hook) {
  const std::string begin = "# >>> velmor " + std::string(hook) + " hook >>>";
  const std::string end = "# <<< velmor " + std::string(hook) + " hook <<<";
  std::optional<std::string> rest = without_block(text, begin, end, Separator::after_text_line);
  if (!rest) return std::nullopt;
  // Nothing but the interpreter line (and empty lines) left: the hook goes.
  std::vector<std::string_view> lines;
  for (std::string_view line : base::split_lines(*rest)) {
    if (!base::is_blank(line)) lines.push_back(line);
  }
  if (lines.empty() || (lines.size() == 1 && lines[0].starts_with("#!"))) return std::string();
  return rest;
}

std::optional<std::string> rows_without_velmor(std::string_view text, stages::HookLayout layout,
                                               const std::string& shown) {
  if (base::is_blank(text)) return std::nullopt;
  std::optional<Json> document = base::parse_json(text);
  if (!document) throw std::runtime_error(shown + " is not valid JSON");
  if (!document->is_object()) throw std::runtime_error(shown + " is not a JSON object");
  // The permission set-up offers Claude Code to call velmor's tools goes with the rows.
  bool found = mcp_config::without_claude_permission(*document);
  Json none = Json::object();
  Json* hooks = document->contains("hooks") ? &(*document)["hooks"] : &none;
  if (!hooks->is_object()) hooks = &none;
  const bool flat = layout == stages::HookLayout::flat;
  for (auto it = hooks->begin(); it != hooks->end();) {
    Json& entries = it.value();
    if (!entries.is_array()) {
      ++it;
      continue;
    }
    Json kept = Json::array();
    bool removed_here = false;
    for (Json& entry : entries) {
      if (flat) {
        if (installer::is_velmor_row(entry)) {
          removed_here = true;
          continue;
        }
        kept.push_back(std::move(entry));
        continue;
      }
      if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array()) {
        Json handlers = Json::array();
        bool dropped = false;
        for (Json& handler : entry["hooks"]) {
          if (installer::is_velmor_row(handler)) {
            dropped = true;
            continue;
          }
          handlers.push_back(std::move(handler));
        }
        if (dropped) {
          removed_here = true;
          if (handlers.empty()) continue;
        }
        entry["hooks"] = std::move(handlers);
      }
      kept.push_back(std::move(entry));
    }
    found = found || removed_here;
    if (removed_here && kept.empty()) {
      it = hooks->erase(it);
      continue;
    }
    entries = std::move(kept);
    ++it;
  }
  if (!found) return std::nullopt;
  if (hooks != &none && hooks->empty()) document->erase("hooks");
  // A flat file's "version" is the installer's when nothing else is left.
  if (flat && document->size() == 1 && document->contains("version")) document->erase("version");
  if (document->empty()) return std::string();
  return base::dump_json(*document, base::JsonStyle::indented) + "\n";
}

std::optional<std::string> without_lines(std::string_view text,
                                         const std::vector<std::string_view>& lines) {
  std::string out;
  bool found = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    std::string_view bare = line;
    if (bare.ends_with('\n')) bare.remove_suffix(1);
    if (bare.ends_with('\r')) bare.remove_suffix(1);
    if (std::find(lines.begin(), lines.end(), bare) != lines.end()) {
      found = true;
    } else {
      out += line;
    }
    start = end;
  }
  if (!found) return std::nullopt;
  return out;
}

// ---- the record ---------------------------------------------------------------------------------

Snapshot snapshot(const fs::path& repo_root) {
  Snapshot shot;
  for (const Candidate& c : candidates(repo_root)) {
    const fs::path& file = c.path;
    const auto place = place_of(file, repo_root);
    if (!place) continue;
    const Found found = look(*place);
    if (found.link || (found.present && !found.content)) continue;  // set-up never writes there
    shot.files[file] = FileState{found.content, found.mode};
    if (place->root != repo_root) continue;
    fs::path folder = repo_root;
    for (const fs::path& part : place->relative.parent_path()) {
      folder /= part;
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(folder, ec))) shot.missing_folders.insert(folder);
    }
  }
  return shot;
}

void keep_record(const fs::path& repo_root, const Snapshot& before) {
  try {
    Json record = load_record(repo_root);
    const bool kept_before = record.contains("version");
    record["version"] = 1;
    Json& files = record["files"];
    for (const auto& [file, was] : before.files) {
      const auto place = place_of(file, repo_root);
      if (!place) continue;
      const Found now = look(*place);
      if (now.link || (now.present && !now.content)) continue;
      const std::string key = record_key(file, repo_root);
      const Json* earlier = base::find_member(files, key);
      const bool unchanged_since =
          earlier != nullptr && earlier->is_object() && earlier->contains("after") &&
          (*earlier)["after"] == (was.content ? Json(hash_of(was.content)) : Json());
      const Json after = now.content ? Json(hash_of(now.content)) : Json();
      if (unchanged_since) {
        files[key]["after"] = after;
      } else if (was.content != now.content) {
        Json entry = Json::object();
        entry["before"] = was.content ? Json(*was.content) : Json();
        entry["mode"] = static_cast<int>(was.mode);
        entry["after"] = after;
        files[key] = std::move(entry);
      } else if (earlier != nullptr) {
        files.erase(key);
      }
    }
    Json& folders = record["folders"];
    for (const fs::path& folder : before.missing_folders) {
      std::error_code ec;
      const Json key(record_key(folder, repo_root));
      if (fs::is_directory(fs::symlink_status(folder, ec)) &&
          std::find(folders.begin(), folders.end(), key) == folders.end()) {
        folders.push_back(key);
      }
    }
    // A set-up that changed nothing (one that ended at its first question) leaves no record.
    if (!kept_before && files.empty() && folders.empty()) return;
    save_record(repo_root, record);
  } catch (const std::exception& e) {
    log().debug("set-up record not kept: {}", e.what());
  }
}

// ---- removal ------------------------------------------------------------------------------------

namespace {

// A file as it was before set-up, when the record holds that and the file is as set-up left it;
// else the file as it is.
struct SetUpBefore {
  std::optional<std::string> content;
  std::optional<mode_t> mode;
  bool restored = false;  // the content differs from the file's
};

SetUpBefore before_set_up(const Json& record, const Candidate& c, const fs::path& repo_root,
                          const Found& found) {
  SetUpBefore before{found.content, std::nullopt, false};
  const Json* entry = base::find_member(record["files"], record_key(c.path, repo_root));
  if (entry == nullptr || !entry->is_object() || !entry->contains("after") ||
      !entry->contains("before") ||
      (*entry)["after"] != (found.content ? Json(hash_of(found.content)) : Json()))
    return before;
  const Json& kept = (*entry)["before"];
  before.content =
      kept.is_string() ? std::optional<std::string>(kept.get<std::string>()) : std::nullopt;
  const Json* kept_mode = base::find_member(*entry, "mode");
  if (kept_mode != nullptr && kept_mode->is_number_integer())
    before.mode = static_cast<mode_t>(kept_mode->get<int>());
  before.restored = before.content != found.content;
  return before;
}

// The git hooks set-up's record lists outside today's hooks folder: written before
// `core.hooksPath` pointed elsewhere, they still run velmor's lines there.
void add_recorded_hooks(const Json& record, const fs::path& repo_root,
                        std::vector<Candidate>& all) {
  for (const auto& [key, entry] : record["files"].items()) {
    const fs::path file = path_of_key(key, repo_root);
    const std::string name = file.filename().string();
    for (std::string_view hook : GIT_HOOKS) {
      if (name != hook && name != std::string(hook) + ".legacy") continue;
      const bool listed = std::any_of(all.begin(), all.end(), [&file](const Candidate& c) {
        return c.path.lexically_normal() == file;
      });
      if (!listed) all.emplace_back(file, Kind::git_hook, std::string(hook));
    }
  }
}

// The framework refuses every commit while its configuration differs from what is staged.
bool unstaged(const fs::path& file, const fs::path& repo_root) {
  const repo::GitResult result = repo::run_git({.args = {"diff", "--quiet", "--", file.string()},
                                                .cwd = repo_root,
                                                .timeout = installer::GIT_TIMEOUT});
  return result.started && !result.timed_out && result.exit_code == 1;
}

// What the removal says of a file it changed: deleted, put back as it was before set-up, or
// velmor's parts taken out.
FileOutcome changed_outcome(const std::string& where, Kind kind, bool deleted, bool as_before) {
  if (deleted) return {where, Action::deleted, as_before ? "set-up made it" : "", false};
  if (as_before) return {where, Action::restored, "as it was before set-up", false};
  return {where, Action::changed, what_went(kind), false};
}

}  // namespace

std::vector<FileOutcome> remove_setup(const fs::path& repo_root, bool dry_run) {
  const Json record = load_record(repo_root);
  // Only the files set-up writes: an entry of the record for any other file is not followed.
  std::vector<Candidate> all = candidates(repo_root);
  add_recorded_hooks(record, repo_root, all);

  std::vector<FileOutcome> out;
  bool refused = false;
  // The files whose parts carry velmor's mark first: whether they hold any tells whether velmor is
  // set up here (and so whether its lines in the ignore files are its own).
  std::stable_partition(all.begin(), all.end(), [](const Candidate& c) {
    return c.kind != Kind::gitignore && c.kind != Kind::exclude;
  });
  bool set_up = false;
  for (const Candidate& c : all) {
    const auto place = place_of(c.path, repo_root);
    if (!place) continue;
    const std::string where = shown(c.path, repo_root);
    const Found found = look(*place);
    if (found.link) {
      if (holds_velmor(c))
        out.push_back({where, Action::left, "it is a symbolic link, or behind one", false});
      continue;
    }
    if (found.present && !found.regular) continue;
    if (found.present && !found.content) {
      out.push_back({where, Action::left, found.error, true});
      refused = true;
      continue;
    }
    // As set-up left it: back to what it was before set-up, then velmor's parts out of that too
    // (an earlier set-up's, in a clone set up by someone else).
    const SetUpBefore before = before_set_up(record, c, repo_root, found);
    const std::optional<std::string>& base = before.content;
    const std::optional<mode_t>& mode = before.mode;
    const bool restored = before.restored;
    // A script is velmor's whole, so only set-up's own text goes: one edited since is the
    // user's now.
    if (c.kind == Kind::script && !restored && base && *base != c.written()) {
      out.push_back({where, Action::left,
                     "it is not what set-up wrote (changed since); delete it yourself if it is no "
                     "longer wanted",
                     false});
      continue;
    }
    std::optional<std::string> result = base;
    bool took_out = false;
    // Lines of the ignore files carry no mark of velmor's: those that were there before set-up
    // stay, and without a record they count only beside velmor's marked parts.
    const bool plain_lines = c.kind == Kind::gitignore || c.kind == Kind::exclude;
    try {
      if (base && !(plain_lines && (restored || !set_up))) {
        if (auto rest = take_out(c, *base, where)) {
          result = std::move(*rest);
          took_out = true;
        }
      }
      if (result == found.content) continue;
      if (!dry_run)
        apply(found, *place, result, result && !found.content ? mode.value_or(0644) : mode);
    } catch (const std::exception& e) {
      out.push_back({where, Action::left, e.what(), true});
      refused = true;
      continue;
    }
    set_up = true;
    out.push_back(changed_outcome(where, c.kind, !result, restored && !took_out));
    if (c.kind == Kind::framework_config && !dry_run && unstaged(c.path, repo_root))
      out.back().note = installer::framework_stage_note(where);
  }
  if (dry_run) return out;
  remove_folders(repo_root, record, all, out);
  if (!refused) delete_record(repo_root);
  return out;
}

std::string keep_data_ignored(const fs::path& repo_root) {
  std::optional<fs::path> file = repo::ensure_git_exclude(repo_root, "/.velmor/");
  if (!file) file = exclude_file(repo_root);
  return file ? shown(*file, repo_root) : std::string("the repository's exclude file");
}

std::optional<std::string> forget_data_ignored(const fs::path& repo_root) {
  const std::optional<fs::path> file = exclude_file(repo_root);
  const std::optional<Place> place = file ? place_of(*file, repo_root) : std::nullopt;
  if (!place) return std::nullopt;
  const Found found = look(*place);
  if (found.link || !found.content) return std::nullopt;
  // Removal's line for the whole folder, and those a command adds in a repository never set up.
  const std::optional<std::string> rest =
      without_lines(*found.content, {"/.velmor/", "/.velmor/.platform/", "/.velmor/changes/"});
  if (!rest) return std::nullopt;
  apply(found, *place, rest, found.mode);
  return shown(*file, repo_root);
}

}  // namespace velmor::hooks::removal
