// `ledger mark`: one validated milestone appended to a change's ledger, by hand or from an
// agent's hook.

#include <algorithm>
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
#include "velmor/commands/ledger_verbs.hpp"
#include "velmor/commands/ledger_verbs_internal.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/attestation/change_status.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/end/change_seal_abandon.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"
#include "velmor/services/record/settle.hpp"

namespace velmor::commands::ledger_verbs {

namespace fs = std::filesystem;
namespace output = display::output;
namespace ledger_engine = services::ledger_engine;
namespace loop_engine = services::loop_engine;
using base::Json;

namespace {
using velmor::base::find_member;
using velmor::base::object_member;
using velmor::base::text_form;
using velmor::base::truthy;

constexpr auto& log = base::log<"velmor_precommit.commands.ledger_verbs">;

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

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
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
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
std::optional<HookMilestone> enrich_from_hook(const std::string& kind, const Json& payload,
                                              const Json& evidence) {
  if (std::find(HOOK_MARKABLE_KINDS.begin(), HOOK_MARKABLE_KINDS.end(), kind) ==
      HOOK_MARKABLE_KINDS.end()) {
    return std::nullopt;
  }
  if (kind != "spec-approved") return std::nullopt;
  const Json* tool_name = find_member(payload, "tool_name");
  if (tool_name == nullptr || !tool_name->is_string() ||
      tool_name->get_ref<const std::string&>() != "ExitPlanMode") {
    return std::nullopt;
  }
  // Claude Code sends the plan in `tool_input`, or (newer releases) an empty `tool_input` and
  // the plan in `tool_response`.
  const Json* plan = nullptr;
  for (const char* part : {"tool_input", "tool_response"}) {
    const Json* holder = find_member(payload, part);
    const Json* candidate = holder != nullptr ? find_member(*holder, "plan") : nullptr;
    if (candidate != nullptr && candidate->is_string() &&
        !base::is_blank(candidate->get_ref<const std::string&>())) {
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
  return head_hash != nullptr && truthy(*head_hash) && new_hash != nullptr &&
         *head_hash == *new_hash;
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
  const std::optional<std::string> payload_session_id = groundwork::payload_session_id(payload);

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
    return groundwork::guarded(log(), "ledger mark", [&args] { return mark_from_hook(args); });
  return cli::run_reporting_failures(
      [&args] { return mark_by_hand(args); },
      [](const std::exception& e) {
        output::error("ledger mark failed: " + output::escape(e.what()));
        return EXIT_FAILURE;
      });
}

}  // namespace

void add_mark(cli::Command& group) {
  cli::Command& mark_cmd =
      group.command("mark", "Append a validated milestone to the active change's ledger.");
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
}

}  // namespace velmor::commands::ledger_verbs
