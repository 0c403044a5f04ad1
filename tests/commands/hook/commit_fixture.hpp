// A repository with a change in flight and the commits that end it: the attestation of what is
// staged, the change's milestones, and git run with or without the hooks set-up installs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/paths.hpp"

namespace velmor::testing::commit {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// A complete attestation of `hash` naming `changes` (a YAML flow list's inside).
inline std::string attestation(const std::string& hash, const std::string& changes,
                               const std::string& session = "sess-1") {
  return "staged_diff_hash: " + hash +
         "\nagent_model: m\nsummary: Add the form\ntask_type: feature\nprovenance:\n  type: spec\n"
         "  velmor_change_specs: [" +
         changes +
         "]\nrules:\n  checked: true\nchanges:\n  architecture: {changed: false}\n"
         "  data_model: {changed: false}\n  data_flows: {changed: false}\n  rules: {changed: "
         "false}\n"
         "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
         "  external_services: {changed: false}\n  tech_stack: {changed: false}\n"
         "timestamp: '2026-01-01T10:00:00Z'\nagent: claude-code\nagent_provider: anthropic\n"
         "agent_id: claude-code\nagent_session_id: " +
         session + "\n";
}

inline std::string staged_hash(const Sandbox& box) {
  return base::sha256_hex_crlf_folded(
      box.git({"diff", "--staged", "--", ":(top,exclude).commit-attestation.yaml"}));
}

inline RunResult ok(const Sandbox& box, const std::vector<std::string>& args, const Env& env = {}) {
  const RunResult r = call(box, args, "", env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r;
}

// A change begun by a session and marked as the commit loop of a spec change wants it.
inline void ready(const Sandbox& box, const std::string& slug, const std::string& session) {
  ok(box, {"loop", "start", slug, "--agent", "claude-code", "--session", session});
  ok(box, {"ledger", "mark", "tests-run", "--slug", slug, "--evidence", "cmd=make test",
           "--evidence", "exit=0"});
  ok(box, {"ledger", "mark", "review-clean", "--slug", slug});
  ok(box, {"ledger", "mark", "dod-checked", "--slug", slug});
}

// Stages a file, writes the attestation naming `changes` (as `edit` makes it) and commits without
// git's hooks (as `--no-verify` would, or before any hook is installed). The new commit's id.
inline std::string commit(const Sandbox& box, const std::string& changes,
                          const std::string& file = "a.txt",
                          const std::function<std::string(std::string)>& edit = {}) {
  box.write(file, file + "\n");
  box.git({"add", file});
  const std::string text = attestation(staged_hash(box), changes);
  box.write(".commit-attestation.yaml", edit ? edit(text) : text);
  box.git({"commit", "-q", "--no-verify", "-m", "work"});
  return box.git({"rev-parse", "HEAD"}).substr(0, 40);
}

inline bool sealed_folder(const Sandbox& box, const std::string& slug, int n) {
  return fs::exists(paths::sealed_slug_dir(box.repo(), slug) / std::to_string(n) / "ledger.jsonl");
}

// The change feat-a, begun by `ready` for session s1, sealed whole: the sealed folder complete,
// nothing of it in flight.
inline void expect_change_sealed(const Sandbox& box) {
  const fs::path folder = paths::sealed_slug_dir(box.repo(), "feat-a") / "1";
  EXPECT_TRUE(fs::exists(folder / "ledger.jsonl"));
  EXPECT_TRUE(fs::exists(folder / "loop.yaml"));
  EXPECT_FALSE(fs::exists(paths::ledger_jsonl(box.repo(), "feat-a")));
  EXPECT_FALSE(fs::exists(paths::loop_yaml(box.repo(), "feat-a")));
  EXPECT_FALSE(fs::exists(paths::loop_pointer(box.repo(), "claude-code-s1")));
}

inline std::string head(const Sandbox& box) { return box.git({"rev-parse", "HEAD"}).substr(0, 40); }

// The repository set up with velmor's git hooks, that set-up committed.
inline void set_up(const Sandbox& box) {
  const RunResult setup = box.run({"setup", "--yes"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  box.git({"add", "-A"});
  box.git({"commit", "-q", "--no-verify", "-m", "set up"});
}

// git in the repository, its hooks finding the velmor binary under test on the PATH. A git
// command that runs the hooks many times (a long rebase) needs more than the default allowance
// against a hang, on a loaded machine and under the sanitizers.
inline RunResult git_hooked(const Sandbox& box, const std::vector<std::string>& args,
                            const Env& env = {}, double allowance_seconds = 60) {
  RunOptions options = box.run_options();
  options.timeout_seconds = allowance_seconds;
  options.env["PATH"] = velmor_binary().parent_path().string() + ":/usr/bin:/bin";
  options.env["GIT_EDITOR"] = "true";
  for (const auto& [name, value] : env) options.env[name] = value;
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

}  // namespace velmor::testing::commit
