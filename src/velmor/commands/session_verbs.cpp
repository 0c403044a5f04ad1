/*
 * Builds the `session` group, with show as its default verb. list asks the ledger for the changes
 * in flight and the loop engine for their bound sessions, merges them into one SessionListData,
 * and prints it as text or JSON. context and ids look up an agent adapter by its normalized name
 * and always print one versioned JSON object. Any exception is folded into a failed status or into
 * empty arrays, never into an error exit. status runs under verb_common::answering_placed, which
 * turns a Failure into an error line and exit status 1.
 */
#include "velmor/commands/session_verbs.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "velmor/agents/registry.hpp"
#include "velmor/base/failure.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/session_verbs_internal.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::commands::session_verbs {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace ledger = services::ledger_engine;
namespace loop_engine = services::loop_engine;
namespace registry = agents::registry;
using agents::base::AgentAdapter;
using json_shape::Session;
using json_shape::SessionListData;

namespace {

// A text member of a ledger record, or none when it is missing or not a text.
std::optional<std::string> text_member(const Json& record, std::string_view key) {
  // A value that is not a string counts the same as a missing one.
  const Json* value = base::find_member(record, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Each change in flight as one reading gives it to the text and to --json: whose it is (the
// agent's session bound to it, else the person's when the default binding names it), the agent
// and session that hold it (the session bound to it, else the newest record that names an
// agent: records velmor writes itself name none), and the time of its newest record, else of
// its loop state.
SessionListData gather_list(const fs::path& root) {
  // Bound sessions are read once for all slugs. The ledger pass then visits each record: every
  // record with a non-empty agent overwrites both agent and session_id, so the last such record
  // wins. A record without a string session_id clears the id, so agent and id always come from the
  // same record.
  SessionListData data;
  const std::vector<std::string> slugs = ledger::in_flight_slugs(root);
  const std::vector<loop_engine::InFlightChange> bound = loop_engine::bound_sessions(root, slugs);
  for (const std::string& slug : slugs) {
    std::optional<std::string> agent;
    std::optional<std::string> session_id;
    const ledger::PassResult pass = ledger::read_pass(root, slug, [&](ledger::LedgerEntry& entry) {
      const std::optional<Json> named = entry.value({"agent"});
      if (named && named->is_string() && !named->get_ref<const std::string&>().empty()) {
        agent = named->get<std::string>();
        const std::optional<Json> session = entry.value({"session_id"});
        session_id = session && session->is_string()
                         ? std::optional<std::string>(session->get<std::string>())
                         : std::nullopt;
      }
      return true;
    });
    Session row;
    row.slug = slug;
    row.chain_verified = pass.chain.ok;
    const auto change =
        std::find_if(bound.begin(), bound.end(), [&slug](const auto& c) { return c.slug == slug; });
    // A bound session wins over the ledger: its first session gives agent and id, and the owner is
    // "session". Otherwise the ledger's agent is used, and the owner is "person" only under the
    // default binding; in every other case it stays unset.
    if (change != bound.end() && !change->sessions.empty()) {
      row.agent = change->sessions.front().agent;
      row.session_id = change->sessions.front().session_id;
      row.owner = "session";
    } else {
      row.agent = std::move(agent);
      row.session_id = std::move(session_id);
      if (change != bound.end() && change->person) row.owner = "person";
    }
    // With ledger records, the head hash and time come from the last one. Without records, the
    // time falls back to the loop state's updated_at, and the head stays empty.
    if (pass.last) {
      row.head = text_member(*pass.last, "hash");
      row.updated_at = text_member(*pass.last, "ts");
    } else if (const std::optional<loop_engine::LoopState> state = loop_engine::load(root, slug)) {
      row.updated_at = text_member(*state, "updated_at");
    }
    data.sessions.push_back(std::move(row));
  }
  return data;
}

// Whose change a row is, in words: the session holding it, the person, or the agent that
// last recorded to it when nobody holds it.
std::string whose_text(const Session& row) {
  // A missing or empty agent shows as "?".
  const std::string agent = base::one_line(row.agent && !row.agent->empty() ? *row.agent : "?");
  // The person's ownership is tested first, so the agent name is not shown for it.
  if (row.owner == "person") return "person (default binding)";
  if (row.owner == "session")
    return agent + " session " + base::one_line(row.session_id.value_or("?"));
  return agent + " (not bound)";
}

int list_cmd(const cli::Context& ctx) {
  const fs::path root = groundwork::get_repo_root();
  const SessionListData data = gather_list(root);
  if (ctx.flag("as_json")) {
    cli::echo(json_shape::envelope_text(data.to_json()));
    return cli::EXIT_OK;
  }
  if (data.sessions.empty()) {
    cli::echo("No in-flight sessions.");
    return cli::EXIT_OK;
  }
  for (const Session& row : data.sessions) {
    // Each row reads "  ✓ <slug>  <whose>  <time>", where ✗ marks a ledger chain that did not
    // verify.
    cli::echo("  " + std::string(row.chain_verified ? "\u2713" : "\u2717") + " " + row.slug + "  " +
              whose_text(row) + "  " + base::one_line(row.updated_at.value_or("")));
  }
  return cli::EXIT_OK;
}

int context_cmd(const cli::Context& ctx) {
  // Both --agent and --session are required, so the empty defaults only satisfy the types.
  const Json result = context_result(ctx.text("agent_name").value_or(""), ctx.text("session_id").value_or(""),
                                     ctx.text("cwd"));
  cli::echo(base::dump_json_strict(result));
  return cli::EXIT_OK;
}

int ids_cmd(const cli::Context& ctx) {
  cli::echo(base::dump_json_strict(ids_result(ctx.text("agent_name").value_or(""), ctx.text("cwd").value_or(""))));
  return cli::EXIT_OK;
}

constexpr const char* kGroupHelp =
    "Inspect the session you are in, and other in-flight ones.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor session                  # same as `session show`\n"
    "    velmor session show             # this session: context, tools, files, commits, process\n"
    "    velmor session show --json      # {\"v\": 1, \"data\": {...}}\n"
    "    velmor session status done      # record how this turn ended\n"
    "    velmor session list             # every in-flight change in this repo";

constexpr const char* kListHelp =
    "List the changes in flight in this repository and whose each is: the agent's session bound "
    "to it, the person at the terminal (the repository's default binding), or nobody (then the "
    "agent that last recorded to it).";

constexpr const char* kContextHelp =
    "Emit one session's typed, local-only context result as JSON.\n"
    "\n"
    "For the velmor desktop app: always prints one JSON object (version 2) and exits 0. When the "
    "session cannot be read (an unknown agent, no such session, a log that does not parse), the "
    "object's status and reason say so.";

constexpr const char* kShowHelp =
    "Show this session: context, tools, files written, commits, impact, process.\n"
    "\n"
    "The agent is the one VELMOR_AGENT names, else the one whose shell runs the command; the "
    "session is VELMOR_LOOP_SESSION_ID or VELMOR_SESSION_ID when set, else the agent's own "
    "(its shell's variables, its last session start here, its newest session of this "
    "workspace). The first line says which session it took.\n"
    "\n"
    "With --json it prints the same facts as one JSON object.";

constexpr const char* kIdsHelp =
    "Print an agent's own session ids for one workspace as JSON (for the velmor desktop app).";

constexpr const char* kStatusHelp =
    "Record this turn's task status: done, needs-human, or needs-another-agent.\n"
    "\n"
    "Appends one JSON line to this session's status file under `~/.velmor/user/session-status/` "
    "(the session found as `session show` finds it). Nothing leaves this machine. Exits 0 once "
    "the line is recorded, 1 for an invalid status value or a line that cannot be written.";

}  // namespace

// status and reason start as "failed" and "parse-error", so an exception thrown at any point
// leaves that answer, with null facts. An unknown agent gives "unavailable" and "unsupported",
// with the default capabilities. Facts give "ready" when the adapter has every capability, else
// "partial", with a null reason. A missing result gives "failed" only for the reason
// "parse-error", and "unavailable" for any other.
Json context_result(std::string_view agent_name, std::string_view session_id, const std::optional<std::string>& cwd) {
  std::string status = "failed";
  Json reason = "parse-error";
  Json facts = nullptr;
  const AgentAdapter* adapter = nullptr;
  try {
    // An empty --cwd counts as absent and falls back to the current directory.
    const fs::path workspace = cwd && !cwd->empty() ? fs::path(*cwd) : fs::current_path();
    adapter = registry::get_adapter_by_name(registry::normalize_agent_name(agent_name));
    if (adapter == nullptr) {
      status = "unavailable";
      reason = "unsupported";
    } else {
      agents::base::SessionFactsResult result =
          adapter->get_session_facts_result(workspace, std::string(session_id));
      if (result.facts) {
        Json mapping = result.facts->to_dict();
        status = agents::base::all_capabilities(adapter->session_context_capabilities()) ? "ready" : "partial";
        facts = std::move(mapping);
        reason = nullptr;
      } else {
        status = result.reason == "parse-error" ? "failed" : "unavailable";
        reason = base::optional_json(result.reason);
      }
    }
  } catch (const std::exception&) {
    status = "failed";
    reason = "parse-error";
    facts = nullptr;
  }
  Json out = Json::object();
  out["version"] = 2;
  out["status"] = status;
  // Once the adapter was found, its capabilities are reported even if reading the facts later
  // threw.
  out["capabilities"] = agents::base::capabilities_to_json(
      adapter != nullptr ? adapter->session_context_capabilities() : AgentAdapter::default_capabilities());
  out["facts"] = std::move(facts);
  out["reason"] = std::move(reason);
  return out;
}

// An unknown agent gives two empty arrays. A row that is not an object or has no id throws, and
// that empties both arrays: one bad row yields no list at all rather than part of one. The two
// arrays stay parallel, with the same index for a row and its id.
Json ids_result(std::string_view agent_name, std::string_view cwd) {
  Json ids = Json::array();
  Json sessions = Json::array();
  try {
    const AgentAdapter* adapter = registry::get_adapter_by_name(registry::normalize_agent_name(agent_name));
    if (adapter != nullptr) {
      for (Json& row : adapter->list_sessions(fs::path(cwd))) {
        const Json* id = row.is_object() ? base::find_member(row, "id") : nullptr;
        if (id == nullptr) throw std::invalid_argument("session row without an id");
        ids.push_back(*id);
        sessions.push_back(std::move(row));
      }
    }
  } catch (const std::exception&) {
    ids = Json::array();
    sessions = Json::array();
  }
  Json out = Json::object();
  out["version"] = 1;
  out["session_ids"] = std::move(ids);
  out["sessions"] = std::move(sessions);
  return out;
}

cli::Command session() {
  cli::Command group = cli::Command::group("session", kGroupHelp);
  // A bare `velmor session` runs show.
  group.default_command("show");

  cli::Command& list = group.command("list", kListHelp);
  list.flag({"--json"}, "as_json").help("Print the list as JSON: {\"v\": 1, \"data\": {...}}.");
  list.callback([](cli::Context& ctx) { return list_cmd(ctx); });

  cli::Command& context = group.command("context", kContextHelp);
  context.option({"--agent"}, "agent_name")
      .required()
      .offers(&registry::adapter_names)
      .help("Coding agent name (claude-code, codex-cli, ...).");
  context.option({"--session"}, "session_id").required().help("Native session id.");
  context.option({"--cwd"}, "cwd").help("Workspace directory (default: current dir).");
  // context_cmd never reads this flag, so the output is JSON whether or not it is given.
  context.flag({"--json"}, "as_json").default_value(true).help("Emit JSON (default; this command is JSON-only).");
  context.callback([](cli::Context& ctx) { return context_cmd(ctx); });

  cli::Command& show = group.command("show", kShowHelp);
  show.flag({"--json"}, "as_json").help("Print it as JSON: {\"v\": 1, \"data\": {...}}.");
  show.callback([](cli::Context& ctx) { return show_cmd(ctx.flag("as_json")); });

  cli::Command& ids = group.command("ids", kIdsHelp);
  ids.option({"--agent"}, "agent_name")
      .required()
      .offers(&registry::adapter_names)
      .help("Coding agent name (claude-code, codex-cli, ...).");
  ids.option({"--cwd"}, "cwd").required().help("Workspace directory.");
  ids.callback([](cli::Context& ctx) { return ids_cmd(ctx); });

  cli::Command& status = group.command("status", kStatusHelp);
  // The values offered for STATUS are VALID_STATUSES, in their stored order.
  status.argument("status_value").metavar("STATUS").offers([] {
    return std::vector<std::string>(VALID_STATUSES.begin(), VALID_STATUSES.end());
  });
  status.option({"--note"}, "note").help("Short note (capped at 500 chars, control chars stripped).");
  status.callback([](cli::Context& ctx) {
    return verb_common::answering_placed(
        [&] { return status_cmd(ctx.text("status_value").value_or(""), ctx.text("note")); },
        [](const base::Failure& failure) {
          // Control characters in the failure message are blanked before it is printed.
          display::output::error(display::output::escape(base::blank_controls(failure.message())));
          return EXIT_FAILURE;
        });
  });

  return group;
}

}  // namespace velmor::commands::session_verbs
