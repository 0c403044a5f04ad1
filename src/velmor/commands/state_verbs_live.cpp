/*
 * Runs the live impact view. A file-event source (the one `hooks.make_source` builds, else
 * inotify) pushes changed paths into a queue. A loop then sleeps for the debounce interval, feeds
 * the drained paths into one shared `MonitorState` through `handle_event`, checks standard input
 * for the reset key, and redraws only when that state is dirty. The loop ends when the sleep
 * returns false or an interrupt is seen. The hooks let a caller supply the event source, the
 * console and the sleep.
 */
#include "velmor/commands/state_verbs_live.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "velmor/cli/command_line.hpp"
#include "velmor/cli/terminal.hpp"
#include "velmor/commands/display.hpp"
#include "velmor/repo/map_cmd.hpp"

namespace velmor::commands::state_verbs {

namespace fs = std::filesystem;
namespace output = velmor::display::output;
namespace impact_watch = services::impact_watch;

namespace {

// Stops the watcher however the loop ends.
struct SourceGuard {
  impact_watch::EventSource& source;
  // Runs on every way out of the loop, exceptions included, so the source never outlives the view.
  ~SourceGuard() { source.stop(); }
};

// Draws the view and clears `dirty`.
void render(output::Console& console, impact_watch::MonitorState& monitor_state,
            const Json* state_data, bool has_rules, bool verbose) {
  // Home plus clear-screen is sent only to a decorated console, so output to a pipe or file is
  // appended instead of being wiped.
  if (console.is_decorated()) console.write_line("\x1b[H\x1b[2J");
  Json facts;
  if (verbose) {
    std::vector<std::string> dot_paths;
    for (const auto& [dot_path, files] : monitor_state.touched) dot_paths.push_back(dot_path);
    facts = services::impact::filter_facts_by_tokens(monitor_state.tokens, dot_paths, state_data);
  }
  cache_view::ImpactView view;
  view.header = "state impact --live";
  view.verbose = verbose;
  view.relevant_facts = verbose ? &facts : nullptr;
  if (monitor_state.changed.empty()) {
    output::command_header(view.header, console);
    console.print("  [dim]No changes since the last reset.[/dim]");
  } else {
    cache_view::render_impact(console, monitor_state.touched, monitor_state.rules,
                              monitor_state.unmapped, state_data, has_rules, view);
  }
  // Once cleared, nothing is redrawn until a new event or a reset sets `dirty` again.
  monitor_state.dirty = false;
}

// True when the reset key ("r") was pressed since the last call; false without a terminal.
bool check_stdin_for_reset() {
  // Without a terminal there are no key presses to read, and the read below could block or use up
  // piped input.
  if (::isatty(STDIN_FILENO) == 0) return false;
  bool reset = false;
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  // A timeout of 0 makes the poll non-blocking. Input is read in chunks of up to 64 bytes until
  // none is pending, and any 'r' or 'R' among them counts as a single reset.
  while (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0) {
    char keys[64];
    const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) reset = reset || keys[i] == 'r' || keys[i] == 'R';
  }
  return reset;
}

}  // namespace

int run_live_watcher(const fs::path& repo_root, const MapCache& cache, bool seed_diff,
                     std::int64_t debounce, bool verbose, const LiveHooks& hooks) {
  impact_watch::MonitorState monitor_state;
  // For example, the default 500 gives 0.5 s; any value below `MIN_DEBOUNCE_MS` is raised to it.
  const double debounce_sec = static_cast<double>(std::max(debounce, MIN_DEBOUNCE_MS)) / 1000.0;
  const base::GitignoreMatcher gitignore = impact_watch::load_gitignore(repo_root);
  const Json* state_data = cache.state_data ? &*cache.state_data : nullptr;

  cli::InterruptScope interrupt_scope;
  impact_watch::EventQueue queue;
  std::unique_ptr<impact_watch::EventSource> source =
      hooks.make_source ? hooks.make_source(gitignore)
                        : impact_watch::make_inotify_source(gitignore);
  try {
    // The callback only queues the path, so `handle_event` runs inside the loop. A start failure
    // becomes a `CommandError`.
    source->start(repo_root, [&queue](std::string path) { queue.push(std::move(path)); });
  } catch (const std::exception& e) {
    throw cli::CommandError(std::string("Cannot watch for file changes: ") + e.what());
  }
  // The guard is made only after `start` succeeds, so a source that never started is never
  // stopped.
  SourceGuard stop_source{*source};
  const auto handle = [&](const std::string& path) {
    impact_watch::handle_event(path, repo_root, cache.file_to_elements, cache.file_to_rules,
                               monitor_state, gitignore);
  };
  if (seed_diff) {
    // The uncommitted paths are relative, so they are joined to the root to take the same form as
    // the paths the source reports.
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

  // Standard input in single-key mode while the view lives.
  cli::KeyMode terminal_mode;
  const auto sleep = hooks.sleep ? hooks.sleep : [](double seconds) { return cli::interruptible_sleep(seconds); };
  for (;;) {
    // Events are handled only after each sleep, so changes that arrive within one interval are
    // shown in a single redraw.
    if (!sleep(debounce_sec) || cli::interrupted()) break;
    for (const std::string& path : queue.drain()) handle(path);
    // The reset comes after the drain, so it also clears events handled in the same pass.
    if (check_stdin_for_reset()) monitor_state.reset();
    if (monitor_state.dirty) render(console, monitor_state, state_data, cache.has_rules, verbose);
  }
  console.print("\n  [dim]Stopped.[/dim]");
  // Stopping the live view is its normal end, not a failure.
  return cli::EXIT_OK;
}

}  // namespace velmor::commands::state_verbs
