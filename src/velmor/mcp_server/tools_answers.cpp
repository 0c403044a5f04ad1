/*
 * Four tool handlers that answer from the rules cache and local rule documents, the memories, the
 * change loop and the branch history. Each one reads its arguments from the Call, asks the same
 * services the commands use, and builds two things from that result: a list of lines joined into
 * the text, and a JSON object with the same data. get_memories and the one_memory helper share
 * memory_json, so one memory has the same fields in a listing and in a full view. get_rules reads
 * the cached rules and may add the repository's own rule documents. It reports a problem only when
 * the project should have rules cached.
 */
#include <algorithm>
#include <chrono>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/display/history_view.hpp"
#include "velmor/display/output.hpp"
#include "velmor/mcp_server/tools.hpp"
#include "velmor/mcp_server/tools_internal.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/transport.hpp"
#include "velmor/services/attestation/change_status.hpp"
#include "velmor/services/cache/cache_reader.hpp"
#include "velmor/services/cache/project_cache.hpp"
#include "velmor/services/memory/context_scope.hpp"
#include "velmor/services/memory/memory_listing.hpp"
#include "velmor/services/memory/memory_service.hpp"
#include "velmor/services/record/history.hpp"
#include "velmor/services/rules/rules_answer.hpp"
#include "velmor/services/rules/rules_local.hpp"
#include "velmor/services/rules/rules_patterns.hpp"
#include "velmor/services/rules/rules_picking.hpp"
#include "velmor/services/rules/rules_service.hpp"

// The tools that answer from the rules, the memories, the change loop and the history.

namespace velmor::mcp_server::tools::detail {

namespace fs = std::filesystem;
namespace cache_reader = services::cache_reader;
namespace memory_service = services::memory_service;
namespace memory_listing = services::memory_listing;
namespace rules = services::rules;
namespace rules_answer = services::rules_answer;
namespace rules_local = services::rules_local;
using base::find_member;

namespace {

// The most a call that reaches the platform waits, as a hook does.
constexpr std::chrono::seconds kNetworkBound{5};

// The memory as the structured answer carries it; its content only when it is shown whole.
Json memory_json(const Json& memory, const std::string& label, bool whole) {
  // The key, name, description and category are always set, as text. The structure therefore has
  // the same members whether the metadata has them or not.
  Json out = Json::object();
  out["key"] = memory_service::memory_key(memory);
  out["name"] = memory_service::metadata_text(memory, "name");
  out["description"] = memory_service::metadata_text(memory, "description");
  out["category"] = memory_service::metadata_text(memory, "category");
  Json tags = Json::array();
  // Tags are read only when metadata.tags is an array. In any other case the tags member is still
  // an empty array.
  if (const Json* list = find_member(base::object_member(memory, "metadata"), "tags");
      list != nullptr && list->is_array()) {
    for (const Json& tag : *list) tags.push_back(base::text_or_empty(&tag));
  }
  out["tags"] = std::move(tags);
  // The memory's own scope wins. When it is empty, the label of the listing's source is used, so
  // every item carries some scope.
  const std::string scope = base::text_or_empty(find_member(memory, "scope"));
  out["scope"] = scope.empty() ? label : scope;
  // Content is included only for a full view. Listings carry metadata only, which keeps a browse
  // answer short.
  if (whole) out["content"] = base::text_or_empty(find_member(memory, "content"));
  return out;
}

// One memory in full: its heading, what it is about, and its body as stored, after `lines`.
ToolResult one_memory(const Json& memory, const std::string& label, std::vector<std::string> lines,
                      Json data) {
  // memory_json is called with whole set to true, so content exists, and get_ref on it below is
  // valid.
  const Json item = memory_json(memory, label, true);
  // The heading is "name (key)", or the key alone when there is no name. For example, name "Build
  // steps" with key "build-steps" gives "Build steps (build-steps)".
  lines.push_back(item["name"].get<std::string>().empty()
                      ? item["key"].get<std::string>()
                      : item["name"].get<std::string>() + " (" + item["key"].get<std::string>() +
                            ")");
  std::vector<std::string> about;
  if (!item["category"].get<std::string>().empty())
    about.push_back("category " + item["category"].get<std::string>());
  for (const Json& tag : item["tags"]) about.push_back("#" + tag.get<std::string>());
  // Scope is always appended, so this "about" line is never empty, even with no category and no
  // tags.
  about.push_back("scope " + item["scope"].get<std::string>());
  lines.push_back(base::join(about, ", "));
  if (!item["description"].get<std::string>().empty())
    lines.push_back(item["description"].get<std::string>());
  // This blank line separates the heading block from the body.
  lines.emplace_back("");
  ToolResult result;
  // The body as stored: line breaks kept, other control characters blanked.
  std::string body;
  const std::string& content = item["content"].get_ref<const std::string&>();
  for (std::string_view line : base::split_lines_basic(content))
    body += base::blank_controls(line) + '\n';
  // Each body line ends in '\n'. Only the last newline is dropped, so any blank lines inside the
  // body stay as stored.
  result.text = joined_lines(lines) + "\n" + body;
  if (!result.text.empty() && result.text.back() == '\n') result.text.pop_back();
  // The structure holds a one-item memories array. It then has the same shape as a listing, next
  // to the key, key_match and source members the caller built.
  data["memories"] = Json::array({item});
  result.structured = std::move(data);
  return result;
}

// The rules that apply as the structure lists them: name, type, the badge the text shows
// (`badge`: "enforcement" for a command, else the severity), and what the rule is about.
Json rules_listed(const std::vector<rules::RuleRef>& applying, std::string_view badge) {
  // badge is the member looked up on the rule: "enforcement" for a command, or "defaultSeverity"
  // for a phase. The output key is "enforcement" or "severity" to match. A rule that lacks the
  // member gets "". The description falls back to the title.
  Json listed = Json::array();
  for (const rules::RuleRef& ref : applying) {
    Json rule = Json::object();
    rule["name"] = ref.name;
    rule["type"] = ref.type;
    const Json* badge_value = find_member(*ref.rule, badge);
    rule[std::string(badge == "enforcement" ? "enforcement" : "severity")] =
        badge_value != nullptr ? base::yaml_text_form(*badge_value) : "";
    std::string about = base::text_or_empty(find_member(*ref.rule, "description"));
    if (about.empty()) about = base::text_or_empty(find_member(*ref.rule, "title"));
    rule["description"] = about;
    listed.push_back(std::move(rule));
  }
  return listed;
}

}  // namespace

ToolResult get_rules(const Call& call) {
  const fs::path& root = call.root;
  const Json& arguments = call.arguments;
  const std::optional<std::string> phase = text_argument(arguments, "phase");
  const std::optional<std::string> command = text_argument(arguments, "command");
  // Having both arguments fails, and so does having neither. text_argument gives nullopt for a
  // blank text, so a blank phase counts as absent.
  if (phase.has_value() == command.has_value()) {
    return ToolResult::failure(
        "Give a phase (session_start, pre_commit or pre_push) or a shell command, one of "
        "the two.");
  }
  const fs::path file = paths::rules_yaml(root);
  cache_reader::CacheDocument document = cache_reader::read_cache_document(file);
  const std::string detail = document.detail;
  const std::optional<Json> cache = std::move(document).mapping();
  // A missing cache file is not an error here: cache stays nullopt and the answer may still come
  // from local documents. A file that exists but cannot be read as a mapping fails, with the
  // reader's detail and advice on refilling it.
  if (!cache && cache_reader::cache_file_present(file)) {
    return ToolResult::failure(
        "The rules cache " + file.string() + " cannot be read" +
        (detail.empty() ? "" : ": " + detail) + ". " +
        services::project_cache::cache_fill_advice(file.filename().string(),
                                                   services::project_cache::platform_link(root)));
  }
  std::vector<rules::RuleRef> picked;
  std::vector<rules::RuleRef> applying;
  // Without a cache, both picked and applying stay empty. Guardrails are then computed from no
  // rules.
  if (cache) {
    picked = rules::picked_rules(*cache);
    applying =
        phase ? rules::rules_for_phase(picked, *phase) : rules::rules_for_command(picked, *command);
  }
  const std::optional<std::string_view> at =
      phase ? std::optional<std::string_view>(*phase) : std::nullopt;
  // As the hooks give them: at a phase that has them, and beside the rules a command meets.
  std::optional<rules_local::LocalRules> local;
  // Local documents are read only at points where the hooks show them. For a command, that is only
  // when at least one enforced rule matched, so a command that meets no rule gets no documents.
  if (rules_answer::gives_local_rules(at) && (phase || !applying.empty()))
    local = rules_local::read_local_rules(root, rules_answer::LOCAL_RULES_CAPS);
  Json data = Json::object();
  if (phase) {
    data["phase"] = *phase;
  } else {
    data["command"] = *command;
  }
  // Reached only with neither cached rules nor local documents. A connected link fails with a
  // hint. A repository with no configured documents gets advice as a normal answer with an empty
  // rules list. A repository whose documents are configured but were not read here falls through
  // and gets the heading plus "No rule applies".
  if (!cache && !local) {
    // A linked project should have its rules cached; a local repository may have none, and
    // is told how to give agents some unless it names its own documents already.
    const services::project_cache::PlatformLink link = services::project_cache::platform_link(root);
    if (link.connected())
      return ToolResult::failure(rules_answer::no_rules_hint(true, link.linked, link.key_set));
    if (!rules_local::configured(root)) {
      ToolResult none;
      none.text = std::string(rules_answer::no_rules_advice());
      data["rules"] = Json::array();
      data["advice"] = none.text;
      none.structured = std::move(data);
      return none;
    }
  }
  const std::string_view badge = phase ? "defaultSeverity" : "enforcement";
  std::vector<std::string> lines{std::string(rules_answer::answer_heading(at))};
  const std::vector<std::string> named = rules_answer::rule_lines(applying, badge);
  lines.insert(lines.end(), named.begin(), named.end());
  if (local) {
    const std::vector<std::string> given = rules_answer::local_rules_lines(*local);
    lines.insert(lines.end(), given.begin(), given.end());
  }
  std::vector<std::string> guardrails;
  // Guardrails are checked against the staged files, and only at pre_commit.
  if (phase && *phase == "pre_commit")
    guardrails = rules_answer::guardrail_lines(rules::staged_guardrails(root, picked));
  lines.insert(lines.end(), guardrails.begin(), guardrails.end());
  // A size of one means nothing followed the heading: no rule, no local document line and no
  // guardrail. The fallback sentence keeps the answer from being a bare heading.
  if (lines.size() == 1)
    lines.push_back(phase ? "No rule applies at " + *phase + "."
                          : "No enforced rule matches this command.");

  ToolResult result;
  result.text = joined_lines(lines);
  data["rules"] = rules_listed(applying, badge);
  if (local) data["local_rules"] = rules_answer::local_rules_json(*local);
  // The guardrails member is present only at pre_commit, even when empty, so its presence shows
  // they were checked.
  if (phase && *phase == "pre_commit") data["guardrails"] = guardrails;
  result.structured = std::move(data);
  return result;
}

ToolResult get_loop_status(const Call& call) {
  // The caller starts with the server's agent. The session id is filled below when the request's
  // _meta carries one.
  services::change_status::Caller caller{.agent = call.agent};
  // An agent that hands its session to the server with each call (Codex CLI) names it here.
  const Json& turn = base::object_member(call.meta, "x-codex-turn-metadata");
  // thread_id is tried before session_id, and the first text found is kept. When both are present,
  // thread_id wins.
  for (const char* key : {"thread_id", "session_id"}) {
    if (const Json* id = text_member(turn, key); id != nullptr && !caller.session_id)
      caller.session_id = id->get<std::string>();
  }
  services::change_status::ChangeStatus status;
  // A LoopError, such as no change being found for the caller, becomes a normal answer rather than
  // a failure. The text has its control characters blanked, while the structure keeps the raw
  // reason with a null slug.
  try {
    status = services::change_status::caller_status(call.root, caller);
  } catch (const services::loop_engine::LoopError& e) {
    ToolResult none;
    none.text = "velmor: " + base::blank_controls(e.what());
    none.structured = Json::object({{"slug", nullptr}, {"reason", e.what()}});
    return none;
  }
  const services::loop_engine::StatusSummary& summary = status.summary;
  const services::loop_engine::GateVerdict& verdict = status.verdict;
  std::vector<std::string> lines;
  const std::vector<std::string> kinds = services::change_status::progress_kinds(summary);
  lines.push_back("velmor: change " + summary.slug + ", loop " + summary.loop.value_or("none"));
  lines.push_back("credited milestones: " +
                  (kinds.empty() ? std::string("none") : base::join(kinds, ", ")));
  // The waves line appears only when the change has waves. For example, 2 of 3 verified with next
  // wave "w3" gives "waves: 2/3 verified, next w3".
  if (summary.waves_total > 0) {
    lines.push_back("waves: " + std::to_string(summary.waves_verified) + "/" +
                    std::to_string(summary.waves_total) + " verified" +
                    (summary.next_wave ? ", next " + *summary.next_wave : ""));
  }
  lines.push_back("review: round " + std::to_string(summary.review_round) +
                  (summary.review_clean ? ", clean" : ", not clean"));
  lines.push_back("ledger: " + std::to_string(summary.records) + " record(s)");
  if (!summary.chain.ok) {
    // A broken chain with no known sequence prints seq 0. The structure keeps the absent value as
    // null in first_bad_seq.
    lines.push_back("chain BROKEN at seq " +
                    std::to_string(summary.chain.first_bad_seq.value_or(0)) +
                    ": nothing from there on is credited");
  }
  if (status.pin_broken) lines.emplace_back(services::change_status::PIN_BROKEN);
  for (const Json& bypass : summary.bypasses)
    lines.push_back("bypassed-control: " + services::change_status::bypass_text(bypass));
  for (const std::string& unmet : verdict.unmet) lines.push_back("unmet: " + unmet);
  if (verdict.capped)
    lines.emplace_back("review capped: the round cap is reached without a clean round");
  // The gate is met only when nothing is unmet and the review round cap was not reached. Otherwise
  // the unmet and capped lines above explain why.
  if (verdict.unmet.empty() && !verdict.capped) lines.emplace_back("gate: met");
  ToolResult result;
  result.text = joined_lines(lines);
  // The summary's own JSON is extended with the gate verdict, the chain check and the bypasses, so
  // the structure carries every line of the text.
  Json data = summary.to_json();
  data["gate"] = verdict.to_json();
  data["chain_verified"] = status.verified();
  data["first_bad_seq"] = base::optional_json(summary.chain.first_bad_seq);
  data["bypasses"] = Json(summary.bypasses);
  result.structured = std::move(data);
  return result;
}

ToolResult get_history(const Call& call) {
  const fs::path& root = call.root;
  const Json& arguments = call.arguments;
  std::int64_t limit = HISTORY_DEFAULT_LIMIT;
  // An absent or null limit keeps the default of 10. A value as_int64 cannot read becomes 0 and
  // fails in the same way as 0 or a negative number.
  if (const Json* given = find_member(arguments, "limit"); given != nullptr && !given->is_null()) {
    limit = base::as_int64(*given).value_or(0);
    if (limit < 1) return ToolResult::failure("limit must be 1 or more.");
  }
  // The request is checked against the cap before clamping, so the answer can say it was cut. For
  // example, limit 80 walks 50 commits and adds the "at most 50" line, and the structure reports
  // limit 50.
  const bool capped = limit > HISTORY_LIMIT_CAP;
  limit = std::min(limit, HISTORY_LIMIT_CAP);
  services::history::Query query;
  query.limit = limit;
  query.cwd = root;
  display::json_shape::HistoryData data;
  const services::history::Summary summary =
      services::history::walk(root, query, [&](const display::json_shape::HistoryEntry& entry) {
        data.entries.push_back(entry);
        return true;
      });
  data.totals = summary.totals;

  std::vector<std::string> lines;
  if (capped)
    lines.push_back("velmor: at most " + std::to_string(HISTORY_LIMIT_CAP) + " commits a call.");
  if (summary.no_commits) lines.emplace_back("velmor: no commits yet on this branch.");
  for (const display::json_shape::HistoryEntry& entry : data.entries) {
    // A blank line comes before an entry only when something precedes it. The first entry
    // therefore does not open with an empty line unless a note came first.
    if (!lines.empty()) lines.emplace_back("");
    for (const std::string& line : display::history_view::entry_lines(entry))
      lines.push_back(display::output::render_markup(line, false));
  }
  if (summary.unreadable_notes > 0) {
    lines.push_back("velmor: " + std::to_string(summary.unreadable_notes) +
                    " note line(s) of another version read as no record.");
  }
  // The totals line always ends the text, even with no commits. It is set apart by a blank line
  // only when lines came before it.
  if (!lines.empty()) lines.emplace_back("");
  lines.push_back(
      display::output::render_markup(display::history_view::totals_line(data.totals), false));
  ToolResult result;
  result.text = joined_lines(lines);
  // The structure is the history view's JSON plus the clamped limit and the two conditions that
  // the text reports as notes.
  Json structured = data.to_json();
  structured["limit"] = limit;
  structured["no_commits"] = summary.no_commits;
  structured["unreadable_notes"] = summary.unreadable_notes;
  result.structured = std::move(structured);
  return result;
}

ToolResult get_memories(const Call& call) {
  const Json& arguments = call.arguments;
  memory_listing::ListingRequest request;
  request.key = text_argument(arguments, "key");
  // The filter slots are positional: search, category, an unused third slot, then tag.
  request.filters = {text_argument(arguments, "search"), text_argument(arguments, "category"),
                     std::nullopt, text_argument(arguments, "tag")};
  // Repo root and API URL always come from the automatic scope. The project id and API key are
  // passed only when that scope is connected, so an unconnected scope cannot send a key.
  services::context_scope::AutoScope scope = services::context_scope::find_auto_scope();
  services::context_scope::resolve_auto_api(scope);
  request.where.scope = "auto";
  request.where.repo_root = std::move(scope.repo_root);
  request.where.api_url = std::move(scope.api_url);
  if (scope.connected()) {
    request.where.scope_id = std::move(scope.project_id);
    request.where.api_key = std::move(scope.api_key);
  }
  // The bound lives until the end of the function. It covers list_memories, so any platform
  // request there waits at most kNetworkBound, 5 seconds.
  const velmor::protocol::transport::NetworkBound bound(kNetworkBound);
  const memory_listing::MemoryListing listing = memory_listing::list_memories(request);

  std::vector<std::string> notes;
  for (const std::string& problem : listing.problems)
    notes.push_back("note: skipped personal store file " + problem);
  if (!listing.project_error.empty()) {
    notes.push_back("note: project memories unavailable (" + listing.project_error +
                    "); showing personal scope");
  }
  // Notes open the text, and the structure carries them as well, in its notes member.
  std::vector<std::string> lines = notes;
  const std::optional<std::string> source = memory_listing::display_scope(listing.source);
  // display_scope may give nullopt. "None" then labels memories that lack their own scope, while
  // the structure's source stays null.
  const std::string label = source.value_or("None");
  const std::vector<Json>& shown = listing.memories;
  // A full view needs a key lookup (key_match set) that left exactly one memory. For example, a
  // fuzzy match shows the "No exact key" line and then that memory in full.
  const bool whole = !listing.key_match.empty() && shown.size() == 1;
  if (listing.key_match == "fuzzy") {
    lines.push_back("No exact key '" + *request.key + "'; showing '" +
                    memory_service::memory_key(shown.front()) + "'.");
  } else if (listing.key_match == "candidates") {
    lines.push_back("No exact key '" + *request.key + "'; " + std::to_string(shown.size()) +
                    " partial matches:");
  } else if (listing.key_match == "none") {
    lines.push_back("No memory matching key '" + *request.key + "'.");
  }
  // total counts every memory the listing returned, including those past BROWSE_CAP that the text
  // and memories array leave out.
  Json data = Json::object({{"key", base::optional_json(request.key)},
                            {"key_match", listing.key_match},
                            {"source", base::optional_json(source)},
                            {"total", shown.size()},
                            {"notes", notes}});
  if (whole) return one_memory(shown.front(), label, std::move(lines), std::move(data));
  Json memories = Json::array();
  // Only a browse with no key gets this sentence. A key lookup that found nothing already has its
  // "No memory matching key" line.
  if (shown.empty() && listing.key_match.empty())
    lines.emplace_back("No memories found for the current filters.");
  // The text and the memories array stop at the same BROWSE_CAP, so both show the same memories.
  for (std::size_t i = 0; i < shown.size() && i < memory_listing::BROWSE_CAP; ++i) {
    const Json item = memory_json(shown[i], label, false);
    std::string line = "- " + item["key"].get<std::string>();
    const std::string& name = item["name"].get_ref<const std::string&>();
    // The name is added only when it is set and differs from the key, so "- build-steps:
    // build-steps" is never printed.
    if (!name.empty() && name != item["key"].get<std::string>()) line += ": " + name;
    if (!item["description"].get<std::string>().empty())
      line += " \u2014 " + item["description"].get<std::string>();
    line += " [" + item["scope"].get<std::string>() + "]";
    lines.push_back(std::move(line));
    memories.push_back(item);
  }
  if (shown.size() > memory_listing::BROWSE_CAP) {
    lines.push_back("(" + std::to_string(memory_listing::BROWSE_CAP) + " of " +
                    std::to_string(shown.size()) + "; narrow with key, search, category or tag)");
  }
  // The hint to read one memory in full is given only for a browse that listed some memories.
  if (!shown.empty() && listing.key_match.empty())
    lines.emplace_back("Call again with key to read one in full.");
  ToolResult result;
  result.text = joined_lines(lines);
  data["memories"] = std::move(memories);
  // facets is always an object in the structure, even when the listing gave none.
  data["facets"] = listing.facets.is_object() ? listing.facets : Json::object();
  result.structured = std::move(data);
  return result;
}

}  // namespace velmor::mcp_server::tools::detail
