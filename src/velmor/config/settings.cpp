/*
 * Reads and writes the global configuration file. `inspect` sorts what stands at the path into
 * absent, a usable mapping, or unusable with a reason. `load_config` and `home_problems` only read
 * and report through it. `update_config` and `save_config` take the lock through `lock_config`,
 * refuse an unusable file through `usable_mapping`, then write through `write_locked`. The lock is
 * taken before the file is read, so a read-modify-write cycle cannot interleave with another
 * writer's.
 */
#include "velmor/config/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::config::settings {

namespace fs = std::filesystem;

namespace {

// A configuration is a few lines; anything near this is not one.
constexpr std::uintmax_t kConfigCap = 16u << 20;

constexpr auto& settings_log = base::log<"velmor_precommit.config.settings">;

// Throws when `base::home_folder` yields nothing; `load_config` and `home_problems` catch this,
// while the writers let it pass to their callers.
fs::path home_dir() {
  if (auto home = base::home_folder()) return *home;
  throw ConfigError("cannot find the home folder: HOME is not set");
}

// Each phrase completes the sentence "it is ..." built in `inspect`; the return after the switch
// covers a value outside the listed enumerators.
const char* status_words(base::YamlStatus status) {
  switch (status) {
    case base::YamlStatus::ok:
      return "ok";
    case base::YamlStatus::syntax_error:
      return "not valid YAML";
    case base::YamlStatus::multiple_documents:
      return "more than one YAML document";
    case base::YamlStatus::unknown_tag:
      return "a YAML tag outside plain data";
  }
  return "unusable";
}

// What stands at the configuration path now: nothing, a usable mapping (or an empty
// document), or something a save must not overwrite (the reason).
struct Existing {
  bool present = false;
  Json mapping = Json::object();
  std::string unusable;  // empty when the file is absent or usable
};

// Every read status except `missing` sets `present`. An empty document loads as null and keeps the
// default empty mapping, so it counts as usable. A file holding only "- a" loads as a list and is
// reported as "its top level is not a mapping".
Existing inspect(const fs::path& file) {
  Existing found;
  base::FileRead read = base::read_regular_file(file, kConfigCap);
  switch (read.status) {
    case base::ReadStatus::missing:
      return found;
    case base::ReadStatus::not_regular:
      found.present = true;
      found.unusable = "it is not a regular file";
      return found;
    case base::ReadStatus::too_large:
      found.present = true;
      found.unusable = "it is too large to be a configuration";
      return found;
    case base::ReadStatus::failed:
      found.present = true;
      found.unusable = "it cannot be read (" + read.error + ")";
      return found;
    case base::ReadStatus::ok:
      break;
  }
  found.present = true;
  base::YamlLoad loaded = base::load_yaml(read.data);
  if (!loaded.ok()) {
    found.unusable = std::string("it is ") + status_words(loaded.status);
  } else if (loaded.value.is_object()) {
    found.mapping = std::move(loaded.value);
  } else if (!loaded.value.is_null()) {
    found.unusable = "its top level is not a mapping";
  }
  return found;
}

// Creates `~/.velmor/` as 0700 (its parents as usual); an existing folder is kept as it is.
void make_private_dir(const fs::path& dir) {
  // The error_code overload keeps a failed stat from throwing here. EEXIST is tolerated because
  // another process may create the folder between this check and the mkdir.
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ConfigError("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
}

// A folder about to hold a key is closed to everyone else (an older install may have made
// it 0755); only our own folder is touched.
void tighten_for_key(const fs::path& dir) {
  // `stat` follows links. Anything that is not a folder, or is owned by another user, is left
  // untouched. For example, mode 040755 has 055 in the 077 bits, so it is chmodded to 040755 &
  // 0700 = 0700.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 077) == 0) return;
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    throw ConfigError("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
}

// A null value or an empty string counts as no key; any other value, even a number or an object,
// counts as a key.
bool holds_key(const Json& config) {
  const Json* key = base::find_member(config, "api_key");
  return key != nullptr && !key->is_null() && !(key->is_string() && key->get_ref<const std::string&>().empty());
}

utils::filelock::Lock lock_config(const fs::path& file) {
  // The folder must exist before the lock file can be created inside it.
  make_private_dir(file.parent_path());
  try {
    utils::filelock::Lock lock = utils::filelock::locked(file, LOCK_TIMEOUT);
    if (!lock.held()) {
      throw ConfigError("another velmor process is changing " + file.string() +
                        "; nothing was changed, try again");
    }
    return lock;
  } catch (const utils::filelock::LockError& error) {
    throw ConfigError(std::string(error.what()) + "; nothing was changed");
  }
}

// Writes the mapping; the caller holds the lock.
void write_locked(const fs::path& file, const Json& config) {
  try {
    // Tightening comes before the write, so a key is never written into a folder others can read.
    if (holds_key(config)) tighten_for_key(file.parent_path());
    // Write where a linked configuration really lives, so the link stays a link.
    fs::path target = fs::is_symlink(file) ? fs::weakly_canonical(file) : file;
    // Clears temporaries that a killed writer left beside the target before the new temporary is
    // made.
    base::remove_stale_temporaries(target);
    base::atomic_write_or_throw(target, base::dump_yaml(config, base::YamlKeyOrder::insertion),
                                0600);
  } catch (const fs::filesystem_error& error) {
    // Filesystem failures become ConfigError, so callers see one error type naming the file.
    throw ConfigError("cannot save " + file.string() + ": " + error.code().message());
  }
}

// An absent file yields an empty mapping to start from; any unusable file stops the save with an
// exception.
Json usable_mapping(const fs::path& file) {
  Existing found = inspect(file);
  if (!found.unusable.empty()) {
    throw ConfigError("refusing to overwrite " + file.string() + ": " + found.unusable +
                      "; fix or remove it first");
  }
  return std::move(found.mapping);
}

}  // namespace

fs::path get_config_file() { return home_dir() / ".velmor" / "config.yaml"; }

// Never throws over the home folder or the file's state: every failure falls back to an empty
// mapping, with only a debug line.
Json load_config() {
  fs::path file;
  try {
    file = get_config_file();
  } catch (const ConfigError& error) {
    settings_log().debug("global configuration not read: {}", error.what());
    return Json::object();
  }
  Existing found = inspect(file);
  if (!found.unusable.empty()) {
    settings_log().debug("global configuration {} ignored: {}", file.string(), found.unusable);
  }
  return std::move(found.mapping);
}

std::vector<HomeProblem> home_problems() {
  std::vector<HomeProblem> problems;
  fs::path file;
  try {
    file = get_config_file();
  } catch (const ConfigError& error) {
    problems.push_back(
        {std::string(error.what()) + ": nothing of velmor's own can be read or saved",
         "set HOME to your home folder"});
    return problems;
  }
  const fs::path dir = file.parent_path();
  const std::string lost = ": the configuration, logins and attention items cannot be saved";
  const std::string writable = "make " + dir.string() + " a folder you can write";
  struct stat st {};
  // `faccessat` with AT_EACCESS checks the effective ids. A missing folder is reported only when
  // its parent cannot be written or searched, so a folder not made yet, under a writable home,
  // raises no problem.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      problems.push_back({dir.string() + " is not a folder" + lost,
                          "move " + dir.string() + " aside; velmor makes the folder"});
    } else if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      problems.push_back({dir.string() + " cannot be written (" + std::strerror(errno) + ")" + lost,
                          "chmod u+rwx " + dir.string()});
    }
  } else if (errno != ENOENT) {
    problems.push_back(
        {dir.string() + " cannot be reached (" + std::strerror(errno) + ")" + lost, writable});
  } else if (::faccessat(AT_FDCWD, dir.parent_path().c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    problems.push_back(
        {dir.string() + " cannot be created (" + std::strerror(errno) + ")" + lost, writable});
  }
  const Existing found = inspect(file);
  if (!found.unusable.empty()) {
    problems.push_back({file.string() + " cannot be used: " + found.unusable +
                            "; its settings, the API key included, are ignored",
                        "fix or remove " + file.string() + ", then velmor auth login"});
  }
  return problems;
}

Json update_config(const std::function<void(Json&)>& change) {
  const fs::path file = get_config_file();
  const utils::filelock::Lock lock = lock_config(file);
  const Json before = usable_mapping(file);
  // A copy is kept in `before` so an unchanged mapping skips the write. If `change` throws,
  // nothing is written, and the lock is released as it unwinds.
  Json config = before;
  change(config);
  if (!config.is_object()) throw ConfigError("the global configuration must be a mapping");
  if (config != before) write_locked(file, config);
  return config;
}

void save_config(const Json& config) {
  if (!config.is_object()) {
    throw ConfigError("the global configuration must be a mapping");
  }
  const fs::path file = get_config_file();
  const utils::filelock::Lock lock = lock_config(file);
  // Called only so an unusable file throws before it is overwritten; the returned mapping is
  // discarded.
  usable_mapping(file);
  write_locked(file, config);
}

}  // namespace velmor::config::settings
