#include "velmor/commands/state_verbs_bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/bootstrap/socket_link.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/paths.hpp"

// The platform's address, a build setting shared with the API default.
#ifndef VELMOR_DEFAULT_API_URL
#define VELMOR_DEFAULT_API_URL "https://platform.invalid"
#endif

namespace velmor::commands::state_verbs {

namespace fs = std::filesystem;
namespace output = display::output;
using base::Json;
using verb_common::safe_text;

namespace {

constexpr const char* kBootstrapHelp =
    "Generate project state by analyzing the local codebase.\n"
    "\n"
    "\b\n"
    "The platform's analysis agent reads your code through velmor, which shows\n"
    "each file it reads; no model key of your own is needed. Its results land in\n"
    ".velmor/.platform/ (velmorstate.yaml, zozidazez.yaml, ruzizorezed.yaml) once\n"
    "the run completes. Needs a linked project and an API key.\n"
    "\n"
    "\b\n"
    "Alternatively, connect your GitHub repo at " VELMOR_DEFAULT_API_URL
    " for automatic\n"
    "state generation on every PR merge.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor state bootstrap              # First-time state generation\n"
    "    velmor state bootstrap --refresh    # Re-analyze to update existing state";

// The largest cache file kept in memory or read for the categories line.
constexpr std::uintmax_t kCacheFileCap = base::kYamlFileCap;

// A cache file kept in memory: its name, its bytes and its permission bits.
struct Backup {
  std::string name;
  std::string content;
  mode_t mode = 0644;
};
using Backups = std::vector<Backup>;

// "  Categories: a, b" for a state file that holds a mapping; nothing for anything else.
void print_categories(const fs::path& state_file) {
  const services::cache_reader::CacheDocument state =
      services::cache_reader::read_cache_document(state_file);
  if (!state.ok() || !state.value.is_object()) return;
  std::vector<std::string> keys;
  for (const auto& item : state.value.items()) {
    if (item.key() != "metadata") keys.push_back(safe_text(item.key()));
  }
  output::info("  Categories: " + base::join(keys, ", "));
}

// The serial of the last recorded bootstrap; anything that is not a whole number counts as 0.
std::int64_t previous_serial(const Json& config) {
  const Json* entry = base::find_member(config, "state_bootstrap");
  if (entry == nullptr) return 0;
  const Json* serial = base::find_member(*entry, "serial");
  if (serial == nullptr || !serial->is_number_integer()) return 0;
  if (serial->is_number_unsigned()) return 0;  // beyond a signed 64-bit count
  const std::int64_t value = serial->get<std::int64_t>();
  return value == std::numeric_limits<std::int64_t>::max() ? 0 : value;
}

// Runs a step whose failure the bootstrap words itself: `what` and the failure's text make one
// error line. False when the step failed.
bool step_done(const std::string& what, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    output::error(what + safe_text(e.what()));
    return false;
  }
}

// Every cache file removed, then the backups written back byte for byte: the cache ends
// exactly as it was backed up. The folder is reached again from the root without following a
// link, since the session ran long after it was checked. Returns false (after an error line)
// when a step failed.
bool restore_cache(const fs::path& repo_root, const fs::path& cache_dir, const Backups& backups) {
  // No cache folder and nothing to put back: the cache is as it was.
  std::error_code ec;
  if (backups.empty() && fs::symlink_status(cache_dir, ec).type() == fs::file_type::not_found)
    return true;
  base::UniqueFd dir;
  if (!step_done("Could not open " + safe_text(cache_dir.string()) + ": ", [&] {
        dir = base::open_dir_beneath(repo_root, paths::platform_dir(fs::path()), false);
      }))
    return false;
  bool ok = true;
  for (std::string_view name : STATE_FILES) {
    const std::string entry(name);
    const std::optional<mode_t> kind = base::entry_kind_at(dir.get(), entry);
    if (!kind) continue;
    if (::unlinkat(dir.get(), entry.c_str(), *kind == S_IFDIR ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      output::error("Could not remove " + safe_text((cache_dir / name).string()) + ": " +
                    safe_text(std::strerror(errno)));
      ok = false;
    }
  }
  for (const Backup& backup : backups) {
    const fs::path file = cache_dir / backup.name;
    ok = step_done("Could not restore " + safe_text(file.string()) + ": ",
                   [&] {
                     base::atomic_write_at(dir.get(), backup.name, backup.content, file,
                                           backup.mode);
                   }) &&
         ok;
  }
  return ok;
}

// The session's files wait here until it completes: a run ended by any means, SIGKILL included,
// leaves the cache as it was.
constexpr std::string_view kStaging = ".bootstrap-staging";

// Removes the staging folder and what it holds (a killed run's files included), reached from the
// root without following a link. Returns false (after an error line) when that failed.
bool drop_staging(const fs::path& repo_root, const fs::path& cache_dir) {
  std::error_code ec;
  if (fs::symlink_status(cache_dir / kStaging, ec).type() == fs::file_type::not_found) return true;
  return step_done("Could not remove " + safe_text((cache_dir / kStaging).string()) + ": ", [&] {
    const base::UniqueFd cache =
        base::open_dir_beneath(repo_root, paths::platform_dir(fs::path()), false);
    const std::string name(kStaging);
    if (base::entry_kind_at(cache.get(), name) == S_IFDIR) {
      const base::UniqueFd staged =
          base::open_dir_beneath(repo_root, paths::platform_dir(fs::path()) / kStaging, false);
      for (const std::string& entry : base::entry_names_at(staged.get())) {
        if (::unlinkat(staged.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
          throw std::system_error(errno, std::generic_category(), entry);
      }
    }
    const int flags = base::entry_kind_at(cache.get(), name) == S_IFDIR ? AT_REMOVEDIR : 0;
    if (::unlinkat(cache.get(), name.c_str(), flags) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), name);
  });
}

// Moves each file the session wrote from the staging folder into the cache, one rename each.
void publish_staging(const fs::path& repo_root) {
  const base::UniqueFd cache =
      base::open_dir_beneath(repo_root, paths::platform_dir(fs::path()), false);
  const base::UniqueFd staged =
      base::open_dir_beneath(repo_root, paths::platform_dir(fs::path()) / kStaging, false);
  for (std::string_view file : STATE_FILES) {
    const std::string name(file);
    if (base::entry_kind_at(staged.get(), name) != S_IFREG) continue;
    if (::renameat(staged.get(), name.c_str(), cache.get(), name.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(),
                              "cannot move " + name + " into the cache");
  }
}

// The cache files there, kept before a session runs: with or without --refresh, a map or rules
// file beside a missing state must survive a run that fails.
Backups back_up_cache(const fs::path& cache_dir) {
  Backups backups;
  for (std::string_view name : STATE_FILES) {
    const fs::path file = cache_dir / name;
    base::FileRead read = base::read_regular_file(file, kCacheFileCap);
    if (!read) continue;
    std::error_code ec;
    const fs::perms perms = fs::status(file, ec).permissions();
    const mode_t mode = ec ? mode_t{0644} : static_cast<mode_t>(perms & fs::perms::mask);
    backups.push_back(Backup{std::string(name), std::move(read.data), mode});
  }
  return backups;
}

// Runs the session into the staging folder and publishes what it wrote there; false when it
// failed (said on standard error) or was interrupted (`cancelled`).
bool run_session(const fs::path& repo_root, const Json& project_id,
                 const groundwork::ApiContext& api, bool refresh, bool& cancelled) {
  bool success = false;
  try {
    base::open_dir_beneath(repo_root, paths::platform_dir(fs::path()) / kStaging, true, 0700);
    bootstrap::socket_link::LinkSettings settings;
    settings.staging = std::string(kStaging);
    success = bootstrap::socket_link::run_bootstrap(project_id, api.api_key, api.api_url, repo_root,
                                                    refresh, std::nullopt, settings);
  } catch (const cli::Interrupted&) {
    cancelled = true;
  } catch (const std::exception& e) {
    output::error("Bootstrap stopped: " + safe_text(e.what()));
  }
  if (cli::interrupted()) cancelled = true;
  if (!success || cancelled) return false;
  return step_done("Bootstrap stopped: ", [&] { publish_staging(repo_root); });
}

// Records the finished bootstrap in the project configuration; false after the error line.
bool record_bootstrap(const fs::path& repo_root) {
  return step_done(
      "The state was generated, but the bootstrap could not be recorded in the project "
      "configuration: ",
      [&] {
        // Recorded on the configuration as it stands now (a locked load-change-save), so keys
        // written while the session ran survive.
        groundwork::update_local_config(repo_root, [&](Json& current) {
          Json record = Json::object();
          record["method"] = "websocket";
          record["completed_at"] = base::utc_now_text();
          record["serial"] = previous_serial(current) + 1;
          current["state_bootstrap"] = std::move(record);
        });
      });
}

}  // namespace

int bootstrap_cmd(bool refresh) {
  const fs::path repo_root = groundwork::get_repo_root();
  Json config = groundwork::load_local_config(repo_root);
  const Json* project_id = base::find_member(config, "project_id");
  if (project_id == nullptr || !base::truthy(*project_id)) {
    output::error(
        "No project_id in .velmor/.platform/config.yaml. Run [bold]velmor setup project "
        "<pid>[/bold] first.");
    return EXIT_FAILURE;
  }
  const groundwork::ApiContext api = groundwork::resolve_api_context(repo_root);
  if (api.api_key.empty()) {
    output::error("No API key configured. Set VELMOR_API_KEY or add api_key to config.");
    return EXIT_FAILURE;
  }

  const fs::path cache_dir = paths::platform_dir(repo_root);
  const fs::path state_file = cache_dir / STATE_FILES[0];
  std::error_code exists_error;
  if (fs::exists(state_file, exists_error) && !refresh) {
    output::warning("State already exists. Use [bold]--refresh[/bold] to re-analyze.");
    output::info("Current state:");
    print_categories(state_file);
    return cli::EXIT_OK;
  }
  // The restore deletes and writes files in the cache folder: it must not lead out of the
  // repository through a link.
  if (!groundwork::resolves_inside(repo_root, cache_dir)) {
    output::error("The cache folder " + safe_text(cache_dir.string()) +
                  " leads out of the repository; refusing to bootstrap into it.");
    return EXIT_FAILURE;
  }

  // Ctrl-C, SIGTERM, SIGHUP and SIGQUIT from here on only raise a flag: the session stops where it
  // waits and the cache is put back before the command ends.
  cli::InterruptScope scope(true);
  const Backups backups = back_up_cache(cache_dir);

  if (!drop_staging(repo_root, cache_dir)) return EXIT_FAILURE;
  bool cancelled = false;
  const bool success = run_session(repo_root, *project_id, api, refresh, cancelled);

  if (cancelled) {
    output::error("Bootstrap cancelled.");
    drop_staging(repo_root, cache_dir);
    const bool restored = restore_cache(repo_root, cache_dir, backups);
    if (restored && !backups.empty()) output::info("Restored previous state files.");
    const int signal = cli::interrupt_signal();
    return signal > 0 ? 128 + signal : cli::EXIT_INTERRUPTED;
  }

  drop_staging(repo_root, cache_dir);
  if (!success) {
    const bool restored = restore_cache(repo_root, cache_dir, backups);
    if (!restored) {
      output::error("Bootstrap failed, and the previous cache files could not all be put back.");
    } else if (!backups.empty()) {
      output::error("Bootstrap failed. Previous state has been restored.");
    } else {
      output::error("Bootstrap failed. Check the errors above and try again.");
    }
    return EXIT_FAILURE;
  }
  if (!record_bootstrap(repo_root)) return EXIT_FAILURE;
  output::info("State saved locally and synced to velmor servers.");
  output::info("Run [bold]velmor state show[/bold] to review the generated state.");
  output::info("Run [bold]velmor sync[/bold] on other machines to pull this state.");
  return cli::EXIT_OK;
}

void add_bootstrap_command(cli::Command& group) {
  cli::Command& command = group.command("bootstrap", kBootstrapHelp);
  command.flag({"--refresh"}, "refresh").help("Re-run bootstrap on existing state to update/enrich.");
  command.callback([](cli::Context& ctx) { return bootstrap_cmd(ctx.flag("refresh")); });
}

}  // namespace velmor::commands::state_verbs
