#include "velmor/commands/ledger_verbs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/registry.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/cli/help_text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/change_status.hpp"
#include "velmor/services/loop/change_seal.hpp"
#include "velmor/services/loop/change_seal_abandon.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"
#include "velmor/services/record/settle.hpp"

namespace velmor::commands::ledger_verbs {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace output = display::output;
namespace ledger_engine = services::ledger_engine;
namespace loop_engine = services::loop_engine;
using base::Json;

namespace {
using velmor::base::join;
using velmor::base::find_member;
using velmor::base::truthy;

constexpr auto& log = base::log<"velmor_precommit.commands.ledger_verbs">;

// ---- reading stored values ----------------------------------------------------------------------

// A nested mapping of a stored record. Hand-edited or foreign ledgers may hold anything
// there; what is not a mapping reads as an empty one.
using base::object_member;

using base::text_form;

// A `--slug` becomes a file name below `.velmor/`: anything but a plain slug, an empty one
// included, is refused before it reaches a path.
void require_slug(const std::optional<std::string>& slug) {
  if (slug && !ledger_engine::is_valid_slug(*slug)) {
    throw cli::CommandError("invalid slug: " + base::quoted_form(*slug) + " (" +
                            std::string(ledger_engine::SLUG_RULE) + ")");
  }
}

// "[<slug>]" for a markup line; the brackets are ours, the slug prints literally.
std::string slug_badge(std::string_view slug) { return output::escape("[" + std::string(slug) + "]"); }

// Resolution for an interactive invocation that may not create a change.
loop_engine::ResolveOptions without_minting(const std::optional<std::string>& explicit_slug) {
  loop_engine::ResolveOptions options;
  options.explicit_ = explicit_slug;
  options.allow_mint = false;
  return options;
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// ---- mark -------------------------------------------------------------------------------------

struct MarkArgs {
  std::string kind;
  std::optional<std::string> slug;
  std::optional<std::string> ref;
  std::optional<std::int64_t> round;
  std::vector<std::string> evidence;
  bool from_hook = false;
  std::optional<std::string> agent;
  bool as_json = false;
};

// The evidence mapping of `--evidence key=value` pairs. A value of decimal digits is stored as
// an integer unless it does not fit 64 bits; everything else stays text.
Json parse_evidence(const std::vector<std::string>& pairs) {
  Json evidence = Json::object();
  for (const std::string& pair : pairs) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw cli::UsageError("evidence must be key=value, got " + base::quoted_form(pair));
    }
    const std::string key = pair.substr(0, eq);
    const std::string value = pair.substr(eq + 1);
    const bool digits =
        !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::optional<std::int64_t> number = digits ? base::parse_int(value) : std::nullopt;
    if (number) {
      evidence[key] = *number;
    } else {
      evidence[key] = value;
    }
  }
  return evidence;
}

struct HookMilestone {
  std::string kind;
  Json evidence;
};

// What a hook payload contributes to the milestone, or nullopt when the hook records nothing.
// A plan approval carries its source and the hash of the plan text exactly as received.
std::optional<HookMilestone> enrich_from_hook(const std::string& kind, const Json& payload, const Json& evidence) {
  if (std::find(HOOK_MARKABLE_KINDS.begin(), HOOK_MARKABLE_KINDS.end(), kind) == HOOK_MARKABLE_KINDS.end()) {
    return std::nullopt;
  }
  if (kind != "spec-approved") return std::nullopt;
  const Json* tool_name = find_member(payload, "tool_name");
  if (tool_name == nullptr || !tool_name->is_string() || tool_name->get_ref<const std::string&>() != "ExitPlanMode") {
    return std::nullopt;
  }
  // Claude Code sends the plan in `tool_input`, or (newer releases) an empty `tool_input` and
  // the plan in `tool_response`.
  const Json* plan = nullptr;
  for (const char* part : {"tool_input", "tool_response"}) {
    const Json* holder = find_member(payload, part);
    const Json* candidate = holder != nullptr ? find_member(*holder, "plan") : nullptr;
    if (candidate != nullptr && candidate->is_string() && !base::is_blank(candidate->get_ref<const std::string&>())) {
      plan = candidate;
      break;
    }
  }
  if (plan == nullptr) return std::nullopt;
  Json enriched = evidence;
  if (!enriched.contains("source")) enriched["source"] = *tool_name;
  enriched["plan_hash"] = base::sha256_hex(plan->get_ref<const std::string&>());
  return HookMilestone{kind, std::move(enriched)};
}

// Whether the ledger's last record is this very plan approval (hooks may fire twice for one
// approval, at the same moment too). Any other kind is never a duplicate.
bool duplicate_at_head(const std::optional<Json>& last, const std::string& kind,
                       const Json& evidence) {
  if (!last) return false;
  const Json& head = object_member(*last, "data");
  const Json* head_kind = find_member(head, "kind");
  if (head_kind == nullptr || *head_kind != kind) return false;
  if (kind != "spec-approved") return false;
  const Json* head_hash = find_member(object_member(head, "evidence"), "plan_hash");
  const Json* new_hash = find_member(evidence, "plan_hash");
  return head_hash != nullptr && truthy(*head_hash) && new_hash != nullptr && *head_hash == *new_hash;
}

// Who records the milestone, found as every command finds it: the agent `--agent` names (kept
// even when no adapter has that name), else VELMOR_AGENT, else the agent whose shell runs the
// command; its session the payload's, else the one the identity finds.
struct Recorder {
  loop_engine::FoundIdentity found;
  std::optional<std::string> agent;
  std::optional<std::string> session_id;
};

Recorder recorder(const fs::path& repo_root, const std::optional<std::string>& agent_option,
                  const std::optional<std::string>& payload_session_id) {
  Recorder who;
  who.found = loop_engine::find_identity(
      {.agent = agent_option, .session_id = payload_session_id, .workspace = repo_root});
  who.agent = non_empty(agent_option);
  if (!who.agent) who.agent = who.found.agent;
  who.session_id = non_empty(payload_session_id);
  if (!who.session_id && who.found.identity) who.session_id = who.found.identity->session_id;
  return who;
}

// A `--slug` that is no slug, an empty one included, never becomes part of a path. The refusal
// reads as the engine words it, so it prints after the usual "ledger mark failed: " prefix.
void require_mark_slug(const std::optional<std::string>& slug) {
  if (slug && !ledger_engine::is_valid_slug(*slug)) {
    throw ledger_engine::LedgerValidationError("invalid slug: " + base::quoted_form(*slug) + " (" +
                                               std::string(ledger_engine::SLUG_RULE) + ")");
  }
}

// The kinds that end a change: written by the seal and the abandon, never by a mark.
bool written_by_velmor_alone(std::string_view kind) {
  return kind == "sealed" || kind == services::change_seal::ABANDONED;
}

// The last steps of both modes: the append and the output.
// The refusal of a mark on a change that ended: it names the commit the change was sealed at,
// or says it was abandoned.
std::string sealed_refusal(const fs::path& repo_root, const std::string& slug,
                           std::string_view while_what) {
  // Another mark may have begun a new change of the slug since: the ended one is the newest.
  std::string ended = " was sealed";
  if (services::change_seal::newest_abandonment(repo_root, slug)) {
    ended = " was abandoned";
  } else if (auto commit = services::change_seal::newest_sealed_commit(repo_root, slug)) {
    ended += " at " + commit->substr(0, 7);
  }
  return "change " + slug + ended + std::string(while_what) +
         "; nothing recorded (begin a new change of it with `velmor loop start " + slug + "`)";
}

// How the newest change of the slug ended (" was sealed at <sha>", " was abandoned") while no
// change of it is in flight; nullopt when one is, or none ended.
std::optional<std::string> ended_change(const fs::path& repo_root, const std::string& slug) {
  const std::optional<services::change_seal::SealedChange> ended =
      services::change_seal::sealed_in_place_of(repo_root, slug);
  if (!ended) return std::nullopt;
  if (const std::optional<std::string> commit =
          services::change_seal::sealed_commit(ended->records)) {
    return " was sealed at " + commit->substr(0, 7);
  }
  return services::change_seal::newest_abandonment(repo_root, slug)
             ? std::optional<std::string>(" was abandoned")
             : std::nullopt;
}

int record_milestone(const MarkArgs& args, const fs::path& repo_root, const std::string& slug,
                     const std::string& kind, const Json& evidence, const Recorder& who,
                     std::function<void(const std::optional<Json>&)> locked_check = {}) {
  Json record;
  try {
    record = ledger_engine::mark_milestone(
        repo_root, slug, kind,
        {.ref = args.ref,
         .round = args.round,
         .evidence = evidence.empty() ? std::nullopt : std::optional<Json>(evidence),
         .agent = who.agent,
         .session_id = who.session_id,
         .provenance = args.from_hook ? "harness" : "self",
         .locked_check = std::move(locked_check)});
  } catch (const ledger_engine::LedgerMovedError&) {
    throw ledger_engine::LedgerValidationError(
        sealed_refusal(repo_root, slug, " while this mark waited for its ledger"));
  }

  if (args.as_json) {
    cli::echo(base::dump_json_strict(record, base::JsonStyle::spaced));
  } else if (!args.from_hook) {
    output::success(slug_badge(slug) + " " + output::escape(kind) + " recorded (seq " +
                    output::escape(text_form(record.at("seq"))) + ")");
  }
  return cli::EXIT_OK;
}

// A hook row: records only what the payload shows (a plan approval), to the change bound to
// exactly this agent session; ends silently (status 0) wherever it has nothing to record.
int mark_from_hook(const MarkArgs& args) {
  const fs::path repo_root = groundwork::get_repo_root();
  const Json config = groundwork::load_local_config(repo_root);
  const Json* harness = find_member(config, "harness");
  if (harness != nullptr && !harness->is_null()) {
    if (!harness->is_object()) throw std::runtime_error("harness is not a mapping");
    const Json* loops = find_member(*harness, "loops");
    if (loops != nullptr && loops->is_boolean() && !loops->get<bool>()) return cli::EXIT_OK;
  }
  const std::optional<Json> payload = groundwork::read_hook_payload();
  const std::optional<std::string> payload_session_id = hook_common::payload_session_id(payload);

  const Json evidence = parse_evidence(args.evidence);
  if (written_by_velmor_alone(args.kind)) {
    log().debug("ledger mark {} from a hook: only velmor writes it; nothing recorded", args.kind);
    return cli::EXIT_OK;
  }
  if (!payload) return cli::EXIT_OK;
  std::optional<HookMilestone> hook = enrich_from_hook(args.kind, *payload, evidence);
  if (!hook) return cli::EXIT_OK;
  require_mark_slug(args.slug);

  const Recorder who = recorder(repo_root, args.agent, payload_session_id);
  std::optional<std::string> slug =
      loop_engine::resolve_session_slug(repo_root, {.explicit_ = args.slug, .found = &who.found});
  if (!slug) return cli::EXIT_OK;
  // A commit made with git's hooks off is judged first, without this mark, and a seal cut short
  // is finished: the change either ended records nothing.
  if (services::settle::settle(repo_root, {.change = ledger_engine::Slug::parse(*slug)})
          .change_sealed) {
    log().debug("{}", sealed_refusal(repo_root, *slug, ""));
    return cli::EXIT_OK;
  }
  // Tested under the append's lock, so that two hooks of one approval record it once.
  struct AlreadyRecorded {};
  try {
    return record_milestone(args, repo_root, *slug, hook->kind, hook->evidence, who,
                            [&hook](const std::optional<Json>& last) {
                              if (duplicate_at_head(last, hook->kind, hook->evidence))
                                throw AlreadyRecorded{};
                            });
  } catch (const AlreadyRecorded&) {
    return cli::EXIT_OK;
  }
}

// The engine's refusal of a kind that is none, with the kind it looks like when one does.
void require_kind(const std::string& kind) {
  try {
    ledger_engine::require_milestone_kind(kind);
  } catch (const ledger_engine::LedgerValidationError& e) {
    const std::vector<std::string> like =
        cli::help_text::close_matches(kind, ledger_engine::markable_kinds(), 1);
    if (like.empty()) throw;
    throw ledger_engine::LedgerValidationError(std::string(e.what()) + "\nDid you mean " +
                                               like.front() + "?");
  }
}

// A mark by hand: the change `--slug`, the binding or the single change in flight names;
// with none in flight a new ad-hoc change, with several an error.
int mark_by_hand(const MarkArgs& args) {
  const fs::path repo_root = groundwork::get_repo_root();
  const Json evidence = parse_evidence(args.evidence);
  // Before any slug is minted or bound, so that a typo in the kind leaves nothing behind.
  require_kind(args.kind);
  if (args.kind == "sealed") {
    throw ledger_engine::LedgerValidationError(
        "sealed is written only by velmor, at the commit that ends a change (git's post-commit "
        "hook, or velmor sync after a commit no hook saw); nothing recorded");
  }
  if (args.kind == services::change_seal::ABANDONED) {
    throw ledger_engine::LedgerValidationError(
        "abandoned is written only by velmor, when `velmor loop abandon <slug> --reason TEXT` "
        "ends a change without a commit; nothing recorded");
  }
  require_mark_slug(args.slug);

  // The change the caller's session is bound to: the same identity `loop start` bound it with.
  const Recorder who = recorder(repo_root, args.agent, std::nullopt);
  loop_engine::ResolveOptions options = without_minting(args.slug);
  options.found = &who.found;
  // A commit made with git's hooks off is judged first, without this mark, even within its
  // second, and a seal cut short is finished: the change either ended takes no mark.
  const std::optional<std::string> meant = loop_engine::choose_slug(repo_root, options).slug;
  if (services::settle::settle(
          repo_root, {.change = meant ? ledger_engine::Slug::parse(*meant) : std::nullopt})
          .change_sealed)
    throw ledger_engine::LedgerValidationError(sealed_refusal(repo_root, *meant, ""));
  options.allow_mint = true;
  const loop_engine::SlugChoice choice = loop_engine::choose_slug(repo_root, options);
  if (!choice.slug) {
    if (!choice.in_flight.empty()) {
      const std::string command = "velmor ledger mark " + args.kind;
      throw cli::CommandError(services::change_status::no_change_message(
          repo_root, choice.in_flight, command + " --slug <slug>", command));
    }
    throw std::runtime_error("no ad-hoc slug could be minted");
  }
  // A seal begun since (git's post-commit hook racing this mark) is finished before the mark
  // lands: the change it ends takes no mark.
  if (services::settle::settle(repo_root, {.change = ledger_engine::Slug::parse(*choice.slug)})
          .change_sealed)
    throw ledger_engine::LedgerValidationError(sealed_refusal(repo_root, *choice.slug, ""));
  if (const std::optional<std::string> ended = ended_change(repo_root, *choice.slug)) {
    // Only a slug named begins a new change of an ended one: a slug-less mark lands in a change
    // in flight or none.
    if (!args.slug)
      throw ledger_engine::LedgerValidationError(sealed_refusal(repo_root, *choice.slug, ""));
    output::warning(output::escape(*choice.slug + *ended + "; this begins a new change"));
  }
  return record_milestone(args, repo_root, *choice.slug, args.kind, evidence, who);
}

int mark(const cli::Context& ctx) {
  MarkArgs args;
  args.kind = ctx.text("kind").value_or("");
  args.slug = ctx.text("slug");
  args.ref = ctx.text("ref");
  args.round = ctx.integer("round_");
  args.evidence = ctx.texts("evidence");
  args.from_hook = ctx.flag("from_hook");
  args.agent = ctx.text("agent_");
  args.as_json = ctx.flag("as_json");

  if (args.from_hook)
    return hook_common::guarded(log(), "ledger mark", [&args] { return mark_from_hook(args); });
  return cli::run_reporting_failures([&args] { return mark_by_hand(args); }, [](const std::exception& e) {
    output::error("ledger mark failed: " + output::escape(e.what()));
    return EXIT_FAILURE;
  });
}

// ---- process and show -------------------------------------------------------------------------

struct Change {
  fs::path repo_root;
  std::string slug;
};

// The change that `--slug`, the binding or the single change in flight names; never mints.
// Without one: the error line naming what is in flight, and status 1.
Change resolve_change(const std::optional<std::string>& explicit_slug, std::string_view verb) {
  fs::path repo_root = groundwork::get_repo_root();
  require_slug(explicit_slug);
  loop_engine::SlugChoice choice =
      loop_engine::choose_slug(repo_root, without_minting(explicit_slug));
  if (!choice.slug) {
    const std::string command = "velmor ledger " + std::string(verb);
    output::error(output::escape(services::change_status::no_change_message(
        repo_root, choice.in_flight, command + " --slug <slug>", command)));
    throw cli::Exit(EXIT_FAILURE);
  }
  // What a seal cut short left is finished first: the change then reads as sealed.
  (void)services::settle::settle(repo_root, {.change = ledger_engine::Slug::parse(*choice.slug)});
  return {std::move(repo_root), std::move(*choice.slug)};
}

// One pass over the change's records: its ledger in flight, else, while no change of the slug
// is in flight, those of the newest one sealed (read whole: a sealed change grows no more).
class ChangeLedger {
 public:
  explicit ChangeLedger(const Change& change)
      : change_(change),
        sealed_(services::change_seal::sealed_in_place_of(change.repo_root, change.slug)) {}

  ledger_engine::PassResult pass(const std::function<bool(ledger_engine::LedgerEntry&)>& visit,
                                 const ledger_engine::PassOptions& options = {}) const {
    if (sealed_) return ledger_engine::read_pass(sealed_->records, visit, options);
    return ledger_engine::read_pass(change_.repo_root, change_.slug, visit, options);
  }
  // The sealed change read, when it is one.
  const services::change_seal::SealedChange* sealed() const {
    return sealed_ ? &*sealed_ : nullptr;
  }

 private:
  const Change& change_;
  std::optional<services::change_seal::SealedChange> sealed_;
};

std::string glint_line(std::string_view rendered_text) {
  return "  [dim]" + std::string(output::GLINT) + "[/dim] " + std::string(rendered_text);
}

void process(const cli::Context& ctx) {
  const Change change = resolve_change(ctx.text("slug"), "process");
  // The summary line needs only the counts; the JSON record carries the lists.
  const bool as_json = ctx.flag("as_json");
  json_shape::ProcessData data =
      ledger_engine::derive_process_data(change.repo_root, change.slug, as_json);
  if (!data.has_ledger) {
    if (auto sealed = services::change_seal::sealed_in_place_of(change.repo_root, change.slug)) {
      data = ledger_engine::derive_process_data(sealed->records, change.slug, as_json);
      // A chain that holds does not verify a sealed ledger rewritten since its seal.
      if (data.ledger &&
          services::attestation::check_sealed(change.repo_root, change.slug, sealed->records,
                                              sealed->folder.filename().string())
              .broken())
        data.ledger->chain_verified = false;
    }
  }
  if (as_json) {
    json_shape::emit(data);
    return;
  }
  if (!data.has_ledger) {
    output::console().print("  [dim]no ledger for " + output::escape(change.slug) + "[/dim]");
    return;
  }
  const std::int64_t records = data.ledger ? data.ledger->records : 0;
  const bool verified = data.ledger && data.ledger->chain_verified;
  const std::string rounds = data.review_rounds ? std::to_string(*data.review_rounds) : "None";
  output::console().print(glint_line(output::escape(change.slug) + "  records=" + std::to_string(records) +
                                     "  chain=" + (verified ? "\u2713" : "\u2717") + "  review_rounds=" + rounds));
}

// The parts of one record line of `show`: seq, time, kind (or event), round, ref, the test
// command and its exit status.
std::string record_text(ledger_engine::LedgerEntry& entry) {
  std::vector<std::string> parts;
  const std::optional<Json> seq = entry.value({"seq"});
  parts.push_back("#" + text_form(seq ? *seq : Json(nullptr)));
  const std::optional<Json> ts = entry.value({"ts"});
  parts.push_back(ts ? text_form(*ts) : "?");

  // Only what the line shows is read from the record; a `data` or `evidence` that is no
  // mapping holds nothing.
  const std::optional<Json> kind = entry.value({"data", "kind"});
  if (kind && truthy(*kind)) {
    parts.push_back(text_form(*kind));
  } else {
    const std::optional<Json> event = entry.value({"event"});
    parts.push_back(text_form(event ? *event : Json(nullptr)));
    // Which commit took the place of which (an amend of the commit a change was sealed at).
    if (event && *event == services::change_seal::REPLACED_EVENT) {
      const std::optional<Json> by = entry.value({"data", "commit"});
      const std::optional<Json> replaced = entry.value({"data", "replaces"});
      if (by && by->is_string() && replaced && replaced->is_string()) {
        parts.push_back(by->get<std::string>().substr(0, 7) + " replaces " +
                        replaced->get<std::string>().substr(0, 7));
      }
    }
  }
  const std::optional<Json> round = entry.value({"data", "round"});
  if (round && !round->is_null()) parts.push_back("round=" + text_form(*round));
  const std::optional<Json> ref = entry.value({"data", "ref"});
  if (ref && truthy(*ref)) parts.push_back(text_form(*ref));

  const std::optional<Json> cmd = entry.value({"data", "evidence", "cmd"});
  if (cmd && truthy(*cmd)) parts.push_back("`" + text_form(*cmd) + "`");
  const std::optional<Json> exit_code = entry.value({"data", "evidence", "exit"});
  if (exit_code && !exit_code->is_null()) parts.push_back("exit=" + text_form(*exit_code));
  return join(parts, "  ");
}

// A "sealed" record is worth its commit: one git does not have was written by no seal.
void say_sealed_commit(const Change& change, const std::string& commit) {
  const repo::GitAnswer known = repo::resolve_commit(change.repo_root, commit);
  const std::string at = output::escape(commit.substr(0, 7));
  if (known.failed()) {
    output::warning(slug_badge(change.slug) + " sealed at " + at +
                    ": not compared with git: " + output::escape(known.failure));
  } else if (!known.value) {
    output::error(slug_badge(change.slug) + " sealed at " + at +
                  ": git has no such commit: no seal wrote this record");
  }
}

// A sealed change's ledger against what the archived attestation of its commit pins of it: a
// ledger cut or rewritten since the seal no longer matches. The change is named by the commit it
// ends at now (an amend replaces the one its seal named).
void say_pin(const Change& change, const services::change_seal::SealedChange& sealed) {
  namespace attestation = services::attestation;
  const attestation::SealCheck check = attestation::check_sealed(
      change.repo_root, change.slug, sealed.records, sealed.folder.filename().string());
  if (check.state == attestation::SealCheck::State::broken) {
    output::error(slug_badge(change.slug) + " the sealed ledger's chain breaks at seq " +
                  std::to_string(check.broken_at) + ": a record in it was changed after the seal");
    return;
  }
  if (check.state == attestation::SealCheck::State::unsealed) {
    output::error(slug_badge(change.slug) +
                  " the sealed ledger holds no \"sealed\" record that counts: it was cut or "
                  "rewritten after the seal");
    return;
  }
  const std::string at = output::escape(
      services::change_seal::sealed_commit(sealed.records).value_or(check.sealed_at).substr(0, 7));
  switch (check.state) {
    case attestation::SealCheck::State::unpinned:
      output::warning(slug_badge(change.slug) + " the archived attestation of " + at +
                      " pins no sealed ledger: nothing to compare");
      return;
    case attestation::SealCheck::State::matches:
      output::success(slug_badge(change.slug) + " sealed at " + at +
                      ": matches its archived attestation (" + std::to_string(check.pin.records) +
                      " records, head " + output::escape(check.pin.head.substr(0, 12)) + ")");
      return;
    default:
      output::error(slug_badge(change.slug) + " sealed at " + at +
                    ": does not match its archived attestation, which pins " +
                    std::to_string(check.pin.records) + " records ending in " +
                    output::escape(check.pin.head.substr(0, 12)) + "; the sealed ledger holds " +
                    std::to_string(check.records) + " ending in " +
                    output::escape(check.head.substr(0, 12)) +
                    ": it was cut or rewritten after the seal");
  }
}

// Which change of the slug is shown, where the slug has had more than one: on standard error,
// so that the records alone stay on standard output.
void say_which_change(const Change& change, const ChangeLedger& ledger) {
  namespace seal = services::change_seal;
  std::string line;
  if (const seal::SealedChange* sealed = ledger.sealed()) {
    const std::optional<std::string> commit = seal::sealed_commit(sealed->records);
    line = "the change " + (commit ? "sealed at " + commit->substr(0, 7) : std::string("ended")) +
           "; none of it is in flight";
  } else if (const std::optional<std::string> commit =
                 seal::newest_sealed_commit(change.repo_root, change.slug)) {
    line = "the change in flight; the one before it was sealed at " + commit->substr(0, 7);
  } else {
    return;
  }
  output::err_console().print(slug_badge(change.slug) + " [dim]" + output::escape(line) + "[/dim]");
}

// What the verifying pass found besides the chain: the records `ledger mark` would have
// refused (seq, why), and the commit a sealed change was sealed at.
struct VerifyFindings {
  std::vector<std::pair<std::string, std::string>> refused;
  std::optional<std::string> sealed_at;
};

// The verification lines of `ledger show --verify`.
void say_verified(const Change& change, const ChangeLedger& ledger,
                  const ledger_engine::PassResult& first, const VerifyFindings& found) {
  if (first.chain.ok) {
    output::success(slug_badge(change.slug) + " chain verified (" + std::to_string(first.records) +
                    " records)");
  } else {
    output::error(slug_badge(change.slug) + " chain BROKEN at seq " +
                  (first.chain.first_bad_seq ? std::to_string(*first.chain.first_bad_seq)
                                             : std::string("None")));
  }
  if (first.oversized > 0) {
    output::error(slug_badge(change.slug) + " " + std::to_string(first.oversized) +
                  " line(s) over " + std::to_string(ledger_engine::RECORD_CAP >> 20) +
                  " MiB skipped: a record that large is never credited");
  }
  for (const auto& [seq, why] : found.refused) {
    output::error(slug_badge(change.slug) + " seq " + output::escape(seq) +
                  " not credited: ledger mark would have refused it: " + output::escape(why));
  }
  if (found.sealed_at) {
    const services::change_seal::SealedChange* sealed = ledger.sealed();
    say_sealed_commit(
        change,
        sealed != nullptr
            ? services::change_seal::sealed_commit(sealed->records).value_or(*found.sealed_at)
            : *found.sealed_at);
  }
  if (ledger.sealed() != nullptr) say_pin(change, *ledger.sealed());
}

// Records are printed as they are read. The verification line comes first and the last N
// records need the count, so those read the ledger twice, the second time no further than the
// first did.
void show(const cli::Context& ctx) {
  const Change change = resolve_change(ctx.text("slug"), "show");
  const ChangeLedger ledger(change);
  say_which_change(change, ledger);
  const bool verify = ctx.flag("verify");
  const std::optional<std::int64_t> limit = ctx.integer("limit");
  const bool as_json = ctx.flag("as_json");

  // The records `--limit` leaves out: all but the last N for N > 0, the first N for -N.
  std::uint64_t skipped = 0;
  // -(INT64_MIN) does not fit; any negative limit that large leaves out everything.
  if (limit && *limit < 0) skipped = 0 - static_cast<std::uint64_t>(*limit);
  ledger_engine::PassOptions second{.verify = false};
  // Of the records that verify: those `ledger mark` would have refused, and the commit a sealed
  // change was sealed at.
  std::vector<std::pair<std::string, std::string>> refused;
  std::optional<std::string> sealed_at;
  if (verify || (limit && *limit > 0)) {
    const ledger_engine::PassResult first = ledger.pass(
        [&](ledger_engine::LedgerEntry& entry) {
          if (!verify) return true;
          if (!entry.refusal().empty()) {
            const std::optional<Json> seq = entry.value({"seq"});
            refused.emplace_back(text_form(seq ? *seq : Json(nullptr)), entry.refusal());
          } else if (!sealed_at && entry.counts() && entry.kind() == "sealed") {
            const std::optional<Json> commit = entry.value({"data", "evidence", "commit"});
            if (commit && commit->is_string()) sealed_at = commit->get<std::string>();
          }
          return true;
        },
        {.verify = verify});
    second.byte_limit = first.bytes;
    const auto total = static_cast<std::uint64_t>(first.records);
    if (limit && *limit > 0) {
      const auto keep = static_cast<std::uint64_t>(*limit);
      skipped = keep >= total ? 0 : total - keep;
    }
    if (verify) say_verified(change, ledger, first, {refused, sealed_at});
  }

  bool any = false;
  const output::HeldFlush held(output::console());
  ledger.pass(
      [&](ledger_engine::LedgerEntry& entry) {
        if (static_cast<std::uint64_t>(entry.position()) <= skipped) return true;
        any = true;
        if (as_json) {
          cli::echo(base::dump_json_strict(entry.record(), base::JsonStyle::spaced));
        } else {
          output::console().print(glint_line(output::escape(record_text(entry))));
        }
        return true;
      },
      second);
  if (verify && !any && !as_json) output::console().print("  [dim](empty ledger)[/dim]");
}

// ---- the group ------------------------------------------------------------------------------

// Kept verbatim in help pages: every block follows a "\b" line.
constexpr const char* kLedgerHelp =
    "Record and inspect the process ledger for in-flight changes.\n"
    "\n"
    "\b\n"
    "Milestone kinds \u2014 how the work went:\n"
    "    spec-approved     a human approved the plan (--ref captures its hash)\n"
    "    wave-verified     a wave of a broken-down spec completed\n"
    "    review-round      one round of review happened (--round, rising)\n"
    "    review-clean      a review round found nothing blocking\n"
    "    tests-run         a test command ran (evidence: cmd, exit)\n"
    "    dod-checked       definition of done verified\n"
    "    sealed            the change closed at a commit\n"
    "    released          shipped\n"
    "\n"
    "\b\n"
    "Milestone kinds \u2014 what an auditor asks about the session:\n"
    "    bypassed-control  a gate, test run or attestation was skipped, and why\n"
    "    human-approved    a human approved the CHANGE (not just the plan)\n"
    "    rules-evaluated   rules evaluated, with per-rule outcomes\n"
    "    scope-changed     work moved outside its declared scope\n"
    "    gate-yield        the stop gate held the agent until a gate was met\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor ledger mark review-clean --round 2\n"
    "    velmor ledger mark spec-approved --ref .velmor/changes/my-change/design.md\n"
    "    velmor ledger mark bypassed-control --evidence control=tests --evidence why=\"flaky "
    "suite, tracked in #412\"\n"
    "    velmor ledger mark human-approved --evidence by=tovik --evidence via=\"PR review\"\n"
    "    velmor ledger show --verify";

constexpr const char* kSlugHelp =
    "Change slug (default: the change this shell's session is bound to, else the only change in "
    "flight).";

}  // namespace

cli::Command ledger() {
  cli::Command group = cli::Command::group("ledger", kLedgerHelp);

  cli::Command& mark_cmd = group.command("mark", "Append a validated milestone to the active change's ledger.");
  // Only velmor writes "sealed" and "abandoned": offered, they would only be refused.
  mark_cmd.argument("kind").offers(&ledger_engine::markable_kinds);
  mark_cmd.option({"--slug"}).offers_live(&groundwork::slugs_in_flight).help(kSlugHelp);
  mark_cmd.option({"--ref"}).help("File this milestone attests to (hash captured).");
  mark_cmd.option({"--round"}, "round_")
      .integer()
      .help("Review round number (higher than the last).");
  mark_cmd.option({"--evidence"}).multiple().help("Evidence key=value (repeatable).");
  mark_cmd.flag({"--from-hook"})
      .help("Run from an agent's hook: read its payload on standard input; always exit 0.");
  mark_cmd.option({"--agent"}, "agent_")
      .offers(&agents::registry::adapter_names)
      .help(
          "Agent that records it (default: VELMOR_AGENT, else the agent whose shell runs the "
          "command).");
  mark_cmd.flag({"--json"}, "as_json").help("Print the appended record as JSON.");
  mark_cmd.callback([](cli::Context& ctx) { return mark(ctx); });

  cli::Command& process_cmd = group.command(
      "process", "The process section of a change's attestation, as its ledger gives it.");
  process_cmd.option({"--slug"}).offers_live(&groundwork::slugs_in_flight).help(kSlugHelp);
  process_cmd.flag({"--json"}, "as_json").help("Print it as JSON: {\"v\": 1, \"data\": {...}}.");
  process_cmd.callback([](cli::Context& ctx) { process(ctx); });

  cli::Command& show_cmd = group.command("show", "The ledger records of a change, one line each.");
  show_cmd.option({"--slug"}).offers_live(&groundwork::slugs_in_flight).help(kSlugHelp);
  show_cmd.option({"--limit"}).integer().help("Show only the last N records.");
  show_cmd.flag({"--verify"}).help("Verify the hash chain and report the result.");
  show_cmd.flag({"--json"}, "as_json").help("Print each record as one JSON line, as stored.");
  show_cmd.callback([](cli::Context& ctx) { show(ctx); });

  return group;
}

}  // namespace velmor::commands::ledger_verbs
