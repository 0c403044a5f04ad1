#include "velmor/commands/hook/sync_cmd.hpp"

#include <algorithm>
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
#include "velmor/repo/git.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/repo/pre_push.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/cache/project_cache.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/record_exchange.hpp"
#include "velmor/services/record/record_outbox.hpp"
#include "velmor/services/record/settle.hpp"
#include "velmor/utils/background.hpp"

namespace velmor::commands::sync_cmd {

namespace fs = std::filesystem;
namespace attestation = services::attestation;
namespace project_cache = services::project_cache;
namespace record_exchange = services::record_exchange;
namespace record_outbox = services::record_outbox;
namespace output = display::output;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.sync_cmd">;

int sync_from_hook(bool post_commit) {
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) return cli::EXIT_OK;
  sync_repository(*repo_root,
                  {.post_commit = post_commit,
                   .caller_change = [&] { return services::settle::caller_change(*repo_root); },
                   .committer = [&] { return services::settle::committer(*repo_root); },
                   .archive_stale_pending = true},
                  {.send_records = !post_commit});
  // After a commit the records go in the background: the commit never waits on the platform.
  if (post_commit && record_outbox::waiting(*repo_root).count > 0 &&
      !utils::background::start_velmor({"sync", "--send-records"}, *repo_root))
    log().debug("the records waiting were not sent in the background");
  return cli::EXIT_OK;
}

// Whether this clone has a remote named origin.
bool has_origin(const fs::path& repo_root) {
  const repo::GitAnswer answer = repo::ask_git({.args = {"config", "--get", "remote.origin.url"},
                                                .cwd = repo_root,
                                                .timeout = std::chrono::seconds(10)},
                                               {1});
  return !answer.failed() && answer.value.has_value();
}

int send_records() {
  if (const std::optional<fs::path> repo_root = groundwork::find_repo_root())
    record_outbox::send_waiting(*repo_root);
  return cli::EXIT_OK;
}

// The pre-push hook's part (and the background push an agent's row leaves): the commits made
// with git's hooks off are judged first, so that their records go too. The push never fails for
// it; one line says when the records stay, and the hooks' log keeps it.
int push_records(const std::string& remote) {
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) return cli::EXIT_OK;
  if (const std::optional<std::string> notice = repo::tracked_own_state_notice(*repo_root))
    output::err_console().print(output::escape("velmor: " + *notice));
  services::settle::settle(*repo_root, {.push_in_background = false});
  // git sends the records itself with this push (`git push origin refs/notes/velmor`, a refspec
  // or --mirror that takes it): a push of ours before it would move the ref under git's, which
  // the remote then refuses. The hook's only part is the judging above.
  const std::string pushing = repo::pre_push::pushed_refs();
  if (repo::pre_push::names_remote_ref(pushing, services::commit_record::NOTES_REF))
    return cli::EXIT_OK;
  // The records of the commits the remote holds, and of those this push sends it.
  const record_exchange::PushReport pushed = record_exchange::push_records(
      *repo_root, remote, record_exchange::PUSH_BOUND, repo::pre_push::local_commits(pushing));
  const std::string shown = record_exchange::shown_remote(remote);
  const auto say = [&](const std::string& line) {
    output::err_console().print(output::escape("velmor: " + line));
    attestation::log_for_user(*repo_root, line);
  };
  if (pushed.notice) say("commit records of " + shown + ": " + *pushed.notice);
  if (pushed.problem) say("commit records not pushed to " + shown + ": " + *pushed.problem);
  return cli::EXIT_OK;
}

int sync_by_hand() {
  const fs::path repo_root = groundwork::get_repo_root();
  const SyncReport report =
      sync_repository(repo_root, {.archive_stale_pending = true, .take_notices = true},
                      {.fetch_records = true, .push_records = true, .send_records = true});
  if (failed(report)) {
    output::error(output::escape(summary_line(report)));
    return EXIT_FAILURE;
  }
  output::success(output::escape(summary_line(report)));
  return cli::EXIT_OK;
}

// How one `sync` runs: by hand, or for one hook. Two hooks' options together are refused rather
// than one chosen over the other.
struct Mode {
  enum class Kind { by_hand, pre_push, send_records, session_start, git_hook };
  Kind kind = Kind::by_hand;
  std::string remote;  // where the records go, with pre_push
};

Mode parse_mode(const cli::Context& ctx) {
  std::vector<std::pair<Mode, std::string_view>> named;
  if (std::optional<std::string> remote = ctx.text("pre_push"))
    named.push_back({{Mode::Kind::pre_push, std::move(*remote)}, "--pre-push"});
  if (ctx.flag("send_records")) named.push_back({{Mode::Kind::send_records, {}}, "--send-records"});
  if (ctx.flag("session_start"))
    named.push_back({{Mode::Kind::session_start, {}}, "--session-start"});
  if (ctx.flag("git_hook")) named.push_back({{Mode::Kind::git_hook, {}}, "--git-hook"});
  if (named.size() > 1) {
    throw cli::UsageError("Cannot use " + std::string(named[0].second) + " with " +
                          std::string(named[1].second) + ".");
  }
  return named.empty() ? Mode{} : std::move(named.front().first);
}

std::string short_commit(const std::string& commit) { return commit.substr(0, 7); }

std::string counted(std::size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

}  // namespace

SyncReport sync_repository(const fs::path& repo_root, const attestation::EndOptions& options,
                           const SyncSteps& steps) {
  SyncReport report;
  services::settle::Settled settled = services::settle::settle(
      repo_root, {.end = options, .push_in_background = !steps.push_records});
  report.end = std::move(settled.end);
  report.notes = settled.notes;
  // By hand, every record of this clone's archive that its note lacks is written too.
  if (steps.fetch_records) report.notes += services::commit_record::write_missing(repo_root);
  report.waiting_notes = services::commit_record::waiting_notes(repo_root);
  // By hand: a fetch past its bound goes on, said once while it runs.
  if (steps.fetch_records)
    report.records = record_exchange::fetch_records(
        repo_root, std::nullopt, record_exchange::FETCH_BOUND, [](const std::string& line) {
          output::err_console().print(output::escape("velmor: " + line));
        });
  if (steps.push_records) report.kept_home = services::commit_record::config_unreadable(repo_root);
  // Where the records were fetched from (the team's remote), ours go: the remote's are merged
  // into them by now. And where the branch goes, when that is elsewhere (a contributor's fork
  // beside a base they cannot push to): the records of the commits it holds.
  if (steps.push_records && report.records && !report.records->remote.empty() &&
      services::commit_record::shared(repo_root)) {
    report.pushed = record_exchange::push_records(repo_root, report.records->remote,
                                                  record_exchange::FETCH_BOUND);
    std::optional<std::string> where = record_exchange::branch_push_remote(repo_root);
    // A branch not pushed yet names no remote, or the base it started from: where that base
    // refused, a contributor's branch goes to origin, their fork (`git push -u origin fix`).
    if ((!where || *where == report.records->remote) && report.pushed->problem &&
        report.records->remote != "origin" && has_origin(repo_root))
      where = "origin";
    if (where && *where != report.records->remote) {
      record_exchange::PushReport there =
          record_exchange::push_records(repo_root, *where, record_exchange::FETCH_BOUND);
      report.branch_pushed = std::make_pair(std::move(*where), std::move(there));
    }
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
  if (steps.send_records) report.sent = record_outbox::send_waiting(repo_root);
  return report;
}

bool team_refusal_left(const SyncReport& report) {
  return report.pushed && report.pushed->problem && report.branch_pushed &&
         !report.branch_pushed->second.problem;
}

bool failed(const SyncReport& report) {
  const attestation::EndReport& end = report.end;
  return !report.failed.empty() || !end.waiting.empty() || !end.refused.empty() ||
         !end.notices.empty() || (report.sent && report.sent->problem) ||
         report.waiting_notes.count > 0 || report.waiting_notes.lock ||
         (report.records && (report.records->problem || report.records->carry_problem)) ||
         (report.pushed && report.pushed->problem && !team_refusal_left(report)) ||
         (report.branch_pushed && report.branch_pushed->second.problem) || report.kept_home;
}

namespace {

// What went wrong in a sync, one part each: notices and refusals first, then what could not be
// refreshed, fetched, pushed or sent. `remote` is the records' remote as shown.
std::vector<std::string> problem_parts(const SyncReport& report, const std::string& remote) {
  const attestation::EndReport& end = report.end;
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
  for (const std::string& notice : end.notices) parts.push_back(notice);
  for (const std::string& why : end.refused) parts.push_back(why);
  for (const std::string& why : end.waiting) parts.push_back(why);
  if (const services::commit_record::WaitingNotes& notes = report.waiting_notes; notes.count > 0) {
    parts.push_back(counted(notes.count, "commit record") +
                    (notes.count == 1 ? " waits to be written as a git note: "
                                      : " wait to be written as git notes: ") +
                    notes.why.value_or("git did not take them"));
  } else if (notes.lock) {
    parts.push_back("git's lock " + notes.lock->string() +
                    " is in the way of the next commit record (a git that was stopped leaves it; "
                    "remove it when no git runs)");
  }
  for (const auto& [files, reason] : causes) {
    parts.push_back("could not refresh " + base::join(files, ", ") + ": " + reason);
  }
  if (report.records && report.records->problem) {
    parts.push_back("commit records not fetched from " + remote + ": " + *report.records->problem);
  }
  if (report.records && report.records->carry_problem)
    parts.push_back(*report.records->carry_problem);
  if (report.pushed && report.pushed->problem && !team_refusal_left(report)) {
    parts.push_back("commit records not pushed to " + remote + ": " + *report.pushed->problem);
  }
  if (report.branch_pushed && report.branch_pushed->second.problem) {
    parts.push_back("commit records not pushed to " +
                    record_exchange::shown_remote(report.branch_pushed->first) + ": " +
                    *report.branch_pushed->second.problem);
  }
  if (report.kept_home) {
    parts.push_back("commit records stay on this machine: " + *report.kept_home);
  }
  if (report.sent && report.sent->problem) {
    parts.push_back(counted(report.sent->left, "commit record") +
                    " still wait for the platform: " + *report.sent->problem);
  }
  return parts;
}

// What a sync did, one part each, after its problems.
void add_done_parts(const SyncReport& report, const std::string& remote,
                    std::vector<std::string>& parts) {
  const attestation::EndReport& end = report.end;
  std::vector<std::string> recorded;
  if (!end.commits.empty()) recorded.push_back("judged " + counted(end.commits.size(), "commit"));
  if (report.notes > 0) {
    recorded.push_back("wrote " + counted(report.notes, "commit record") +
                       (report.notes == 1 ? " as a git note" : " as git notes"));
  }
  if (!recorded.empty()) parts.push_back(base::join(recorded, ", "));
  // Commits that passed no check, by the changes that recorded it: one part each.
  std::vector<std::pair<std::string, std::vector<std::string>>> bypassed;
  for (const attestation::CommitVerdict& verdict : end.commits) {
    if (verdict.archived) {
      std::string part = "archived the pending attestation as " + *verdict.archived;
      if (verdict.check == attestation::Verdict::checked_late)
        part += " (checked after the commit)";
      if (verdict.check == attestation::Verdict::refused) part += " (refused)";
      parts.push_back(std::move(part));
    }
    if (verdict.bypassed.empty()) continue;
    const std::string changes = base::join(verdict.bypassed, ", ");
    auto found = std::find_if(bypassed.begin(), bypassed.end(),
                              [&](const auto& entry) { return entry.first == changes; });
    if (found == bypassed.end()) found = bypassed.insert(bypassed.end(), {changes, {}});
    found->second.push_back(short_commit(verdict.commit) + " (" + verdict.how + ")");
  }
  for (const auto& [changes, commits] : bypassed) {
    parts.push_back((commits.size() == 1 ? "commit " : "commits ") + base::join(commits, ", ") +
                    " passed no check: bypassed-control recorded in " + changes);
  }
  if (end.archived_pending)
    parts.push_back("archived the pending attestation as " + *end.archived_pending);
  if (!end.sealed.empty()) {
    std::vector<std::string> slugs;
    for (const attestation::Sealed& sealed : end.sealed) slugs.push_back(sealed.slug);
    parts.push_back("sealed " + base::join(slugs, ", "));
  }
  if (!report.residue.empty())
    parts.push_back("moved legacy files: " + base::join(report.residue, ", "));
  if (!report.fetched.empty()) parts.push_back("refreshed " + base::join(report.fetched, ", "));
  if (report.sent && report.sent->sent > 0)
    parts.push_back("sent " + counted(report.sent->sent, "commit record") + " to the platform");
  if (const std::optional<record_exchange::FetchReport>& records = report.records;
      records && !records->remote.empty() && !records->problem) {
    if (records->merged) {
      parts.push_back("merged the commit records of " + remote +
                      (records->notice ? " (" + *records->notice + ")" : ""));
    } else if (records->absent) {
      parts.push_back(remote + " holds no commit records yet");
    } else {
      parts.push_back("fetched the commit records of " + remote + ": nothing new");
    }
  }
  if (report.records && report.records->carried > 0) {
    parts.push_back("carried records to " + counted(report.records->carried, "commit") +
                    " a forge rebased or squashed");
  }
  if (report.records) {
    for (const auto& [from, commits] : report.records->copied)
      parts.push_back("copied the records of " + counted(commits, "commit") + " from " +
                      record_exchange::shown_remote(from));
  }
  if (report.pushed && report.pushed->pushed)
    parts.push_back("pushed the commit records to " + remote);
  if (report.branch_pushed && report.branch_pushed->second.pushed)
    parts.push_back("pushed the commit records to " +
                    record_exchange::shown_remote(report.branch_pushed->first) +
                    ", where the branch goes");
  // The team's remote refused them (a base the contributor cannot push to): no failure, as they
  // went where the branch goes.
  if (team_refusal_left(report))
    parts.push_back("commit records not pushed to " + remote + ": " + *report.pushed->problem);
  if (!report.absent.empty()) {
    parts.push_back("the platform has no " + base::join(report.absent, ", ") + " yet");
  }
}

}  // namespace

std::string summary_line(const SyncReport& report) {
  const std::string remote = report.records && !report.records->remote.empty()
                                 ? record_exchange::shown_remote(report.records->remote)
                                 : std::string();
  std::vector<std::string> parts = problem_parts(report, remote);
  add_done_parts(report, remote, parts);
  std::string line = (failed(report) ? "Sync failed (" : "Synced (") + report.mode + " mode)";
  line += parts.empty() ? std::string(": nothing to do") : ": " + base::join(parts, "; ");
  return line;
}

cli::Command sync() {
  cli::Command command(
      "sync",
      "Archive a pending commit attestation, write the commits' records, merge the remote's, "
      "carry records to the commits a forge rebased or squashed, push yours, clear legacy "
      "residue and, when connected, refresh the cached project state and send the records "
      "waiting for the platform.");
  command.flag({"--session-start"}).help("Agent session start: print nothing, always exit 0.");
  command.flag({"--git-hook"}).help("Run from a git hook: print nothing, always exit 0.");
  command.flag({"--send-records"})
      .help(
          "Only send the commit records waiting for the platform (the post-commit hook runs "
          "this in the background): print nothing, always exit 0.");
  command.option({"--pre-push"}, "pre_push")
      .metavar("REMOTE")
      .help(
          "Run from git's pre-push hook: push the commit records (refs/notes/velmor) to "
          "REMOTE; one line when they could not go, always exit 0.");
  command.callback([](cli::Context& ctx) {
    const Mode mode = parse_mode(ctx);
    switch (mode.kind) {
      case Mode::Kind::pre_push:
        return hook_common::guarded(log(), "sync --pre-push",
                                    [&] { return push_records(mode.remote); });
      case Mode::Kind::send_records:
        return hook_common::guarded(log(), "sync --send-records", send_records);
      case Mode::Kind::session_start:
      case Mode::Kind::git_hook: {
        const bool post_commit = mode.kind == Mode::Kind::git_hook;
        return hook_common::guarded(
            log(), "sync", [post_commit] { return sync_from_hook(post_commit); },
            [post_commit](std::string_view reason) {
              if (!post_commit) return;
              if (const std::optional<fs::path> root = groundwork::find_repo_root())
                attestation::log_for_user(
                    *root, "post-commit: velmor sync failed: " + std::string(reason));
            });
      }
      case Mode::Kind::by_hand: break;
    }
    return cli::run_reporting_failures(sync_by_hand, [](const std::exception& e) {
      output::error("sync failed: " + output::escape(e.what()));
      return EXIT_FAILURE;
    });
  });
  return command;
}

}  // namespace velmor::commands::sync_cmd
