#pragma once
// `loop watch [--slug S]`: the changes in flight of this repository, live. Per change its loop,
// credited milestones, the gate (met, or what it waits for), the sessions bound to it, and its
// tokens and cost so far. A new look is taken when a ledger, a loop state, a session pointer or
// a session log the cost was read from changes, at most four times a second; between changes
// the command waits in the kernel and takes no time. On a terminal the view is redrawn in
// place and `q` or Ctrl-C ends it (status 0); elsewhere each look that changed a change prints
// one line for it. The repository going away ends it with one line and status 1. The app adds
// it to the `loop` group.

#include <optional>
#include <string>
#include <vector>

#include "velmor/cli/command_line.hpp"
#include "velmor/services/loop/loop_watch.hpp"

namespace velmor::commands::loop_watch {

// The cost of a change so far, asked at each look: its sessions' calls from its start until now,
// priced; none when its ledger cannot be read. The session logs are not watched (the adapters do
// not name them): the cost is read again when the change itself moves.
std::optional<services::loop_watch::CostSoFar> cost_so_far(
    const std::filesystem::path& repo_root, const std::string& slug,
    const std::vector<services::loop_engine::BoundSession>& sessions);

// One change as a line says it, without the time: "<slug>  loop <loop>  milestones <kinds>  gate
// <verdict>  sessions <sessions>  tokens <n>  cost <usd>".
std::string change_line(const services::loop_watch::WatchedChange& change);

// The view drawn on a terminal `width` columns wide (none: no limit), as lines (markup
// rendered when `colour`), without the line that tells the time.
std::vector<std::string> view_lines(const services::loop_watch::Look& look,
                                    const std::optional<std::string>& only,
                                    std::optional<std::size_t> width, bool colour, bool ascii);

// The `watch` subcommand.
cli::Command watch_command();

}  // namespace velmor::commands::loop_watch
