#include "velmor/app/run.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "velmor/agents/tool_tally.hpp"
#include "velmor/app/adapters.hpp"
#include "velmor/app/groups.hpp"
#include "velmor/base/heap.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/output.hpp"
#include "velmor/repo/local_config.hpp"

namespace velmor::app {

namespace {

// The command tree as the tool tally sees it, built from the root group's command paths
// ("ledger", "ledger mark", ...) only when a session walk first asks for it.
std::vector<agents::tool_tally::CommandNode> command_tree() {
  std::vector<agents::tool_tally::CommandNode> roots;
  for (const std::string& path : cli::subcommand_paths(main())) {
    std::vector<agents::tool_tally::CommandNode>* level = &roots;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(' ', start);
      if (end == std::string::npos) end = path.size();
      const std::string word = path.substr(start, end - start);
      agents::tool_tally::CommandNode* node = nullptr;
      for (auto& candidate : *level) {
        if (candidate.name == word) node = &candidate;
      }
      if (node == nullptr) node = &level->emplace_back(agents::tool_tally::CommandNode{word, {}});
      level = &node->children;
      start = end + 1;
    }
  }
  return roots;
}

// What holds for the whole process, by the command about to run: one that ends once its work is
// done keeps its heap until it exits; one that keeps running (`loop watch`, `mcp serve`) gives
// freed memory back, as a long-lived process should.
void before_command(const cli::Command& command) {
  if (!command.is_lasting()) base::keep_heap_until_exit();
}

}  // namespace

void prepare() {
  cli::set_root_command(&main);
  register_builtin_adapters();
  agents::tool_tally::set_command_tree_source(&command_tree);
}

int run(int argc, char** argv) {
  cli::install_interrupt_handler();
  // A file grown past the size limit (RLIMIT_FSIZE) fails its write instead of killing the
  // process half-way through what it writes.
  ::signal(SIGXFSZ, SIG_IGN);
  cli::set_before_command(&before_command);
  try {
    prepare();
    // What the command writes into a repository never set up stays out of `git add -A`.
    const repo::OwnEntries before = repo::own_entries_before();
    const int status = cli::run(main(), argc, argv);
    repo::keep_new_entries_out_of_git(before);
    return status;
  } catch (const std::exception& e) {
    // Only building the root itself can get here; the run catches everything else.
    display::output::error(display::output::escape(e.what()));
  } catch (...) {
    display::output::error("unexpected failure");
  }
  return EXIT_FAILURE;
}

}  // namespace velmor::app
