// Helper of the ledger reliability tests: appends milestones to one slug's ledger, as a
// hook of one agent session would, each append under the ledger's lock.
//
//   ledger_append_worker <repo_root> <slug> <count> <agent>
//   ledger_append_worker <repo_root> <slug> <round> <agent> review-round
//
// A negative count appends until the process is killed. The second form marks one review
// round and exits with 3 when the ledger refuses it.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "velmor/services/loop/ledger_engine.hpp"

int main(int argc, char** argv) {
  namespace ledger = velmor::services::ledger_engine;
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "review-round")) {
    std::cerr << "usage: ledger_append_worker <repo_root> <slug> <count> <agent> [review-round]\n";
    return 2;
  }
  const std::string root = argv[1];
  const std::string slug = argv[2];
  const long long count = std::strtoll(argv[3], nullptr, 10);
  const std::string agent = argv[4];
  if (argc == 6) {
    try {
      ledger::mark_milestone(root, slug, "review-round", {.round = count, .agent = agent});
    } catch (const ledger::LedgerValidationError& error) {
      std::cerr << error.what() << "\n";
      return 3;
    } catch (const std::exception& error) {
      std::cerr << "append failed: " << error.what() << "\n";
      return 1;
    }
    return 0;
  }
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
