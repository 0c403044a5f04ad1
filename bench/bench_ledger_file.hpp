// Files the ledger benchmarks set up: a text file, and a chained ledger of a long change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "velmor/base/json.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::bench {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A chained ledger of `count` milestones of the kinds a long change gathers; a third of the
// test runs failed, and no review came out clean. Returns the hash of its last record.
inline std::string write_ledger(const std::filesystem::path& file, std::uint64_t count) {
  namespace ledger = services::ledger_engine;
  using base::Json;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string prev = std::string(ledger::GENESIS);
  for (std::uint64_t n = 1; n <= count; ++n) {
    Json data = Json::object();
    switch (n % 4) {
      case 0:
        data["kind"] = "review-round";
        data["round"] = static_cast<std::int64_t>(n);
        break;
      case 1:
        data["kind"] = "tests-run";
        data["evidence"] =
            Json({{"cmd", "make test"}, {"exit", static_cast<std::int64_t>(n % 3 == 0)}});
        break;
      case 2:
        data["kind"] = "wave-verified";
        data["evidence"] = Json({{"wave", "W" + std::to_string(n % 9) + "-T1"}});
        break;
      default: data["kind"] = "dod-checked"; break;
    }
    Json record = Json::object();
    record["seq"] = static_cast<std::int64_t>(n);
    record["ts"] = "2026-01-01T00:00:00Z";
    record["session_id"] = "sess-1";
    record["agent"] = "claude-code";
    record["event"] = "milestone";
    record["data"] = std::move(data);
    record["provenance"] = "self";
    record["prev_hash"] = prev;
    prev = ledger::record_hash(record);
    record["hash"] = prev;
    out << ledger::stored_line(record) << '\n';
  }
  return prev;
}

}  // namespace velmor::bench
