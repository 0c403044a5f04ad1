/*
 * Gives the hook commands what they share. This includes reading text fields and the shell command
 * from a payload, running git in the repository, and naming the agent with its adapter. It also
 * resolves the payload's session to a bound change slug and forms answers in the agent's expected
 * shape. `bound_hook_run` ties these together: it reads the payload, finds the repository and
 * resolves the session. It yields a run only when a slug is bound, so later steps can rely on
 * `session.slug`. `brief_status` and `start_hint` build the one-line texts a hook can inject.
 */
#include "velmor/commands/hook/hook_common.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "velmor/agents/registry.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/transport.hpp"
#include "velmor/services/attestation/change_status.hpp"

namespace velmor::commands::hook_common {

namespace fs = std::filesystem;
namespace loop_engine = services::loop_engine;
namespace change_status = services::change_status;
using base::find_member;

// Treats an empty string like a missing or non-text member: both give nullptr.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// Accepts `tool_input.command` as one string, or as a list of strings joined with single spaces.
// For example, ["git","commit","-m","x"] becomes "git commit -m x", with no quoting restored. An
// empty list, or any non-string word, gives nullopt.
std::optional<std::string> shell_command(const Json& payload) {
  const Json* input = find_member(payload, "tool_input");
  if (input == nullptr || !input->is_object()) return std::nullopt;
  const Json* command = find_member(*input, "command");
  if (command == nullptr) return std::nullopt;
  if (command->is_string()) return command->get<std::string>();
  if (!command->is_array() || command->empty()) return std::nullopt;
  std::string joined;
  for (const Json& word : *command) {
    if (!word.is_string()) return std::nullopt;
    if (!joined.empty()) joined += ' ';
    joined += word.get_ref<const std::string&>();
  }
  return joined;
}

std::string event_name(const std::optional<Json>& payload, std::string_view fallback) {
  if (payload) {
    // `hook_event_name` wins over `event`; the first non-empty one is used, else the fallback.
    for (std::string_view key : {"hook_event_name", "event"}) {
      if (const std::string* name = text_member(*payload, key)) return *name;
    }
  }
  return std::string(fallback);
}

repo::GitResult run_git(const fs::path& repo_root, std::vector<std::string> args,
                        std::optional<std::chrono::milliseconds> limit) {
  // With no limit, the timeout is left unset for `repo::run_git` to decide.
  return repo::run_git({.args = std::move(args), .cwd = repo_root, .timeout = limit});
}

HookAgent HookAgent::named(const std::optional<std::string>& name) {
  HookAgent agent;
  // A missing or blank name leaves an agent with an empty id and no adapter.
  if (!name || base::is_blank(*name)) return agent;
  agent.id_ = agents::registry::normalize_agent_name(*name);
  agent.adapter_ = agents::registry::get_adapter(agent.id_);
  return agent;
}

HookAgent HookAgent::found(const loop_engine::FoundIdentity& found) {
  HookAgent agent;
  agent.id_ = found.agent.value_or("");
  agent.adapter_ = found.adapter;
  return agent;
}

agents::base::HookAnswerForm HookAgent::answer_form() const {
  // An agent without an adapter is answered in the hookSpecificOutput form.
  return adapter_ != nullptr ? adapter_->hook_answer_form()
                             : agents::base::HookAnswerForm::hook_specific_output;
}

HookSession resolve_hook_session(const fs::path& repo_root, const std::optional<Json>& payload,
                                 const std::optional<std::string>& agent_option) {
  HookSession session;
  session.session_id = payload_session_id(payload);
  // The identity every command forms; the payload's session stands where a command has its
  // --session.
  const loop_engine::FoundIdentity found = loop_engine::find_identity(
      {.agent = agent_option, .session_id = session.session_id, .workspace = repo_root});
  session.agent = HookAgent::found(found);
  // The slug a session pointer names is checked here, once, for every step after.
  if (std::optional<std::string> slug =
          loop_engine::resolve_session_slug(repo_root, {.found = &found}))
    session.slug = services::ledger_engine::Slug::parse(*slug);
  return session;
}

std::optional<BoundHookRun> bound_hook_run(const std::optional<std::string>& agent_option) {
  BoundHookRun run;
  // The payload is read before the repository is looked up, so standard input is consumed even
  // when the hook then does nothing.
  run.payload = groundwork::read_hook_payload();
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) return std::nullopt;
  run.repo_root = *repo_root;
  run.session = resolve_hook_session(run.repo_root, run.payload, agent_option);
  // Without a slug bound to the session there is no run: callers get nullopt, the same as outside
  // a repository.
  if (!run.session.slug) return std::nullopt;
  return run;
}

std::string injection_answer(agents::base::HookAnswerForm form, std::string_view event,
                             std::string_view text) {
  Json answer = Json::object();
  // The cursor form takes a flat key. Every other form nests the text, together with the event
  // name, under hookSpecificOutput.
  if (form == agents::base::HookAnswerForm::cursor) {
    answer["additional_context"] = text;
  } else {
    Json inner = Json::object();
    inner["hookEventName"] = event;
    inner["additionalContext"] = text;
    answer["hookSpecificOutput"] = std::move(inner);
  }
  return base::dump_json(answer);
}

std::string block_answer(agents::base::HookAnswerForm form, std::string_view reason) {
  Json answer = Json::object();
  if (form == agents::base::HookAnswerForm::cursor) {
    answer["followup_message"] = reason;
  } else {
    answer["decision"] = "block";
    answer["reason"] = reason;
  }
  return base::dump_json(answer);
}

std::optional<std::string> notice_answer(agents::base::HookAnswerForm form,
                                         std::string_view message) {
  // The cursor form has no notice answer, so the caller gets nullopt and prints nothing.
  if (form == agents::base::HookAnswerForm::cursor) return std::nullopt;
  Json answer = Json::object();
  answer["systemMessage"] = message;
  return base::dump_json(answer);
}

std::string brief_status(const loop_engine::StatusSummary& summary) {
  const std::vector<std::string> kinds = change_status::progress_kinds(summary);
  std::string line = "change " + summary.slug + ": loop " + summary.loop.value_or("none");
  line +=
      "; credited milestones: " + (kinds.empty() ? std::string("none") : base::join(kinds, ", "));
  // Waves appear only when there are some, for example "; waves 2/5 verified (next w3)".
  if (summary.waves_total > 0) {
    line += "; waves " + std::to_string(summary.waves_verified) + "/" +
            std::to_string(summary.waves_total) + " verified";
    if (summary.next_wave) line += " (next " + *summary.next_wave + ")";
  }
  if (summary.review_round > 0 || summary.review_clean) {
    line += "; review round " + std::to_string(summary.review_round) +
            (summary.review_clean ? " (clean)" : " (not clean)");
  }
  if (!summary.bypasses.empty()) {
    constexpr std::size_t kShown = 3;
    std::vector<std::string> said;
    // Bypasses are shown newest first, at most three. With five, indices 4, 3 and 2 are shown,
    // followed by "(and 2 more)".
    for (std::size_t i = 0; i < summary.bypasses.size() && i < kShown; ++i)
      said.push_back(change_status::bypass_text(summary.bypasses[summary.bypasses.size() - 1 - i]));
    line += "; bypassed-control: " + base::join(said, "; ");
    if (summary.bypasses.size() > kShown)
      line += " (and " + std::to_string(summary.bypasses.size() - kShown) + " more)";
  }
  line += "; " + std::to_string(summary.records) +
          (summary.records == 1 ? " ledger record" : " ledger records");
  if (!summary.chain.ok)
    line += "; chain BROKEN at seq " + std::to_string(summary.chain.first_bad_seq.value_or(0));
  return line;
}

std::optional<std::string> start_hint(const fs::path& repo_root, const HookSession& session) {
  // The hint is only for a session that is known but unbound, in a repository that has its velmor
  // config file.
  if (!session.session_id || session.slug) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(paths::config_yaml(repo_root), ec)) return std::nullopt;
  const std::string id = session.agent.known() ? session.agent.id() : "<your agent id>";
  return "velmor: no change is bound to this session. When you begin a change, run `velmor loop "
         "start <slug> --agent " +
         id +
         "`; record milestones as they really happen with `velmor ledger mark <kind>` (`velmor "
         "loop status` "
         "shows what is still unmet).";
}

}  // namespace velmor::commands::hook_common
