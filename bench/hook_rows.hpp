// The hook rows as agents run them, and the scratch repositories they run in: what
// bench_hooks times.
//   - `rules context --phase pre_commit` for a shell command that is not git (a silent exit);
//   - the enforcement row (`rules context --event PreToolUse --agent claude-code`) without a
//     rules cache (a silent exit) and with a cache of 300 rules, for a command one rule names
//     (an answer) and for one no rule names;
//   - `loop gate` for a session bound to a change whose gate is met (a silent exit), and for one
//     in its commit loop with milestones missing (after three blocks it gives way with a notice);
//   - the session-start rows: `rules context --phase session_start` with the 300-rule cache and
//     `loop status --brief --from-hook` for a bound session, and `sync --session-start`;
//   - `rules context --phase session_start` in a repository whose `local_rules_path` names a
//     rules document of 10 MB (the answer carries its first characters);
//   - git's commit-msg hook, `check --commit-msg`, for an agent's commit that `velmor attest`
//     attested (a silent exit: only a person's commit is attested from its message).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmor::bench::hook_rows {

namespace fs = std::filesystem;

inline void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string rules_cache(int count) {
  std::string text = "constraints:\n";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += "  rule-" + n + ":\n";
    text += "    description: Rule number " + n +
            " keeps the codebase within its agreed architecture.\n";
    text += "    defaultSeverity: warning\n";
    text += "    status: active\n";
    text += "    appliesAt: [pre_commit, session_start]\n";
    text += "    enforcement: warn\n";
    text += "    commandPattern: 'git\\s+push\\s+.*--force-" + n + "\\b'\n";
    text +=
        "    checkCondition: '{\"check_type\": \"diff_must_not_contain\", \"patterns\": [\"TODO-" +
        n + "\"]}'\n";
  }
  text +=
      "guardrails:\n  no-force-push:\n    description: Never force-push.\n    enforcement: block\n"
      "    commandPattern: 'git\\s+push\\s+.*--force'\n";
  return text;
}

inline std::string pre_tool_use(const std::string& command) {
  return R"({"session_id":"sess-1","transcript_path":"/tmp/t.jsonl","cwd":"/tmp","hook_event_name":"PreToolUse",)"
         R"("tool_name":"Bash","tool_input":{"command":")" +
         command + R"(","description":"run"}})";
}

struct Row {
  const char* label;
  fs::path cwd;
  std::vector<std::string> argv;
  fs::path input;  // the payload on standard input
  double target;   // the most it may cost against `--version`; 0 for the reference itself
};

// Sets up, under `root`, a repository without a rules cache ("bare"), one with 300 rules and
// two bound sessions ("cached") and one with local rule documents ("local"), and the rows'
// payloads. The first row is `velmor --version`.
// Empty when a step failed (git missing, velmor failing).
inline std::vector<Row> make_rows(const fs::path& root, const std::string& velmor) {
  const fs::path bare = root / "bare";
  const fs::path cached = root / "cached";
  const fs::path local = root / "local";
  for (const fs::path& repo : {bare, cached, local}) {
    fs::create_directories(repo);
    if (std::system(("git init -q '" + repo.string() + "'").c_str()) != 0) return {};
  }
  write(cached / ".velmor/.platform/ruzizorezed.yaml", rules_cache(300));
  write(local / ".velmor/.platform/config.yaml",
        "agents: [codex-cli]\nlocal_rules_path: docs/rules.md\n");
  std::string document;
  while (document.size() < (10u << 20))
    document += "- Handlers validate request input before use.\n";
  write(local / "docs/rules.md", document);
  // A session of Claude Code bound to a change in its implement loop with no waves: met.
  write(cached / ".velmor/.platform/loop/.active-claude-code-sess-1",
        "created_at: '2030-01-01T00:00:00Z'\nsession_id: sess-1\nslug: feat-a\n");
  write(cached / ".velmor/.platform/loop/feat-a.yaml",
        "slug: feat-a\nloop: implement\nwaves: []\nreview:\n  round: 0\nupdated_at: "
        "'2030-01-01T00:00:00Z'\n");
  write(cached / ".velmor/.platform/loop/.active-codex-cli-sess-1",
        "created_at: '2030-01-01T00:00:00Z'\nsession_id: sess-1\nslug: feat-a\n");
  // Another session bound to a change in its commit loop that lacks milestones.
  write(cached / ".velmor/.platform/loop/.active-claude-code-sess-2",
        "created_at: '2030-01-01T00:00:00Z'\nsession_id: sess-2\nslug: feat-b\n");
  write(cached / ".velmor/.platform/loop/feat-b.yaml",
        "slug: feat-b\nloop: commit\nwaves: []\nreview:\n  round: 0\nupdated_at: "
        "'2030-01-01T00:00:00Z'\n");
  const auto mark = [&](const std::string& kind, const std::string& slug) {
    return std::system(("cd '" + cached.string() + "' && '" + velmor + "' ledger mark " + kind +
                        " --slug " + slug + " >/dev/null 2>&1")
                           .c_str()) == 0;
  };
  for (const char* kind :
       {"spec-approved", "tests-run", "review-round --round 1", "review-clean"}) {
    if (!mark(kind, "feat-a")) return {};
  }
  if (!mark("spec-approved", "feat-b")) return {};
  write(root / "ls.json", pre_tool_use("ls -la"));
  write(root / "push.json", pre_tool_use("git push --force origin main"));
  write(root / "test.json", pre_tool_use("npm test -- --watch=false"));
  write(root / "stop.json",
        R"({"session_id":"sess-1","hook_event_name":"Stop","stop_hook_active":false})");
  write(root / "stop2.json",
        R"({"session_id":"sess-2","hook_event_name":"Stop","stop_hook_active":false})");
  write(
      root / "start.json",
      R"({"session_id":"sess-1","transcript_path":"/tmp/t.jsonl","hook_event_name":"SessionStart","source":"startup"})");
  write(root / "empty", "");
  write(bare / ".commit-attestation.yaml",
        "# Written by velmor attest for the staged changes; velmor check reads it before the "
        "commit.\nstaged_diff_hash: 0\nagent: claude-code\n");
  write(bare / ".git/COMMIT_EDITMSG", "feat: add the form\n");

  const std::vector<std::string> enforcement = {velmor,       "rules",   "context",    "--event",
                                                "PreToolUse", "--agent", "claude-code"};
  return {
      {"velmor --version", cached, {velmor, "--version"}, root / "empty", 0},
      {"pre_commit, non-git command",
       cached,
       {velmor, "rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
       root / "ls.json",
       1.2},
      {"enforcement, no cache", bare, enforcement, root / "push.json", 1.2},
      {"enforcement, 300 rules, match", cached, enforcement, root / "push.json", 1.3},
      {"enforcement, 300 rules, none", cached, enforcement, root / "test.json", 1.3},
      {"loop gate, bound change",
       cached,
       {velmor, "loop", "gate", "--agent", "claude-code"},
       root / "stop.json",
       1.2},
      {"loop gate, commit loop unmet",
       cached,
       {velmor, "loop", "gate", "--agent", "claude-code"},
       root / "stop2.json",
       1.3},
      {"session_start, 300 rules",
       cached,
       {velmor, "rules", "context", "--phase", "session_start", "--event", "SessionStart",
        "--agent", "codex-cli"},
       root / "start.json",
       1.3},
      {"session_start, 10 MB local rules",
       local,
       {velmor, "rules", "context", "--phase", "session_start", "--event", "SessionStart",
        "--agent", "codex-cli"},
       root / "start.json",
       1.3},
      {"loop status, bound change",
       cached,
       {velmor, "loop", "status", "--brief", "--from-hook", "--agent", "claude-code"},
       root / "start.json",
       1.2},
      {"sync --session-start", cached, {velmor, "sync", "--session-start"}, root / "empty", 1.2},
      {"commit-msg, an agent's attested commit",
       bare,
       {velmor, "check", "--commit-msg", (bare / ".git/COMMIT_EDITMSG").string()},
       root / "empty",
       1.2},
  };
}

}  // namespace velmor::bench::hook_rows
