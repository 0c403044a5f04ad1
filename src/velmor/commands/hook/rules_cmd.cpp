#include "velmor/commands/hook/rules_cmd.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velmor/agents/claude_window.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git_subcommands.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/cache/cache_reader.hpp"
#include "velmor/services/loop/loop_engine.hpp"
#include "velmor/services/rules/rules_answer.hpp"
#include "velmor/services/rules/rules_local.hpp"
#include "velmor/services/rules/rules_service.hpp"

namespace velmor::commands::rules_cmd {

namespace fs = std::filesystem;
namespace loop_engine = services::loop_engine;
namespace project_rules = services::rules;
namespace rules_answer = services::rules_answer;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.rules_cmd">;

// The phase a run answers for, by the name a rule's appliesAt uses; none for the enforcement
// row (no `--phase`).
using Phase = std::optional<std::string_view>;

std::optional<Phase> phase_of(const std::optional<std::string>& name) {
  if (!name) return Phase{};
  for (const std::string_view phase : project_rules::PHASES) {
    if (phase == *name) return Phase{phase};
  }
  return std::nullopt;
}

// The git subcommands a gate phase injects for.
bool is_own_git_command(std::string_view phase, std::string_view shell_line) {
  for (const std::string& sub : repo::git_subcommands(shell_line)) {
    if (phase == "pre_commit" && (sub == "commit" || sub == "add")) return true;
    if (phase == "pre_push" && sub == "push") return true;
  }
  return false;
}

// At session start an agent with a loop-status row reads the loop line from that row; the
// session-start answer leaves it out, so that the agent reads it once.
bool has_loop_status_row(const hook_common::HookAgent& agent) {
  const agents::base::AgentAdapter* adapter = agent.adapter();
  if (adapter == nullptr) return false;
  const std::vector<agents::base::HookRow> rows = adapter->get_hook_configs();
  return std::any_of(rows.begin(), rows.end(),
                     [](const agents::base::HookRow& row) { return row.phase == "loop_status"; });
}

// The repository's own rule documents after the rules; with `advise`, where there are none, how
// to give some (once a session: a repository set up for velmor without rules of any kind).
void add_local_rules(std::vector<std::string>& lines, const fs::path& repo_root, bool advise) {
  const std::optional<services::rules_local::LocalRules> local =
      services::rules_local::read_local_rules(repo_root, rules_answer::LOCAL_RULES_CAPS);
  if (local) {
    const std::vector<std::string> given = rules_answer::local_rules_lines(*local);
    lines.insert(lines.end(), given.begin(), given.end());
    return;
  }
  std::error_code ec;
  if (advise && fs::is_regular_file(paths::config_yaml(repo_root), ec) &&
      !services::cache_reader::cache_file_present(paths::rules_yaml(repo_root))) {
    lines.emplace_back(rules_answer::no_rules_advice());
  }
}

// The enforcement row sees every shell call of the agent: one that runs git to make commits is
// kept, so that a commit it makes with git's hooks switched off is known later as the session's.
void keep_commit_call(const fs::path& repo_root, const std::optional<Json>& payload,
                      const std::optional<std::string>& agent, const std::string& command) {
  const std::vector<std::string> git = services::attestation::commit_making_git(command);
  if (git.empty()) return;
  const hook_common::HookSession session =
      hook_common::resolve_hook_session(repo_root, payload, agent);
  if (!session.agent.known() || !session.session_id) return;
  services::attestation::Committer caller;
  caller.agent = session.agent.id();
  caller.session_id = session.session_id;
  services::attestation::note_commit_call(
      repo_root, caller,
      session.slug ? std::optional<std::string>(session.slug->text()) : std::nullopt, git);
}

struct ContextArgs {
  std::optional<std::string> phase;
  std::optional<std::string> event;
  std::optional<std::string> agent;
};

int context_body(const ContextArgs& args) {
  const std::optional<Phase> phase = phase_of(args.phase);
  if (!phase) {
    log().debug("rules context: unknown phase {}", base::quoted_form(*args.phase));
    return cli::EXIT_OK;
  }

  // Every tool-call phase decides from the payload alone whether it has anything to do,
  // before it touches the repository.
  const std::optional<Json> payload = groundwork::read_hook_payload();
  // Claude Code's own window figure, for the session facts; never in the way of the answer.
  const hook_common::HookAgent named_agent = hook_common::HookAgent::named(args.agent);
  if (payload && (!named_agent.known() || named_agent.id() == "claude-code"))
    agents::claude_window::remember(*payload);
  std::optional<std::string> command;
  if (*phase != "session_start") {
    if (!payload) return cli::EXIT_OK;
    command = hook_common::shell_command(*payload);
    if (!command) return cli::EXIT_OK;
    if (*phase && !is_own_git_command(**phase, *command)) return cli::EXIT_OK;
  }

  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) return cli::EXIT_OK;
  std::vector<std::string> lines;
  std::optional<hook_common::HookSession> session;
  if (!*phase) {
    keep_commit_call(*repo_root, payload, args.agent, *command);
    const project_rules::Applying enforced =
        project_rules::enforced_on_command(*repo_root, *command);
    lines = rules_answer::rule_lines(enforced.rules, "enforcement");
    if (!lines.empty()) add_local_rules(lines, *repo_root, false);
  } else {
    const project_rules::Applying applying =
        project_rules::applying_at_phase(*repo_root, **phase, rules_answer::MAX_RULES_SHOWN);
    lines = rules_answer::rule_lines(applying.rules, "defaultSeverity", applying.unbuilt);
    if (rules_answer::gives_local_rules(*phase)) {
      add_local_rules(lines, *repo_root, **phase == "session_start" && !applying.cache);
    }
    if (**phase == "pre_commit") {
      const std::vector<std::string> verdicts = rules_answer::guardrail_lines(
          project_rules::staged_guardrails(*repo_root, applying.picked));
      lines.insert(lines.end(), verdicts.begin(), verdicts.end());
    }
    session = hook_common::resolve_hook_session(*repo_root, payload, args.agent);
    const bool loop_line_elsewhere =
        **phase == "session_start" && has_loop_status_row(session->agent);
    if (session->slug && !loop_line_elsewhere) {
      lines.push_back("Loop: " + hook_common::brief_status(
                                     loop_engine::status_summary(*repo_root, *session->slug)));
    } else if (**phase == "session_start" && !loop_line_elsewhere) {
      if (auto hint = hook_common::start_hint(*repo_root, *session)) {
        lines.push_back(std::move(*hint));
      }
    }
  }
  if (lines.empty()) return cli::EXIT_OK;
  lines.insert(lines.begin(), std::string(rules_answer::answer_heading(*phase)));

  const hook_common::HookAgent& agent = session ? session->agent : named_agent;
  const std::string fallback_event = *phase == "session_start" ? "SessionStart" : "PreToolUse";
  const std::string event =
      args.event ? *args.event : hook_common::event_name(payload, fallback_event);
  cli::echo(hook_common::injection_answer(agent.answer_form(), event, base::join(lines, "\n")));
  return cli::EXIT_OK;
}

}  // namespace

cli::Command rules() {
  cli::Command group = cli::Command::group("rules", "Project rules for agents and hooks.");
  cli::Command& context = group.command("context",
                                        "Emit the cached rules that apply and the rule documents "
                                        "local_rules_path names, as the agent's hook context "
                                        "(read-only; never blocks). Reads the hook payload from "
                                        "standard input.");
  context.option({"--phase"})
      .offers([] {
        std::vector<std::string> names;
        for (const std::string_view phase : project_rules::PHASES) names.emplace_back(phase);
        return names;
      })
      .help("session_start, pre_commit or pre_push; without it: the enforcement rules.");
  context.option({"--event"}).help("The agent's hook event (SessionStart, PreToolUse).");
  context.option({"--agent"}, "agent_")
      .offers(&agents::registry::adapter_names)
      .help("Agent id (claude-code, codex-cli, gemini-cli, cursor).");
  context.callback([](cli::Context& ctx) {
    const ContextArgs args{ctx.text("phase"), ctx.text("event"), ctx.text("agent_")};
    return hook_common::guarded(log(), "rules context", [&] { return context_body(args); });
  });
  return group;
}

}  // namespace velmor::commands::rules_cmd
