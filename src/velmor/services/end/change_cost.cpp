/*
 * Works out what a change cost. It gathers the sessions the change names from its ledger records,
 * its current bindings and any sessions the caller passes, and reads each session's usage through
 * an agent adapter. Calls answered inside the change's window are summed per model in a CostTally,
 * which prices each call by the row in force at its time. change_started_ms supplies the window's
 * start, change_telemetry builds the JSON, and write_telemetry stores it in the change's folder.
 * An unknown start, a missing log, or an untimed or unfinished call clears completeness, so tokens
 * and cost come out null rather than partial.
 */
#include "velmor/services/end/change_cost.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::change_cost {

namespace fs = std::filesystem;

namespace {

constexpr auto& log = base::log<"velmor_precommit.services.change_cost">;

// The text member `key` of a record, else nullopt.
std::optional<std::string> text_at(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  // An empty string counts as absent, so a record with an empty session_id names no session.
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
    return std::nullopt;
  return value->get<std::string>();
}

void add_session(std::vector<SessionRef>& sessions, std::string_view agent,
                 std::string session_id) {
  // Duplicates are judged on the normalized agent name plus the session id, and a name that
  // normalizes to empty is dropped.
  SessionRef ref{agents::registry::normalize_agent_name(agent), std::move(session_id)};
  if (ref.agent.empty()) return;
  // A linear search keeps sessions in the order they first appear.
  if (std::find(sessions.begin(), sessions.end(), ref) == sessions.end())
    sessions.push_back(std::move(ref));
}

// Costs are kept to the millionth of a dollar: finer is noise of the sums.
Json dollars(double value) { return std::round(value * 1e6) / 1e6; }

Json counts_json(const UsageCounts& tokens) {
  Json out = Json::object();
  out["input"] = tokens.input;
  out["output"] = tokens.output;
  out["cache_write"] = tokens.cache_write;
  out["cache_read"] = tokens.cache_read;
  return out;
}

const agents::base::AgentAdapter* registered(std::string_view agent) {
  return agents::registry::get_adapter_by_name(agent);
}

}  // namespace

std::vector<SessionRef> change_sessions(const fs::path& repo_root,
                                        const std::vector<ledger_engine::LedgerRecord>& records,
                                        std::optional<std::string_view> slug) {
  std::vector<SessionRef> sessions;
  for (const ledger_engine::LedgerRecord& record : records) {
    if (!record.is_object()) continue;
    const std::optional<std::string> agent = text_at(record, "agent");
    std::optional<std::string> session_id = text_at(record, "session_id");
    if (agent && session_id) add_session(sessions, *agent, std::move(*session_id));
  }
  // Bound sessions come after the ledger's, and only when a slug is given.
  if (slug) {
    for (const loop_engine::InFlightChange& change :
         loop_engine::bound_sessions(repo_root, std::vector<std::string>{std::string(*slug)})) {
      for (const loop_engine::BoundSession& bound : change.sessions) {
        if (bound.agent && bound.session_id) add_session(sessions, *bound.agent, *bound.session_id);
      }
    }
  }
  return sessions;
}

std::optional<std::int64_t> change_started_ms(
    const fs::path& repo_root, std::string_view slug,
    const std::vector<ledger_engine::LedgerRecord>& records, const std::optional<Json>& state) {
  // A state handed in wins, and the change in flight is loaded only when none is.
  const std::optional<Json> own = state ? state : loop_engine::load(repo_root, slug);
  if (own && own->is_object()) {
    if (const std::optional<std::string> started = text_at(*own, "started_at")) {
      // A started_at that does not parse falls through to the fallback below rather than ending
      // the search.
      if (const std::optional<std::int64_t> at = base::parse_iso_millis(*started)) return at;
    }
  }
  std::optional<std::int64_t> earliest;
  const auto consider = [&](const std::optional<std::string>& text) {
    const std::optional<std::int64_t> at = text ? base::parse_iso_millis(*text) : std::nullopt;
    if (at && (!earliest || *at < *earliest)) earliest = at;
  };
  // Only the first object record's ts is weighed, since the loop breaks after it. Records that are
  // not objects before it are skipped.
  for (const ledger_engine::LedgerRecord& record : records) {
    if (!record.is_object()) continue;
    consider(text_at(record, "ts"));
    break;
  }
  for (const loop_engine::InFlightChange& change :
       loop_engine::bound_sessions(repo_root, std::vector<std::string>{std::string(slug)})) {
    // Example: a first record at 10:00 and a session bound at 09:58 give 09:58.
    for (const loop_engine::BoundSession& bound : change.sessions) consider(bound.bound_at);
  }
  // nullopt when neither the ledger nor any binding gives a time that parses.
  return earliest;
}

void CostTally::add(std::string_view model, std::optional<std::int64_t> at_ms,
                    const UsageCounts& tokens) {
  auto found = models_.find(model);
  if (found == models_.end()) {
    found = models_.emplace(std::string(model), ModelSum{}).first;
    // The model's dated rows are fetched once, when the model is first seen, and reused for every
    // later call.
    found->second.rows = table_.rows_for(model);
  }
  ModelSum& sum = found->second;
  // Tokens are summed before the price lookup, so a call with no row in force still counts its
  // tokens.
  sum.tokens.add(tokens);
  const price_table::PriceRow* row = price_table::PriceTable::in_force(sum.rows, at_ms);
  if (row == nullptr) return;
  sum.cost += price_table::call_cost(*row, tokens);
  // An untimed call is treated as the latest possible, so its row becomes the one reported.
  const std::int64_t at = at_ms.value_or(std::numeric_limits<std::int64_t>::max());
  // With >=, a later-added call at an equal time takes over. Example: calls at 5 then 5 leave the
  // second call's row as price_date.
  if (sum.row == nullptr || at >= sum.latest_ms) {
    sum.row = row;
    sum.latest_ms = at;
  }
}

void CostTally::add_all(const SessionUsage& usage) {
  for (const agents::session_facts::MessageUsage& message : usage.messages)
    add(usage.models[message.model], message.at_ms, message.tokens);
  // Completeness only ever goes from true to false and never back.
  if (!usage.complete) complete_ = false;
  skipped_ += usage.skipped_lines;
}

Json CostTally::to_json() const {
  UsageCounts total;
  double cost = 0;
  bool priced = true;
  Json models = Json::array();
  for (const auto& [name, sum] : models_) {
    total.add(sum.tokens);
    cost += sum.cost;
    // A single model with no rows at all makes the total cost null.
    priced = priced && !sum.rows.empty();
    Json model = Json::object();
    model["model"] = name;
    const Json counts = counts_json(sum.tokens);
    // The counts are flattened into the model's own object, beside its name.
    for (const auto& [key, value] : counts.items()) model[key] = value;
    model["cost_usd"] = !sum.rows.empty() ? dollars(sum.cost) : Json(nullptr);
    model["price_date"] = sum.row != nullptr ? Json(sum.row->date) : Json(nullptr);
    models.push_back(std::move(model));
  }
  Json out = Json::object();
  out["tokens"] = complete_ ? counts_json(total) : Json(nullptr);
  out["cost_usd"] = complete_ && priced ? dollars(cost) : Json(nullptr);
  out["models"] = std::move(models);
  out["complete"] = complete_;
  if (skipped_ > 0) out["skipped_lines"] = skipped_;
  return out;
}

Json change_telemetry(const fs::path& repo_root,
                      const std::vector<ledger_engine::LedgerRecord>& records,
                      std::optional<std::int64_t> from_ms, std::int64_t to_ms,
                      const TelemetryOptions& options) {
  const price_table::PriceTable& table =
      options.prices != nullptr ? *options.prices : price_table::user_table();
  // A null lookup falls back to the registry's adapters.
  const AdapterLookup lookup = options.adapter != nullptr ? options.adapter : registered;
  std::vector<SessionRef> sessions =
      change_sessions(repo_root, records,
                      options.slug ? std::optional<std::string_view>(*options.slug) : std::nullopt);
  // Sessions from an earlier costing are appended after the others, with duplicates skipped.
  for (const SessionRef& named : options.sessions)
    add_session(sessions, named.agent, named.session_id);
  bool unfinished = false;

  CostTally tally(table);
  // Without its start no call can be placed on the change's side of a split.
  if (!from_ms) tally.mark_incomplete();
  // An agent that worked on the change in a session nobody named spent what cannot be read.
  for (const ledger_engine::LedgerRecord& record : records) {
    if (record.is_object() && text_at(record, "agent") && !text_at(record, "session_id")) {
      tally.mark_incomplete();
      break;
    }
  }
  Json listed = Json::array();
  for (const SessionRef& session : sessions) {
    listed.push_back(Json{{"agent", session.agent}, {"session_id", session.session_id}});
    // Without a start, sessions are still listed but no log is read.
    if (!from_ms) continue;
    const agents::base::AgentAdapter* adapter = lookup(session.agent);
    std::optional<SessionUsage> usage;
    if (adapter != nullptr) usage = adapter->get_session_usage(repo_root, session.session_id);
    if (!usage) {
      log().debug("no usage of {} session {}: its tokens are unknown", session.agent,
                  session.session_id);
      tally.mark_incomplete();
      continue;
    }
    if (!usage->complete) tally.mark_incomplete();
    tally.add_skipped(usage->skipped_lines);
    for (const std::optional<std::int64_t>& at : usage->unfinished) {
      // An unfinished call outside the window is ignored, but an untimed one counts. Example: with
      // a window of 1000 to 2000, a call at 2500 is skipped and one with no time marks the tally
      // incomplete.
      if (at && (*at < *from_ms || *at > to_ms)) continue;
      // The change's call, or one that may be: what it spent is written once it ends.
      tally.mark_incomplete();
      unfinished = true;
    }
    for (const agents::session_facts::MessageUsage& message : usage->messages) {
      if (!message.at_ms) {
        // A call the log gives no time: it may belong to this change or not.
        tally.mark_incomplete();
        continue;
      }
      // Both ends of the window are inclusive, so calls at 1000 and 2000 are counted.
      if (*message.at_ms < *from_ms || *message.at_ms > to_ms) continue;
      tally.add(usage->models[message.model], message.at_ms, message.tokens);
    }
  }

  // The flag reports only unfinished calls weighed above.
  if (options.unfinished != nullptr) *options.unfinished = unfinished;
  Json priced = tally.to_json();
  Json out = Json::object();
  out["sessions"] = std::move(listed);
  out["from"] = from_ms ? Json(base::format_utc_millis(*from_ms)) : Json(nullptr);
  out["to"] = base::format_utc_millis(to_ms);
  // Only keys the tally produced are copied, so skipped_lines appears only when lines were
  // skipped.
  for (const char* key : {"tokens", "cost_usd", "models", "complete", "skipped_lines"}) {
    if (priced.contains(key)) out[key] = priced[key];
  }
  return out;
}

void write_telemetry(const fs::path& repo_root, const fs::path& folder, const Json& telemetry) {
  // An absolute folder is made relative to the root, and a relative one is taken as already
  // relative to it.
  const fs::path relative = folder.is_absolute() ? folder.lexically_relative(repo_root) : folder;
  const base::UniqueFd dir = base::open_dir_beneath(repo_root, relative, false);
  // The file is written through the directory handle opened beneath the root, with mode 0600 and a
  // trailing newline.
  base::atomic_write_at(dir.get(), std::string(TELEMETRY_FILE), base::dump_json(telemetry) + "\n",
                        repo_root / relative / TELEMETRY_FILE, 0600);
}

Json session_cost(const std::optional<SessionUsage>& usage, const price_table::PriceTable& table) {
  // null, rather than zero counts, when the adapter gave no usage.
  if (!usage) return nullptr;
  CostTally tally(table);
  tally.add_all(*usage);
  return tally.to_json();
}

}  // namespace velmor::services::change_cost
