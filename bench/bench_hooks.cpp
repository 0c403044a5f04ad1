// The hook commands end to end, as an agent runs them around every tool call, against
// `velmor --version` measured in the same run:
//   - `rules context --phase pre_commit` for a shell command that is not git (a silent exit);
//   - the enforcement row (`rules context --event PreToolUse --agent claude-code`) without a
//     rules cache (a silent exit) and with a cache of 300 rules, for a command one rule names
//     (an answer) and for one no rule names;
//   - `loop gate` for a session bound to a change whose gate is met (a silent exit), and for one
//     in its commit loop with milestones missing (after three blocks it gives way with a notice);
//   - the session-start rows: `rules context --phase session_start` with the 300-rule cache and
//     `loop status --brief --from-hook` for a bound session, and `sync --session-start`.
//
//   bench_hooks [RUNS] [VELMOR]   (RUNS defaults to 300; VELMOR to the binary of this build)
//
// Each run is one posix_spawn and wait4 with the payload on standard input and output to
// /dev/null, inside a temporary git repository; the cases take turns so that machine noise
// spreads evenly. Each case's median wall time and median CPU time (user plus system) are
// compared with those of `--version`; its peak resident memory is shown beside. Targets, in
// wall and in CPU time: at most 1.3x for the enforcement row with the 300-rule cache, the
// session-start row with it and the gate of the commit loop with milestones missing; at most
// 1.2x for every other row. Exits 2 when one is missed.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

using velmor::bench::ChildCost;
using velmor::bench::median;
using velmor::bench::run_child;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string rules_cache(int count) {
  std::string text = "constraints:\n";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += "  rule-" + n + ":\n";
    text += "    description: Rule number " + n + " keeps the codebase within its agreed architecture.\n";
    text += "    defaultSeverity: warning\n";
    text += "    status: active\n";
    text += "    appliesAt: [pre_commit, session_start]\n";
    text += "    enforcement: warn\n";
    text += "    commandPattern: 'git\\s+push\\s+.*--force-" + n + "\\b'\n";
    text += "    checkCondition: '{\"check_type\": \"diff_must_not_contain\", \"patterns\": [\"TODO-" + n + "\"]}'\n";
  }
  text += "guardrails:\n  no-force-push:\n    description: Never force-push.\n    enforcement: block\n"
          "    commandPattern: 'git\\s+push\\s+.*--force'\n";
  return text;
}

std::string pre_tool_use(const std::string& command) {
  return R"({"session_id":"sess-1","transcript_path":"/tmp/t.jsonl","cwd":"/tmp","hook_event_name":"PreToolUse",)"
         R"("tool_name":"Bash","tool_input":{"command":")" +
         command + R"(","description":"run"}})";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const std::string velmor = fs::absolute(argc > 2 ? argv[2] : VELMOR_BINARY).string();

  const fs::path root = fs::temp_directory_path() / ("bench_hooks_" + std::to_string(::getpid()));
  const fs::path bare = root / "bare";
  const fs::path cached = root / "cached";
  for (const fs::path& repo : {bare, cached}) {
    fs::create_directories(repo);
    if (std::system(("git init -q " + repo.string()).c_str()) != 0) return 1;
  }
  write(cached / ".velmor/.platform/ruzizorezed.yaml", rules_cache(300));
  // A session of Claude Code bound to a change in its implement loop with no waves: met.
  write(cached / ".velmor/.platform/loop/.active-claude-code-sess-1",
        "created_at: '2030-01-01T00:00:00Z'\nsession_id: sess-1\nslug: feat-a\n");
  write(cached / ".velmor/.platform/loop/feat-a.yaml",
        "slug: feat-a\nloop: implement\nwaves: []\nreview:\n  round: 0\nupdated_at: '2030-01-01T00:00:00Z'\n");
  write(cached / ".velmor/.platform/loop/.active-codex-cli-sess-1",
        "created_at: '2030-01-01T00:00:00Z'\nsession_id: sess-1\nslug: feat-a\n");
  // Another session bound to a change in its commit loop that lacks milestones.
  write(cached / ".velmor/.platform/loop/.active-claude-code-sess-2",
        "created_at: '2030-01-01T00:00:00Z'\nsession_id: sess-2\nslug: feat-b\n");
  write(cached / ".velmor/.platform/loop/feat-b.yaml",
        "slug: feat-b\nloop: commit\nwaves: []\nreview:\n  round: 0\nupdated_at: '2030-01-01T00:00:00Z'\n");
  if (::chdir(cached.c_str()) != 0) return 1;
  const auto mark = [&velmor](const std::string& kind, const std::string& slug) {
    return std::system((velmor + " ledger mark " + kind + " --slug " + slug + " >/dev/null 2>&1").c_str()) == 0;
  };
  for (const char* kind : {"spec-approved", "tests-run", "review-round --round 1", "review-clean"}) {
    if (!mark(kind, "feat-a")) return 1;
  }
  if (!mark("spec-approved", "feat-b")) return 1;
  write(root / "ls.json", pre_tool_use("ls -la"));
  write(root / "push.json", pre_tool_use("git push --force origin main"));
  write(root / "test.json", pre_tool_use("npm test -- --watch=false"));
  write(root / "stop.json", R"({"session_id":"sess-1","hook_event_name":"Stop","stop_hook_active":false})");
  write(root / "stop2.json", R"({"session_id":"sess-2","hook_event_name":"Stop","stop_hook_active":false})");
  write(root / "start.json",
        R"({"session_id":"sess-1","transcript_path":"/tmp/t.jsonl","hook_event_name":"SessionStart","source":"startup"})");
  write(root / "empty", "");

  struct Case {
    const char* label;
    fs::path cwd;
    std::vector<std::string> argv;
    std::string input;
    double target;
    std::vector<double> wall;  // microseconds
    std::vector<double> cpu;   // microseconds
    double rss_mib = 0;        // the largest peak seen
  };
  const std::vector<std::string> enforcement = {velmor, "rules", "context", "--event", "PreToolUse", "--agent",
                                                "claude-code"};
  std::vector<Case> cases = {
      {"velmor --version", cached, {velmor, "--version"}, "empty", 0, {}, {}},
      {"pre_commit, non-git command",
       cached,
       {velmor, "rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
       "ls.json",
       1.2,
       {},
       {}},
      {"enforcement, no cache", bare, enforcement, "push.json", 1.2, {}, {}},
      {"enforcement, 300 rules, match", cached, enforcement, "push.json", 1.3, {}, {}},
      {"enforcement, 300 rules, none", cached, enforcement, "test.json", 1.3, {}, {}},
      {"loop gate, bound change",
       cached,
       {velmor, "loop", "gate", "--agent", "claude-code"},
       "stop.json",
       1.2,
       {},
       {}},
      {"loop gate, commit loop unmet",
       cached,
       {velmor, "loop", "gate", "--agent", "claude-code"},
       "stop2.json",
       1.3,
       {},
       {}},
      {"session_start, 300 rules",
       cached,
       {velmor, "rules", "context", "--phase", "session_start", "--event", "SessionStart",
        "--agent", "codex-cli"},
       "start.json",
       1.3,
       {},
       {}},
      {"loop status, bound change",
       cached,
       {velmor, "loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
       "start.json",
       1.2,
       {},
       {}},
      {"sync --session-start", cached, {velmor, "sync", "--session-start"}, "empty", 1.2, {}, {}},
  };
  const auto run = [&root](Case& c) {
    const ChildCost cost = run_child(c.argv, (root / c.input).string(), c.cwd.string());
    if (cost.wall < 0) return false;
    c.wall.push_back(cost.wall * 1e6);
    c.cpu.push_back(cost.cpu * 1e6);
    c.rss_mib = std::max(c.rss_mib, cost.rss_mib);
    return true;
  };
  for (Case& c : cases) {
    if (!run(c)) {
      std::fprintf(stderr, "cannot run: %s\n", c.label);
      return 1;
    }
    c.wall.clear();
    c.cpu.clear();
  }
  for (int i = 0; i < runs; ++i) {
    for (Case& c : cases) {
      if (!run(c)) {
        std::fprintf(stderr, "failed: %s\n", c.label);
        return 1;
      }
    }
  }

  const double wall_base = median(cases[0].wall);
  const double cpu_base = median(cases[0].cpu);
  std::printf("%d runs each, median wall and CPU time (user+system), against --version\n", runs);
  bool all_met = true;
  for (const Case& c : cases) {
    const double wall = median(c.wall) / wall_base;
    const double cpu = median(c.cpu) / cpu_base;
    std::printf("  %-30s wall %6.0f us %5.2fx   cpu %6.0f us %5.2fx   peak %5.1f MiB", c.label,
                median(c.wall), wall, median(c.cpu), cpu, c.rss_mib);
    if (c.target > 0) {
      const bool met = wall <= c.target && cpu <= c.target;
      std::printf("   (target %.1fx: %s)", c.target, met ? "met" : "MISSED");
      all_met = all_met && met;
    }
    std::printf("\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return all_met ? 0 : 2;
}
