// The ledger under real processes: concurrent appenders, and an appender killed midway.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "velmor/base/process.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

// The process environment, handed to posix_spawn below so the killed worker runs with the same
// variables as the test.
extern char** environ;

namespace velmor::services::ledger_engine {
namespace {

namespace fs = std::filesystem;

// Command line of the append worker: the binary named by LEDGER_APPEND_WORKER, then the repository
// root, slug, count and agent name; callers may push further arguments after these.
std::vector<std::string> worker_argv(const fs::path& root, const std::string& slug, int count,
                                     const std::string& agent) {
  return {LEDGER_APPEND_WORKER, root.string(), slug, std::to_string(count), agent};
}

// Counts lines, a torn last line included; a ledger not yet created opens as a failed stream and
// gives 0, so polling can begin before the first append.
std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Eight separate processes append 200 records each to one slug at once; run_process blocks, so
// each call gets its own thread to make the appends overlap.
TEST(LedgerReliability, ConcurrentAppendersNeverShareASeq) {
  testing::TempDir repo;
  constexpr int kWorkers = 8;
  constexpr int kEach = 200;
  std::vector<base::ProcessResult> results(kWorkers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      base::ProcessRequest request;
      request.argv = worker_argv(repo.path(), "shared", kEach, "agent-" + std::to_string(w));
      request.timeout = std::chrono::minutes(5);
      // Each thread writes only its own slot, and the vector is sized before any thread starts, so
      // the slots need no lock.
      results[static_cast<std::size_t>(w)] = base::run_process(request);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    EXPECT_TRUE(result.ok()) << result.err;
  }

  const std::vector<LedgerRecord> records = read(repo.path(), "shared");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kWorkers * kEach));
  std::map<std::string, int> per_agent;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Seq equal to position plus one across all 1600 records means no number was taken twice or
    // skipped, and file order matches seq order.
    ASSERT_EQ(records[i]["seq"], static_cast<std::int64_t>(i + 1));
    ++per_agent[records[i]["agent"].get<std::string>()];
  }
  EXPECT_EQ(per_agent.size(), static_cast<std::size_t>(kWorkers));
  for (const auto& [agent, count] : per_agent) EXPECT_EQ(count, kEach) << agent;
  EXPECT_EQ(verify_chain(records), (ChainCheck{true, std::nullopt}));
}

// Marks of one review round at the same moment: the round is tested under the lock of its
// append, so exactly one of them passes, whatever the others read before it wrote.
TEST(LedgerReliability, ConcurrentMarksOfOneReviewRoundLetExactlyOnePass) {
  // Four rounds in turn; within each, eight workers race to record the same review round.
  testing::TempDir repo;
  constexpr int kWorkers = 8;
  constexpr int kRounds = 4;
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<base::ProcessResult> results(kWorkers);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w] {
        base::ProcessRequest request;
        // Here the count slot carries the round, and the extra argument makes the worker record a
        // review-round milestone; the stored data.round values below equal it.
        request.argv = worker_argv(repo.path(), "rounds", round, "agent-" + std::to_string(w));
        request.argv.push_back("review-round");
        request.timeout = std::chrono::minutes(2);
        results[static_cast<std::size_t>(w)] = base::run_process(request);
      });
    }
    for (auto& thread : threads) thread.join();
    int passed = 0;
    for (const auto& result : results) {
      if (result.ok()) {
        ++passed;
      } else {
        // A loser exits with code 3 and names the same number as both the round asked for and the
        // last recorded, so it checked after the winner's record was in.
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_NE(result.err.find("review round must be monotonic: got " + std::to_string(round) + ", last was " +
                                  std::to_string(round)),
                  std::string::npos)
            << result.err;
      }
    }
    EXPECT_EQ(passed, 1) << "round " << round;
  }
  const std::vector<LedgerRecord> records = read(repo.path(), "rounds");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(records[static_cast<std::size_t>(i)]["data"]["round"], i + 1);
  EXPECT_TRUE(verify_chain(records).ok);
}

TEST(LedgerReliability, AnAppenderKilledMidwayLeavesAVerifyingLedger) {
  testing::TempDir repo;
  const fs::path ledger = paths::ledger_jsonl(repo.path(), "killed");
  // A count of -1: the test relies on this worker still running after 50 lines, so that it can be
  // killed mid-run.
  const std::vector<std::string> args = worker_argv(repo.path(), "killed", -1, "doomed");
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Spawned directly instead of through run_process because the test needs the pid to send the
  // signal.
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  // Let it append for a while, then kill it in the middle of its work.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Polls every 5 ms until 50 lines exist, giving up after two minutes, in which case the size
  // check below fails.
  while (line_count(ledger) < 50 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught or handled, so the worker may stop anywhere, even inside a write.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::vector<LedgerRecord> survivors = read(repo.path(), "killed");
  ASSERT_GE(survivors.size(), 50u);
  EXPECT_TRUE(verify_chain(survivors).ok);

  // A write torn by the kill leaves a partial last line: readers skip it, and the next
  // appender continues the chain on a line of its own.
  std::ofstream(ledger, std::ios::app) << R"({"seq":)" << survivors.size() + 1 << R"(,"ts":"2026-01-)";
  EXPECT_EQ(read(repo.path(), "killed").size(), survivors.size());

  base::ProcessRequest request;
  request.argv = worker_argv(repo.path(), "killed", 3, "next");
  request.timeout = std::chrono::minutes(1);
  const base::ProcessResult next = base::run_process(request);
  ASSERT_TRUE(next.ok()) << next.err;

  const std::vector<LedgerRecord> records = read(repo.path(), "killed");
  ASSERT_EQ(records.size(), survivors.size() + 3);
  // The new appender reuses the seq the fragment claimed and links to the last complete record's
  // hash, so the fragment has no part in the sequence or the chain.
  EXPECT_EQ(records[survivors.size()]["seq"], static_cast<std::int64_t>(survivors.size() + 1));
  EXPECT_EQ(records[survivors.size()]["prev_hash"], survivors.back()["hash"]);
  EXPECT_EQ(verify_chain(records), (ChainCheck{true, std::nullopt}));
}

}  // namespace
}  // namespace velmor::services::ledger_engine
