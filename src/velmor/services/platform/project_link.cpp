/*
 * Normalizes platform project ids and records a repository's link to a project. project_id_number
 * accepts integers, integral floats and digit strings. project_id_text turns an id into the text
 * stored in the global projects map. connect_repo writes the local configuration first and reports
 * it through saved, then writes the global mapping and reports again.
 */
#include "velmor/services/platform/project_link.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "velmor/base/text.hpp"
#include "velmor/config/settings.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/local_config.hpp"

namespace velmor::services::project_link {

namespace fs = std::filesystem;
namespace settings = config::settings;
using base::Json;

std::optional<std::int64_t> project_id_number(const Json& value) {
  if (value.is_number_integer()) {
    // Unsigned values past the int64 maximum are rejected instead of wrapping to negative.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Floats must be finite, whole and within 9e15, below 2^53 (about 9.007e15), where doubles
    // still hold integers exactly. Example: 42.0 gives 42, but 42.5 gives nullopt.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e15)
      return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    const std::string_view text = base::strip(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Only digits pass, plus a leading minus when more digits follow. Whitespace was stripped
      // first, so " -7 " reaches parse_int as "-7".
      if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-' && text.size() > 1))
        return std::nullopt;
    }
    return base::parse_int(text);
  }
  return std::nullopt;
}

std::string project_id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) {
    // An integral float prints as an integer, so 42.0 gives "42". Other floats and all other
    // non-texts fall back to their JSON text.
    if (const auto number = project_id_number(value)) return std::to_string(*number);
  }
  return base::dump_json(value);
}

void connect_repo(const fs::path& repo_root, const Json& project_id, const std::string& api_url,
                  const std::function<void(const std::string&)>& saved) {
  // The directory from paths::repo_dir is created before the local configuration is written.
  fs::create_directories(paths::repo_dir(repo_root));
  // Each configuration changes in one locked load-change-save, so concurrent writers' keys survive.
  repo::update_local_config(repo_root, [&](Json& local) {
    // A local configuration that is not a mapping is replaced by an empty one.
    if (!local.is_object()) local = Json::object();
    local["project_id"] = project_id;
    local["api_url"] = api_url;
    // An existing api_key_env is kept, so a chosen variable survives reconnecting.
    if (!local.contains("api_key_env")) local["api_key_env"] = "VELMOR_API_KEY";
  });
  saved("Updated .velmor/.platform/config.yaml");

  settings::update_config([&](Json& global) {
    if (!global.contains("projects") || global["projects"].is_null())
      global["projects"] = Json::object();
    if (!global["projects"].is_object()) {
      // A hand-edited value of another kind is the user's to mend; replacing it would lose it.
      throw settings::ConfigError("'projects' in " + settings::get_config_file().string() +
                                  " is not a mapping; the project mapping was not saved.");
    }
    // Entries are keyed by the root's path text, so reconnecting a repository overwrites its
    // entry.
    global["projects"][repo_root.string()] = project_id_text(project_id);
  });
  saved("Saved project mapping to global config");
}

}  // namespace velmor::services::project_link
