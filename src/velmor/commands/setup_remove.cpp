// `velmor setup remove`: what set-up put in goes; the user's own lines, rows and files stay.

#include "velmor/commands/setup_internal.hpp"

#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "velmor/base/files.hpp"
#include "velmor/cli/terminal.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/display/output.hpp"
#include "velmor/hooks/mcp_config.hpp"
#include "velmor/hooks/removal.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/health/health_engine.hpp"
#include "velmor/services/record/record_exchange.hpp"

namespace velmor::commands::setup {

namespace fs = std::filesystem;
namespace output = display::output;

namespace {

// Maps each removal outcome to one console line. Restored, changed and deleted files are
// successes. A file left as it is becomes an error when the outcome was refused, and a warning
// otherwise, so only refusals are shown as failures. Path, detail and note are escaped first, so
// text taken from the repository prints as written.
void report_removed(const hooks::removal::FileOutcome& outcome) {
  using hooks::removal::Action;
  const std::string path = output::escape(outcome.path);
  const std::string detail = output::escape(outcome.detail);
  const std::string note = output::escape(outcome.note);
  switch (outcome.action) {
    case Action::restored: output::success("Restored " + path + " " + detail + note); return;
    case Action::changed: output::success("Removed " + detail + " from " + path + note); return;
    case Action::deleted:
      // The detail goes in parentheses only when there is one: with detail "its only rows" this
      // prints "Deleted <path> (its only rows)", and without it just "Deleted <path>".
      output::success("Deleted " + path + (detail.empty() ? "" : " (" + detail + ")") + note);
      return;
    case Action::left:
      if (outcome.refused) {
        output::error(path + " left as it is: " + detail);
      } else {
        output::warning(path + " left as it is: " + detail);
      }
      return;
  }
}

// Takes velmor's MCP server entries out of the files set-up's record did not put back, and says
// what became of each; true when a file velmor cannot read was refused.
bool remove_mcp_entries(const fs::path& root) {
  // Stays false unless a file velmor cannot read was left; remove_cmd folds it into its own
  // refusal flag.
  bool refused = false;
  const hooks::mcp_config::Removal mcp = hooks::mcp_config::remove_server(root);
  for (const std::string& path : mcp.changed)
    output::success("Removed velmor's MCP server from " + output::escape(path));
  for (const std::string& path : mcp.deleted)
    output::success("Deleted " + output::escape(path) + " (it held only velmor's MCP server)");
  // Pairs left[i] with problems[i] by index and stops at the shorter list, so a left path with no
  // problem text is not reported.
  for (std::size_t i = 0; i < mcp.left.size() && i < mcp.problems.size(); ++i) {
    // A server of the user's named velmor is theirs to keep; a file velmor cannot read is
    // refused, as set-up refuses it.
    bool unreadable = true;
    // Looks the left path up among the known agent files to learn why it was left. A path matching
    // none of them keeps the default and counts as unreadable.
    for (const hooks::mcp_config::AgentFile& file : hooks::mcp_config::AGENT_FILES) {
      if (file.path == mcp.left[i]) {
        unreadable = hooks::mcp_config::check_entry(root, file).state ==
                     hooks::mcp_config::EntryState::unreadable;
      }
    }
    // Only an unreadable file is refused and fails the command. A server of the user's that is
    // named velmor is kept, and the user only gets a warning.
    if (unreadable) {
      output::error(output::escape(mcp.problems[i]));
      refused = true;
    } else {
      output::warning(output::escape(mcp.problems[i]));
    }
  }
  return refused;
}

// One wording of the data under .velmor/, shared by the kept and deleted messages and by the purge
// question, so they all list the same things.
constexpr std::string_view kKeptData =
    "ledgers, loop state, sealed changes, attestations, cache and configuration";

// "Kept .velmor/ (...)", and that git still ignores it: removal took set-up's lines out of
// .gitignore, and ledgers, attestations and the configuration must not reach a commit.
std::string kept_data(const fs::path& root) {
  std::string line = "Kept .velmor/ (" + std::string(kKeptData) + ")";
  // If keep_data_ignored throws, the warning tells the user how to ignore the folder by hand, and
  // the line is returned without its "still ignored" clause.
  best_effort(
      [&] {
        line += ", still ignored by git (/.velmor/ in " +
                output::escape(hooks::removal::keep_data_ignored(root)) + ")";
      },
      [](const std::exception& e) {
        output::warning("git no longer ignores .velmor/: " + output::escape(e.what()) +
                        "; add the line /.velmor/ to .git/info/exclude");
      });
  return line;
}

int remove_cmd(bool yes, bool purge) {
  return guarded([&] {
    const fs::path root = groundwork::get_repo_root();
    const fs::path data = paths::repo_dir(root);
    const fs::path pending = root / ".commit-attestation.yaml";
    std::error_code ec;
    // The error_code overload does not throw. symlink_status does not follow a link, so a .velmor/
    // that is a symbolic link still counts as present, and a path that cannot be examined counts
    // as absent.
    const bool has_data = fs::exists(fs::symlink_status(data, ec));
    const bool has_pending = base::is_regular_file(pending, false);
    // The outcomes of this first call are only tested for emptiness, before the question is asked.
    // The call made after the confirmation is the one whose outcomes are reported.
    const auto plan = hooks::removal::remove_setup(root, true);
    bool mcp_entries = false;
    // True when any agent file still holds a registered velmor MCP server entry.
    for (const hooks::mcp_config::AgentFile& file : hooks::mcp_config::AGENT_FILES) {
      mcp_entries = mcp_entries || hooks::mcp_config::check_entry(root, file).state ==
                                       hooks::mcp_config::EntryState::registered;
    }
    // First case: no planned removals, no MCP entries and no .velmor/ means set-up never ran here.
    if (plan.empty() && !mcp_entries && !has_data) {
      output::info("This repository was never set up for velmor: nothing to remove");
      return cli::EXIT_OK;
    }
    // Second case: only .velmor/ is left and --purge was not given, so nothing is changed and the
    // user is told how to delete it. With --purge, the command goes on to the question.
    if (plan.empty() && !mcp_entries && !purge) {
      output::info(
          "Nothing to remove: velmor's hooks, rows and files are out of this repository already");
      output::info(kept_data(root) + ": velmor setup remove --purge deletes it");
      return cli::EXIT_OK;
    }
    if (!yes) {
      const std::string question =
          purge ? "Remove velmor from this repository and delete .velmor/ with its " +
                      std::string(kKeptData) + "?"
                : "Remove velmor's hooks, agent rows, guidance and scripts from this repository?";
      // Without --yes, a no (the default) throws cli::Abort before any file has been touched.
      if (!cli::confirm(question, false)) throw cli::Abort();
    }

    const auto outcomes = hooks::removal::remove_setup(root);
    bool refused = false;
    bool codex_rows = false;
    for (const auto& outcome : outcomes) {
      report_removed(outcome);
      refused = refused || outcome.refused;
      codex_rows = codex_rows || (outcome.path == ".codex/hooks.json" &&
                                  outcome.action != hooks::removal::Action::left);
    }
    // remove_mcp_entries is evaluated first, so the MCP entries are removed even when a hook file
    // was already refused.
    refused = remove_mcp_entries(root) || refused;
    if (services::record_exchange::stop_carrying_on_rewrite(root)) {
      output::success(
          "Removed refs/notes/velmor from notes.rewriteRef (the commit records stay in git)");
    }
    if (codex_rows && services::health_engine::codex_keeps_hook_approvals(root)) {
      output::info(
          "Codex CLI keeps its approvals of velmor's hooks in ~/.codex/config.toml under "
          "[hooks.state] "
          "until you delete those tables");
    }
    // --purge deletes data only when nothing was refused. remove_all and remove throw on failure,
    // and guarded turns that into the error line.
    if (purge && !refused) {
      if (has_data) {
        fs::remove_all(data);
        output::success("Deleted .velmor/ (" + std::string(kKeptData) + ")");
      }
      if (has_pending) {
        fs::remove(pending);
        output::success("Deleted .commit-attestation.yaml (the attestation of a commit not made)");
      }
      // forget_data_ignored returns the exclude file it changed, if any; a message is printed only
      // then.
      if (const auto exclude = hooks::removal::forget_data_ignored(root))
        output::success("Removed /.velmor/ from " + output::escape(*exclude));
    } else if (has_data) {
      output::info(kept_data(root) + (purge ? ": it goes once the files above can be changed"
                                            : ": velmor setup remove --purge deletes it"));
    }
    // The failure exit comes only after everything has been reported, so the user sees every file
    // to fix in one run.
    if (refused) {
      output::error(
          "Not everything was removed: fix the files named above, then run velmor setup remove "
          "again");
      return EXIT_FAILURE;
    }
    return cli::EXIT_OK;
  });
}

constexpr const char* kRemoveHelp =
    "Take velmor out of this repository: what set-up put in goes, your own lines, rows and files "
    "stay.\n"
    "\n"
    "Each agent's hook file loses velmor's rows (and goes when nothing of yours is left), the git "
    "hooks velmor's lines (a hook left with only its first line goes), the guidance files "
    "velmor's section; the scripts go, and the lines set-up added to .gitignore and "
    ".git/info/exclude. A file still as set-up left it is put back exactly as it was before. A "
    "hook file that is not valid JSON, or is a symbolic link, is left as it is and named. "
    ".velmor/ stays unless --purge is given.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor setup remove\n"
    "    velmor setup remove --yes --purge";

}  // namespace

// Registers the verb. Its two flags only skip the question (--yes) and add the deletion of
// .velmor/ and the pending attestation file (--purge).
void add_remove(cli::Command& group) {
  cli::Command& remove = group.command("remove", kRemoveHelp);
  remove.flag({"--yes"}, "yes").help("Remove without asking.");
  remove.flag({"--purge"}, "purge")
      .help("Delete .velmor/ too: ledgers, loop state, sealed changes, attestations.");
  remove.callback([](cli::Context& ctx) { return remove_cmd(ctx.flag("yes"), ctx.flag("purge")); });
}

}  // namespace velmor::commands::setup
