#include "velmor/commands/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/setup_internal.hpp"
#include "velmor/display/output.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/hooks/removal.hpp"
#include "velmor/hooks/scripts.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/health/health_engine.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/record_exchange.hpp"

namespace velmor::commands::setup {

namespace fs = std::filesystem;
namespace output = display::output;
namespace installer = hooks::installer;
using base::Json;

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Runs a command body; failures of files and configuration become one error line and exit 1.
int guarded(const std::function<int()>& body) {
  return cli::run_reporting_failures(body, [](const std::exception& e) {
    output::error(output::escape(e.what()));
    return EXIT_FAILURE;
  });
}

void best_effort(const std::function<void()>& step,
                 const std::function<void(const std::exception&)>& warn) {
  try {
    step();
  } catch (const cli::Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    warn(error);
  }
}

// Runs a step of set-up that writes into the repository, keeping a record of each file it
// changed as it was before, so that `setup remove` can put it back exactly.
void recorded(const fs::path& root, const std::function<void()>& step) {
  const hooks::removal::Snapshot before = hooks::removal::snapshot(root);
  try {
    step();
  } catch (...) {
    hooks::removal::keep_record(root, before);
    throw;
  }
  hooks::removal::keep_record(root, before);
}

namespace {

// The path as printed: relative to the repository root, with "/" separators.
std::string shown_path(const fs::path& path, const fs::path& repo_root) {
  return path.lexically_relative(repo_root).generic_string();
}

// A folder or file of the set-up must not lead out of the repository through a link.
void refuse_outside(const fs::path& path, const fs::path& repo_root) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  const fs::path root = fs::weakly_canonical(repo_root, ec);
  const fs::path rel = real.lexically_relative(root);
  if (ec || rel.empty() || *rel.begin() == "..") {
    throw groundwork::RefusedWriteError("refusing to write " + shown_path(path, repo_root) +
                                        ": it leads out of the repository");
  }
  // A link anywhere on the way counts, not only one in the path's own place.
  if (const auto link = base::first_link_beneath(repo_root, path.lexically_relative(repo_root))) {
    throw groundwork::RefusedWriteError("refusing to write through the symbolic link " + shown_path(*link, repo_root));
  }
}

// The folder opened from the repository root down, never through a link (so one planted after
// the look above is refused as well), created as needed.
base::UniqueFd open_folder(const fs::path& folder, const fs::path& repo_root) {
  refuse_outside(folder, repo_root);
  return base::open_dir_beneath(repo_root, folder.lexically_relative(repo_root), true);
}

// What writing one file of the set-up did.
enum class Written { created, updated, unchanged };

// The file as it stands, when it is a regular file holding `text` with the mode `mode` asks
// for: then there is nothing to write.
bool already_holds(int dir, const std::string& name, const fs::path& shown, std::string_view text,
                   std::optional<mode_t> mode) {
  if (base::entry_kind_at(dir, name) != S_IFREG) return false;
  try {
    const base::UniqueFd fd = base::open_file_at(dir, name, O_RDONLY, shown);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (mode && (st.st_mode & 07777) != *mode) return false;
    const base::FileRead read = base::read_open_file(fd.get(), text.size() + 1);
    return read && read.data == text;
  } catch (const std::exception&) {
    return false;  // written anew below, which reports what stands in the way
  }
}

// Writes a file of the set-up inside the repository, unless it already holds the text;
// `mode` as for base::atomic_write.
Written write_file(const fs::path& path, const fs::path& repo_root, std::string_view text,
                   std::optional<mode_t> mode = std::nullopt) {
  const base::UniqueFd dir = open_folder(path.parent_path(), repo_root);
  refuse_outside(path, repo_root);
  const std::string name = path.filename().string();
  const bool existed = base::entry_kind_at(dir.get(), name).has_value();
  if (existed && already_holds(dir.get(), name, path, text, mode)) return Written::unchanged;
  base::atomic_write_at(dir.get(), name, text, path, mode);
  return existed ? Written::updated : Written::created;
}

// "Created X", "Updated X" or "X unchanged", as a success line.
void report_written(Written what, const fs::path& path, const fs::path& repo_root) {
  const std::string shown = output::escape(shown_path(path, repo_root));
  switch (what) {
    case Written::created: output::success("Created " + shown); return;
    case Written::updated: output::success("Updated " + shown); return;
    case Written::unchanged: output::success(shown + " unchanged"); return;
  }
}

void write_script(const fs::path& repo_root, std::string_view rel, const std::string& text) {
  const fs::path path = repo_root / rel;
  // Readable and runnable by all, as git hooks call it.
  report_written(write_file(path, repo_root, text, 0755), path, repo_root);
}

constexpr std::string_view kChangedCodexHooks =
    "Codex CLI asks to approve velmor's changed hooks at its next start: choose \"Trust all and "
    "continue\"";

// What keeps the agents that got rows from running them, one line each with its fix; the same
// notes as the doctor's agent-hooks row, with paths as the doctor shows them.
void report_run_notes(const fs::path& repo_root, const std::vector<std::string>& chosen,
                      const installer::InstallResult& result) {
  std::vector<std::string> lines;
  // An agent's trust of the project gates its hook rows and its MCP servers alike: one line
  // with its fix is enough.
  std::vector<std::string> fixes;
  const auto line_of = [&repo_root](const services::health_engine::detail::RunNote& note) {
    return output::escape(shorter_paths(note.text, repo_root)) + ": " +
           output::escape(shorter_paths(note.fix, repo_root));
  };
  for (const auto& note : services::health_engine::agent_run_notes(repo_root, chosen)) {
    lines.push_back(line_of(note));
    fixes.push_back(note.fix);
  }
  for (const auto& note : services::health_engine::mcp_run_notes(repo_root, chosen)) {
    if (contains(fixes, note.fix)) continue;
    lines.push_back(line_of(note));
    fixes.push_back(note.fix);
  }
  // Codex CLI keeps its approval of each hook by its content: changed rows need a new one.
  for (const auto& agent : result.agents) {
    for (const installer::HookFileOutcome& file : agent.files) {
      if (file.path == ".codex/hooks.json" && file.changed && !file.created && lines.empty()) {
        lines.emplace_back(kChangedCodexHooks);
      }
    }
  }
  if (lines.empty()) return;
  // On the stream the status lines use, so the gap stays right above the warnings.
  output::err_console().print();
  for (const std::string& line : lines) output::warning(line);
}

// The hooks run `velmor` by name: without it on PATH every agent hook fails and commits go
// through unchecked; another file there runs whatever build that is.
void warn_about_path() {
  const std::optional<fs::path> found = installer::find_on_path(installer::HOOK_COMMAND);
  if (!found) {
    output::warning(
        "velmor is not on PATH, so the git hooks and agent hook rows cannot run it: install it with "
        "bash scripts/install.sh in velmor's source");
    return;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  if (!fs::equivalent(*found, self, ec) && !ec) {
    output::warning("velmor on PATH (" + output::escape(found->string()) + ") is another file than this one (" +
                    output::escape(self.string()) + "): the hooks will run that one");
  }
}

int run_setup(const cli::Context& ctx) {
  return guarded([&] {
    const fs::path root = groundwork::get_repo_root();
    recorded(root, [&] {
      install_guardrails(
          root, GuardrailOptions{!ctx.flag("no_hooks"), ctx.flag("yes"), ctx.flag("no_share")});
    });
    warn_about_path();
    return cli::EXIT_OK;
  });
}

constexpr const char* kSetupHelp =
    "Set up this repository for velmor: git hooks, agent hooks and guidance.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor setup\n"
    "    velmor setup --yes\n"
    "    velmor setup doctor";

constexpr const char* kInitHelp = "Set up this repository for velmor (same as velmor setup).";

void add_setup_options(cli::Command& command) {
  command.flag({"--no-hooks"}, "no_hooks").help("Skip git hooks, agent hooks and MCP registration.");
  command.flag({"--yes"}, "yes")
      .help("Take the detected agents, and say yes to what set-up offers, without asking.");
  command.flag({"--no-share"}, "no_share")
      .help(
          "Keep the commit records on this machine: no push with the commits, no upload "
          "(share: false in .velmor/.platform/config.yaml).");
}

// The commits' records: git carries them through amend and rebase, and one line says where they
// go.
void set_up_records(const fs::path& repo_root, bool no_share, bool hooks) {
  if (no_share) {
    groundwork::update_local_config(repo_root, [](Json& local) {
      if (!local.is_object()) local = Json::object();
      local["share"] = false;
    });
  }
  if (!hooks) {
    // Without hooks nothing travels, and git's configuration is left as it is.
    if (no_share) output::info("Commit records stay on this machine (share: false)");
    return;
  }
  const services::record_exchange::Carry carry =
      services::record_exchange::carry_on_rewrite(repo_root);
  if (carry.problem) {
    output::warning("Commit records: notes.rewriteRef not set (" + output::escape(*carry.problem) +
                    "): an amend or a rebase leaves a commit's record behind");
  } else if (carry.added) {
    output::success("Commit records: git carries them through amend and rebase (notes.rewriteRef)");
  }
  if (!services::commit_record::shared(repo_root)) {
    output::info(
        "Commit records stay on this machine (share: false in .velmor/.platform/config.yaml)");
  } else {
    output::info(
        "Commit records (refs/notes/velmor) go with each git push, and to the platform when a "
        "project is linked; velmor setup --no-share keeps them home");
  }
}

// Records an earlier version wrote readable by others (ledgers, sealed changes, archived
// attestations, pointers, locks) become the user's alone, as they are written now. One that
// cannot be changed is logged; set-up goes on.
void make_records_private(const fs::path& repo_root) {
  std::size_t changed = 0;
  for (const fs::path& place : paths::private_places(fs::path())) {
    const base::MadePrivate made = base::make_private_beneath(repo_root, place);
    changed += made.changed;
    for (const std::string& why : made.failed) log().debug("not made private: {}", why);
  }
  if (changed > 0) {
    output::info("Made " + std::to_string(changed) +
                 " record files and folders under .velmor/.platform private (0600, folders 0700)");
  }
}

}  // namespace

void install_guardrails(const fs::path& repo_root, const GuardrailOptions& options) {
  // Every question first: an answer never given leaves nothing behind.
  const AgentAnswer answer = ask_agents(repo_root, options.yes);
  const Permission claude_permission =
      options.hooks ? ask_claude_permission(repo_root, answer.choice, options.yes)
                    : Permission::none;
  const base::UniqueFd repo_dir = open_folder(paths::repo_dir(repo_root), repo_root);
  open_folder(paths::platform_dir(repo_root), repo_root);
  make_records_private(repo_root);

  const fs::path example = paths::example_attestation(repo_root);
  report_written(write_file(example, repo_root, hooks::scripts::example_attestation()), example,
                 repo_root);

  const fs::path obsolete = paths::repo_dir(repo_root) / "example-attestation.md";
  struct stat obsolete_stat {};
  const std::string obsolete_name = obsolete.filename().string();
  if (::fstatat(repo_dir.get(), obsolete_name.c_str(), &obsolete_stat, AT_SYMLINK_NOFOLLOW) == 0) {
    if (::unlinkat(repo_dir.get(), obsolete_name.c_str(), 0) != 0) {
      throw fs::filesystem_error("cannot remove", obsolete, std::error_code(errno, std::generic_category()));
    }
    output::info("Removed obsolete " + output::escape(shown_path(obsolete, repo_root)));
  }

  open_folder(repo_root / "scripts", repo_root);
  write_script(repo_root, installer::ATTESTATION_CHECK_SCRIPT, hooks::scripts::attestation_pre_commit_script());
  write_script(repo_root, installer::POST_COMMIT_UPLOAD_SCRIPT, hooks::scripts::post_commit_upload_script());
  write_script(repo_root, installer::PRE_PUSH_SCRIPT, hooks::scripts::pre_push_script());

  // An entry that would hide files velmor did not create (tracked, or someone's untracked work)
  // would keep them out of every commit without a word: it is left out, and said so.
  const std::vector<std::string> hiding =
      groundwork::gitignore_entries_hiding_work(repo_root, groundwork::VELMOR_GITIGNORE_ENTRIES);
  std::vector<std::string_view> entries;
  for (std::string_view entry : groundwork::VELMOR_GITIGNORE_ENTRIES) {
    if (!contains(hiding, entry)) entries.push_back(entry);
  }
  const auto added = groundwork::ensure_gitignore(repo_root, entries);
  if (!added.empty()) output::info("Added to .gitignore: " + output::escape(base::join(added, ", ")));
  if (!hiding.empty()) {
    output::warning("Not added to .gitignore: " + output::escape(base::join(hiding, ", ")) +
                    " (it would hide files velmor did not create)");
  }
  // The attestation of each commit is archived after it and never belongs in history; the
  // repository's own exclude file keeps it out without a line in the shared .gitignore.
  if (const auto exclude = groundwork::ensure_git_exclude(repo_root, "/.commit-attestation.yaml")) {
    const fs::path rel = exclude->lexically_relative(repo_root);
    const bool inside = !rel.empty() && *rel.begin() != "..";
    output::info("Added to " + output::escape(inside ? rel.generic_string() : exclude->string()) +
                 ": /.commit-attestation.yaml");
  }

  const std::vector<std::string> chosen = select_agents(repo_root, answer);

  installer::cleanup_entire(repo_root);

  if (!options.hooks) {
    output::info("Skipping hook installation (--no-hooks)");
    set_up_records(repo_root, options.no_share, false);
    return;
  }

  const auto result = run_install_hooks(repo_root, chosen);
  // From here on velmor judges the commits; those made before are nobody's to judge.
  services::attestation::mark_history_judged(repo_root);
  report_git_hooks(repo_root, result);
  set_up_records(repo_root, options.no_share, true);
  report_agent_files(result);
  fail_on_invalid_config(result);
  fail_on_agent_rows(result);

  const std::vector<std::string> mcp_problems = register_mcp(repo_root, chosen);
  settle_claude_permission(repo_root, claude_permission);
  report_run_notes(repo_root, chosen, result);
  fail_on_mcp_problems(mcp_problems, "velmor setup");
}

cli::Command setup() {
  cli::Command group = cli::Command::group("setup", kSetupHelp);
  add_setup_options(group);
  group.invoke_without_command();
  group.callback([](cli::Context& ctx) {
    if (ctx.invoked_subcommand()) return cli::EXIT_OK;
    return run_setup(ctx);
  });
  add_doctor(group);
  add_hooks(group);
  add_remove(group);
  add_project(group);
  add_auth(group);
  return group;
}

cli::Command init() {
  // Declared as a group without subcommands, like every entry of the root: it runs itself.
  cli::Command command = cli::Command::group("init", kInitHelp);
  add_setup_options(command);
  command.invoke_without_command();
  command.callback([](cli::Context& ctx) { return run_setup(ctx); });
  return command;
}

}  // namespace velmor::commands::setup
