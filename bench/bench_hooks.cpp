// The hook commands end to end, as an agent runs them around every tool call, against
// `velmor --version` measured in the same run:
//   - `rules context --phase pre_commit` for a shell command that is not git (a silent exit);
//   - the enforcement row (`rules context --event PreToolUse --agent claude-code`) without a
//     rules cache (a silent exit) and with a cache of 300 rules, for a command one rule names
//     (an answer) and for one no rule names;
//   - `loop gate` for a session bound to a change whose gate is met (a silent exit), and for one
//     in its commit loop with milestones missing (after three blocks it gives way with a notice);
//   - the session-start rows: `rules context --phase session_start` and `loop status --brief
//     --from-hook` for a bound session, and `sync --session-start`. These last cases print their
//     figures without a target.
//
//   bench_hooks [RUNS] [VELMOR]   (RUNS defaults to 300; VELMOR to the binary of this build)
//
// Each run is one posix_spawn and waitpid with the payload on standard input and output to
// /dev/null, inside a temporary git repository; the cases take turns so that machine noise
// spreads evenly. Targets: within 1.5x of `--version` for the silent exits, within 3x with
// the 300-rule cache.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

// Wall time of one run in microseconds, the payload file on standard input.
constexpr auto time_once = velmor::bench::spawn_micros;

using velmor::bench::median;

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
    std::vector<double> times;
  };
  const std::vector<std::string> enforcement = {velmor, "rules", "context", "--event", "PreToolUse", "--agent",
                                                "claude-code"};
  std::vector<Case> cases = {
      {"velmor --version", cached, {velmor, "--version"}, "empty", 0, {}},
      {"pre_commit, non-git command", cached,
       {velmor, "rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"}, "ls.json", 1.5, {}},
      {"enforcement, no cache", bare, enforcement, "push.json", 1.5, {}},
      {"enforcement, 300 rules, match", cached, enforcement, "push.json", 3.0, {}},
      {"enforcement, 300 rules, none", cached, enforcement, "test.json", 3.0, {}},
      {"loop gate, bound change", cached, {velmor, "loop", "gate", "--agent", "claude-code"}, "stop.json", 1.5, {}},
      {"loop gate, commit loop unmet", cached, {velmor, "loop", "gate", "--agent", "claude-code"}, "stop2.json", 0, {}},
      {"session_start, 300 rules", cached,
       {velmor, "rules", "context", "--phase", "session_start", "--event", "SessionStart", "--agent", "codex-cli"},
       "start.json", 0, {}},
      {"loop status, bound change", cached,
       {velmor, "loop", "status", "--brief", "--from-hook", "--agent", "claude-code"}, "start.json", 0, {}},
      {"sync --session-start", cached, {velmor, "sync", "--session-start"}, "empty", 0, {}},
  };
  for (Case& c : cases) {
    if (::chdir(c.cwd.c_str()) != 0 || time_once(c.argv, (root / c.input).string()) < 0) {
      std::fprintf(stderr, "cannot run: %s\n", c.label);
      return 1;
    }
  }
  for (int i = 0; i < runs; ++i) {
    for (Case& c : cases) {
      if (::chdir(c.cwd.c_str()) != 0) return 1;
      c.times.push_back(time_once(c.argv, (root / c.input).string()));
    }
  }

  const double baseline = median(cases[0].times);
  std::printf("%d runs each, median wall time\n", runs);
  bool all_met = true;
  for (const Case& c : cases) {
    const double m = median(c.times);
    const double ratio = m / baseline;
    std::printf("  %-30s %8.0f us   %5.2fx --version", c.label, m, ratio);
    if (c.target > 0) {
      std::printf("   (target %.1fx: %s)", c.target, ratio <= c.target ? "met" : "MISSED");
      all_met = all_met && ratio <= c.target;
    }
    std::printf("\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return all_met ? 0 : 2;
}
