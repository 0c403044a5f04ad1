// Ledger lines forged by hand, as a hostile edit writes them: copies of the ledger's last
// record with another milestone kind, a prev_hash of zeros and a hash of f's; and a ledger's
// text chained again from its first record, as a script that knows the chain rewrites it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::testing {

inline void forge_lines(const std::filesystem::path& ledger,
                        const std::vector<std::string>& kinds) {
  std::string text;
  {
    std::ifstream in(ledger, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string last;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  const base::Json model = base::parse_json(last).value();
  std::ofstream out(ledger, std::ios::binary | std::ios::app);
  for (const std::string& kind : kinds) {
    base::Json forged = model;
    forged["data"]["kind"] = kind;
    forged["prev_hash"] = std::string(64, '0');
    forged["hash"] = std::string(64, 'f');
    out << base::dump_json(forged) << '\n';
  }
}

// The records of `text` with their seq, prev_hash and hash made anew from the first.
inline std::string rechained(const std::string& text) {
  namespace ledger = services::ledger_engine;
  std::vector<ledger::LedgerRecord> records = ledger::parse_records(text);
  std::string out;
  std::string prev(ledger::GENESIS);
  std::int64_t seq = 1;
  for (base::Json& record : records) {
    record["seq"] = seq++;
    record["prev_hash"] = prev;
    record["hash"] = ledger::record_hash(record);
    prev = record["hash"].get<std::string>();
    out += ledger::stored_line(record) + "\n";
  }
  return out;
}

}  // namespace velmor::testing
