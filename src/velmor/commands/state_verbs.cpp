#include "velmor/commands/state_verbs.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "velmor/commands/display.hpp"
#include "velmor/commands/state_verbs_bootstrap.hpp"
#include "velmor/commands/state_verbs_diff.hpp"
#include "velmor/commands/state_verbs_internal.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"

namespace velmor::commands::state_verbs {

namespace fs = std::filesystem;
namespace output = velmor::display::output;

namespace {

// Printed as written: the block follows a "\b" line. Comments start at column 49 of the
// example.
constexpr const char* kStateHelp =
    "Navigate project state.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor state show                               # List top-level keys\n"
    "    velmor state show -c architecture               # Architecture summary\n"
    "    velmor state show -c architecture -v            # Full details + evidence\n"
    "    velmor state show -e architecture.api-server    # Drill into a single entry\n"
    "    velmor state show --system                      # Cross-project system context\n"
    "    velmor state impact                             # Impact of uncommitted changes\n"
    "    velmor state impact --file plan.md              # Impact of a plan file\n"
    "    velmor state impact --live                      # Live file watcher\n"
    "    velmor state lookup -f <path>                   # File \u2192 elements (for hooks)\n"
    "    velmor state context -f <path>                  # File \u2192 elements + facts + rules";

// The group's commands, one line each, in declaration order.
const std::initializer_list<void (*)(cli::Command&)> kCommands = {
    &declare_show,
    &declare_lookup,
    &declare_context,
    &declare_impact,
    &add_diff_command,
    &add_bootstrap_command,
};

}  // namespace

MapCache load_map_or_exit(const fs::path& cache_dir, bool map_only) {
  services::state_views::MapLoad load = services::state_views::load_map_cache(cache_dir, map_only);
  if (load.status != services::state_views::MapStatus::ok) {
    output::err_console().write_line(
        services::state_views::map_problem(load, cache_view::platform_link_here()));
    throw cli::Exit(EXIT_FAILURE);
  }
  return std::move(load.cache);
}

cli::Command state() {
  cli::Command group = cli::Command::group("state", kStateHelp);
  for (auto declare : kCommands) declare(group);
  return group;
}

}  // namespace velmor::commands::state_verbs
