#pragma once
// The live impact view of `state impact --live`, with the pieces tests replace.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "velmor/commands/state_verbs.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/impact/impact_watch.hpp"

namespace velmor::commands::state_verbs {

struct LiveHooks {
  // The file watcher; unset: inotify over the repository.
  std::function<std::unique_ptr<services::impact_watch::EventSource>(const base::GitignoreMatcher&)>
      make_source;
  // Waits one tick; false when Ctrl-C came. Unset: an interruptible sleep.
  std::function<bool(double seconds)> sleep;
  // The console of the view; unset: make_console().
  velmor::display::output::Console* console = nullptr;
};

// The shortest tick; smaller debounce values are raised to it.
inline constexpr std::int64_t MIN_DEBOUNCE_MS = 50;

// Watches the repository and redraws the impact view once per tick while changes come in, until
// Ctrl-C ("Stopped.", exit status 130). The watcher is stopped and the terminal mode restored
// however the loop ends. A watcher that cannot start is an error (exit status 1).
int run_live_watcher(const std::filesystem::path& repo_root, const MapCache& cache, bool seed_diff,
                     std::int64_t debounce, bool verbose = false, const LiveHooks& hooks = {});

}  // namespace velmor::commands::state_verbs
