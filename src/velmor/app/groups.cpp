#include "velmor/app/groups.hpp"

#include <initializer_list>
#include <string>

#include "velmor/build_info.hpp"
#include "velmor/commands/attest_cmd.hpp"
#include "velmor/commands/completion_cmd.hpp"
#include "velmor/commands/context_verbs.hpp"
#include "velmor/commands/diagram_verbs.hpp"
#include "velmor/commands/finding_verbs.hpp"
#include "velmor/commands/hook/attention_cmd.hpp"
#include "velmor/commands/hook/check_cmd.hpp"
#include "velmor/commands/hook/loop_cmd.hpp"
#include "velmor/commands/hook/rules_cmd.hpp"
#include "velmor/commands/hook/sync_cmd.hpp"
#include "velmor/commands/ledger_verbs.hpp"
#include "velmor/commands/log_cmd.hpp"
#include "velmor/commands/login_verbs.hpp"
#include "velmor/commands/loop_watch.hpp"
#include "velmor/commands/mcp.hpp"
#include "velmor/commands/memory_verbs.hpp"
#include "velmor/commands/project.hpp"
#include "velmor/commands/rules_show.hpp"
#include "velmor/commands/session_verbs.hpp"
#include "velmor/commands/setup.hpp"
#include "velmor/commands/show.hpp"
#include "velmor/commands/skill_verbs.hpp"
#include "velmor/commands/state_verbs.hpp"
#include "velmor/commands/status_cmd.hpp"
#include "velmor/commands/verify_cmd.hpp"
#include "velmor/commands/workspace.hpp"

namespace velmor::app {

namespace {

// `rules context` is a hook's, `rules show` a reader's: the group is put together here.
cli::Command rules() {
  cli::Command group = commands::rules_cmd::rules();
  commands::rules_show::add_show_command(group);
  return group;
}

// `loop watch` is a reader's, the rest of `loop` the hooks' and the agents'.
cli::Command loop() {
  cli::Command group = commands::loop_cmd::loop();
  group.add_lazy("watch", &commands::loop_watch::watch_command);
  return group;
}

// One line per command group, added as the group lands, e.g.
//   {"ledger", &commands::ledger_verbs::ledger},
// (const, not constexpr: g++ 12 refuses a constexpr initializer_list of these entries.)
const std::initializer_list<GroupEntry> kGroups = {
    {"ledger", &commands::ledger_verbs::ledger},
    {"findings", &commands::finding_verbs::findings},
    {"workspace", &commands::workspace::workspace},
    {"auth", &commands::login_verbs::auth},
    {"session", &commands::session_verbs::session},
    {"setup", &commands::setup::setup},
    {"init", &commands::setup::init},
    {"project", &commands::project::project},
    {"rules", &rules},
    {"loop", &loop},
    {"attention", &commands::attention_cmd::attention},
    {"state", &commands::state_verbs::state},
    {"diagram", &commands::diagram_verbs::diagram},
    {"show", &commands::show::show},
    {"memory", &commands::memory_verbs::memory},
    {"skills", &commands::skill_verbs::skills},
    {"context", &commands::context_verbs::context},
    {"mcp", &commands::mcp::mcp},
};

// One line per command that stands directly under the root, without a group of its own.
const std::initializer_list<GroupEntry> kCommands = {
    {"sync", &commands::sync_cmd::sync},
    {"check", &commands::check_cmd::check},
    {"attest", &commands::attest_cmd::attest},
    {"status", &commands::status_cmd::status},
    {"log", &commands::log_cmd::log},
    {"verify", &commands::verify_cmd::verify},
    {"completion", &commands::completion_cmd::completion},
    {"manual", &commands::completion_cmd::manual},
    {"__complete", &commands::completion_cmd::complete},
    {"help", &commands::completion_cmd::help},
};

constexpr const char* kRootHelp =
    "Velmor keeps coding agents in step with your project: its architecture state, rules, "
    "change loop and process ledger.";

}  // namespace

std::span<const GroupEntry> registered_groups() { return {kGroups.begin(), kGroups.size()}; }

std::span<const GroupEntry> registered_commands() { return {kCommands.begin(), kCommands.size()}; }

const cli::Command& main() {
  // Never destroyed: the process ends after one run, and freeing the commands it built would be
  // exit work that every hook call pays for nothing.
  static const cli::Command& root = *new cli::Command([] {
    cli::Command group = cli::Command::group("velmor", kRootHelp);
    group.version_option(build_info::version_text());
    for (const GroupEntry& entry : registered_groups())
      group.add_lazy(std::string(entry.name), entry.declare);
    for (const GroupEntry& entry : registered_commands())
      group.add_lazy(std::string(entry.name), entry.declare);
    return group;
  }());
  return root;
}

}  // namespace velmor::app
