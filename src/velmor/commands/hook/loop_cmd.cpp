#include "velmor/commands/hook/loop_cmd.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "velmor/agents/registry.hpp"
#include "velmor/agents/session_resolution.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/commands/loop_watch.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/loop_report.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation.hpp"
#include "velmor/services/change_seal.hpp"
#include "velmor/services/change_seal_abandon.hpp"
#include "velmor/services/change_status.hpp"
#include "velmor/services/impact.hpp"
#include "velmor/services/ledger_engine.hpp"
#include "velmor/services/loop_engine.hpp"
#include "velmor/services/settle.hpp"

namespace velmor::commands::loop_cmd {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace output = display::output;
namespace loop_report = display::loop_report;
namespace loop_engine = services::loop_engine;
namespace ledger_engine = services::ledger_engine;
using base::find_member;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.loop_cmd">;

// ---- shared steps ----------------------------------------------------------------------------

// Who runs the command (its agent and session), found once for the repository.
loop_engine::FoundIdentity caller(const fs::path& repo_root,
                                  const std::optional<std::string>& agent,
                                  const std::optional<std::string>& session = std::nullopt) {
  return loop_engine::find_identity(
      {.agent = agent, .session_id = session, .workspace = repo_root});
}

// Runs a command typed by hand: every ordinary failure is one error line and exit status 1.
int by_hand(std::string_view what, const std::function<int()>& body) {
  return cli::run_reporting_failures(body, [what](const std::exception& e) {
    const auto* loop_error = dynamic_cast<const loop_engine::LoopError*>(&e);
    const std::string prefix = loop_error != nullptr ? "" : std::string(what) + " failed: ";
    output::error(output::escape(prefix + base::blank_controls(e.what())));
    return EXIT_FAILURE;
  });
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The change a command works on: the slug given, else the binding of the caller or the single
// change in flight; never a new one. Fails with one line naming what is in flight and how the
// command (`verb`: "status") picks one.
std::string resolve_existing(const fs::path& repo_root, const std::optional<std::string>& slug,
                             std::string_view verb,
                             const std::optional<std::string>& agent = std::nullopt) {
  return services::change_status::resolve_existing(repo_root, slug, {.agent = agent},
                                                   "velmor loop " + std::string(verb));
}

// What the status views say of a broken chain.
std::string chain_broken_markup(const ledger_engine::ChainCheck& chain) {
  return "[red]chain BROKEN at seq " + std::to_string(chain.first_bad_seq.value_or(0)) +
         "[/red] \u2014 nothing from there on is credited";
}

// ---- start ----------------------------------------------------------------------------------

struct StartArgs {
  std::string slug;
  std::optional<std::string> agent;
  std::optional<std::string> session;
  bool as_json = false;
};

// Where the session of a binding came from, for the line under it; empty where the caller
// named it.
std::string session_origin(const loop_engine::FoundIdentity& found) {
  if (found.source == "harness") {
    return base::env_value("VELMOR_LOOP_SESSION_ID") ? "VELMOR_LOOP_SESSION_ID"
                                                     : "VELMOR_SESSION_ID";
  }
  if (found.source == "agent-env") {
    const agents::base::AgentAdapter* adapter =
        found.agent ? agents::registry::get_adapter_by_name(*found.agent) : nullptr;
    if (adapter != nullptr) {
      for (std::string_view variable : adapter->session_id_env_vars()) {
        if (base::env_value(std::string(variable).c_str())) return std::string(variable);
      }
    }
    return "the agent's environment";
  }
  if (found.source == "session-start") return "the agent's last session start in this workspace";
  if (found.source == "transcript")
    return "the agent's own records of this workspace (its newest session)";
  return {};
}

// What a command reads or writes of a change comes after what a crash or a commit made with
// git's hooks off left (Gemini CLI's shell turns them off, as does `git -c core.hooksPath=
// commit`) is settled: the change that ended is sealed first. True when the change `slug` names
// was sealed now.
bool settle_first(const fs::path& repo_root, std::string_view slug) {
  return services::settle::settle(repo_root, {.change = ledger_engine::Slug::parse(slug)})
      .change_sealed;
}

// From a hook row, a commit no check passed is charged to the change bound to the payload's
// session.
std::function<std::optional<std::string>()> session_change(
    const hook_common::HookSession& session) {
  return [&session]() -> std::optional<std::string> {
    if (!session.slug) return std::nullopt;
    return session.slug->text();
  };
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
  const services::attestation::EndReport& ended = settled.end;
  if (!args.as_json) {
    // One line per commit whose changes were sealed now: a seal begun earlier and left
    // unfinished (its hook cut short, its ledger held), or a commit judged only now.
    struct Line {
      std::string commit;
      bool resumed;
      std::vector<std::string> slugs;
    };
    std::vector<Line> lines;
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
  const loop_engine::FoundIdentity found = caller(repo_root, args.agent, args.session);
  bool existed = false;
  const loop_engine::LoopState state =
      loop_engine::start(repo_root, *slug, {.existed = &existed, .found = &found});
  const std::optional<loop_engine::SessionIdentity>& identity = found.identity;
  const std::string key = loop_engine::pointer_key(identity);
  const Json* loop = base::find_member(state, "loop");
  const std::string loop_name = loop != nullptr ? base::text_form(*loop) : "none";

  if (args.as_json) {
    Json pointer = Json::object();
    pointer["key"] = key;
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

// ---- advance --------------------------------------------------------------------------------

struct AdvanceArgs {
  std::optional<std::string> slug;
  std::optional<std::string> to;
  std::optional<std::string> waves_from;
  bool as_json = false;
};

int advance(const AdvanceArgs& args) {
  const fs::path repo_root = groundwork::get_repo_root();
  const std::string slug = resolve_existing(repo_root, args.slug, "advance");
  loop_engine::AdvanceOptions options;
  options.to = args.to;
  if (args.waves_from) options.waves_from = fs::path(*args.waves_from);
  const loop_engine::LoopState state = loop_engine::advance(repo_root, slug, options);
  // Waves the ledger already verifies count as verified at once.
  const loop_engine::StatusSummary summary = loop_engine::status_summary(
      loop_engine::LoopSnapshot{slug, state, loop_engine::read_ledger_facts(repo_root, slug)});
  if (args.as_json) {
    Json out = Json::object();
    out["slug"] = slug;
    out["loop"] = text_or_null(summary.loop);
    out["waves_total"] = summary.waves_total;
    out["waves_verified"] = summary.waves_verified;
    out["next_wave"] = text_or_null(summary.next_wave);
    json_shape::emit_json(out);
    return cli::EXIT_OK;
  }
  output::console().print("[green]\u2713[/green] " + output::escape(slug) + ": loop " +
                          output::escape(summary.loop.value_or("none")));
  if (args.waves_from) {
    output::console().print(
        "  waves: " + std::to_string(summary.waves_total) + " loaded from " +
        output::escape(*args.waves_from) + ", " + std::to_string(summary.waves_verified) +
        " verified" + (summary.next_wave ? ", next " + output::escape(*summary.next_wave) : ""));
  }
  return cli::EXIT_OK;
}

// ---- status ---------------------------------------------------------------------------------

struct StatusArgs {
  std::optional<std::string> slug;
  bool brief = false;
  bool from_hook = false;
  bool as_json = false;
  std::optional<std::string> agent;
};

// An agent whose shell names no session (Gemini CLI) is found through its last session start:
// kept here, at every session start. A failure costs only that lookup.
void remember_session_start(const fs::path& repo_root, const std::string& agent,
                            const std::string& session_id) {
  try {
    agents::session_resolution::remember_session_start(repo_root, agent, session_id);
  } catch (const std::exception& error) {
    log().debug("session start of {} not kept: {}", agent, error.what());
  }
}

// From a hook: the brief status of the change bound to this session, as session context.
// Without one, in a repository set up for velmor, how to start one.
int status_from_hook(const StatusArgs& args) {
  const std::optional<Json> payload = groundwork::read_hook_payload();
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) return cli::EXIT_OK;
  hook_common::HookSession session =
      hook_common::resolve_hook_session(*repo_root, payload, args.agent);
  const services::attestation::EndReport ended =
      services::settle::settle(
          *repo_root, {.end = {.caller_change = session_change(session), .take_notices = true}})
          .end;
  // The pending seals were tried just now: what is left to finish is the change's own.
  const std::optional<loop_engine::LoopSnapshot> snapshot = hook_common::bound_change_state(
      *repo_root, payload, args.agent, session, !ended.sealed.empty());
  const hook_common::HookAgent& agent = session.agent;
  if (session.session_id && agent.known())
    remember_session_start(*repo_root, agent.id(), *session.session_id);
  std::optional<std::string> text;
  if (snapshot) {
    text = "velmor: " + hook_common::brief_status(loop_engine::status_summary(*snapshot));
  } else {
    text = hook_common::start_hint(*repo_root, session);
  }
  // A commit refused by its check after it was made is said once, here or by `velmor sync`.
  for (const std::string& notice : ended.notices) {
    text = (text ? *text + "\n" : std::string()) + "velmor: " + notice;
  }
  if (!text) return cli::EXIT_OK;
  cli::echo(hook_common::injection_answer(agent.answer_form(),
                                          hook_common::event_name(payload, "SessionStart"), *text));
  return cli::EXIT_OK;
}

// From a plain terminal, an agent's change is the agent's: a person's commit ends it only by
// naming it. The line that says so; nullopt for anyone else's view.
std::optional<std::string> owner_line(const fs::path& repo_root, const std::string& slug,
                                      const std::optional<std::string>& agent) {
  if (agent || loop_engine::find_identity({.workspace = repo_root}).agent) return std::nullopt;
  std::vector<std::string> sessions;
  const std::vector<std::string> slugs = {slug};
  for (const loop_engine::InFlightChange& change : loop_engine::bound_sessions(repo_root, slugs)) {
    for (const loop_engine::BoundSession& bound : change.sessions) {
      if (bound.session_id)
        sessions.push_back(base::one_line(bound.agent.value_or("agent")) + " session " +
                           base::one_line(*bound.session_id));
    }
  }
  if (sessions.empty()) return std::nullopt;
  return "the change of " + base::join(sessions, ", ") +
         ": a commit from this terminal ends it only when velmor attest --slug " + slug +
         " names it";
}

// By hand: the change the binding or the single change in flight names; never mints.
int status_by_hand(const StatusArgs& args) {
  const fs::path repo_root = groundwork::get_repo_root();
  // What a seal cut short left is finished first: the change then reads as sealed.
  std::string slug = resolve_existing(repo_root, args.slug, "status", args.agent);
  if (settle_first(repo_root, slug) && !args.slug)
    slug = resolve_existing(repo_root, args.slug, "status", args.agent);
  // Only the JSON form lists every milestone.
  services::change_status::ChangeStatus status =
      services::change_status::caller_status(repo_root, {.agent = args.agent}, args.as_json, slug);
  const loop_engine::StatusSummary& summary = status.summary;
  const loop_engine::GateVerdict& verdict = status.verdict;
  if (args.as_json) {
    Json out = summary.to_json();
    out["gate"] = verdict.to_json();
    out["chain_verified"] = status.verified();
    out["first_bad_seq"] = base::optional_json(summary.chain.first_bad_seq);
    out["bypassed"] = summary.bypasses;
    json_shape::emit_json(out);
    return cli::EXIT_OK;
  }
  output::Console& console = output::console();
  if (args.brief) {
    console.print(output::escape(hook_common::brief_status(summary)));
    return cli::EXIT_OK;
  }
  const std::vector<std::string> kinds = services::change_status::progress_kinds(summary);
  console.print("[bold]" + output::escape(summary.slug) +
                "[/bold]  loop: " + output::escape(summary.loop.value_or("none")));
  if (const std::optional<std::string> owner = owner_line(repo_root, summary.slug, args.agent))
    console.print("  [dim]" + output::escape(*owner) + "[/dim]");
  console.print("  credited milestones: " +
                output::escape(kinds.empty() ? "none" : base::join(kinds, ", ")));
  if (summary.waves_total > 0) {
    console.print("  waves: " + std::to_string(summary.waves_verified) + "/" +
                  std::to_string(summary.waves_total) + " verified" +
                  (summary.next_wave ? ", next " + output::escape(*summary.next_wave) : ""));
  }
  console.print("  review: round " + std::to_string(summary.review_round) +
                (summary.review_clean ? ", clean" : ", not clean"));
  if (summary.last_test) {
    const Json* ts = find_member(*summary.last_test, "ts");
    console.print("  tests: " + std::to_string(summary.test_runs) + " credited run(s), last at " +
                  output::escape(ts != nullptr ? base::text_form(*ts) : "?"));
  }
  console.print("  [dim]ledger: " + std::to_string(summary.records) + " record(s)" +
                (summary.head ? ", head " + output::escape(summary.head->substr(0, 12)) : "") +
                "[/dim]");
  if (!summary.chain.ok) console.print("  " + chain_broken_markup(summary.chain));
  if (status.pin_broken)
    console.print("  [red]" + output::escape(services::change_status::PIN_BROKEN) + "[/red]");
  for (const Json& bypass : summary.bypasses)
    console.print("  [yellow]bypassed-control:[/yellow] " +
                  output::escape(services::change_status::bypass_text(bypass)));
  for (const std::string& unmet : verdict.unmet)
    console.print("  [yellow]unmet:[/yellow] " + output::escape(unmet));
  if (verdict.capped)
    console.print(
        "  [yellow]review capped:[/yellow] the round cap is reached without a clean round");
  if (verdict.unmet.empty() && !verdict.capped) console.print("  gate: met");
  return cli::EXIT_OK;
}

int status(const cli::Context& ctx) {
  const StatusArgs args{ctx.text("slug"), ctx.flag("brief"), ctx.flag("from_hook"),
                        ctx.flag("as_json"), ctx.text("agent_")};
  if (args.from_hook)
    return hook_common::guarded(log(), "loop status", [&] { return status_from_hook(args); });
  return by_hand("loop status", [&] { return status_by_hand(args); });
}

// ---- report ---------------------------------------------------------------------------------

// A change's report, read from its loop state and one pass over its ledger; `each` is shown
// every record that gives a milestone view, as the pass goes.
using MilestoneShown = std::function<void(ledger_engine::LedgerEntry&)>;

struct Report {
  loop_engine::LoopSnapshot snapshot;
  loop_engine::StatusSummary summary;
  loop_engine::GateVerdict verdict;
  // A sealed change: the commit it ended at, as history holds it now, and the commit its
  // "sealed" record names when an amend replaced that one.
  std::optional<std::string> sealed_at;
  std::optional<std::string> sealed_first;
  // An abandoned change: why, and when.
  std::optional<services::change_seal::Abandonment> abandoned;
  // A sealed change's ledger no longer what its seal pinned: it verifies no more.
  bool pin_broken = false;
};

// The report of a change that must exist: with neither state nor ledger records (a binding
// that points nowhere) it is an error. While no change of the slug is in flight, the newest
// sealed one is reported, as it was at its commit.
Report read_report(const fs::path& repo_root, const std::string& slug, const MilestoneShown& each) {
  Report report;
  report.snapshot.slug = slug;
  report.snapshot.state = loop_engine::load_existing(repo_root, slug);
  loop_engine::FactsOptions options{.each = [&each](ledger_engine::LedgerEntry& entry) {
    if (entry.kind() || entry.view() != nullptr) each(entry);
  }};
  report.snapshot.ledger = loop_engine::read_ledger_facts(repo_root, slug, options);
  std::optional<services::change_seal::SealedChange> sealed;
  if (!report.snapshot.state && report.snapshot.ledger.records == 0) {
    sealed = services::change_seal::sealed_in_place_of(repo_root, slug);
    if (!sealed) {
      throw loop_engine::LoopError(
          "change " + base::quoted_form(slug) +
          " has no loop state and no ledger \u2014 run `velmor loop start " + slug + "` first");
    }
    report.pin_broken = services::attestation::check_sealed(repo_root, slug, sealed->records,
                                                            sealed->folder.filename().string())
                            .broken();
    report.snapshot.state = std::move(sealed->state);
    options.records = &sealed->records;
    report.snapshot.ledger = loop_engine::read_ledger_facts(repo_root, slug, options);
    report.sealed_at = services::change_seal::sealed_commit(sealed->records);
    report.sealed_first = services::change_seal::first_sealed_commit(sealed->records);
    report.abandoned = services::change_seal::abandonment(sealed->records);
  }
  report.summary = loop_engine::status_summary(report.snapshot);
  report.verdict = loop_engine::evaluate_gate(repo_root, report.snapshot);
  return report;
}

void print_json_report(const fs::path& repo_root, const std::string& slug) {
  Json milestones = Json::array();
  const Report report =
      read_report(repo_root, slug, [&milestones](ledger_engine::LedgerEntry& entry) {
        const std::string why = entry.why_uncredited();
        Json shown = *entry.view();
        shown["credited"] = why.empty();
        shown["why_uncredited"] = why.empty() ? Json(nullptr) : Json(why);
        milestones.push_back(std::move(shown));
      });
  const std::optional<services::impact::ChangeImpact> impact =
      services::impact::change_impact(repo_root);
  const loop_engine::StatusSummary& summary = report.summary;
  const ledger_engine::ChainCheck& chain = summary.chain;
  Json out = Json::object();
  out["slug"] = summary.slug;
  out["loop"] = text_or_null(summary.loop);
  out["milestones"] = std::move(milestones);
  out["waves"] = loop_engine::waves_as_verified(report.snapshot);
  out["waves_total"] = summary.waves_total;
  out["waves_verified"] = summary.waves_verified;
  out["next_wave"] = text_or_null(summary.next_wave);
  out["review"] = Json{{"round", summary.review_round}, {"clean", summary.review_clean}};
  out["gate"] = report.verdict.to_json();
  Json ledger = Json::object();
  ledger["records"] = summary.records;
  ledger["head"] = text_or_null(summary.head);
  ledger["chain_verified"] = chain.ok && !report.pin_broken;
  ledger["first_bad_seq"] = chain.first_bad_seq ? Json(*chain.first_bad_seq) : Json(nullptr);
  out["ledger"] = std::move(ledger);
  if (report.sealed_at) {
    Json sealed = Json{{"commit", *report.sealed_at}};
    if (report.sealed_first && *report.sealed_first != *report.sealed_at)
      sealed["replaces"] = *report.sealed_first;
    out["sealed"] = std::move(sealed);
  }
  if (report.abandoned)
    out["abandoned"] = Json{{"reason", report.abandoned->reason}, {"at", report.abandoned->at}};
  if (impact) {
    Json section = impact->impact.to_json();
    section["changed_files"] = impact->changed_files;
    section["staged_files"] = impact->staged_files;
    out["impact"] = std::move(section);
  } else {
    out["impact"] = Json{{"has_map", false}};
  }
  json_shape::emit_json(out);
}

// The members of a milestone's record that its line shows (as its view holds them).
loop_report::MilestoneRow milestone_row(ledger_engine::LedgerEntry& entry) {
  loop_report::MilestoneRow row;
  row.ts = entry.value({"ts"});
  if (const std::optional<std::string_view> kind = entry.kind()) row.kind = std::string(*kind);
  row.why_uncredited = entry.why_uncredited();
  row.round = entry.value({"data", "round"});
  row.ref = entry.value({"data", "ref"});
  row.evidence = entry.value({"data", "evidence"});
  return row;
}

// What the text of the report shows of a change.
loop_report::LoopReport report_view(const Report& report,
                                    std::optional<services::impact::ChangeImpact> impact) {
  const loop_engine::StatusSummary& summary = report.summary;
  const std::optional<loop_engine::LoopState>& state = report.snapshot.state;
  loop_report::LoopReport view;
  view.loop = summary.loop;
  view.milestone_count = summary.milestone_count;
  if (state) view.waves = loop_engine::waves_as_verified(report.snapshot);
  view.waves_total = summary.waves_total;
  view.waves_verified = summary.waves_verified;
  view.review_round = summary.review_round;
  view.review_clean = summary.review_clean;
  view.unmet = report.verdict.unmet;
  view.capped = report.verdict.capped;
  view.records = summary.records;
  view.chain_verified = summary.chain.ok && !report.pin_broken;
  view.pin_broken = report.pin_broken;
  view.first_bad_seq = summary.chain.first_bad_seq;
  view.head = summary.head;
  if (impact) {
    view.impact = loop_report::ReportImpact{impact->changed_files.size(),
                                            impact->staged_files.size(), std::move(impact->impact)};
  }
  return view;
}

// Output held back until it can be printed: in memory up to a bound, then in a temporary
// file (gone once closed), so that the report of a long ledger keeps its memory small.
class HeldOutput {
 public:
  HeldOutput() = default;
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;
  ~HeldOutput() {
    if (file_ != nullptr) std::fclose(file_);
  }

  void append(std::string_view text) {
    if (file_ != nullptr) {
      if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
        throw std::runtime_error("cannot hold the report back");
      return;
    }
    memory_.append(text);
    if (memory_.size() < kInMemory) return;
    file_ = std::tmpfile();
    if (file_ == nullptr) {
      log().debug("no temporary file for the report; held in memory");
      return;
    }
    // Written and read back in large blocks: a few calls of the system per megabyte.
    std::setvbuf(file_, nullptr, _IOFBF, kBlock);
    append(std::exchange(memory_, std::string()));
  }

  void write_to(output::Console& console) {
    if (file_ == nullptr) {
      console.write(memory_);
      return;
    }
    std::rewind(file_);
    std::string block(kBlock, '\0');
    while (const std::size_t got = std::fread(block.data(), 1, block.size(), file_)) {
      console.write(std::string_view(block.data(), got));
    }
    if (std::ferror(file_) != 0) throw std::runtime_error("cannot read the held report back");
  }

 private:
  static constexpr std::size_t kInMemory = std::size_t{4} << 20;
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::string memory_;
  std::FILE* file_ = nullptr;
};

// One pass reads the ledger; the milestone lines wait for the count that heads them.
void print_report(const fs::path& repo_root, const std::string& slug) {
  output::Console& console = output::console();
  HeldOutput lines;
  const Report report = read_report(repo_root, slug, [&](ledger_engine::LedgerEntry& entry) {
    std::string line = output::render_markup(loop_report::milestone_line(milestone_row(entry)),
                                             console.is_decorated());
    line.push_back('\n');
    lines.append(line);
  });
  const loop_report::LoopReport view =
      report_view(report, services::impact::change_impact(repo_root));

  const output::HeldFlush held(console);
  output::command_header("loop report \u2014 " + slug, console);
  for (const std::string& line : loop_report::head_lines(view)) console.print(line);
  lines.write_to(console);
  for (const std::string& line : loop_report::tail_lines(view)) console.print(line);
  if (report.sealed_at) {
    std::string line =
        "\n[bold]Sealed[/bold]  at " + output::escape(report.sealed_at->substr(0, 7));
    if (report.sealed_first && *report.sealed_first != *report.sealed_at) {
      line += " [dim](it replaced " + output::escape(report.sealed_first->substr(0, 7)) +
              ", the commit the change was sealed at)[/dim]";
    }
    console.print(line);
  }
  if (report.abandoned) {
    console.print("\n[bold]Abandoned[/bold]  " + output::escape(report.abandoned->at) + "  " +
                  output::escape(base::blank_controls(report.abandoned->reason)));
  }
}

int report(const std::optional<std::string>& slug_option, bool as_json) {
  const fs::path repo_root = groundwork::get_repo_root();
  std::string slug = resolve_existing(repo_root, slug_option, "report");
  if (settle_first(repo_root, slug) && !slug_option)
    slug = resolve_existing(repo_root, slug_option, "report");
  if (as_json) {
    print_json_report(repo_root, slug);
  } else {
    print_report(repo_root, slug);
  }
  return cli::EXIT_OK;
}

// ---- abandon --------------------------------------------------------------------------------

struct AbandonArgs {
  std::string slug;
  std::string reason;
  bool as_json = false;
};

int abandon(const AbandonArgs& args) {
  const fs::path repo_root = groundwork::get_repo_root();
  const std::optional<ledger_engine::Slug> slug = ledger_engine::Slug::parse(args.slug);
  if (!slug) {
    throw loop_engine::LoopError("invalid slug: " + base::quoted_form(args.slug) + " (" +
                                 std::string(ledger_engine::SLUG_RULE) + ")");
  }
  // A commit that ended the change comes first (one git ran no hook for, a seal still pending or
  // cut short): a committed change is sealed, not abandoned.
  (void)services::settle::settle(repo_root, {.change = slug});
  const loop_engine::FoundIdentity found = caller(repo_root, std::nullopt);
  services::change_seal::Abandoned done;
  try {
    done = services::change_seal::abandon_change(
        repo_root, *slug,
        {.reason = args.reason,
         .session_id = found.identity ? std::optional<std::string>(found.identity->session_id)
                                      : std::nullopt});
  } catch (const services::change_seal::SealError& e) {
    throw loop_engine::LoopError(e.what());
  }
  const std::string folder = done.pin.folder.lexically_relative(repo_root).string() + "/";
  if (args.as_json) {
    Json sessions = Json::array();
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
  for (const loop_engine::BoundSession& session : done.sessions) {
    console.print("  let go: " + output::escape(base::one_line(session.agent.value_or("?"))) +
                  ", session " + output::escape(base::one_line(session.session_id.value_or("?"))));
  }
  return cli::EXIT_OK;
}

// ---- gate -----------------------------------------------------------------------------------

int gate_body(const std::optional<std::string>& agent_option) {
  std::optional<hook_common::BoundHookRun> run = hook_common::bound_hook_run(agent_option);
  if (!run) return cli::EXIT_OK;
  // The turn ends: the shell calls it made have ended, and claim no commit made after it.
  if (run->session.agent.known()) {
    services::attestation::Committer caller;
    caller.agent = run->session.agent.id();
    caller.session_id = run->session.session_id;
    services::attestation::end_session_calls(run->repo_root, caller);
  }
  // A change whose seal ended is committed: it holds no turn back. One reading of the loop state
  // and ledger shows that, and serves the verdict and the counter.
  const services::settle::Settled settled = services::settle::settle(
      run->repo_root, {.end = {.caller_change = session_change(run->session)}});
  std::optional<loop_engine::LoopSnapshot> bound = hook_common::bound_change_state(
      run->repo_root, run->payload, agent_option, run->session, settled.sealed(run->slug()));
  if (!bound) return cli::EXIT_OK;
  loop_engine::LoopSnapshot& snapshot = *bound;
  const fs::path& repo_root = run->repo_root;
  const std::string& slug = run->slug().text();
  const agents::base::HookAnswerForm form = run->session.agent.answer_form();
  const loop_engine::GateVerdict verdict = loop_engine::evaluate_gate(repo_root, snapshot);
  const std::string loop_name = verdict.loop.value_or("none");

  if (verdict.unmet.empty()) {
    loop_engine::clear_gate_counter(repo_root, snapshot);
    if (verdict.capped) {
      const std::string message =
          "velmor: the review of " + slug + " reached the round cap of " +
          std::to_string(loop_engine::REVIEW_ROUND_CAP) +
          " without a clean round \u2014 the turn may end; a human should look at the review.";
      if (auto answer = hook_common::notice_answer(form, message)) cli::echo(*answer);
    }
    return cli::EXIT_OK;
  }

  const std::string unmet = base::join(verdict.unmet, " ");
  // The cap test and the count are one step under the state's lock: Stop events of one
  // session may arrive at once.
  const std::optional<std::int64_t> fired =
      loop_engine::record_gate_block_capped(repo_root, snapshot, verdict.loop);
  if (!fired) {
    const std::string message = "velmor: the stop gate of " + slug + " gave way after " +
                                std::to_string(loop_engine::GATE_BLOCK_CAP) + " blocks in loop " +
                                loop_name + "; still unmet: " + unmet;
    if (auto answer = hook_common::notice_answer(form, message)) cli::echo(*answer);
    return cli::EXIT_OK;
  }
  const std::string reason = "velmor stop gate \u2014 change " + slug + ", loop " + loop_name +
                             " (block " + std::to_string(*fired) + " of " +
                             std::to_string(loop_engine::GATE_BLOCK_CAP) + "): " + unmet;
  cli::echo(hook_common::block_answer(form, reason));
  return cli::EXIT_OK;
}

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

// Each subcommand is built only when it runs (or help lists it): the hooks run `status` and
// `gate` on every session start and stop.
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
    return by_hand("loop start", [&] { return start(args); });
  });
  return cmd;
}

cli::Command advance_command() {
  cli::Command cmd("advance", "Move the change to another loop and/or reload its waves.");
  cmd.argument("slug").required(false).offers_live(&groundwork::slugs_in_flight);
  cmd.option({"--to"})
      .metavar("LOOP")
      .offers([] {
        return std::vector<std::string>(loop_engine::LOOPS.begin(), loop_engine::LOOPS.end());
      })
      .help("Loop to move to: spec, implement, review or commit.");
  cmd.option({"--waves-from"}, "waves_from")
      .metavar("FILE")
      .help("Tasks file to read the wave tasks from.");
  cmd.flag({"--json"}, "as_json").help("Print the new state as JSON.");
  cmd.callback([](cli::Context& ctx) {
    const AdvanceArgs args{ctx.text("slug"), ctx.text("to"), ctx.text("waves_from"),
                           ctx.flag("as_json")};
    return by_hand("loop advance", [&] { return advance(args); });
  });
  return cmd;
}

cli::Command status_command() {
  cli::Command cmd("status",
                   "Loop and ledger state of a change: SLUG, else the one this shell's session is "
                   "bound to, else the only change in flight.");
  cmd.argument("slug").required(false).offers_live(&groundwork::slugs_in_flight);
  cmd.flag({"--brief"}).help("One line.");
  cmd.flag({"--json"}, "as_json").help("Print the status summary and the gate verdict as JSON.");
  cmd.flag({"--from-hook"})
      .help("Run from an agent's hook: answer as the agent's session context; always exit 0.");
  cmd.option({"--agent"}, "agent_")
      .offers(&agents::registry::adapter_names)
      .help("Agent id (hook rows pass this).");
  cmd.callback([](cli::Context& ctx) { return status(ctx); });
  return cmd;
}

cli::Command report_command() {
  cli::Command cmd(
      "report",
      "Full process view of a change: milestones, waves, review, gate, chain and impact.");
  cmd.argument("slug").required(false).offers_live(&groundwork::slugs_in_flight);
  cmd.flag({"--json"}, "as_json").help("Print the report as JSON.");
  cmd.callback([](cli::Context& ctx) {
    const std::optional<std::string> slug = ctx.text("slug");
    const bool as_json = ctx.flag("as_json");
    return by_hand("loop report", [&] { return report(slug, as_json); });
  });
  return cmd;
}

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
    if (base::is_blank(args.reason))
      throw cli::UsageError("Invalid value for '--reason': say why the change is abandoned");
    return by_hand("loop abandon", [&] { return abandon(args); });
  });
  return cmd;
}

cli::Command gate_command() {
  cli::Command cmd("gate",
                   "Stop gate: hold back the end of the agent's turn while the change's loop "
                   "criteria are unmet.");
  cmd.option({"--agent"}, "agent_")
      .offers(&agents::registry::adapter_names)
      .help("Agent id; decides the answer's format.");
  cmd.callback([](cli::Context& ctx) {
    const std::optional<std::string> agent = ctx.text("agent_");
    return hook_common::guarded(log(), "loop gate", [&] { return gate_body(agent); });
  });
  return cmd;
}

}  // namespace

cli::Command loop() {
  cli::Command group = cli::Command::group("loop", kLoopHelp);
  group.add_lazy("start", &start_command);
  group.add_lazy("advance", &advance_command);
  group.add_lazy("status", &status_command);
  group.add_lazy("report", &report_command);
  group.add_lazy("gate", &gate_command);
  group.add_lazy("abandon", &abandon_command);
  group.add_lazy("watch", &loop_watch::watch_command);
  return group;
}

}  // namespace velmor::commands::loop_cmd
