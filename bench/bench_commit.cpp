// A person's commit end to end: `git commit -q -m` of a one-line change in a repository set up
// with `velmor setup --yes` (its git hooks: the check before the commit, the commit-msg check that
// attests a person's commit from its message, the handling after it), against the same commit in
// a copy of the repository without velmor (hooks off), the two taking turns.
//
//   bench_commit [RUNS] [VELMOR]
//
// RUNS defaults to 30; VELMOR to the binary of this build, which the hooks find first on PATH.
// The repositories hold a small project (400 files in 20 folders) and one commit pushed to a
// remote; each run appends a line to one of its files, stages it (untimed) and commits it. Wall and
// CPU time (user plus system, of git and every process it waited for: the hooks and the gits they
// ran) and the peak resident memory of the largest of them come from wait4. Target: the commit with
// velmor's hooks at most 3x the CPU time of the commit with hooks off; its wall time and peak
// memory are shown beside.
//
// A second row: the late judging of commits made with git's hooks off (an agent's shell that
// turns them off), as the next hook row pays for it (the session-start row): 100 such commits
// against one, made untimed before each timed row. Target: the hundred within 3x the CPU time of
// the one. Exits 2 when a target is missed.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "bench_reference.hpp"
#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::bench::Costs;
using velmor::bench::median;
using velmor::bench::run_child;

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 20;
constexpr double kTarget = 3.0;

std::string word(const fs::path& path) { return "'" + path.string() + "'"; }

bool sh(const std::string& line) { return std::system(line.c_str()) == 0; }

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path file_of(const fs::path& repo, int n) {
  const int at = n % (kFolders * kFilesPerFolder);
  return repo / ("src/mod" + std::to_string(at / kFilesPerFolder)) /
         ("file" + std::to_string(at % kFilesPerFolder) + ".c");
}

// The project and its first commit; with `velmor`, set up by it first.
bool make_repo(const fs::path& repo, const std::string& velmor) {
  if (!sh("git init -q " + word(repo))) return false;
  for (int n = 0; n < kFolders * kFilesPerFolder; ++n) {
    std::string text;
    for (int line = 0; line < 40; ++line)
      text += "int f" + std::to_string(n) + "_" + std::to_string(line) + "(void) { return " +
              std::to_string(line) + "; }\n";
    write_file(file_of(repo, n), text);
  }
  const std::string in = "cd " + word(repo) + " && ";
  if (!velmor.empty() && !sh(in + word(velmor) + " setup --yes >/dev/null 2>&1")) return false;
  // Pushed to a remote of its own, as a person's clone is.
  const fs::path remote = repo.string() + "-origin.git";
  return sh(in + "git add -A && git commit -q --no-verify -m 'chore: start' >/dev/null") &&
         sh("git init -q --bare " + word(remote)) &&
         sh(in + "git remote add origin " + word(remote) +
            " && git push -q --no-verify origin HEAD >/dev/null 2>&1");
}

// One run: a line added to a file and staged (untimed), then its commit, timed.
bool commit_once(const fs::path& repo, int n, Costs& costs) {
  const fs::path file = file_of(repo, n);
  std::ofstream(file, std::ios::binary | std::ios::app) << "/* change " << n << " */\n";
  if (!sh("cd " + word(repo) + " && git add " + word(file))) return false;
  const std::string message = "fix: change " + std::to_string(n);
  return costs.add(run_child({"git", "commit", "-q", "-m", message}, "/dev/null", repo.string()));
}

// `count` commits made with git's hooks off (untimed), then the session-start row that judges
// them, timed.
bool judge_late(const fs::path& repo, int count, int& made, Costs& costs) {
  std::string line = "cd " + word(repo);
  for (int i = 0; i < count; ++i, ++made) {
    const fs::path file = file_of(repo, made);
    std::ofstream(file, std::ios::binary | std::ios::app) << "/* late " << made << " */\n";
    line += " && git add " + word(file) +
            " && git -c core.hooksPath=/dev/null commit -q -m 'late " + std::to_string(made) + "'";
  }
  if (!sh(line + " >/dev/null")) return false;
  return costs.add(run_child({"velmor", "loop", "status", "--brief", "--from-hook"}, "/dev/null",
                             repo.string()));
}

// The late judging of 100 hooks-off commits against one's; false when it could not run.
bool late_row(const fs::path& repo, int runs, bool& met) {
  constexpr int kBatch = 100;
  Costs one, batch;
  int made = 0;
  for (int i = 0; i < runs; ++i) {
    if (!judge_late(repo, 1, made, one) || !judge_late(repo, kBatch, made, batch)) return false;
  }
  const double cpu = median(batch.cpu) / median(one.cpu);
  met = cpu <= kTarget;
  std::printf("late judging of commits made with hooks off, by the next session-start row\n");
  std::printf("  %-26s wall %7.1f ms          cpu %7.1f ms\n", "1 commit", median(one.wall) / 1e3,
              median(one.cpu) / 1e3);
  std::printf("  %-26s wall %7.1f ms %5.2fx   cpu %7.1f ms %5.2fx   (target %.0fx CPU: %s)\n",
              "100 commits", median(batch.wall) / 1e3, median(batch.wall) / median(one.wall),
              median(batch.cpu) / 1e3, cpu, kTarget, met ? "met" : "MISSED");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string velmor = fs::absolute(argc > 2 ? argv[2] : VELMOR_BINARY).string();
  const velmor::bench::ScratchFolder scratch("velmor-bench-commit");
  const fs::path& root = scratch.path();

  // A person at a terminal: no agent's variables, a home of its own (git's identity, velmor's
  // settings), and the hooks' `velmor` the one measured.
  const fs::path home = root / "home";
  write_file(home / ".gitconfig",
             "[user]\n\tname = Bench\n\temail = bench@example.com\n[commit]\n\tgpgsign = false\n");
  const std::string path = fs::path(velmor).parent_path().string() + ":/usr/bin:/bin";
  const bool keep = std::getenv("VELMOR_BENCH_KEEP") != nullptr;
  ::clearenv();
  if (keep) ::setenv("VELMOR_BENCH_KEEP", "1", 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("LANG", "C.UTF-8", 1);

  const fs::path hooked = root / "hooked";
  const fs::path plain = root / "plain";
  if (!make_repo(hooked, velmor) || !make_repo(plain, "")) {
    std::fprintf(stderr, "cannot set up the repositories in %s\n", root.c_str());
    return 1;
  }
  Costs with_hooks, without;
  // Once each untimed: the first commit after set-up judges the one that set it up.
  if (!commit_once(hooked, 0, with_hooks) || !commit_once(plain, 0, without)) {
    std::fprintf(stderr, "a commit failed\n");
    return 1;
  }
  with_hooks = {};
  without = {};
  for (int i = 1; i <= runs; ++i) {
    if (!commit_once(hooked, i, with_hooks) || !commit_once(plain, i, without)) {
      std::fprintf(stderr, "a commit failed\n");
      return 1;
    }
  }
  // The hooks ran: the last commit's attestation was archived after it.
  const std::string head =
      velmor::bench::output_of({"git", "rev-parse", "HEAD"}, hooked).value_or("");
  const fs::path archived = hooked / ".velmor/.platform/attestations" /
                            (head.substr(0, head.find('\n')) + ".yaml");
  if (head.empty() || !fs::exists(archived)) {
    std::fprintf(stderr, "velmor's hooks did not attest the commits in %s\n", hooked.c_str());
    return 1;
  }

  const double wall = median(with_hooks.wall) / median(without.wall);
  const double cpu = median(with_hooks.cpu) / median(without.cpu);
  std::printf("%d commits each, median wall and CPU time (user+system, hooks included)\n", runs);
  std::printf("  %-26s wall %7.1f ms          cpu %7.1f ms          peak %5.1f MiB\n",
              "git commit, hooks off", median(without.wall) / 1e3, median(without.cpu) / 1e3,
              without.rss_mib);
  const bool met = cpu <= kTarget;
  std::printf(
      "  %-26s wall %7.1f ms %5.2fx   cpu %7.1f ms %5.2fx   peak %5.1f MiB   (target %.0fx CPU: "
      "%s)\n",
      "git commit, velmor's hooks", median(with_hooks.wall) / 1e3, wall,
      median(with_hooks.cpu) / 1e3, cpu, with_hooks.rss_mib, kTarget, met ? "met" : "MISSED");
  bool late_met = false;
  if (!late_row(hooked, std::max(1, std::min(runs, 5)), late_met)) {
    std::fprintf(stderr, "the late judging could not run in %s\n", hooked.c_str());
    return 1;
  }
  return met && late_met ? 0 : 2;
}
