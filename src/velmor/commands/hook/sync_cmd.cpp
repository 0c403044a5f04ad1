#include "velmor/commands/hook/sync_cmd.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation.hpp"
#include "velmor/services/project_cache.hpp"

namespace velmor::commands::sync_cmd {

namespace fs = std::filesystem;
namespace attestation = services::attestation;
namespace project_cache = services::project_cache;
namespace output = display::output;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.sync_cmd">;

int sync_from_hook() {
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) return cli::EXIT_OK;
  sync_repository(*repo_root);
  return cli::EXIT_OK;
}

int sync_by_hand() {
  const fs::path repo_root = groundwork::get_repo_root();
  const SyncReport report = sync_repository(repo_root);
  if (!report.failed.empty() || !report.not_sealed.empty()) {
    output::error(output::escape(summary_line(report)));
    return EXIT_FAILURE;
  }
  output::success(output::escape(summary_line(report)));
  return cli::EXIT_OK;
}

}  // namespace

SyncReport sync_repository(const fs::path& repo_root) {
  SyncReport report;
  if (std::optional<attestation::CommitEnd> end =
          attestation::settle_pending_attestation(repo_root, false)) {
    report.archived = std::move(end->archived);
    report.sealed = std::move(end->sealed);
    report.not_sealed = std::move(end->not_sealed);
  }
  report.residue = groundwork::cleanup_legacy_repo_residue(repo_root);
  // The configurations are read once: the mode's project id, key and URL serve both fetches.
  const groundwork::ContextMode context = groundwork::resolve_context_mode();
  report.mode = context.mode;
  if (report.mode == "connected") {
    const Json project_id(context.project_id.value_or(""));
    const std::string api_key = context.api_key.value_or("");
    for (std::string_view kind : {project_cache::STATE_KIND, project_cache::DIAGRAM_KIND}) {
      const std::string file = std::string(kind) + ".yaml";
      const project_cache::Hydration fetch = project_cache::fetch_declarative_cache(
          repo_root, kind, project_id, api_key, context.api_url);
      if (fetch.stored) {
        report.fetched.push_back(file);
      } else if (fetch.absent) {
        report.absent.push_back(file);
      } else {
        report.failed.emplace_back(file, fetch.reason);
      }
    }
  }
  return report;
}

std::string summary_line(const SyncReport& report) {
  std::vector<std::string> parts;
  // Files that failed alike (the platform unreachable) share one cause.
  std::vector<std::pair<std::vector<std::string>, std::string>> causes;
  for (const auto& [file, reason] : report.failed) {
    if (!causes.empty() && causes.back().second == reason) {
      causes.back().first.push_back(file);
    } else {
      causes.push_back({{file}, reason});
    }
  }
  for (const std::string& why : report.not_sealed) parts.push_back(why);
  for (const auto& [files, reason] : causes) {
    parts.push_back("could not refresh " + base::join(files, ", ") + ": " + reason);
  }
  if (report.archived) parts.push_back("archived the pending attestation as " + *report.archived);
  if (!report.sealed.empty()) parts.push_back("sealed " + base::join(report.sealed, ", "));
  if (!report.residue.empty())
    parts.push_back("moved legacy files: " + base::join(report.residue, ", "));
  if (!report.fetched.empty()) parts.push_back("refreshed " + base::join(report.fetched, ", "));
  if (!report.absent.empty()) {
    parts.push_back("the platform has no " + base::join(report.absent, ", ") + " yet");
  }
  const bool failed = !report.failed.empty() || !report.not_sealed.empty();
  std::string line = (failed ? "Sync failed (" : "Synced (") + report.mode + " mode)";
  line += parts.empty() ? std::string(": nothing to do") : ": " + base::join(parts, "; ");
  return line;
}

cli::Command sync() {
  cli::Command command(
      "sync",
      "Archive a pending commit attestation, clear legacy residue and, when connected, refresh "
      "the cached project state.");
  command.flag({"--session-start"}).help("Agent session start: print nothing, always exit 0.");
  command.flag({"--git-hook"}).help("Run from a git hook: print nothing, always exit 0.");
  command.callback([](cli::Context& ctx) {
    if (ctx.flag("session_start") || ctx.flag("git_hook")) {
      return hook_common::guarded(log(), "sync", [] { return sync_from_hook(); });
    }
    try {
      return sync_by_hand();
    } catch (const cli::CommandError&) {
      throw;
    } catch (const std::exception& e) {
      output::error("sync failed: " + output::escape(e.what()));
      return EXIT_FAILURE;
    }
  });
  return command;
}

}  // namespace velmor::commands::sync_cmd
