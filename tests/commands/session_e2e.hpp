#pragma once
// Running the session group for its end-to-end tests, as the built binary or in process: the
// agent and harness variables of the outer environment are cleared, so that only what a test
// sets is seen.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "velmor/base/json.hpp"

namespace velmor::testing {

using Env = std::map<std::string, std::optional<std::string>>;

inline RunOptions session_options(const std::filesystem::path& cwd,
                                  const std::filesystem::path& home, const Env& extra = {}) {
  RunOptions options;
  options.cwd = cwd;
  for (const char* name : {"CLAUDECODE", "CLAUDE_CODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID",
                           "CODEX_CLI_SESSION", "CODEX_HOME", "CODEX_THREAD_ID", "CURSOR_TRACE_ID",
                           "GEMINI_TELEMETRY_OUTFILE", "VELMOR_AGENT", "VELMOR_SESSION_ID",
                           "VELMOR_LOOP_SESSION_ID", "NO_COLOR", "FORCE_COLOR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                           "GIT_DIR", "GIT_WORK_TREE"}) {
    options.env[name] = std::nullopt;
  }
  options.env["HOME"] = home.string();
  options.env["TERM"] = "dumb";
  for (const auto& [name, value] : extra) options.env[name] = value;
  return options;
}

inline std::vector<std::string> session_args(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"session"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline RunResult run_session(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             const std::filesystem::path& home, const Env& extra = {}) {
  return run_velmor(session_args(args), session_options(cwd, home, extra));
}

// The one JSON line a command printed, parsed; null when it is not exactly one JSON line.
inline base::Json json_line(const RunResult& result) {
  if (result.out.empty() || result.out.back() != '\n') return nullptr;
  const std::string body = result.out.substr(0, result.out.size() - 1);
  if (body.find('\n') != std::string::npos) return nullptr;
  return base::parse_json(body).value_or(nullptr);
}

inline std::vector<std::string> keys_of(const base::Json& object) {
  std::vector<std::string> keys;
  if (object.is_object()) {
    for (const auto& item : object.items()) keys.push_back(item.key());
  }
  return keys;
}

}  // namespace velmor::testing
