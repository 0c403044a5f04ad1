#include "velmor/commands/hook/sync_cmd.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/check_cmd.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/change_seal.hpp"
#include "velmor/services/project_cache.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::commands::sync_cmd {

namespace fs = std::filesystem;
namespace project_cache = services::project_cache;
namespace output = display::output;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.sync_cmd">;

// How long a pending attestation waits for another process that is archiving it.
constexpr std::chrono::milliseconds kSettleWait{2000};

// git's empty tree: the parent side of a first commit's diff.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

std::optional<std::string> rev_parse(const fs::path& repo_root, const std::string& rev) {
  const repo::GitResult result =
      hook_common::run_git(repo_root, {"rev-parse", "-q", "--verify", rev});
  if (!result.ok()) return std::nullopt;
  std::string sha(base::strip(result.out));
  if (sha.empty()) return std::nullopt;
  return sha;
}

// Whether `attested` is the staged-diff hash the commit `head` had when it was made. Right
// after the commit the index is the commit's tree, and `git diff --cached <parent>` prints that
// staged diff exactly as the check saw it; the diff between the two commits differs from it
// where settings tell the two forms apart (diff.mnemonicPrefix names the sides c/ and i/ only
// for the staged form). Once more is staged, the commit's own diff decides.
bool attests_commit(const fs::path& repo_root, const std::string& head,
                    const std::string& attested) {
  const std::string parent = rev_parse(repo_root, head + "^").value_or(kEmptyTree);
  return hook_common::diff_hash(repo_root, {"--cached", parent}) == attested ||
         hook_common::diff_hash(repo_root, {parent, head}) == attested;
}

// The archive folder, refused when it or a folder above it inside the repository is a link.
fs::path archive_folder(const fs::path& repo_root) {
  const fs::path folder = paths::attestations_dir(repo_root);
  for (const fs::path& step :
       {paths::repo_dir(repo_root), paths::platform_dir(repo_root), folder}) {
    if (fs::is_symlink(fs::symlink_status(step))) {
      throw groundwork::RefusedWriteError("refusing to write through the link " + step.string());
    }
  }
  fs::create_directories(folder);
  return folder;
}

std::string free_name(const fs::path& folder, const std::string& stem) {
  std::string name = stem + ".yaml";
  if (fs::exists(fs::symlink_status(folder / name)))
    name = stem + "-" + std::to_string(::getpid()) + ".yaml";
  return name;
}

struct Archived {
  std::string name;                   // the file name in the archive
  std::optional<std::string> commit;  // the commit it attests, when it attests the last one
  Json attestation;                   // as parsed; null when it is no YAML
};

// Moves a pending attestation into the archive: under the last commit's id when it attests
// that commit, else as a dated pending copy, or not at all with `only_of_the_commit`. A link or
// a folder there is left alone.
std::optional<Archived> archive_pending_attestation(const fs::path& repo_root,
                                                    bool only_of_the_commit) {
  const fs::path pending = repo_root / PENDING_ATTESTATION;
  if (!base::is_regular_file(pending, false)) return std::nullopt;
  const fs::path folder = archive_folder(repo_root);
  // The post-commit hook, `loop start` and an agent's session-start rows may come at once: one
  // archives the attestation, the others then find none.
  const utils::filelock::Lock lock =
      utils::filelock::locked(folder / PENDING_ATTESTATION, kSettleWait);
  if (!base::is_regular_file(pending, false)) return std::nullopt;
  const base::FileRead read = base::read_regular_file(pending, PENDING_ATTESTATION_CAP, false);
  if (!read) {
    log().debug("pending attestation not archived: cannot read it ({})", read.error);
    return std::nullopt;
  }

  Archived archived;
  if (base::YamlLoad load = hook_common::parse_attestation(read.data); load.ok()) {
    archived.attestation = std::move(load.value);
  }
  std::string stem;
  const std::optional<std::string> head = rev_parse(repo_root, "HEAD");
  const std::optional<std::string> hash = hook_common::attested_hash(archived.attestation);
  if (head && hash && attests_commit(repo_root, *head, *hash)) {
    stem = *head;
    archived.commit = head;
  } else if (only_of_the_commit) {
    return std::nullopt;
  } else {
    std::string stamp = base::utc_now_text();
    std::erase(stamp, ':');
    std::erase(stamp, '-');
    stem = "pending-" + stamp;
  }
  archived.name = free_name(folder, stem);
  // The copy carries the plain `agent_session_id: <id>` line by which a session finds its
  // commits, and the change it belongs to (the first it names) as its `slug`.
  std::string text = groundwork::with_plain_session_id(read.data);
  const std::vector<std::string> changes =
      groundwork::extract_change_spec_slugs(archived.attestation);
  if (!changes.empty()) text = groundwork::with_top_level_slug(text, changes.front());
  base::atomic_write_or_throw(folder / archived.name, text);
  fs::remove(pending);
  return archived;
}

// The changes an attestation of the last commit names end at that commit, when it passes the
// check as it stood before the commit (a commit made past a refusing check ends none).
void seal_named_changes(const fs::path& repo_root, const std::string& commit,
                        const Json& attestation, CommitEnd& end) {
  const std::vector<std::string> changes = groundwork::extract_change_spec_slugs(attestation);
  if (changes.empty()) return;
  const check_cmd::CheckReport check = check_cmd::check_committed(repo_root, attestation);
  if (!check.problems.empty()) {
    log().debug("commit {} seals no change: its attestation does not pass the check ({})", commit,
                check.problems.front());
    return;
  }
  std::optional<std::string> session_id;
  if (const std::string* id = hook_common::text_member(attestation, "agent_session_id"))
    session_id = *id;
  std::set<std::string> seen;
  for (const std::string& slug : changes) {
    if (!seen.insert(slug).second) continue;
    try {
      services::change_seal::seal_change(repo_root, slug, commit, {.session_id = session_id});
      end.sealed.push_back(slug);
    } catch (const std::exception& e) {
      log().debug("commit {} did not seal {}: {}", commit, slug, e.what());
      end.not_sealed.push_back(e.what());
    }
  }
}

// Archives a pending attestation and, when it attests the last commit, ends that commit's
// changes: what a commit's post-commit hook does and what is caught up where it did not run.
std::optional<CommitEnd> settle_pending_attestation(const fs::path& repo_root,
                                                    bool only_of_the_commit) {
  const std::optional<Archived> archived =
      archive_pending_attestation(repo_root, only_of_the_commit);
  if (!archived) return std::nullopt;
  CommitEnd end;
  end.archived = archived->name;
  if (archived->commit) {
    end.commit = *archived->commit;
    seal_named_changes(repo_root, end.commit, archived->attestation, end);
  }
  return end;
}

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

std::optional<CommitEnd> end_last_commit(const fs::path& repo_root) {
  return settle_pending_attestation(repo_root, true);
}

SyncReport sync_repository(const fs::path& repo_root) {
  SyncReport report;
  if (std::optional<CommitEnd> end = settle_pending_attestation(repo_root, false)) {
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
