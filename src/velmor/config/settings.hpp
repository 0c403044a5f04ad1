#pragma once
// The user's global configuration, `~/.velmor/config.yaml`: one YAML mapping with the keys
// `api_key`, `api_url`, `credential_scope`, `projects` (repository path -> project id) and
// `workspaces` (registered folders in insertion order), and whatever else a writer put there.
//
// Writers change the file through update_config(): one cycle of load, change and save under
// an exclusive lock on `~/.velmor/config.yaml.lock`, so keys outside their concern survive
// and two writers at once never lose each other's change:
//
//   settings::update_config([&](base::Json& config) {
//     config["api_key"] = key;  // throw to give up; nothing is saved then
//   });
// Environment overrides (VELMOR_API_KEY, VELMOR_API_URL)
// are applied by the callers that resolve the API context, never here, so they never land in
// the file.
//
// The file can hold an API key: `~/.velmor/` is created 0700 and the file is written 0600
// through a temporary file and a rename; `~/.velmor/` is tightened to 0700 when a key is
// written into it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::config::settings {

using base::Json;

// Saving was refused or failed; the message names the file and why.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `~/.velmor/config.yaml`, with the home folder from HOME (else the password database).
std::filesystem::path get_config_file();

// The whole global configuration as one plain mapping (a new object per call). A missing,
// unreadable or malformed file, or one whose top level is not a mapping, reads as an empty
// mapping (logged at debug level).
Json load_config();

// What of the user's `~/.velmor/` cannot be read or written: the place and what is lost (never
// a value from it), and what mends it. A folder velmor cannot write or create loses the
// configuration, logins and attention items; a configuration file that cannot be used has its
// settings, the key included, ignored. Empty when nothing is wrong, a folder not made yet
// included. Writes nothing.
struct HomeProblem {
  std::string text;
  std::string fix;
};
std::vector<HomeProblem> home_problems();

// How long a writer waits for another one holding the configuration's lock.
inline constexpr std::chrono::milliseconds LOCK_TIMEOUT{10'000};

// The one way to change the global configuration. Under the exclusive lock (at most
// LOCK_TIMEOUT, else ConfigError), loads the file as a mapping, hands it to `change`, and
// saves it (0600, atomically) when `change` altered it; returns the mapping as it now
// stands. Refuses (ConfigError) an existing file that cannot be read or parsed as a mapping,
// a lock that cannot be had, and a change that leaves no mapping; a failed save is a
// ConfigError too, so no caller reports a write that did not happen. Whatever `change`
// throws passes through, and nothing is saved. Temporary files a killed writer left are
// removed on the way.
Json update_config(const std::function<void(Json&)>& change);

// Stores `config` (a mapping) as the whole global configuration, under the same lock;
// prefer update_config(), which cannot lose a concurrent writer's change. Every key as
// handed over, in insertion order. Refuses (ConfigError) a value that is not a mapping, and an existing file
// that cannot be read or parsed as a mapping, rather than wiping what the user may still
// need; write failures are ConfigErrors too.
void save_config(const Json& config);

}  // namespace velmor::config::settings
