// The project-local configuration with its legacy places, legacy clean-up and .gitignore upkeep.

#include "velmor/repo/local_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>

#include "velmor/base/files.hpp"
#include "velmor/base/git_files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/context.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::repo {

namespace fs = std::filesystem;

namespace {

// Configuration files are a few lines; anything near this is not one.
constexpr std::uintmax_t kConfigCap = 16u << 20;
// The cap for .gitignore and exclude files read before an append: 64 MiB.
constexpr std::uintmax_t kGitignoreCap = 64u << 20;
// How long a writer waits for another process's lock on the configuration before giving up.
constexpr std::chrono::milliseconds kLocalLockTimeout{10'000};

constexpr auto& files_log = base::log<"velmor_precommit.repo.local_config">;

// An error while checking counts as absent: a path that cannot be examined is treated as not
// there.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(path, ec);
}

// A configuration file read as UTF-8 text: the text, or why not.
struct TextRead {
  bool present = false;
  // Set only when the file was read and is valid UTF-8. A file that is present without text has
  // its reason in problem.
  std::optional<std::string> text;
  std::string problem;  // set when present and text is empty
};

// Maps each read status to presence and a problem. Only a missing file is not present, and only a
// regular file within kConfigCap holding valid UTF-8 yields text.
TextRead read_config_text(const fs::path& file, bool follow_links = true) {
  TextRead result;
  base::FileRead read = base::read_regular_file(file, kConfigCap, follow_links);
  switch (read.status) {
    case base::ReadStatus::missing: return result;
    case base::ReadStatus::not_regular:
      result.present = true;
      result.problem = "not a regular file";
      return result;
    case base::ReadStatus::too_large:
      result.present = true;
      result.problem = "too large for a configuration";
      return result;
    case base::ReadStatus::failed:
      result.present = true;
      result.problem = "unreadable (" + read.error + ")";
      return result;
    case base::ReadStatus::ok: break;
  }
  result.present = true;
  if (!base::is_valid_utf8(read.data)) {
    result.problem = "not valid UTF-8";
    return result;
  }
  result.text = std::move(read.data);
  return result;
}

// A YAML file's document: the value, or nullopt (with the reason in `problem`).
std::optional<Json> read_yaml_file(const fs::path& file, std::string& problem,
                                   bool follow_links = true) {
  TextRead read = read_config_text(file, follow_links);
  if (!read.text) {
    // A missing file reports "missing", so callers can word the file and the reason in one
    // message.
    problem = read.present ? read.problem : "missing";
    return std::nullopt;
  }
  base::YamlLoad loaded = base::load_yaml(*read.text);
  if (!loaded.ok()) {
    problem = "not valid YAML";
    return std::nullopt;
  }
  return std::move(loaded.value);
}

// The mapping a configuration file holds; empty for everything else.
Json read_yaml_mapping(const fs::path& file) {
  std::string problem;
  std::optional<Json> value = read_yaml_file(file, problem);
  // Any problem is logged at debug level and read as an empty configuration, so a broken file does
  // not stop the caller.
  if (!value) {
    files_log().debug("configuration {} ignored: {}", file.string(), problem);
    return Json::object();
  }
  if (!value->is_object()) {
    // A null document, such as an empty file, is an empty configuration and is not logged.
    if (!value->is_null()) {
      files_log().debug("configuration {} ignored: not a mapping", file.string());
    }
    return Json::object();
  }
  return std::move(*value);
}

std::optional<Json> read_json_file(const fs::path& file, bool follow_links = true) {
  TextRead read = read_config_text(file, follow_links);
  if (!read.text) return std::nullopt;
  return base::parse_json(*read.text);
}

// A canonical file git tracks came with a commit: it is no setting of this clone's, and reads as
// none (hiding the legacy places, as an unusable one does).
bool committed(const fs::path& repo_root, const fs::path& canonical) {
  return tracked_as_own_state(repo_root, canonical);
}

std::string utc_date_compact() {
  // Keeps the year, month and day digits of the YYYY-MM-DDTHH:MM:SSZ text (characters 0-3, 5-6 and
  // 8-9), giving YYYYMMDD.
  std::string text = base::format_utc(base::clock().now());  // YYYY-MM-DDTHH:MM:SSZ
  return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
}

}  // namespace

// ---- project-local configuration --------------------------------------------------------------

Json load_local_config(const fs::path& repo_root) {
  // The first place present decides, even when it is unusable. The order is the canonical YAML,
  // then the legacy YAML (after converting any legacy JSON into it), then a legacy-directory path
  // that is itself a regular JSON file. A canonical file tracked by git reads as empty and hides
  // all the legacy places.
  fs::path canonical = paths::config_yaml(repo_root);
  if (present(canonical))
    return committed(repo_root, canonical) ? Json::object() : read_yaml_mapping(canonical);

  // Runs only when no canonical file exists. It may write the legacy YAML, which the next step
  // then reads.
  detail::migrate_local_config_json_to_yaml(repo_root);

  fs::path legacy_yaml = paths::legacy_dir(repo_root) / "config.yaml";
  if (present(legacy_yaml)) return read_yaml_mapping(legacy_yaml);

  fs::path marker = paths::legacy_dir(repo_root);
  if (base::is_regular_file(marker)) {
    std::optional<Json> value = read_json_file(marker);
    if (value && value->is_object()) return std::move(*value);
    files_log().debug("plain-file {} ignored: not a JSON object", marker.string());
  }
  return Json::object();
}

// The same order as load_local_config, but nothing is written. The legacy JSON is read where it
// lies, under the same link and containment checks the conversion applies.
Json read_local_config(const fs::path& repo_root) {
  fs::path canonical = paths::config_yaml(repo_root);
  if (present(canonical))
    return committed(repo_root, canonical) ? Json::object() : read_yaml_mapping(canonical);

  fs::path legacy_yaml = paths::legacy_dir(repo_root) / "config.yaml";
  if (present(legacy_yaml)) return read_yaml_mapping(legacy_yaml);

  // What the conversion would turn into the legacy YAML file, read in place.
  fs::path json_file = paths::legacy_dir(repo_root) / "config.json";
  if (present(json_file) && !is_link(json_file) &&
      resolves_inside(repo_root, paths::legacy_dir(repo_root))) {
    std::optional<Json> value = read_json_file(json_file, false);
    if (value && value->is_object()) return std::move(*value);
    // An unusable legacy JSON still decides the answer: the marker file below is not consulted.
    return Json::object();
  }

  fs::path marker = paths::legacy_dir(repo_root);
  if (base::is_regular_file(marker)) {
    std::optional<Json> value = read_json_file(marker);
    if (value && value->is_object()) return std::move(*value);
  }
  return Json::object();
}

// Reports the first problem with the place read_local_config would use, worded as the
// repository-relative path followed by the reason, for example "<path> is not valid YAML". Returns
// nullopt when that place is fine or when nothing is present.
std::optional<std::string> local_config_problem(const fs::path& repo_root) {
  const auto named = [&](const fs::path& file, const std::string& why) {
    return file.lexically_relative(repo_root).generic_string() + " is " + why;
  };
  const auto yaml_problem = [&](const fs::path& file) -> std::optional<std::string> {
    std::string problem;
    const std::optional<Json> value = read_yaml_file(file, problem);
    if (!value) return named(file, problem);
    if (!value->is_object() && !value->is_null()) return named(file, "not a mapping");
    return std::nullopt;
  };
  const auto json_problem = [&](const fs::path& file,
                                bool follow_links) -> std::optional<std::string> {
    const TextRead read = read_config_text(file, follow_links);
    if (!read.text) return named(file, read.problem);
    // An empty or white-space-only JSON file is no problem.
    if (base::is_blank(*read.text)) return std::nullopt;
    const std::optional<Json> value = base::parse_json(*read.text);
    if (!value) return named(file, "not valid JSON");
    if (!value->is_object()) return named(file, "not a JSON object");
    return std::nullopt;
  };
  // The places in the order read_local_config() takes them.
  const fs::path canonical = paths::config_yaml(repo_root);
  // A committed canonical file is not this clone's setting, so there is nothing to report about it
  // or the places it hides.
  if (present(canonical))
    return committed(repo_root, canonical) ? std::nullopt : yaml_problem(canonical);
  const fs::path legacy_yaml = paths::legacy_dir(repo_root) / "config.yaml";
  if (present(legacy_yaml)) return yaml_problem(legacy_yaml);
  const fs::path json_file = paths::legacy_dir(repo_root) / "config.json";
  if (present(json_file) && !is_link(json_file) &&
      resolves_inside(repo_root, paths::legacy_dir(repo_root)))
    return json_problem(json_file, false);
  const fs::path marker = paths::legacy_dir(repo_root);
  if (base::is_regular_file(marker)) return json_problem(marker, true);
  return std::nullopt;
}

namespace {

// The caller must hold the configuration lock. Every check runs before anything is written: the
// value must be a mapping, the target's folder must resolve inside the repository, the target must
// not be a link, and an existing file must be readable YAML whose top level is a mapping or empty.
void save_local_config_locked(const fs::path& repo_root, const Json& config) {
  fs::path canonical = paths::config_yaml(repo_root);
  if (!config.is_object()) {
    throw RefusedWriteError("refusing to write " + canonical.string() +
                            ": the configuration must be a mapping");
  }
  if (!resolves_inside(repo_root, canonical.parent_path())) {
    throw RefusedWriteError("refusing to write " + canonical.string() +
                            ": it leads outside the repository");
  }
  if (is_link(canonical)) {
    throw RefusedWriteError("refusing to write " + canonical.string() + ": it is a symbolic link");
  }
  std::string problem;
  TextRead existing = read_config_text(canonical);
  if (existing.present && existing.text) {
    base::YamlLoad loaded = base::load_yaml(*existing.text);
    if (!loaded.ok()) {
      problem = "it is not valid YAML";
    } else if (!loaded.value.is_object() && !loaded.value.is_null()) {
      problem = "its top level is not a mapping";
    }
  } else if (existing.present) {
    problem = "it is " + existing.problem;
  }
  if (!problem.empty()) {
    // A file the user can still repair is worth more than the keys we were about to set.
    throw RefusedWriteError("refusing to overwrite " + canonical.string() + ": " + problem +
                            "; fix or remove it first");
  }
  // Directories are created only after every check has passed. Stale temporaries next to the file
  // are removed, then the content is written atomically with mode 0600 and sorted keys.
  fs::create_directories(canonical.parent_path());
  base::remove_stale_temporaries(canonical);
  base::atomic_write_or_throw(canonical, base::dump_yaml(config, base::YamlKeyOrder::sorted), 0600);
}

// The lock file is opened through open_file_beneath with a path relative to repo_root and is
// created if needed. A path that would leave the repository becomes a RefusedWriteError.
utils::filelock::Lock lock_local_config(const fs::path& repo_root) {
  const fs::path canonical = paths::config_yaml(repo_root);
  const fs::path lock_path = utils::filelock::lock_file_for(canonical);
  base::UniqueFd fd;
  try {
    fd = base::open_file_beneath(repo_root,
                                 utils::filelock::lock_file_for(paths::config_yaml(fs::path())),
                                 O_RDWR | O_CREAT);
  } catch (const base::UnsafePathError& error) {
    throw RefusedWriteError(error.what());
  }
  utils::filelock::Lock lock =
      utils::filelock::lock_opened(std::move(fd), lock_path, kLocalLockTimeout);
  // If the lock cannot be had within kLocalLockTimeout (10 seconds), the call ends before anything
  // changes.
  if (!lock.held()) {
    throw std::runtime_error("another velmor process is changing " + canonical.string() +
                             "; nothing was changed, try again");
  }
  return lock;
}

}  // namespace

// Reads, changes and writes under one lock, so callers that also take this lock cannot lose each
// other's keys. Any conversion of the legacy JSON by load_local_config also happens under the
// lock.
Json update_local_config(const fs::path& repo_root, const std::function<void(Json&)>& change) {
  const utils::filelock::Lock lock = lock_local_config(repo_root);
  const Json before = load_local_config(repo_root);
  Json config = before;
  change(config);
  // A canonical file that is missing is written even when nothing changed: the change asked
  // for this content to be the repository's configuration.
  if (config != before || !present(paths::config_yaml(repo_root))) {
    save_local_config_locked(repo_root, config);
  }
  // Returns the configuration as changed, whether or not it was written.
  return config;
}

// Overwrites without reading the current content, still under the lock and with the same checks.
void save_local_config(const fs::path& repo_root, const Json& config) {
  const utils::filelock::Lock lock = lock_local_config(repo_root);
  save_local_config_locked(repo_root, config);
}

// Counts the canonical YAML, the legacy YAML and the legacy JSON by presence alone, whether usable
// or committed. The plain-file marker does not count.
bool local_config_exists(const fs::path& repo_root) {
  fs::path legacy = paths::legacy_dir(repo_root);
  return present(paths::config_yaml(repo_root)) || present(legacy / "config.yaml") ||
         present(legacy / "config.json");
}

namespace detail {

// Acts only while the JSON exists and the YAML does not. Once the write succeeds, the YAML's
// presence stops any later attempt, even if the JSON could not be removed.
void migrate_local_config_json_to_yaml(const fs::path& repo_root) {
  fs::path json_file = paths::legacy_dir(repo_root) / "config.json";
  fs::path yaml_file = paths::legacy_dir(repo_root) / "config.yaml";
  if (!present(json_file) || present(yaml_file)) return;
  // The converted file lands in the repository: never copy in a file that lives elsewhere,
  // nor write through a link.
  if (is_link(json_file) || is_link(yaml_file) ||
      !resolves_inside(repo_root, paths::legacy_dir(repo_root))) {
    files_log().debug("{} not converted: a symbolic link is involved", json_file.string());
    return;
  }
  // Read without following links, matching the link checks above.
  std::optional<Json> value = read_json_file(json_file, false);
  if (!value) {
    files_log().debug("{} not converted: unreadable or not JSON", json_file.string());
    return;
  }
  std::string error;
  // A failure is logged and the JSON stays where it is, so the next load tries the conversion
  // again.
  if (!base::atomic_write(yaml_file, base::dump_yaml(*value, base::YamlKeyOrder::sorted), 0600,
                          &error)) {
    files_log().debug("{} not converted: {}", json_file.string(), error);
    return;
  }
  std::error_code ec;
  if (!fs::remove(json_file, ec) || ec) {
    files_log().debug("{} converted but not removed: {}", json_file.string(), ec.message());
  }
}

}  // namespace detail

// ---- legacy residue -----------------------------------------------------------------------

std::vector<std::string> cleanup_legacy_repo_residue(const fs::path& repo_root) {
  std::vector<std::string> handled;
  fs::path project_dir = paths::repo_dir(repo_root);
  fs::path platform = paths::platform_dir(repo_root);
  std::error_code ec;
  // Acts only when both the project directory and its platform directory already exist; otherwise
  // nothing is moved.
  if (!fs::is_directory(project_dir, ec) || !fs::is_directory(platform, ec)) return handled;
  // Moves and merges stay inside the repository.
  if (!resolves_inside(repo_root, project_dir) || !resolves_inside(repo_root, platform)) {
    files_log().debug("legacy clean-up skipped: {} leads outside the repository",
                      platform.string());
    return handled;
  }

  // Moved entries go under a trash folder named for the current UTC date as YYYYMMDD.
  fs::path trash = platform / ".trash" / utc_date_compact();
  for (const char* name : {"attestations", "cache", "log.jsonl"}) {
    fs::path entry = project_dir / name;
    if (!present(entry)) continue;
    try {
      fs::create_directories(trash);
      fs::path target = trash / name;
      // When the trash already holds this name, the process id is appended to the new one.
      if (present(target)) target = trash / (std::string(name) + "." + std::to_string(::getpid()));
      fs::rename(entry, target);
      handled.emplace_back(name);
    } catch (const fs::filesystem_error& error) {
      // Each entry is moved on its own. One that fails is logged, and the others are still tried.
      files_log().debug("legacy {} not moved: {}", entry.string(), error.what());
    }
  }

  // The legacy configuration can hold a raw key: merged and deleted, never parked in the trash.
  // A link is no legacy file: merging it would copy a file from elsewhere (a key among it)
  // into the repository's configuration.
  fs::path legacy = project_dir / "config.yaml";
  if (base::is_regular_file(legacy, false)) {
    std::string problem;
    std::optional<Json> value = read_yaml_file(legacy, problem, false);
    if (!value) {
      files_log().debug("legacy {} kept: {}", legacy.string(), problem);
      return handled;
    }
    // An empty or null document becomes an empty mapping so the file can still be merged and
    // deleted.
    if (!base::truthy(*value)) *value = Json::object();
    if (!value->is_object()) {
      files_log().debug("legacy {} kept: not a mapping", legacy.string());
      return handled;
    }
    try {
      // Where a canonical file exists, its keys win over the legacy ones. Without one, whatever
      // load_local_config found is replaced by the legacy mapping, which update_local_config then
      // writes as the canonical file. For example, legacy {a: 1, b: 2} with canonical {b: 3} gives
      // {a: 1, b: 3}.
      update_local_config(repo_root, [&](Json& config) {
        Json merged = std::move(*value);
        if (present(paths::config_yaml(repo_root))) {
          for (auto& item : config.items()) merged[item.key()] = item.value();
        }
        config = std::move(merged);
      });
      // Deleted only after the merge was saved. A failure in the merge or the removal is logged,
      // and the legacy file stays.
      fs::remove(legacy);
      handled.emplace_back("config.yaml");
    } catch (const std::exception& error) {
      files_log().debug("legacy {} not merged: {}", legacy.string(), error.what());
    }
  }
  return handled;
}

// Turns a regular file at the project directory's path into a directory, carrying its JSON object
// into the local configuration.
void migrate_velmor_file_to_dir(const fs::path& repo_root) {
  fs::path marker = paths::repo_dir(repo_root);
  std::error_code ec;
  // A link is not the old marker; it stays as it is.
  if (!base::is_regular_file(marker, false)) return;

  TextRead read = read_config_text(marker, false);
  if (!read.text) {
    // Not UTF-8, or unreadable: leave it for the user rather than lose it.
    files_log().debug("plain-file {} left in place: {}", marker.string(), read.problem);
    return;
  }
  std::optional<Json> value = base::parse_json(*read.text);
  if (!value || !value->is_object()) {
    // Nothing we could carry over: the marker is given up for the directory.
    files_log().debug("plain-file {} given up: not a JSON object", marker.string());
    fs::remove(marker);
    fs::create_directories(marker);
    return;
  }

  // Kept aside, not deleted, until the new configuration is saved.
  fs::path aside = repo_root / (".velmor.migrating-" + std::to_string(::getpid()));
  // The marker must leave its path before a directory of the same name can be made there. Keeping
  // it aside lets a failure in creating the directory or in saving put it back before the
  // exception is passed on.
  fs::rename(marker, aside);
  try {
    fs::create_directory(marker);
    save_local_config(repo_root, *value);
  } catch (...) {
    fs::remove_all(marker, ec);
    fs::rename(aside, marker, ec);
    throw;
  }
  // The aside copy is deleted only after the save succeeded. A failure to delete it is logged, not
  // thrown.
  if (!fs::remove(aside, ec) || ec) {
    files_log().debug("migrated, but {} not removed: {}", aside.string(), ec.message());
  }
}

// ---- .gitignore -----------------------------------------------------------------------------

std::vector<std::string> ensure_gitignore(const fs::path& repo_root,
                                          std::span<const std::string_view> entries) {
  fs::path file = repo_root / ".gitignore";
  std::string text;
  // Read with the larger .gitignore cap. A missing file counts as empty; any other failure ends
  // the call before anything is written.
  base::FileRead read = base::read_regular_file(file, kGitignoreCap);
  if (read.status == base::ReadStatus::ok) {
    text = std::move(read.data);
  } else if (read.status != base::ReadStatus::missing) {
    std::string why = read.status == base::ReadStatus::failed      ? read.error
                      : read.status == base::ReadStatus::too_large ? "file too large"
                                                                   : "not a regular file";
    throw std::runtime_error("cannot read " + file.string() + ": " + why);
  }
  if (!base::is_valid_utf8(text)) {
    throw std::runtime_error("cannot read " + file.string() + ": not valid UTF-8");
  }

  // Existing lines are kept in order and rewritten as they were, each ended by a newline.
  std::vector<std::string> lines;
  std::unordered_set<std::string> present;
  for (std::string_view line : base::split_lines_basic(text)) {
    lines.emplace_back(line);
    present.emplace(line);
  }
  std::vector<std::string> added;
  for (std::string_view entry : entries) {
    // An anchored entry counts as present when its unanchored form is already a line; for example,
    // "/.velmor/changes/" is skipped if ".velmor/changes/" is there. Duplicates, whether in the
    // file or among the entries, are skipped too.
    if (entry.starts_with('/') && present.count(std::string(entry.substr(1))) != 0) continue;
    if (!present.emplace(entry).second) continue;
    lines.emplace_back(entry);
    added.emplace_back(entry);
  }
  // With nothing new there is no write at all, so an unchanged .gitignore keeps its bytes.
  if (added.empty()) return added;

  std::error_code ec;
  // The link check runs only when something is to be written.
  if (fs::is_symlink(file, ec)) {
    throw RefusedWriteError("refusing to write " + file.string() + ": it is a symbolic link");
  }
  std::string content;
  for (const std::string& line : lines) {
    content += line;
    content += '\n';
  }
  base::atomic_write_or_throw(file, content);
  return added;
}

std::vector<std::string> gitignore_entries_hiding_work(const fs::path& repo_root,
                                                       std::span<const std::string_view> entries) {
  std::vector<std::string> hiding;
  for (std::string_view entry : entries) {
    std::string_view name = entry;
    while (name.starts_with('/')) name.remove_prefix(1);
    while (name.ends_with('/')) name.remove_suffix(1);
    if (name.empty()) continue;
    const bool own_tree = name == ".velmor" || name.starts_with(".velmor/");
    GitRequest request{.args = {"ls-files", "-z", "--cached"},
                       .cwd = repo_root,
                       .timeout = std::chrono::seconds(10)};
    if (!own_tree) request.args.insert(request.args.end(), {"--others", "--exclude-standard"});
    request.args.insert(request.args.end(), {"--", ":(top,literal)" + std::string(name)});
    const GitResult result = run_git(std::move(request));
    if (!result.ok()) {
      // A failed or timed-out ls-files is read as no files, so the entry is not reported.
      files_log().debug("git ls-files {} gave no answer; taken as holding nothing", name);
      continue;
    }
    if (!result.out.empty()) hiding.emplace_back(entry);
  }
  return hiding;
}

namespace {

// Whether an exclude file's text holds the pattern, anchored or not.
bool holds_pattern(std::string_view text, std::string_view pattern) {
  // "/x" matches a line "/x" or "x"; "x" matches only "x".
  const std::string_view unanchored = pattern.starts_with('/') ? pattern.substr(1) : pattern;
  for (std::string_view line : base::split_lines_basic(text)) {
    if (line == pattern || line == unanchored) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> ensure_git_exclude(const fs::path& repo_root, std::string_view pattern) {
  // git names the exclude file, which may lie in a common or separate git directory. A relative
  // answer is relative to repo_root, where git ran.
  const GitResult result = run_git({.args = {"rev-parse", "--git-path", "info/exclude"},
                                    .cwd = repo_root,
                                    .timeout = std::chrono::seconds(10)});
  const std::string named(base::strip(result.out));
  if (!result.ok() || named.empty()) {
    throw std::runtime_error("git could not name the repository's exclude file");
  }
  const fs::path file = fs::path(named).is_absolute() ? fs::path(named) : repo_root / named;

  std::string text;
  // Read without following links. When the read fails and the file is a link, the write is refused
  // instead of reported as unreadable.
  base::FileRead read = base::read_regular_file(file, kGitignoreCap, false);
  if (read.status == base::ReadStatus::ok) {
    text = std::move(read.data);
  } else if (read.status != base::ReadStatus::missing) {
    std::error_code ec;
    if (fs::is_symlink(file, ec)) {
      throw RefusedWriteError("refusing to write " + file.string() + ": it is a symbolic link");
    }
    throw std::runtime_error(
        "cannot read " + file.string() + ": " +
        (read.status == base::ReadStatus::failed ? read.error : "not a regular file"));
  }
  // When the pattern is already there, anchored or not, nothing is written and nullopt is
  // returned.
  if (holds_pattern(text, pattern)) return std::nullopt;

  std::error_code ec;
  if (fs::is_symlink(file.parent_path(), ec)) {
    throw RefusedWriteError("refusing to write below " + file.parent_path().string() +
                            ": it is a symbolic link");
  }
  fs::create_directories(file.parent_path());
  // A last line without a newline gets one first, so the pattern starts a line of its own.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += pattern;
  text += '\n';
  base::atomic_write_or_throw(file, text);
  return file;
}

namespace {

// The places of OwnEntries below one root, and the exclude line of each.
struct OwnPlace {
  std::string_view relative;
  std::string_view pattern;
};
// OwnEntries::Absent::place indexes this table. Each pattern is the anchored exclude line for its
// path, with a trailing slash for the two directories.
constexpr OwnPlace kOwnPlaces[] = {
    {".velmor/.platform", "/.velmor/.platform/"},
    {".velmor/changes", "/.velmor/changes/"},
    {".commit-attestation.yaml", "/.commit-attestation.yaml"},
};

// Plain strings, not path arithmetic: every run asks this, twice.
bool entry_there(const fs::path& root, std::string_view relative) {
  // Uses lstat, so a link counts as there even when it points nowhere.
  std::string path = root.native();
  path += '/';
  path += relative;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the exclude file holds the pattern already, where git's own files say plainly which
// file that is (the common git folder's `info/exclude`). Then there is nothing to add, ignored or
// not, and no git is asked (a person's every commit makes the attestation anew).
bool excluded_already(const fs::path& root, std::string_view pattern) {
  // git's files are located without running git. When they cannot be found the answer is false,
  // and the caller goes on to ask git.
  const std::optional<base::git_files::GitDirs> dirs =
      base::git_files::locate_as_git(root, base::git_files::Reads::refs);
  if (!dirs) return false;
  const base::FileRead read =
      base::read_regular_file(dirs->common / "info" / "exclude", kGitignoreCap, false);
  // Only the common directory's info/exclude is read, without following links.
  return read && holds_pattern(read.data, pattern);
}

}  // namespace

// A snapshot of each own place that does not yet exist, under the repository root and, when it
// differs, under the records root. Outside a repository the snapshot is empty.
OwnEntries own_entries_before() {
  OwnEntries out;
  const std::optional<fs::path> root = find_repo_root();
  if (!root) return out;
  const auto look = [&out](const fs::path& at) {
    for (std::size_t i = 0; i < std::size(kOwnPlaces); ++i) {
      if (!entry_there(at, kOwnPlaces[i].relative)) out.absent.push_back({at, i});
    }
  };
  look(*root);
  if (const fs::path records = paths::records_root(*root); records.native() != root->native())
    look(records);
  return out;
}

// Call after the run with the snapshot from own_entries_before. Only places absent then and
// present now are considered, so entries that already existed are left alone.
void keep_new_entries_out_of_git(const OwnEntries& before) {
  for (const OwnEntries::Absent& absent : before.absent) {
    const OwnPlace& place = kOwnPlaces[absent.place];
    if (!entry_there(absent.root, place.relative) || excluded_already(absent.root, place.pattern))
      continue;
    try {
      // Ignored already: set-up's .gitignore lines, or the user's own.
      const GitResult ignored =
          run_git({.args = {"check-ignore", "-q", "--", std::string(place.relative)},
                   .cwd = absent.root,
                   .timeout = std::chrono::seconds(10)});
      // check-ignore -q exits 0 when the path is ignored. Any other outcome, including a failed
      // git, goes on to add the exclude line.
      if (ignored.ok()) continue;
      if (ensure_git_exclude(absent.root, place.pattern))
        files_log().debug("kept {} out of git in the repository's exclude file", place.relative);
    } catch (const std::exception& e) {
      // Failures are logged per place and stop neither the other places nor the caller.
      files_log().debug("{} not kept out of git: {}", place.relative, e.what());
    }
  }
}

}  // namespace velmor::repo
