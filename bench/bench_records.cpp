// The commit records end to end, each against a reference measured in the same run:
//   - the post-commit handling of a commit (`velmor sync --git-hook`, which now writes the
//     commit's record as a git note): the note's part of it, timed as the one run of git that
//     writes a note of that size, against the rest of the handling (target: the note adds at most
//     0.2x);
//   - `velmor verify` of 200 commits that carry records against `git log -p` of the same range
//     (target: at most 2x);
//   - the pre-push hook's command with nothing to push (`velmor sync --pre-push=origin`, the
//     remote holding our records already) against `velmor --version` (target: at most 1.2x).
// Wall and CPU time (user plus system, from wait4), medians; peak resident memory beside.
//
//   bench_records [RUNS] [VELMOR]   (RUNS defaults to 100, VELMOR to the binary of this build)
//
// Exits 2 when a target is missed.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::bench::Costs;
using velmor::bench::median;
using velmor::bench::run_child;

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool sh(const std::string& line) { return std::system(line.c_str()) == 0; }

bool report(const char* label, const Costs& c, const char* ref_label, const Costs& ref,
            double target, bool added = false) {
  // `added`: the case is a part of the reference; the ratio is the part against the rest.
  const auto ratio = [&](const std::vector<double>& part, const std::vector<double>& whole) {
    return added ? median(part) / std::max(1.0, median(whole) - median(part))
                 : median(part) / median(whole);
  };
  const double wall = ratio(c.wall, ref.wall);
  const double cpu = ratio(c.cpu, ref.cpu);
  const bool met = wall <= target && cpu <= target;
  std::printf("  %-34s wall %8.0f us %5.2fx   cpu %8.0f us %5.2fx   peak %6.1f MiB\n", label,
              median(c.wall), wall, median(c.cpu), cpu, c.rss_mib);
  std::printf(
      "  %-34s wall %8.0f us          cpu %8.0f us          peak %6.1f MiB   (target "
      "%.1fx: %s)\n",
      ref_label, median(ref.wall), median(ref.cpu), ref.rss_mib, target, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 100;
  const std::string velmor = fs::absolute(argc > 2 ? argv[2] : VELMOR_BINARY).string();
  const fs::path root = fs::temp_directory_path() / ("bench_records_" + std::to_string(::getpid()));
  const fs::path repo = root / "repo";
  const fs::path remote = root / "remote.git";
  fs::create_directories(repo);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("HOME", root.c_str(), 1);
  const std::string git = "git -C " + repo.string() + " ";
  if (!sh("git init -q -b main " + repo.string()) || !sh(git + "config user.name Bench") ||
      !sh(git + "config user.email bench@example.com") ||
      !sh("git init -q --bare " + remote.string()) ||
      !sh(git + "remote add origin " + remote.string()))
    return 1;
  // velmor is here: the end of each commit is judged and recorded.
  fs::create_directories(repo / ".velmor/.platform");
  if (::chdir(repo.c_str()) != 0) return 1;

  write_file(repo / ".gitignore", ".velmor/\n.commit-attestation.yaml\n");
  // 200 commits of a few files each, a few hundred lines of diff, each attested and judged after
  // it as velmor judges a commit git ran no hook for: its record vouches for it.
  std::string lines;
  for (int l = 0; l < 40; ++l) lines += "line " + std::to_string(l) + " of a source file\n";
  const std::string attestation =
      "staged_diff_hash: \"$(git diff --staged --no-ext-diff --no-color -- "
      "':(top,exclude).commit-attestation.yaml' | sed 's/\\r$//' | sha256sum | cut -d' ' -f1)\"\n"
      "agent: claude-code\nagent_id: claude-code\nagent_provider: anthropic\nagent_model: m\n"
      "agent_session_id: s1\ntimestamp: '2026-01-01T12:00:00Z'\nsummary: Change the sources\n"
      "task_type: feature\nprovenance:\n  type: ad-hoc\nrules:\n  checked: true\nchanges:\n"
      "  architecture: {changed: false}\n  data_model: {changed: false}\n"
      "  data_flows: {changed: false}\n  rules: {changed: false}\n"
      "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
      "  external_services: {changed: false}\n  tech_stack: {changed: false}\n";
  write_file(root / "attest.sh", "cat > .commit-attestation.yaml <<EOF\n" + attestation + "EOF\n");
  if (!sh(git + "commit -q --allow-empty --no-verify -m base") || !sh(git + "tag base")) return 1;
  for (int i = 0; i < 200; ++i) {
    for (int f = 0; f < 4; ++f) {
      write_file(repo / ("src/f" + std::to_string((i + f) % 25) + ".txt"),
                 lines + "changed by commit " + std::to_string(i) + "\n");
    }
    if (!sh(git + "add -A && sh " + (root / "attest.sh").string() + " && " + git +
            "commit -q --no-verify -m 'commit " + std::to_string(i) + "' && " + velmor +
            " sync --git-hook >/dev/null 2>&1"))
      return 1;
  }
  if (!sh(git + "tag tip")) return 1;
  const std::string range = "base..tip";
  if (!sh(git + "push -q --no-verify origin main refs/notes/velmor:refs/notes/velmor") ||
      !sh(git + "update-ref refs/notes/remotes/origin/velmor refs/notes/velmor"))
    return 1;
  // The record line of the newest commit: the note the handling writes is of that size.
  write_file(root / "line", "");
  if (!sh(git + "notes --ref velmor show HEAD > " + (root / "line").string())) return 1;
  write_file(root / "empty", "");

  // The post-commit handling of a new commit, and the one run of git that writes its note, on
  // a commit of its own each (git refuses a second note of one commit without -f).
  Costs handling, note;
  Costs verify, log, push, version;
  const auto commit_once = [&](int i) {
    write_file(repo / "src/bench.txt", "run " + std::to_string(i) + "\n");
    return sh(git + "add -A && " + git + "commit -q --no-verify -m run");
  };
  const int commit_runs = std::max(3, runs / 5);
  for (int i = 0; i < commit_runs; ++i) {
    if (!commit_once(2 * i) ||
        !handling.add(run_child({velmor, "sync", "--git-hook"}, (root / "empty").string())))
      return 1;
    if (!commit_once(2 * i + 1) ||
        !note.add(run_child({"git", "-C", repo.string(), "notes", "--ref", "refs/notes/velmor",
                             "add", "-F", "-", "HEAD"},
                            (root / "line").string())))
      return 1;
  }
  // The records were pushed: the pre-push hook finds nothing to push.
  for (int i = 0; i < runs; ++i) {
    const bool ok =
        version.add(run_child({velmor, "--version"}, (root / "empty").string())) &&
        push.add(run_child({velmor, "sync", "--pre-push=origin"}, (root / "empty").string())) &&
        (i >= std::max(3, runs / 10) ||
         (log.add(run_child(
              {"git", "-C", repo.string(), "log", "-p", "--no-ext-diff", "--no-color", range},
              (root / "empty").string())) &&
          verify.add(run_child({velmor, "verify", range}, (root / "empty").string()))));
    if (!ok) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
  }
  // A run that fails stops the bench (run_child takes no status but 0): verify passed each time.

  std::printf("%d runs (%d of the commit handling, %zu of verify), median wall and CPU time\n",
              runs, commit_runs, verify.wall.size());
  bool met = true;
  met = report("note written (one git notes add)", note, "rest of sync --git-hook", handling, 0.2,
               true) &&
        met;
  met = report("velmor verify, 200 commits", verify, "git log -p, same range", log, 2.0) && met;
  met = report("sync --pre-push, nothing to push", push, "velmor --version", version, 1.2) && met;
  std::error_code ec;
  fs::remove_all(root, ec);
  return met ? 0 : 2;
}
