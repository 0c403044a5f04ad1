// The milestone ledger's reading against `sha256sum` of the same file in the same run, and the
// latency of one locked append against a plain open-append-close of the same line:
//   - read (all records into memory; a big ledger in pieces on several threads): target a wall
//     time of at most 1.0x sha256sum's;
//   - verify_chain over the records read: target at most 1.5x;
//   - one verifying pass over the ledger as the commands read it (read_pass, every record
//     visited): target at most 1.0x in wall and in CPU time, with nothing kept in memory.
// Times are the best of 7 runs, the four cases taking turns (other work on the machine only
// ever adds to them); CPU time is user + system (of this process, worker threads included, or
// of the sha256sum child). Exits 2 when a target is missed.
//
//   bench_ledger [RECORDS] [APPENDS]     (defaults 100000 and 500)
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "bench_util.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace ledger = velmor::services::ledger_engine;
using velmor::base::Json;
using velmor::bench::median;
using Clock = std::chrono::steady_clock;

constexpr double kReadTarget = 1.0;
constexpr double kVerifyTarget = 1.5;
constexpr double kPassTarget = 1.0;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return velmor::bench::seconds_of(usage.ru_utime) + velmor::bench::seconds_of(usage.ru_stime);
}

struct Cost {
  double wall = 0;
  double cpu = 0;
};

// The wall and CPU time of one run of `run`.
Cost timed(const std::function<void()>& run) {
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  run();
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu_start};
}

// The least wall time and the least CPU time seen, each of its own run.
struct Best {
  Cost cost{1e300, 1e300};
  void add(const Cost& run) {
    cost.wall = std::min(cost.wall, run.wall);
    cost.cpu = std::min(cost.cpu, run.cpu);
  }
};

// Milestones shaped like real ones: the thirteen kinds, evidence with commands and exits,
// references with hashes, now and then a non-ASCII character.
Json make_data(std::mt19937& rng, std::uint64_t n) {
  const auto kind = ledger::MILESTONE_KINDS[rng() % ledger::MILESTONE_KINDS.size()];
  Json data = Json::object();
  data["kind"] = std::string(kind);
  switch (rng() % 4) {
    case 0:
      data["ref"] = ".velmor/changes/change-" + std::to_string(n % 97) + "/design.md";
      data["ref_hash"] = std::string(64, 'a' + static_cast<char>(rng() % 6));
      break;
    case 1:
      data["round"] = static_cast<std::int64_t>(n % 7 + 1);
      break;
    default:
      break;
  }
  if (rng() % 2 == 0) {
    data["evidence"] = Json({{"cmd", "pytest -q tests/test_" + std::to_string(n % 1000) + ".py -k caf\xC3\xA9"},
                             {"exit", static_cast<std::int64_t>(rng() % 3 == 0)}});
  }
  return data;
}

void print_row(const char* label, const Cost& cost, const Cost& sha, double target, bool cpu_too,
               bool& all_met) {
  const double wall_ratio = cost.wall / sha.wall;
  const double cpu_ratio = cost.cpu / sha.cpu;
  const bool met = wall_ratio <= target && (!cpu_too || cpu_ratio <= target);
  all_met = all_met && met;
  std::printf("  %-20s %8.1f ms %8.1f ms   wall %.2fx  cpu %.2fx   (target %.1fx%s: %s)\n", label,
              cost.wall * 1e3, cost.cpu * 1e3, wall_ratio, cpu_ratio, target,
              cpu_too ? " wall and cpu" : " wall", met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int appends = argc > 2 ? std::atoi(argv[2]) : 500;
  const fs::path root = fs::temp_directory_path() / ("velmor-bench-ledger-" + std::to_string(::getpid()));
  const fs::path file = velmor::paths::ledger_jsonl(root, "bench");
  fs::create_directories(file.parent_path());

  {
    std::mt19937 rng(2024);
    std::ofstream out(file, std::ios::binary);
    std::string prev = std::string(ledger::GENESIS);
    for (std::uint64_t n = 1; n <= count; ++n) {
      Json record = Json::object();
      record["seq"] = static_cast<std::int64_t>(n);
      record["ts"] = "2026-01-01T00:00:00Z";
      record["session_id"] = "session-" + std::to_string(n % 13);
      record["agent"] = "claude-code";
      record["event"] = "milestone";
      record["data"] = make_data(rng, n);
      record["provenance"] = rng() % 5 == 0 ? "harness" : "self";
      record["prev_hash"] = prev;
      prev = ledger::record_hash(record);
      record["hash"] = prev;
      out << ledger::stored_line(record) << '\n';
    }
  }
  const double mib = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);

  // The four take turns, seven rounds, so that what else the machine does meanwhile weighs on
  // each alike; each keeps its best run.
  Best sha;
  Best read;
  Best verify;
  Best pass;
  std::vector<ledger::LedgerRecord> records;
  std::vector<ledger::LedgerRecord> dropped;
  bool ok = true;
  bool pass_ok = true;
  std::int64_t visited = 0;
  for (int round = 0; round < 7; ++round) {
    const velmor::bench::ChildCost cost = velmor::bench::run_child({"sha256sum", file.string()});
    if (cost.wall < 0) return 1;
    sha.add({cost.wall, cost.cpu});
    // Between runs of read the records are dropped and the allocator's free lists settled,
    // untimed: else the next run pays for sorting what this one freed, as a command's one
    // read never does.
    dropped = std::move(records);
    dropped.clear();
    ::malloc_trim(0);
    read.add(timed([&] { records = ledger::read(root, "bench"); }));
    verify.add(timed([&] { ok = ok && ledger::verify_chain(records).ok; }));
    pass.add(timed([&] {
      visited = 0;
      pass_ok = pass_ok && ledger::read_pass(root, "bench", [&visited](ledger::LedgerEntry&) {
                             ++visited;
                             return true;
                           }).chain.ok;
    }));
  }
  if (!ok || !pass_ok || records.size() != count || static_cast<std::uint64_t>(visited) != count) {
    std::fprintf(stderr, "generated ledger does not verify\n");
    return 1;
  }

  bool all_met = true;
  std::printf("ledger: %llu records, %.1f MiB; best of 7 runs\n",
              static_cast<unsigned long long>(count), mib);
  std::printf("  %-20s %8.1f ms %8.1f ms\n", "sha256sum FILE", sha.cost.wall * 1e3,
              sha.cost.cpu * 1e3);
  print_row("read", read.cost, sha.cost, kReadTarget, false, all_met);
  print_row("verify_chain", verify.cost, sha.cost, kVerifyTarget, false, all_met);
  print_row("read_pass, verifying", pass.cost, sha.cost, kPassTarget, true, all_met);

  // Appends to a fresh ledger that grows to `appends` records, one at a time.
  std::vector<double> locked;
  std::vector<double> plain;
  const Json data = Json({{"kind", "tests-run"}, {"evidence", {{"cmd", "pytest -q"}, {"exit", 0}}}});
  const fs::path plain_file = root / "plain.jsonl";
  for (int i = 0; i < appends; ++i) {
    auto start = Clock::now();
    const Json record = ledger::append(root, "fresh", "milestone", data, {.agent = "claude-code"});
    locked.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    const std::string line = ledger::stored_line(record) + "\n";
    start = Clock::now();
    const int fd = ::open(plain_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    ::close(fd);
    plain.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double locked_us = median(locked) * 1e6;
  const double plain_us = median(plain) * 1e6;
  std::printf("append (median of %d, ledger growing to %d records):\n", appends, appends);
  std::printf("  open+write+close:   %8.1f us\n", plain_us);
  std::printf("  locked append:      %8.1f us   ratio %.2f\n", locked_us, locked_us / plain_us);

  fs::remove_all(root);
  return all_met ? 0 : 2;
}
