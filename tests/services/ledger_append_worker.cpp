// Helper of the ledger reliability tests: appends milestones to one slug's ledger, as a
// hook of one agent session would, each append under the ledger's lock.
//
//   ledger_append_worker <repo_root> <slug> <count> <agent>
//
// A negative count appends until the process is killed.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "velmor/services/ledger_engine.hpp"

int main(int argc, char** argv) {
  namespace ledger = velmor::services::ledger_engine;
  if (argc != 5) {
    std::cerr << "usage: ledger_append_worker <repo_root> <slug> <count> <agent>\n";
    return 2;
  }
  const std::string root = argv[1];
  const std::string slug = argv[2];
  const long long count = std::strtoll(argv[3], nullptr, 10);
  const std::string agent = argv[4];
  try {
    for (long long i = 0; count < 0 || i < count; ++i) {
      ledger::mark_milestone(root, slug, "tests-run",
                             {.evidence = velmor::base::Json({{"cmd", agent}, {"i", i}}), .agent = agent});
    }
  } catch (const std::exception& error) {
    std::cerr << "append failed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
