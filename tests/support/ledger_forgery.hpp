// Ledger lines forged by hand, as a hostile edit writes them: copies of the ledger's last
// record with another milestone kind, a prev_hash of zeros and a hash of f's.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"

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

}  // namespace velmor::testing
