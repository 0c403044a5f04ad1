// What the tests of the `loop` commands share: calls in process in a temporary repository, the
// files they leave, and what the agents leave for velmor to see.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/test_db.hpp"
#include "velmor/base/json.hpp"
#include "velmor/paths.hpp"

namespace velmor::testing::loop_fixture {

namespace fs = std::filesystem;
using velmor::base::Json;
using velmor::testing::call;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;

using Env = std::map<std::string, std::optional<std::string>>;

inline RunResult loop(const Sandbox& box, std::vector<std::string> args, Env env = {}) {
  args.insert(args.begin(), "loop");
  return call(box, args, "", std::move(env));
}

// The record of what `--json` printed: one compact line holding the versioned envelope, as
// every command's `--json` prints it.
inline Json json_of(const RunResult& r) {
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.out.rfind("{\"v\":1,\"data\":{", 0), 0u) << r.out << r.err;
  const std::optional<Json> parsed = velmor::base::parse_json(r.out);
  EXPECT_TRUE(parsed && parsed->is_object() && parsed->size() == 2) << r.out << r.err;
  if (!parsed || !parsed->is_object() || !parsed->contains("data")) return Json();
  return parsed->at("data");
}

inline fs::path loop_dir(const Sandbox& box) { return velmor::paths::loop_dir(box.repo()); }

// Every file below the loop and ledger folders with its content (lock files aside: they
// hold nothing), to show that a refused command changed nothing.
inline std::map<std::string, std::string> stored_files(const Sandbox& box) {
  std::map<std::string, std::string> files;
  const fs::path platform = velmor::paths::platform_dir(box.repo());
  std::error_code ec;
  if (!fs::exists(platform, ec)) return files;
  for (auto it = fs::recursive_directory_iterator(platform, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (path.extension() == ".lock") continue;
    const std::string rel = path.lexically_relative(box.repo()).string();
    if (fs::is_symlink(it->symlink_status())) {
      files[rel] = "link to " + fs::read_symlink(path).string();
    } else if (fs::is_directory(it->symlink_status())) {
      files[rel] = "folder";
    } else {
      std::ifstream in(path, std::ios::binary);
      files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return files;
}

// Every path below `dir`.
inline std::set<fs::path> files_below(const fs::path& dir) {
  std::set<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    found.insert(it->path());
  }
  return found;
}

inline std::string state_text(const Sandbox& box, const std::string& slug) {
  return box.read(
      velmor::paths::loop_yaml(box.repo(), slug).lexically_relative(box.repo()).string());
}

inline std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---- what the agents leave for velmor to see, cut from what the real agents wrote --------------

// Set-up's configuration: hooks keep what they learn only in a repository set up for velmor.
inline void set_up_velmor(const Sandbox& box) {
  box.write(".velmor/.platform/config.yaml", "agents:\n- gemini-cli\n");
}

// Gemini CLI 0.61.0 at a session start: its hook rows get this payload, and an environment that
// names the session (its shell tool's environment does not: only GEMINI_CLI=1).
inline RunResult gemini_session_start(const Sandbox& box, const std::string& session) {
  const std::string payload = velmor::base::dump_json(
      Json{{"session_id", session},
           {"transcript_path", (box.home() / ".gemini/tmp/repo/chats" /
                                ("session-2026-12-13T13-00-" + session.substr(0, 8) + ".jsonl"))
                                   .string()},
           {"cwd", box.repo().string()},
           {"hook_event_name", "SessionStart"},
           {"timestamp", "2026-12-13T13:00:12.895Z"},
           {"source", "startup"}});
  return call(box, {"loop", "status", "--brief", "--from-hook", "--agent", "gemini-cli"}, payload,
              {{"GEMINI_SESSION_ID", session},
               {"GEMINI_PROJECT_DIR", box.repo().string()},
               {"CLAUDE_PROJECT_DIR", box.repo().string()}});
}

inline const Env kGeminiShell = {{"GEMINI_CLI", "1"}, {"GEMINI_CLI_NO_RELAUNCH", "true"}};

// OpenCode 1.19.5 keeps its sessions in `$XDG_DATA_HOME/opencode/opencode.db`; its shell tool
// sets OPENCODE=1, OPENCODE_PID and AGENT=1.
inline fs::path opencode_data(const Sandbox& box) { return box.home() / "xdg-data"; }

inline Env opencode_shell(const Sandbox& box) {
  return {{"OPENCODE", "1"},
          {"OPENCODE_PID", "27130"},
          {"AGENT", "1"},
          {"XDG_DATA_HOME", opencode_data(box).string()}};
}

// The store's `session` table as OpenCode writes it (the columns it requires), one row per
// (id, directory, time_updated).
inline void opencode_sessions(
    const Sandbox& box,
    const std::vector<std::tuple<std::string, std::string, std::int64_t>>& rows) {
  velmor::testing::TestDb db(opencode_data(box) / "opencode" / "opencode.db");
  db.exec(
      "CREATE TABLE `session` (`id` text PRIMARY KEY, `project_id` text NOT NULL, `parent_id` "
      "text, "
      "`slug` text NOT NULL, `directory` text NOT NULL, `title` text NOT NULL, `version` text NOT "
      "NULL, `tokens_input` integer DEFAULT 0 NOT NULL, `tokens_output` integer DEFAULT 0 NOT "
      "NULL, "
      "`tokens_cache_read` integer DEFAULT 0 NOT NULL, `tokens_cache_write` integer DEFAULT 0 NOT "
      "NULL, `time_created` integer NOT NULL, `time_updated` integer NOT NULL)");
  for (const auto& [id, directory, updated] : rows) {
    db.run(
        "INSERT INTO session (id, project_id, slug, directory, title, version, time_created, "
        "time_updated) VALUES (?, 'global', 'brave-cabin', ?, 'Fake title', '1.19.5', ?, ?)",
        {id, directory, updated - 3731, updated});
  }
}

}  // namespace velmor::testing::loop_fixture
