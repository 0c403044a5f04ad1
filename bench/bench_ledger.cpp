// The milestone ledger: verify_chain over a generated ledger against `sha256sum` of the
// same file in the same run, and the latency of one locked append against a plain
// open-append-close of the same line.
//
//   bench_ledger [RECORDS] [APPENDS]     (defaults 100000 and 500)
#include <fcntl.h>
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

#include "velmor/base/process.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/ledger_engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace ledger = velmor::services::ledger_engine;
using velmor::base::Json;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double median_seconds(const std::function<void()>& run, int repeats) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return median(times);
}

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

  velmor::base::ProcessRequest sha;
  sha.argv = {"sha256sum", file.string()};
  const double sha_s = median_seconds([&] { velmor::base::run_process(sha); }, 7);

  std::vector<ledger::LedgerRecord> records;
  const double read_s = median_seconds([&] { records = ledger::read(root, "bench"); }, 5);
  bool ok = false;
  const double verify_s = median_seconds([&] { ok = ledger::verify_chain(records).ok; }, 5);
  if (!ok || records.size() != count) {
    std::fprintf(stderr, "generated ledger does not verify\n");
    return 1;
  }

  std::printf("ledger: %llu records, %.1f MiB\n", static_cast<unsigned long long>(count), mib);
  std::printf("  sha256sum FILE:     %8.1f ms\n", sha_s * 1e3);
  std::printf("  verify_chain:       %8.1f ms   ratio %.2f (target <= 10)\n", verify_s * 1e3, verify_s / sha_s);
  std::printf("  read:               %8.1f ms   ratio %.2f\n", read_s * 1e3, read_s / sha_s);
  std::printf("  read+verify_chain:  %8.1f ms   ratio %.2f\n", (read_s + verify_s) * 1e3,
              (read_s + verify_s) / sha_s);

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
  return 0;
}
