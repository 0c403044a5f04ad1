// `loop start`: a change begun or resumed, and the caller's session bound to it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/agents/registry.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/loop_cmd_internal.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/record/settle.hpp"

namespace velmor::commands::loop_cmd {

namespace {

// slug is empty when none was given, and Slug::parse then decides. agent and session, when set,
// steer which identity caller() finds.
struct StartArgs {
  std::string slug;
  std::optional<std::string> agent;
  std::optional<std::string> session;
  bool as_json = false;
};

// Where the session of a binding came from, for the line under it; empty where the caller
// named it.
std::string session_origin(const loop_engine::FoundIdentity& found) {
  // VELMOR_LOOP_SESSION_ID is named as soon as it is set; otherwise VELMOR_SESSION_ID is named
  // without checking it.
  if (found.source == "harness") {
    return base::env_value("VELMOR_LOOP_SESSION_ID") ? "VELMOR_LOOP_SESSION_ID"
                                                     : "VELMOR_SESSION_ID";
  }
  if (found.source == "agent-env") {
    const agents::base::AgentAdapter* adapter =
        found.agent ? agents::registry::get_adapter_by_name(*found.agent) : nullptr;
    if (adapter != nullptr) {
      // The first variable in the adapter's own order that is set is the one named. With no
      // adapter, or none set, the wording falls back to a general phrase.
      for (std::string_view variable : adapter->session_id_env_vars()) {
        if (base::env_value(std::string(variable).c_str())) return std::string(variable);
      }
    }
    return "the agent's environment";
  }
  if (found.source == "session-start") return "the agent's last session start in this workspace";
  if (found.source == "transcript")
    return "the agent's own records of this workspace (its newest session)";
  // Any other source, including a session the caller named, gives empty, and start() then prints
  // no origin line.
  return {};
}

// One line per commit whose changes were sealed now: a seal begun earlier and left unfinished
// (its hook cut short, its ledger held), or a commit judged only now.
void print_sealed_now(const services::attestation::EndReport& ended) {
  struct Line {
    std::string commit;
    bool resumed;
    std::vector<std::string> slugs;
  };
  std::vector<Line> lines;
  // Only adjacent seals with the same commit and resumed flag share a line. For example,
  // (abc,false,x), (abc,false,y), (def,true,z) give "x, y at abc" and "z at def", while abc
  // appearing again later would start a new line.
  for (const services::attestation::Sealed& sealed : ended.sealed) {
    if (lines.empty() || lines.back().commit != sealed.commit ||
        lines.back().resumed != sealed.resumed)
      lines.push_back({sealed.commit, sealed.resumed, {}});
    lines.back().slugs.push_back(sealed.slug);
  }
  for (const Line& line : lines) {
    output::console().print(
        "[green]\u2713[/green] sealed " + output::escape(base::join(line.slugs, ", ")) + " at " +
        output::escape(line.commit.substr(0, 7)) +
        (line.resumed ? " (the seal left unfinished at that commit is finished now)"
                      : " (its commit was judged only now, not by a post-commit hook)"));
  }
}

int start(const StartArgs& args) {
  const fs::path repo_root = groundwork::get_repo_root();
  // Refused before anything is read or written. A new change's slug also ends with a letter or
  // digit: "fix-" is a slug cut short, not a name anyone means (existing ones still resolve).
  const bool cut_short = !args.slug.empty() && (args.slug.back() == '-' || args.slug.back() == '_');
  const std::optional<ledger_engine::Slug> slug = ledger_engine::Slug::parse(args.slug);
  if (!slug || cut_short) {
    throw loop_engine::LoopError(
        "invalid slug: " + base::quoted_form(args.slug) + " (" +
        std::string(ledger_engine::SLUG_RULE) +
        (cut_short ? "; a new change's slug ends with a letter or digit" : "") + ")");
  }
  // A change of this slug that a seal cut short is finished, not resumed.
  const services::settle::Settled settled = services::settle::settle(repo_root, {.change = slug});
  // The settle runs in both output modes; only its report is skipped in JSON.
  if (!args.as_json) print_sealed_now(settled.end);
  const loop_engine::FoundIdentity found = caller(repo_root, args.agent, args.session);
  bool existed = false;
  const loop_engine::LoopState state =
      loop_engine::start(repo_root, *slug, {.existed = &existed, .found = &found});
  const std::optional<loop_engine::SessionIdentity>& identity = found.identity;
  const std::string key = loop_engine::pointer_key(identity);
  const Json* loop = base::find_member(state, "loop");
  // A state without a "loop" member is shown and emitted as "none".
  const std::string loop_name = loop != nullptr ? base::text_form(*loop) : "none";

  if (args.as_json) {
    Json pointer = Json::object();
    pointer["key"] = key;
    // Without an identity, the binding is the repository default, and agent, session_id and source
    // are null.
    pointer["scope"] = identity ? "session" : "default";
    pointer["agent"] = identity ? Json(identity->provider) : Json(nullptr);
    pointer["session_id"] = identity ? Json(identity->session_id) : Json(nullptr);
    pointer["source"] = identity ? Json(found.source) : Json(nullptr);
    Json out = Json::object();
    out["slug"] = args.slug;
    out["loop"] = loop_name;
    out["created"] = !existed;
    out["pointer"] = std::move(pointer);
    json_shape::emit_json(out);
    return cli::EXIT_OK;
  }
  output::Console& console = output::console();
  console.print("[green]\u2713[/green] " + output::escape(args.slug) + ": loop " +
                output::escape(loop_name) + (existed ? " (state kept)" : " (new)"));
  if (identity) {
    console.print("  bound to this session: " + output::escape(base::one_line(identity->provider)) +
                  ", session " + output::escape(base::one_line(identity->session_id)) +
                  " [dim](.active-" + output::escape(key) + ")[/dim]");
    const std::string origin = session_origin(found);
    if (!origin.empty())
      console.print("  [dim]session taken from " + output::escape(origin) + "[/dim]");
  } else {
    console.print("  bound to the repository default [dim](.active-default)[/dim]");
    // found.agent set with no identity means an agent was known but its session was not found.
    // Without an agent, the note asks for --agent instead.
    if (found.agent) {
      console.print("  [yellow]note:[/yellow] no " + output::escape(base::one_line(*found.agent)) +
                    " session could be found for this workspace, so agent hooks will not see "
                    "this binding");
    } else {
      console.print(
          "  [yellow]note:[/yellow] agent hooks only follow a session binding: pass --agent");
    }
  }
  return cli::EXIT_OK;
}

}  // namespace

cli::Command start_command() {
  cli::Command cmd("start", "Start (or resume) a change in loop spec and bind this session to it.");
  cmd.argument("slug").offers_live(&groundwork::slugs_in_flight);
  cmd.option({"--agent"}, "agent_")
      .offers(&agents::registry::adapter_names)
      .help("Agent id (default: VELMOR_AGENT, else the agent of this shell).");
  cmd.option({"--session"}).help("Session id (default: the agent's own session id).");
  cmd.flag({"--json"}, "as_json").help("Print what was bound as JSON.");
  cmd.callback([](cli::Context& ctx) {
    const StartArgs args{ctx.text("slug").value_or(""), ctx.text("agent_"), ctx.text("session"),
                         ctx.flag("as_json")};
    // by_hand wraps the body under the name "loop start".
    return by_hand("loop start", [&] { return start(args); });
  });
  return cmd;
}

}  // namespace velmor::commands::loop_cmd
