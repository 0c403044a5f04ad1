// `session status`: one JSON line per turn in the session's status file under the user's
// personal folder.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "velmor/agents/registry.hpp"
#include "velmor/base/failure.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/session_verbs.hpp"
#include "velmor/commands/session_verbs_internal.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::commands::session_verbs {

namespace fs = std::filesystem;
namespace output = display::output;

namespace {

bool is_control(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

bool is_filename_safe(char32_t cp) {
  return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '.' ||
         cp == '_' || cp == '-';
}

// The user's personal folder, `~/.velmor/user/`.
fs::path user_dir() {
  const std::optional<fs::path> home = base::home_folder();
  if (!home) throw std::runtime_error("no home folder (HOME is not set)");
  return *home / ".velmor" / "user";
}

// Appends `line` to `file` below the user's folder; the status never lands outside it.
void append_line(const fs::path& file, const std::string& line) {
  const fs::path folder = file.parent_path();
  const fs::path velmor_home = folder.parent_path().parent_path();
  std::error_code ec;
  fs::create_directories(velmor_home.parent_path(), ec);
  if (ec) throw std::runtime_error(velmor_home.parent_path().string() + ": " + ec.message());
  // The home's own folders may be links the user set up; the status folder may not.
  base::ensure_private_folder(velmor_home, true);
  base::ensure_private_folder(folder.parent_path(), true);
  base::ensure_private_folder(folder, false);
  base::append_private_line(file, line);
}

}  // namespace

std::optional<std::string> sanitize_note(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  std::u32string kept;
  for (char32_t cp : base::to_code_points(base::decode_utf8_lossy(*note))) {
    if (!is_control(cp)) kept.push_back(cp);
  }
  if (kept.size() > NOTE_MAX_LEN) kept.resize(NOTE_MAX_LEN);
  return base::from_code_points(kept);
}

std::optional<std::string> sanitize_filename_part(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string text = base::decode_utf8_lossy(*raw);
  std::string out;
  for (char32_t cp : base::to_code_points(base::strip(text))) out.push_back(is_filename_safe(cp) ? static_cast<char>(cp) : '-');
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string cwd_hash() {
  const fs::path here = fs::canonical(fs::current_path());
  return base::sha256_hex(here.string()).substr(0, 12);
}

StatusFile status_file() {
  const fs::path folder = user_dir() / "session-status";
  const std::optional<std::string> env_session_id =
      sanitize_filename_part(base::env_value("VELMOR_SESSION_ID"));
  const std::optional<std::string> env_agent =
      sanitize_filename_part(base::env_value("VELMOR_AGENT"));
  // Canonical names of safe parts stay safe; checked again so a name never carries a separator.
  auto canonical = [](const std::string& agent) {
    return sanitize_filename_part(agents::registry::normalize_agent_name(agent)).value_or("unknown");
  };
  if (env_session_id && env_agent)
    return {folder / (canonical(*env_agent) + "-" + *env_session_id + ".jsonl"), "", false};
  // Else the session every other command finds for its caller: the agent's own (its shell's
  // variables, its session start, its newest session of this workspace).
  std::string agent = "unknown";
  try {
    const std::optional<fs::path> root = groundwork::find_repo_root();
    const services::loop_engine::FoundIdentity found =
        services::loop_engine::find_identity({.workspace = root ? *root : fs::current_path()});
    if (found.agent) agent = sanitize_filename_part(*found.agent).value_or("unknown");
    const std::optional<std::string> session =
        found.identity ? sanitize_filename_part(found.identity->session_id) : std::nullopt;
    if (found.identity && session) {
      return {
          folder / (agent + "-" + *session + ".jsonl"),
          base::one_line(*found.agent) + " session " + base::one_line(found.identity->session_id),
          false};
    }
  } catch (const std::exception&) {
    // Finding the session only names the file; without it the file is the unbound one.
  }
  return {folder / (agent + "-unbound-" + cwd_hash() + ".jsonl"), "", true};
}

int status_cmd(const std::string& status_value, const std::optional<std::string>& note) {
  if (std::find(VALID_STATUSES.begin(), VALID_STATUSES.end(), status_value) == VALID_STATUSES.end()) {
    output::error(output::escape(base::blank_controls("invalid status " + base::quoted_form(status_value) +
                                                      " \u2014 must be one of: done, needs-human, needs-another-agent")));
    return EXIT_FAILURE;
  }
  Json record = Json::object();
  record["ts"] = base::utc_now_text();
  record["status"] = status_value;
  const std::optional<std::string> clean = sanitize_note(note);
  if (clean && !clean->empty()) record["note"] = *clean;
  const StatusFile file = base::in_context_any("could not record status", [&] {
    StatusFile found = status_file();
    append_line(found.path, base::dump_json(record) + "\n");
    return found;
  });
  output::success("status recorded: " + status_value +
                  (file.taken.empty()
                       ? std::string()
                       : output::escape(base::blank_controls(" (" + file.taken + ")"))));
  // Kept, as every status is; but the caller meant a session, and none took it.
  if (file.unbound) {
    output::warning(
        "No agent session found here: the status went to this folder's file " +
        output::escape("~/.velmor/user/session-status/" + file.path.filename().string()) +
        " (VELMOR_AGENT and VELMOR_SESSION_ID name the session)");
  }
  return cli::EXIT_OK;
}

}  // namespace velmor::commands::session_verbs
