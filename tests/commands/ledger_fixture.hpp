#pragma once
// What the tests of the `ledger` verbs share: the ledger as stored, a session bound by hand, a
// mark called in process, and the plan payloads of Claude Code's hook.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/base/json.hpp"
#include "velmor/paths.hpp"

namespace velmor::testing::ledger {

inline const std::string kMultipleInFlight =
    "\u2717 no active change \u2014 in flight: feat-a, feat-b; name one: `velmor ledger mark "
    "review-clean "
    "--slug <slug>`\n";

inline std::string utc_day() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y%m%d", &parts);
  return buffer;
}

// The records of a slug's ledger file as stored, oldest first.
inline std::vector<base::Json> ledger_of(const Sandbox& box, const std::string& slug) {
  std::vector<base::Json> records;
  const std::filesystem::path file = velmor::paths::ledger_jsonl(box.repo(), slug);
  if (!std::filesystem::exists(file)) return records;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto value = velmor::base::parse_json(line)) records.push_back(*value);
  }
  return records;
}

inline bool any_ledger(const Sandbox& box) {
  const std::filesystem::path dir = velmor::paths::ledger_dir(box.repo());
  return std::filesystem::exists(dir) && !std::filesystem::is_empty(dir);
}

inline void add_change_folder(const Sandbox& box, const std::string& slug) {
  std::filesystem::create_directories(velmor::paths::changes_dir(box.repo()) / slug);
}

// Binds an agent session to a slug as `velmor loop start` does.
inline void bind_session(const Sandbox& box, const std::string& key, const std::string& slug) {
  const std::filesystem::path pointer = velmor::paths::loop_pointer(box.repo(), key);
  std::filesystem::create_directories(pointer.parent_path());
  std::ofstream(pointer) << "created_at: '2030-01-01T00:00:00Z'\nsession_id: null\nslug: " << slug
                         << "\n";
}

inline RunResult mark(const Sandbox& box, std::vector<std::string> args,
                      const std::string& stdin_data = "") {
  args.insert(args.begin(), {"ledger", "mark"});
  return call(box, args, stdin_data);
}

// Five review rounds 1..5 on feat-a.
inline void five_rounds(const Sandbox& box) {
  for (int round = 1; round <= 5; ++round) {
    ASSERT_EQ(
        mark(box, {"review-round", "--slug", "feat-a", "--round", std::to_string(round)}).status,
        0);
  }
}

inline std::string plan_payload(const std::string& plan, const std::string& session = "sess-1") {
  base::Json payload = {{"session_id", session},
                        {"tool_name", "ExitPlanMode"},
                        {"tool_input", {{"plan", plan}}},
                        {"hook_event_name", "PostToolUse"}};
  return velmor::base::dump_json(payload);
}

// Today's Claude Code: an empty tool input, the plan in the tool response.
inline const std::string kResponsePlanPayload =
    R"({"session_id":"s1","hook_event_name":"PostToolUse","tool_name":"ExitPlanMode","tool_input":{},)"
    R"("tool_response":{"plan":"# Plan\n1. x\n","isAgent":false,"filePath":"/home/u/.claude/plans/p.md"}})";

}  // namespace velmor::testing::ledger
