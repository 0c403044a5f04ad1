// `velmor log` end to end over a history whose every commit has its record, against git listing
// the same commits with their notes in the same run:
//   - `velmor log -n N --no-pager` against `git log -n N --notes=velmor`, in wall and CPU time
//     (user plus system); target at most 2x in both;
//   - velmor's peak resident memory; target under 64 MiB;
//   - `velmor log --no-pager` over a history of MERGED commits, one in twenty a clean merge no
//     check judged, the others with their records, against `git log --notes=velmor` of it plus
//     one `git log --no-walk --stdin --remerge-diff` over its merges; target at most 1.5x in wall
//     time (best of at most 3 runs).
//
//   bench_log [RUNS] [COMMITS] [VELMOR] [DIR] [MERGED]   (RUNS defaults to 9, COMMITS to 1000,
//                                   VELMOR to the binary of this build, MERGED to 10000; 0: no
//                                   merges row)
//
// With DIR the repositories are kept there and reused by the next run with the same DIR.
//
// The commits are made with `git fast-import`; each gets its record as velmor writes it (one
// line of Record::to_line(), a change with its telemetry and the agent that made it), written
// with `git notes --ref=velmor add`. Each run is one posix_spawn and wait4 with output to
// /dev/null; the two commands take turns and the best of the runs counts. Exits 2 when a
// target is missed.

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
#include "velmor/base/json.hpp"
#include "velmor/services/record/commit_record.hpp"

namespace {

namespace fs = std::filesystem;
namespace commit_record = velmor::services::commit_record;
using velmor::base::Json;
using velmor::bench::ChildCost;
using velmor::bench::run_child;

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

constexpr double kRatioTarget = 2.0;
constexpr double kMemoryTargetMib = 64.0;
constexpr double kMergesRatioTarget = 1.5;
constexpr int kGroup = 20;  // commits per merge: 18 on main, one on a side branch, the merge

// `commits` empty commits on main, one a minute, in one fast-import stream.
bool make_history(const fs::path& repo, int commits) {
  const fs::path stream = repo.parent_path() / "history.fi";
  {
    std::ofstream out(stream, std::ios::binary);
    for (int i = 1; i <= commits; ++i) {
      const std::string message = "change " + std::to_string(i) + ": a commit of the bench";
      const std::int64_t when = 1767225600 + 60LL * i;
      out << "commit refs/heads/main\n"
          << "committer Bench <bench@example.com> " << when << " +0000\n"
          << "data " << message.size() << "\n"
          << message << "\n\n";
    }
  }
  const std::string command = "cd '" + repo.string() + "' && git fast-import --quiet < '" +
                              stream.string() + "' && git reset -q --hard main";
  return std::system(command.c_str()) == 0;
}

// The record velmor writes for a checked commit that sealed a change.
std::string record_line(const std::string& commit, int i) {
  commit_record::Record record;
  record.commit = commit;
  record.verdict = commit_record::Verdict::checked;
  record.judged_at = "2026-01-05T10:12:00Z";
  record.attestation = Json{{"staged_diff_hash", std::string(64, 'f')},
                            {"agent", "claude-code"},
                            {"agent_model", "claude-opus-4-5"},
                            {"summary", "change " + std::to_string(i)},
                            {"task_type", "feature"}};
  Json telemetry = {
      {"sessions", {{{"agent", "claude-code"}, {"session_id", "s-" + std::to_string(i)}}}},
      {"from", "2026-01-05T09:00:00Z"},
      {"to", "2026-01-05T10:12:00Z"},
      {"tokens",
       {{"input", 120400 + i}, {"output", 8200}, {"cache_write", 3100}, {"cache_read", 90000}}},
      {"cost_usd", 1.23},
      {"models",
       {{{"model", "claude-opus-4-5"},
         {"input", 120400 + i},
         {"output", 8200},
         {"cache_write", 3100},
         {"cache_read", 90000},
         {"cost_usd", 1.23},
         {"price_date", "2026-01-01"}}}},
      {"complete", true}};
  record.changes.push_back(Json{{"slug", "change-" + std::to_string(i)},
                                {"outcome", "sealed"},
                                {"ledger", {{"head", std::string(64, 'e')}, {"records", 12}}},
                                {"required", {"tests-run", "dod-checked", "review-clean"}},
                                {"credited", {"tests-run", "dod-checked", "review-clean"}},
                                {"review_rounds", 2},
                                {"test_runs", 3},
                                {"bypassed", Json::array()},
                                {"started_at", "2026-01-05T09:00:00Z"},
                                {"ended_at", "2026-01-05T10:12:00Z"},
                                {"telemetry", telemetry}});
  record.agent = Json{{"agent", "claude-code"},
                      {"model", "claude-opus-4-5"},
                      {"session_ids", {"s-" + std::to_string(i)}}};
  return record.to_line();
}

// `commits` commits on main in groups of twenty: eighteen empty ones, one on a side branch off
// the last of them adding a file, and the merge of that branch, git's own (the side's tree).
// Every commit but the merges has its record as a note.
bool make_merged_history(const fs::path& repo, int commits) {
  const fs::path stream = repo.parent_path() / "merged.fi";
  const fs::path list = repo.parent_path() / "merged-commits";
  {
    std::ofstream out(stream, std::ios::binary);
    int mark = 0;
    int last = 0;
    std::int64_t when = 1767225600;
    const auto commit = [&](const std::string& ref, const std::string& message, int from) {
      out << "commit " << ref << "\nmark :" << ++mark << "\ncommitter Bench <bench@example.com> "
          << (when += 60) << " +0000\ndata " << message.size() << "\n"
          << message << "\n";
      if (from != 0) out << "from :" << from << "\n";
    };
    for (int i = 1; i <= commits; ++i) {
      const int at = i % kGroup;
      if (at == kGroup - 1) {
        const std::string file = "side-" + std::to_string(i) + ".txt";
        commit("refs/heads/side", "side " + std::to_string(i), last);
        out << "M 100644 inline " << file << "\ndata 5\nside\n\n";
      } else if (at == 0) {
        const int side = mark;
        commit("refs/heads/main", "merge " + std::to_string(i), last);
        out << "merge :" << side << "\nM 100644 inline side-" << (i - 1)
            << ".txt\ndata 5\nside\n\n";
        last = mark;
      } else {
        commit("refs/heads/main", "change " + std::to_string(i) + ": a commit of the bench", last);
        out << "\n";
        last = mark;
      }
    }
  }
  const std::string command = "cd '" + repo.string() + "' && git fast-import --quiet < '" +
                              stream.string() + "' && git reset -q --hard main && git rev-list " +
                              "--no-merges main > '" + list.string() + "'";
  if (std::system(command.c_str()) != 0) return false;
  // Their records: one commit of refs/notes/velmor holding them all.
  {
    std::ifstream in(list);
    std::ofstream out(stream, std::ios::binary);
    out << "commit refs/notes/velmor\ncommitter Bench <bench@example.com> 1767225600 +0000\n"
        << "data 5\nnotes\n";
    int i = 0;
    for (std::string commit; std::getline(in, commit);) {
      const std::string line = record_line(commit, ++i) + "\n";
      out << "N inline " << commit << "\ndata " << line.size() << "\n" << line << "\n";
    }
  }
  return std::system(
             ("cd '" + repo.string() + "' && git fast-import --quiet < '" + stream.string() + "'")
                 .c_str()) == 0;
}

bool write_notes(const fs::path& repo, int commits) {
  const fs::path list = repo.parent_path() / "commits";
  if (std::system(
          ("cd '" + repo.string() + "' && git rev-list main > '" + list.string() + "'").c_str()) !=
      0)
    return false;
  std::ifstream in(list);
  std::string commit;
  int i = commits;
  const fs::path message = repo.parent_path() / "note";
  while (std::getline(in, commit)) {
    std::ofstream(message, std::ios::binary) << record_line(commit, i--) << "\n";
    const std::string command = "cd '" + repo.string() + "' && git notes --ref=velmor add -F '" +
                                message.string() + "' " + commit;
    if (std::system(command.c_str()) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int commits = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const std::string velmor = fs::absolute(argc > 3 ? argv[3] : VELMOR_BINARY).string();

  const bool kept = argc > 4;
  const fs::path root =
      kept ? fs::absolute(argv[4])
           : fs::temp_directory_path() / ("bench_log_" + std::to_string(::getpid()));
  const fs::path repo = root / "repo";
  const auto cleanup = [&] {
    if (!kept) fs::remove_all(root);
  };
  const bool reused = kept && fs::exists(repo / ".git");
  fs::create_directories(repo);
  if (!reused && (std::system(("git init -q -b main '" + repo.string() + "'").c_str()) != 0 ||
                  !make_history(repo, commits) || !write_notes(repo, commits))) {
    std::fprintf(stderr, "bench_log: could not make the history\n");
    cleanup();
    return 1;
  }

  const std::string count = std::to_string(commits);
  const std::vector<std::string> git = {"git", "log", "-n", count, "--notes=velmor"};
  const std::vector<std::string> log = {velmor, "log", "-n", count, "--no-pager"};
  ChildCost best_git{1e9, 1e9, 0};
  ChildCost best_log{1e9, 1e9, 0};
  for (int i = 0; i < runs + 1; ++i) {
    const ChildCost g = run_child(git, "/dev/null", repo.string());
    const ChildCost v = run_child(log, "/dev/null", repo.string());
    if (g.wall < 0 || v.wall < 0) {
      std::fprintf(stderr, "bench_log: a run failed\n");
      cleanup();
      return 1;
    }
    if (i == 0) continue;  // warms the caches
    best_git.wall = std::min(best_git.wall, g.wall);
    best_git.cpu = std::min(best_git.cpu, g.cpu);
    best_log.wall = std::min(best_log.wall, v.wall);
    best_log.cpu = std::min(best_log.cpu, v.cpu);
    best_log.rss_mib = std::max(best_log.rss_mib, v.rss_mib);
  }

  // The merges row: git's listing plus one remerge run over all the merges, against velmor.
  const int merged = argc > 5 ? std::max(0, std::atoi(argv[5])) : 10000;
  bool merges_missed = false;
  if (merged > 0) {
    const fs::path merged_repo = root / "merged";
    const fs::path merges = root / "merges";
    const bool merged_reused = kept && fs::exists(merged_repo / ".git");
    fs::create_directories(merged_repo);
    if (!merged_reused &&
        (std::system(("git init -q -b main '" + merged_repo.string() + "'").c_str()) != 0 ||
         !make_merged_history(merged_repo, merged))) {
      std::fprintf(stderr, "bench_log: could not make the history with merges\n");
      cleanup();
      return 1;
    }
    if (std::system(("cd '" + merged_repo.string() + "' && git rev-list --merges main > '" +
                     merges.string() + "'")
                        .c_str()) != 0) {
      cleanup();
      return 1;
    }
    const std::vector<std::string> listing = {"git", "log", "--notes=velmor"};
    const std::vector<std::string> remerge = {
        "git",         "log", "--no-walk=unsorted", "--stdin", "--remerge-diff",
        "--name-only", "-z",  "--format=%x01%H"};
    const std::vector<std::string> merged_log = {velmor, "log", "--no-pager"};
    double best_reference = 1e9;
    double best_merged = 1e9;
    const int merged_runs = std::min(runs, 3);
    for (int i = 0; i < merged_runs; ++i) {
      const ChildCost g = run_child(listing, "/dev/null", merged_repo.string());
      const ChildCost r = run_child(remerge, merges.string(), merged_repo.string());
      const ChildCost v = run_child(merged_log, "/dev/null", merged_repo.string());
      if (g.wall < 0 || r.wall < 0 || v.wall < 0) {
        std::fprintf(stderr, "bench_log: a run over the merges failed\n");
        cleanup();
        return 1;
      }
      best_reference = std::min(best_reference, g.wall + r.wall);
      best_merged = std::min(best_merged, v.wall);
    }
    const double ratio = best_merged / best_reference;
    merges_missed = ratio > kMergesRatioTarget;
    std::printf("%d commits, %d of them clean merges, best of %d runs\n", merged, merged / kGroup,
                merged_runs);
    std::printf("  git log --notes=velmor + one remerge run  %8.2f ms wall\n",
                best_reference * 1e3);
    std::printf("  velmor log                                %8.2f ms wall\n", best_merged * 1e3);
    std::printf("  ratio: %.2fx wall (target at most %.1fx)\n", ratio, kMergesRatioTarget);
  }
  cleanup();

  const double wall_ratio = best_log.wall / best_git.wall;
  const double cpu_ratio = best_log.cpu / std::max(best_git.cpu, 1e-6);
  std::printf("%d commits with records, best of %d runs\n", commits, runs);
  std::printf("  git log -n %d --notes=velmor   %8.2f ms wall  %8.2f ms cpu\n", commits,
              best_git.wall * 1e3, best_git.cpu * 1e3);
  std::printf("  velmor log -n %d               %8.2f ms wall  %8.2f ms cpu  %6.1f MiB peak\n",
              commits, best_log.wall * 1e3, best_log.cpu * 1e3, best_log.rss_mib);
  std::printf(
      "  ratio: %.2fx wall, %.2fx cpu (target at most %.1fx); memory target under %.0f MiB\n",
      wall_ratio, cpu_ratio, kRatioTarget, kMemoryTargetMib);
  const bool missed = wall_ratio > kRatioTarget || cpu_ratio > kRatioTarget ||
                      best_log.rss_mib >= kMemoryTargetMib || merges_missed;
  if (missed) std::printf("MISSED\n");
  return missed ? 2 : 0;
}
