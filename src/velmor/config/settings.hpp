#pragma once
// The user's global configuration, `~/.velmor/config.yaml`: one YAML mapping with the keys
// `api_key`, `api_url`, `credential_scope`, `projects` (repository path -> project id) and
// `workspaces` (registered folders in insertion order), and whatever else a writer put there.
//
// Writers load the whole mapping, change their own keys and save the whole mapping back, so
// keys outside their concern survive. Environment overrides (VELMOR_API_KEY, VELMOR_API_URL)
// are applied by the callers that resolve the API context, never here, so they never land in
// the file.
//
// The file can hold an API key: `~/.velmor/` is created 0700 and the file is written 0600
// through a temporary file and a rename.

#include <filesystem>
#include <stdexcept>
#include <string>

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

// Stores `config` (a mapping) as the global configuration, every key as handed over, in
// insertion order. Refuses (ConfigError) a value that is not a mapping, and an existing file
// that cannot be read or parsed as a mapping, rather than wiping what the user may still
// need; write failures are ConfigErrors too.
void save_config(const Json& config);

}  // namespace velmor::config::settings
