#include "velmor/commands/state_verbs_live.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "velmor/cli/command_line.hpp"
#include "velmor/commands/display.hpp"
#include "velmor/repo/map_cmd.hpp"

namespace velmor::commands::state_verbs {

namespace fs = std::filesystem;
namespace output = velmor::display::output;

namespace {

// Stops the watcher however the loop ends.
struct SourceGuard {
  monitor::EventSource& source;
  ~SourceGuard() { source.stop(); }
};

}  // namespace

int run_live_watcher(const fs::path& repo_root, const MapCache& cache, bool seed_diff,
                     std::int64_t debounce, bool verbose, const LiveHooks& hooks) {
  monitor::MonitorState monitor_state;
  const double debounce_sec = static_cast<double>(std::max(debounce, MIN_DEBOUNCE_MS)) / 1000.0;
  const base::GitignoreMatcher gitignore = monitor::load_gitignore(repo_root);
  const Json* state_data = cache.state_data ? &*cache.state_data : nullptr;

  cli::InterruptScope interrupt_scope;
  monitor::EventQueue queue;
  std::unique_ptr<monitor::EventSource> source =
      hooks.make_source ? hooks.make_source(gitignore) : monitor::make_inotify_source(gitignore);
  try {
    source->start(repo_root, [&queue](std::string path) { queue.push(std::move(path)); });
  } catch (const std::exception& e) {
    throw cli::CommandError(std::string("Cannot watch for file changes: ") + e.what());
  }
  SourceGuard stop_source{*source};
  const auto handle = [&](const std::string& path) {
    monitor::handle_event(path, repo_root, cache.file_to_elements, cache.file_to_rules,
                          monitor_state, gitignore);
  };
  if (seed_diff) {
    for (const std::string& rel : repo::map_cmd::get_uncommitted_files(repo_root))
      handle((repo_root / rel).string());
  }

  output::Console own_console = output::make_console();
  output::Console& console = hooks.console != nullptr ? *hooks.console : own_console;
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  output::command_header("state impact --live", console);
  console.print("  [dim]Watching " + cache_view::safe_text(repo_root.string()) +
                " for file changes...[/dim]");
  console.print("  [dim]" + std::to_string(cache.file_to_elements.size()) + " files tracked across map[/dim]");
  if (cache.has_rules) console.print("  [dim]Rules loaded from velmorrules[/dim]");
  console.print(tty ? "  [dim]Press Ctrl+C to stop, 'r' to reset.[/dim]" : "  [dim]Press Ctrl+C to stop.[/dim]");
  console.print();

  monitor::TerminalMode terminal_mode;
  const auto sleep = hooks.sleep ? hooks.sleep : [](double seconds) { return cli::interruptible_sleep(seconds); };
  for (;;) {
    if (!sleep(debounce_sec) || cli::interrupted()) break;
    for (const std::string& path : queue.drain()) handle(path);
    if (monitor::check_stdin_for_reset()) monitor_state.reset();
    if (monitor_state.dirty)
      monitor::render(console, monitor_state, state_data, cache.has_rules, verbose);
  }
  console.print("\n  [dim]Stopped.[/dim]");
  // Stopping the live view is its normal end, not a failure.
  return cli::EXIT_OK;
}

}  // namespace velmor::commands::state_verbs
