#include "velmor/commands/status_cmd.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/config/settings.hpp"
#include "velmor/display/output.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/services/cache/cache_reader.hpp"
#include "velmor/services/cache/project_cache.hpp"

namespace velmor::commands::status_cmd {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace output = velmor::display::output;
namespace http = protocol::http_client;
using base::Json;
using groundwork::ApiSource;
using json_shape::StatusCacheFile;
using json_shape::StatusData;

namespace {

constexpr const char* kHelp =
    "Show the API URL and key in use, check the key against the platform, and show the linked "
    "project, the context mode and the cache files.\n"
    "\n"
    "The key itself is never shown. Exit status 1 when the key is rejected or the platform cannot "
    "be reached.";

std::string source_name(ApiSource source) {
  switch (source) {
    case ApiSource::none: break;
    case ApiSource::built_in: return "default";
    case ApiSource::global: return "global";
    case ApiSource::project: return "project";
    case ApiSource::project_env: return "project_env";
    case ApiSource::environment: return "environment";
  }
  return "none";
}

std::string url_source_words(std::string_view source) {
  if (source == "environment") return "from VELMOR_API_URL";
  if (source == "project") return "from the project configuration";
  if (source == "global") return "from ~/.velmor/config.yaml";
  return "built-in default";
}

std::string key_source_words(std::string_view source) {
  if (source == "environment") return "from VELMOR_API_KEY";
  if (source == "project") return "from the project configuration";
  if (source == "project_env") return "from the variable that api_key_env names in the project configuration";
  if (source == "global") return "from ~/.velmor/config.yaml";
  return "";
}

// The project id as the context mode reads it: a text, or an integer in decimal.
std::optional<std::string> project_id_of(const Json& config) {
  const Json* value = base::find_member(config, "project_id");
  if (value == nullptr) return std::nullopt;
  if (value->is_string() && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
  if (value->is_number_integer()) return base::dump_json(*value);
  return std::nullopt;
}

// The files a sync, a bootstrap or a fetch leaves in the cache folder.
std::vector<std::string> cache_file_names(const fs::path& repo_root) {
  return {services::cache_reader::STATE_FILE,
          services::cache_reader::MAP_FILE,
          services::cache_reader::RULES_FILE,
          std::string(services::project_cache::DIAGRAM_KIND) + ".yaml",
          "architecture.txt",
          paths::guidance_file(repo_root).filename().string()};
}

std::vector<StatusCacheFile> cache_files_present(const fs::path& repo_root) {
  std::vector<StatusCacheFile> found;
  const fs::path folder = paths::platform_dir(repo_root);
  const auto now = base::clock().now();
  for (const std::string& name : cache_file_names(repo_root)) {
    struct stat st {};
    if (::stat((folder / name).c_str(), &st) != 0) continue;  // missing, or a link to nothing
    StatusCacheFile file;
    file.name = name;
    file.regular = S_ISREG(st.st_mode);
    if (file.regular) {
      const auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
      file.age_seconds = std::max<std::int64_t>(age, 0);  // a clock set back reads as new
    }
    found.push_back(std::move(file));
  }
  return found;
}

// The platform's verdict on the key within the bound.
http::KeyVerdict check_key(const groundwork::ApiContext& api, const StatusOptions& options) {
  http::ClientSettings settings;
  settings.request_timeout = options.verify_timeout;
  settings.connect_timeout = std::min(settings.connect_timeout, options.verify_timeout);
  return http::verify_api_key(api.api_key, api.api_url, settings);
}

std::string check_value(http::KeyCheck check) {
  switch (check) {
    case http::KeyCheck::accepted: return "accepted";
    case http::KeyCheck::rejected: return "rejected";
    case http::KeyCheck::unreachable: return "unreachable";
    case http::KeyCheck::failed: return "failed";
  }
  return "failed";
}

std::string key_check_words(const StatusData& data) {
  if (data.key_check == "accepted") return "accepted by the platform";
  if (data.key_check == "rejected") return "rejected by the platform";
  if (data.key_check == "unreachable") return "platform not reached";
  if (data.key_check == "failed") return "the platform did not confirm it";
  if (!data.key_set) return "not checked (no key)";
  return "not checked";
}

// One error line naming what is wrong; empty when nothing is.
std::string problem_line(const StatusData& data) {
  if (data.problem) return *data.problem;
  for (const http::KeyCheck check :
       {http::KeyCheck::rejected, http::KeyCheck::unreachable, http::KeyCheck::failed}) {
    if (data.key_check == check_value(check))
      return http::key_problem({check, data.key_check_detail.value_or("")});
  }
  return {};
}

void print_status(const StatusData& data) {
  output::Console& console = output::console();
  const auto line = [&](std::string_view label, const std::string& value) {
    console.print("[bold]" + std::string(label) + "[/bold] " + output::escape(base::blank_controls(value)));
  };
  line("API URL:  ", data.api_url + " (" + url_source_words(data.api_url_source) + ")");
  line("API key:  ", data.key_set ? "set (" + key_source_words(data.key_source.value_or("")) + ")" : "not set");
  line("Key check:", key_check_words(data));
  if (data.project_id) {
    line("Project:  ", *data.project_id);
  } else {
    line("Project:  ", data.repo_root ? "none linked" : "none (not in a git repository)");
  }
  line("Mode:     ", data.mode);
  if (!data.repo_root) return;
  if (data.cache_files.empty()) {
    line("Cache:    ", "no cache files");
    return;
  }
  std::vector<std::string> files;
  for (const StatusCacheFile& file : data.cache_files) {
    const std::string age = file.age_seconds ? age_text(*file.age_seconds) + " old" : "not a regular file";
    files.push_back(file.name + ", " + age);
  }
  line("Cache:    ", files.front());
  for (std::size_t i = 1; i < files.size(); ++i) line("          ", files[i]);
}

int status_body(bool as_json) {
  const StatusData data = gather_status();
  if (as_json) {
    json_shape::emit(data);
  } else {
    print_status(data);
    for (const std::string& home : data.home_problems) {
      output::warning(output::escape(base::blank_controls(home)));
    }
    if (const std::string problem = problem_line(data); !problem.empty()) {
      output::error(output::escape(base::blank_controls(problem)));
    }
  }
  return exit_status(data);
}

}  // namespace

StatusData gather_status(const StatusOptions& options) {
  StatusData data;
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  const groundwork::ApiInspection api = groundwork::inspect_api_context(repo_root);
  data.api_url = groundwork::api_url_for_message(api.context.api_url);
  data.api_url_source = source_name(api.context.url_source);
  data.key_set = !api.context.api_key.empty();
  if (data.key_set) data.key_source = source_name(api.context.key_source);
  if (!api.refusal.empty()) data.problem = api.refusal;
  for (config::settings::HomeProblem& home : config::settings::home_problems()) {
    data.home_problems.push_back(std::move(home.text));
  }
  data.key_check = "not_checked";
  // No key, no call; and a key is never sent where the resolution refuses to send it.
  if (data.key_set && !data.problem) {
    const http::KeyVerdict verdict = check_key(api.context, options);
    data.key_check = check_value(verdict.check);
    if (!verdict.ok()) data.key_check_detail = verdict.detail;
  }

  if (repo_root) {
    data.repo_root = repo_root->string();
    data.project_id = project_id_of(groundwork::read_local_config(*repo_root));
    data.cache_files = cache_files_present(*repo_root);
  }
  data.mode = data.project_id && data.key_set && !data.problem ? "connected" : "local";
  return data;
}

int exit_status(const StatusData& data) {
  const bool key_failed =
      data.key_check == "rejected" || data.key_check == "unreachable" || data.key_check == "failed";
  return data.problem || key_failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

std::string age_text(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

cli::Command status() {
  cli::Command command("status", kHelp);
  command.flag({"--json"}, "as_json").help("Print {\"v\": 1, \"data\": {...}}.");
  command.callback([](cli::Context& ctx) { return status_body(ctx.flag("as_json")); });
  return command;
}

}  // namespace velmor::commands::status_cmd
