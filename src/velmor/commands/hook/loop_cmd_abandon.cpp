// `loop abandon`: a change ended without a commit.

#include <optional>
#include <string>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/loop_cmd_internal.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/end/change_seal_abandon.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/record/settle.hpp"

namespace velmor::commands::loop_cmd {

namespace {

// Arguments as the callback reads them. A missing slug or reason becomes empty text, and the
// callback rejects a blank reason before abandon runs.
struct AbandonArgs {
  std::string slug;
  std::string reason;
  bool as_json = false;
};

int abandon(const AbandonArgs& args) {
  const fs::path repo_root = groundwork::get_repo_root();
  const std::optional<ledger_engine::Slug> slug = ledger_engine::Slug::parse(args.slug);
  // An invalid slug fails before anything is settled or moved. The message quotes the given text
  // and states the slug rule.
  if (!slug) {
    throw loop_engine::LoopError("invalid slug: " + base::quoted_form(args.slug) + " (" +
                                 std::string(ledger_engine::SLUG_RULE) + ")");
  }
  // A commit that ended the change comes first (one git ran no hook for, a seal still pending or
  // cut short): a committed change is sealed, not abandoned.
  (void)services::settle::settle(repo_root, {.change = slug});
  // The caller is looked up with no agent named. When an identity is found, its session id is
  // recorded with the abandonment; otherwise the session is nullopt.
  const loop_engine::FoundIdentity found = caller(repo_root, std::nullopt);
  services::change_seal::Abandoned done;
  try {
    done = services::change_seal::abandon_change(
        repo_root, *slug,
        {.reason = args.reason,
         .session_id = found.identity ? std::optional<std::string>(found.identity->session_id)
                                      : std::nullopt});
  } catch (const services::change_seal::SealError& e) {
    // Rethrown as a LoopError so that by_hand prints the seal's message without the "loop abandon
    // failed: " prefix.
    throw loop_engine::LoopError(e.what());
  }
  // The pin folder is made relative to the repository and given a trailing slash; for example,
  // "<root>/a/b" is printed as "a/b/".
  const std::string folder = done.pin.folder.lexically_relative(repo_root).string() + "/";
  if (args.as_json) {
    Json sessions = Json::array();
    // Each session let go is listed with its agent and session id, and either one is null when it
    // is unknown.
    for (const loop_engine::BoundSession& session : done.sessions) {
      sessions.push_back(Json{{"agent", text_or_null(session.agent)},
                              {"session_id", text_or_null(session.session_id)}});
    }
    Json out = Json::object();
    out["slug"] = slug->text();
    out["reason"] = done.reason;
    out["abandoned_at"] = done.at;
    out["folder"] = folder;
    out["ledger"] = Json{{"records", done.pin.records}, {"head", done.pin.head}};
    out["sessions"] = std::move(sessions);
    json_shape::emit_json(out);
    return cli::EXIT_OK;
  }
  output::Console& console = output::console();
  console.print("[green]\u2713[/green] " + output::escape(slug->text()) +
                " abandoned: " + output::escape(base::blank_controls(done.reason)));
  console.print("  ledger and loop state moved to " + output::escape(folder));
  // In the text form, a missing agent or session id is shown as "?", and one_line keeps each value
  // on a single line.
  for (const loop_engine::BoundSession& session : done.sessions) {
    console.print("  let go: " + output::escape(base::one_line(session.agent.value_or("?"))) +
                  ", session " + output::escape(base::one_line(session.session_id.value_or("?"))));
  }
  return cli::EXIT_OK;
}

}  // namespace

cli::Command abandon_command() {
  cli::Command cmd("abandon",
                   "End a change without a commit: record why, move its ledger and loop state "
                   "away and let its sessions go.");
  cmd.argument("slug").offers_live(&groundwork::slugs_in_flight);
  cmd.option({"--reason"})
      .required()
      .metavar("TEXT")
      .help("Why the change is dropped (kept in its ledger; `loop report` shows it).");
  cmd.flag({"--json"}, "as_json").help("Print what was abandoned as JSON.");
  cmd.callback([](cli::Context& ctx) {
    const AbandonArgs args{ctx.text("slug").value_or(""), ctx.text("reason").value_or(""),
                           ctx.flag("as_json")};
    // A blank reason is checked and thrown outside by_hand, so it never becomes by_hand's error
    // line and status 1.
    if (base::is_blank(args.reason))
      throw cli::UsageError("Invalid value for '--reason': say why the change is abandoned");
    return by_hand("loop abandon", [&] { return abandon(args); });
  });
  return cmd;
}

}  // namespace velmor::commands::loop_cmd
