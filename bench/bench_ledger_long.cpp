// One record far past the record cap in a ledger (velmor never writes one: a script or a hand
// can): the commands the hooks and a mark run on it, end to end, against `sha256sum` of the
// same ledger file in the same run:
//   - the Stop gate (`loop gate` for the session bound to the change);
//   - `ledger mark` of a milestone from the terminal;
//   - the commit hooks: `git commit` of a staged change from the terminal in a repository set
//     up for velmor, attested for the change, which the check refuses (the change is in its
//     commit loop with milestones missing), so that every run meets the same ledger;
//   - the end of the change (`loop abandon`), which reads the ledger as a seal at a commit does
//     (every record kept, on several threads); its records are put back after each run.
// The record is the ledger's last (MIB MiB, 150 by default) after 1,000 records. Targets: each
// command at most 1x sha256sum in wall time and in CPU time (user + system, of the child and
// what it waited for: git's hooks too); a peak resident set of at most 64 MiB, whatever the
// record's size. Exits 2 when a target is missed.
//
//   bench_ledger_long [RUNS] [MIB] [VELMOR]   (RUNS defaults to 5, MIB to 150, VELMOR to the
//                                              binary of this build)
//
// Each run is one posix_spawn and wait4, output to /dev/null, the cases taking turns; the figures
// are the best of the runs and the largest peak memory seen.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "bench_ledger_file.hpp"
#include "velmor/paths.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::bench::ChildCost;
using velmor::bench::run_child;
using velmor::bench::write_file;
using velmor::bench::write_ledger;

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

constexpr double kRatioTarget = 1.0;
constexpr double kRssTargetMib = 64.0;
constexpr std::uint64_t kRecords = 1000;

struct Case {
  const char* label;
  std::vector<std::string> argv;
  std::string input;
  int max_status;     // git commit is refused: exit status 1
  std::string after;  // a shell line run after each run, untimed
  std::vector<double> wall, cpu;
  double rss = 0;

  double wall_s() const { return *std::min_element(wall.begin(), wall.end()); }
  double cpu_s() const { return *std::min_element(cpu.begin(), cpu.end()); }
};

bool sh(const std::string& line) { return std::system(line.c_str()) == 0; }

// The long record, written as it streams: it needs no chain, since no reader takes it.
void append_long_record(const fs::path& file, std::uint64_t mib) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << R"({"seq":)" << kRecords + 1
      << R"(,"ts":"2026-01-01T00:00:00Z","session_id":"s1","agent":"claude-code",)"
      << R"("event":"milestone","data":{"kind":"tests-run","evidence":{"cmd":")";
  const std::string block(std::size_t{1} << 20, 'x');
  for (std::uint64_t i = 0; i < mib; ++i) out << block;
  out << R"("}},"provenance":"self","prev_hash":"0","hash":"0"})" << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::uint64_t mib =
      argc > 2 ? std::max<std::uint64_t>(2, std::strtoull(argv[2], nullptr, 10)) : 150;
  const std::string velmor = fs::absolute(argc > 3 ? argv[3] : VELMOR_BINARY).string();
  const fs::path root =
      fs::temp_directory_path() / ("bench_ledger_long_" + std::to_string(::getpid()));
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  // git's hooks run velmor by name.
  const std::string path_var = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (fs::path(velmor).parent_path().string() + ":" + path_var).c_str(), 1);
  ::setenv("GIT_AUTHOR_NAME", "bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
  for (const char* name : {"VELMOR_AGENT", "VELMOR_SESSION_ID", "VELMOR_LOOP_SESSION_ID",
                           "CLAUDECODE", "CODEX_THREAD_ID"}) {
    ::unsetenv(name);
  }
  const std::string in_repo = "cd " + repo.string() + " && ";
  const std::string quiet = " >/dev/null 2>&1";
  bool ready = sh("git init -q " + repo.string()) &&
               sh(in_repo + "git commit -q --allow-empty -m init") &&
               sh(in_repo + velmor + " setup --yes" + quiet) &&
               // The agent's session and the person at the terminal both bound to the change.
               sh(in_repo + velmor + " loop start big --agent claude-code --session s1" + quiet) &&
               sh(in_repo + velmor + " loop start big" + quiet);
  const fs::path file = velmor::paths::ledger_jsonl(repo, "big");
  if (ready) {
    write_ledger(file, kRecords);
    append_long_record(file, mib);
    write_file(velmor::paths::loop_yaml(repo, "big"),
               "slug: big\nloop: commit\nwaves: []\nreview:\n  round: 0\n  clean: false\n"
               "updated_at: '2030-01-01T00:00:00Z'\n");
    write_file(repo / "notes.txt", "a typo fixed\n");
    write_file(root / "stop.json",
               R"({"session_id":"s1","hook_event_name":"Stop","stop_hook_active":false})");
    // The attestation names the change: the check reads its ledger (and refuses the commit).
    (void)sh(in_repo + "git add notes.txt && " + velmor +
             " attest --summary 'Fix a typo' --type docs --slug big" + quiet);
    ready = fs::exists(repo / ".commit-attestation.yaml");
  }
  std::vector<Case> cases = {
      {"sha256sum FILE", {"sha256sum", file.string()}, "/dev/null", 0, "", {}, {}, 0},
      {"Stop gate (loop gate)",
       {velmor, "loop", "gate", "--agent", "claude-code"},
       (root / "stop.json").string(),
       0,
       "",
       {},
       {},
       0},
      {"ledger mark",
       {velmor, "ledger", "mark", "tests-run", "--slug", "big", "--evidence", "cmd=make test"},
       "/dev/null",
       0,
       "",
       {},
       {},
       0},
      {"git commit (hooks)",
       {"git", "commit", "-q", "-m", "docs: fix a typo"},
       "/dev/null",
       1,
       "",
       {},
       {},
       0},
      {"loop abandon (as a seal)",
       {velmor, "loop", "abandon", "big", "--reason", "bench"},
       "/dev/null",
       0,
       in_repo + "rm -rf .velmor/.platform && cp -a " + (root / "platform").string() +
           " .velmor/.platform",
       {},
       {},
       0},
  };
  ready = ready && sh(in_repo + "cp -a .velmor/.platform " + (root / "platform").string());
  // One run each first: the file in the page cache.
  for (int i = -1; ready && i < runs; ++i) {
    for (Case& c : cases) {
      const ChildCost cost = run_child(c.argv, c.input, repo.string(), c.max_status);
      if (cost.wall < 0 || (!c.after.empty() && !sh(c.after))) {
        std::fprintf(stderr, "cannot run: %s\n", c.label);
        ready = false;
        break;
      }
      if (i < 0) continue;
      c.wall.push_back(cost.wall);
      c.cpu.push_back(cost.cpu);
      c.rss = std::max(c.rss, cost.rss_mib);
    }
  }
  const double file_mib =
      fs::exists(file) ? static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0) : 0;
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ready) return 1;

  bool all_met = true;
  const auto verdict = [&all_met](bool met) {
    all_met = all_met && met;
    return met ? "met" : "MISSED";
  };
  std::printf(
      "%d runs each, best of them; a ledger of %llu records and one of %llu MiB (%.1f MiB)\n", runs,
      static_cast<unsigned long long>(kRecords), static_cast<unsigned long long>(mib), file_mib);
  std::printf("  %-24s %9s %9s %9s %7s %7s\n", "", "wall ms", "cpu ms", "peak MiB", "wall x",
              "cpu x");
  const Case& sha = cases.front();
  for (const Case& c : cases) {
    std::printf("  %-24s %9.1f %9.1f %9.1f", c.label, c.wall_s() * 1e3, c.cpu_s() * 1e3, c.rss);
    if (&c == &sha) {
      std::printf("\n");
      continue;
    }
    const double wall_ratio = c.wall_s() / sha.wall_s();
    const double cpu_ratio = c.cpu_s() / sha.cpu_s();
    std::printf(" %7.2f %7.2f   (<= %.1fx: %s, %s; <= %.0f MiB: %s)\n", wall_ratio, cpu_ratio,
                kRatioTarget, verdict(wall_ratio <= kRatioTarget),
                verdict(cpu_ratio <= kRatioTarget), kRssTargetMib, verdict(c.rss <= kRssTargetMib));
  }
  return all_met ? 0 : 2;
}
