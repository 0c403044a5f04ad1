/*
 * Builds the `loop` command group and holds the steps its verbs share. These steps find the
 * caller's identity and run a hand-typed command so that a failure becomes one error line and
 * status 1. They also resolve the change a command works on, settle what a crash or a hook-less
 * commit left before a change is read, and resolve a hook session again after a seal. The group
 * adds each verb lazily, so a verb's command is built only when that verb runs or help lists it.
 */
#include "velmor/commands/hook/loop_cmd.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "velmor/base/text.hpp"
#include "velmor/commands/hook/loop_cmd_internal.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation/change_status.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/record/settle.hpp"

namespace velmor::commands::loop_cmd {

loop_engine::FoundIdentity caller(const fs::path& repo_root,
                                  const std::optional<std::string>& agent,
                                  const std::optional<std::string>& session) {
  // The repository root is the workspace the identity is looked up in. Without a session, the
  // lookup has only the agent and the workspace to go on.
  return loop_engine::find_identity(
      {.agent = agent, .session_id = session, .workspace = repo_root});
}

int by_hand(std::string_view what, const std::function<int()>& body) {
  return cli::run_reporting_failures(body, [what](const std::exception& e) {
    const auto* loop_error = dynamic_cast<const loop_engine::LoopError*>(&e);
    // A LoopError's message is printed as it stands. Any other exception gets the command's name
    // as a prefix, e.g. "loop report failed: ...". Control characters are blanked and markup is
    // escaped before the line is printed.
    const std::string prefix = loop_error != nullptr ? "" : std::string(what) + " failed: ";
    output::error(output::escape(prefix + base::blank_controls(e.what())));
    return EXIT_FAILURE;
  });
}

Json text_or_null(const std::optional<std::string>& text) {
  // A missing text becomes JSON null rather than being left out, so every key is always present in
  // the JSON output.
  return text ? Json(*text) : Json(nullptr);
}

std::string resolve_existing(const fs::path& repo_root, const std::optional<std::string>& slug,
                             std::string_view verb, const std::optional<std::string>& agent) {
  return services::change_status::resolve_existing(repo_root, slug, {.agent = agent},
                                                   "velmor loop " + std::string(verb));
}

// What a command reads or writes of a change comes after what a crash or a commit made with
// git's hooks off left (Gemini CLI's shell turns them off, as does `git -c core.hooksPath=
// commit`) is settled: the change that ended is sealed first. True when the change `slug` names
// was sealed now.
bool settle_first(const fs::path& repo_root, std::string_view slug) {
  // The slug is parsed here. The rest of the settle result is dropped; only whether this very
  // change was sealed by this call is returned.
  return services::settle::settle(repo_root, {.change = ledger_engine::Slug::parse(slug)})
      .change_sealed;
}

std::function<std::optional<ledger_engine::Slug>()> rebound(
    const fs::path& repo_root, const std::optional<Json>& payload,
    const std::optional<std::string>& agent_option, hook_common::HookSession& session) {
  // The lambda captures all four arguments by reference, so each must outlive the returned
  // function. Every call overwrites `session` in place and returns its new slug, so a caller
  // holding `session` sees the new binding.
  return [&repo_root, &payload, &agent_option, &session] {
    session = hook_common::resolve_hook_session(repo_root, payload, agent_option);
    return session.slug;
  };
}

namespace {

constexpr const char* kLoopHelp =
    "The work loop of a change: spec, implement, review, commit.\n"
    "\n"
    "\b\n"
    "A change moves through the loops in order; the stop gate holds an agent's turn\n"
    "while the current loop's criteria are unmet (at most 3 times per loop).\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor loop start my-change --agent claude-code\n"
    "    velmor loop advance --to implement --waves-from .velmor/changes/my-change/tasks.md\n"
    "    velmor loop advance --to commit\n"
    "    velmor loop status\n"
    "    velmor loop report\n"
    "    velmor loop abandon my-change --reason \"started by mistake\"\n"
    "    velmor loop watch";

}  // namespace

// Six verbs are registered, each through add_lazy, so a factory such as gate_command runs only
// when its verb is needed.
cli::Command loop() {
  cli::Command group = cli::Command::group("loop", kLoopHelp);
  group.add_lazy("start", &start_command);
  group.add_lazy("advance", &advance_command);
  group.add_lazy("status", &status_command);
  group.add_lazy("report", &report_command);
  group.add_lazy("gate", &gate_command);
  group.add_lazy("abandon", &abandon_command);
  return group;
}

}  // namespace velmor::commands::loop_cmd
