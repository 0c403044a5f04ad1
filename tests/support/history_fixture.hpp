#pragma once
// A repository's history for the tests of `velmor log`: commits made at a given time, their
// records written as the notes velmor writes, and a change that ended without a commit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/record/commit_record.hpp"

namespace velmor::testing::history {

using base::Json;
using services::commit_record::Record;
using services::commit_record::Verdict;

// An empty commit made (authored and committed) at `unix_seconds`; its full id.
inline std::string commit_at(const Sandbox& box, const std::string& subject,
                             std::int64_t unix_seconds, const std::string& author = "Test User") {
  const std::string when = "@" + std::to_string(unix_seconds) + " +0000";
  RunOptions options = box.run_options(
      "", {{"GIT_COMMITTER_DATE", when}, {"GIT_AUTHOR_DATE", when}, {"GIT_AUTHOR_NAME", author}});
  options.stdin_closed = true;
  const RunResult made =
      run_program({"git", "commit", "-q", "--allow-empty", "-m", subject}, options);
  EXPECT_EQ(made.status, 0) << made.err;
  std::string head = box.git({"rev-parse", "HEAD"});
  while (!head.empty() && head.back() == '\n') head.pop_back();
  return head;
}

// Writes `text` as the commit's note in refs/notes/velmor.
inline void note(const Sandbox& box, const std::string& commit, const std::string& text) {
  box.git({"notes", "--ref=velmor", "add", "-f", "-m", text, commit});
}

// A change as a record carries it: three milestones required, the given ones credited.
inline Json sealed_change(const std::string& slug, const std::vector<std::string>& credited,
                          const Json& telemetry = nullptr) {
  Json change = {{"slug", slug},
                 {"outcome", "sealed"},
                 {"required", {"tests-run", "dod-checked", "review-clean"}},
                 {"credited", credited},
                 {"review_rounds", 2},
                 {"test_runs", 3},
                 {"bypassed", Json::array()},
                 {"started_at", "2026-01-05T09:00:00Z"},
                 {"ended_at", "2026-01-05T10:12:00Z"}};
  if (!telemetry.is_null()) change["telemetry"] = telemetry;
  return change;
}

// Telemetry with known tokens, and a cost (null: a model the price table lacks).
inline Json telemetry(std::int64_t input, std::int64_t output, const Json& cost_usd) {
  return {
      {"tokens", {{"input", input}, {"output", output}, {"cache_write", 10}, {"cache_read", 20}}},
      {"cost_usd", cost_usd},
      {"complete", true}};
}

// A record of `commit` with one change and the agent that made it.
inline Record record_of(const std::string& commit, Verdict verdict, const Json& change,
                        const std::string& agent = "claude-code") {
  Record record;
  record.commit = commit;
  record.verdict = verdict;
  record.judged_at = "2026-01-05T10:12:00Z";
  if (!change.is_null()) record.changes.push_back(change);
  record.agent = Json{{"agent", agent}, {"model", "claude-opus-4-5"}, {"session_ids", {"s-1"}}};
  return record;
}

// A change of `slug` that ended without a commit at `unix_seconds`: its ledger (a tests-run, then
// the "abandoned" milestone with `reason`) moved into its sealed folder, its telemetry beside.
inline void abandon(const Sandbox& box, const std::string& slug, const std::string& reason,
                    std::int64_t unix_seconds, const Json& telemetry_json = nullptr) {
  namespace ledger = services::ledger_engine;
  base::FakeClock clock(base::SysTime{std::chrono::seconds{unix_seconds}});
  const base::ScopedClock at(clock);
  ledger::append(box.repo(), slug, "milestone",
                 {{"kind", "tests-run"}, {"evidence", {{"exit", 0}}}},
                 {.agent = "codex-cli", .session_id = "t-9"});
  ledger::append(box.repo(), slug, "milestone",
                 {{"kind", "abandoned"}, {"evidence", {{"reason", reason}}}},
                 {.agent = "codex-cli", .provenance = "harness"});
  const std::filesystem::path folder = paths::sealed_slug_dir(box.repo(), slug) / "1";
  std::filesystem::create_directories(folder);
  std::filesystem::rename(paths::ledger_jsonl(box.repo(), slug), folder / "ledger.jsonl");
  if (!telemetry_json.is_null())
    box.write((folder / "telemetry.json").lexically_relative(box.repo()).string(),
              base::dump_json(telemetry_json));
}

}  // namespace velmor::testing::history
