// Gates, the gate counter, the commit loop's required milestones and the status summary.

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "velmor/base/text.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/cache/cache_reader.hpp"
#include "velmor/services/loop/loop_engine.hpp"
#include "velmor/services/loop/loop_engine_internal.hpp"

namespace velmor::services::loop_engine {

namespace fs = std::filesystem;
namespace ledger = ledger_engine;
using velmor::base::as_int64;
using velmor::base::find_member;
using velmor::base::text_form;

namespace {

// The wave mappings of a state; a `waves` that is no list, and items that are no
// mappings, count as absent.
std::vector<const Json*> wave_entries(const Json& state) {
  std::vector<const Json*> waves;
  const Json* list = find_member(state, "waves");
  if (list == nullptr || list->is_null()) return waves;
  if (!list->is_array()) {
    detail::log().debug("waves ignored: not a list");
    return waves;
  }
  for (const Json& item : *list) {
    if (item.is_object()) {
      waves.push_back(&item);
    } else {
      detail::log().debug("wave ignored: not a mapping");
    }
  }
  return waves;
}

bool ticked(const Json& wave) {
  const Json* status = find_member(wave, "status");
  return status != nullptr && *status == "verified";
}

// A wave's id as text; nullopt when it has none.
std::optional<std::string> wave_id(const Json& wave) {
  const Json* id = find_member(wave, "id");
  if (id == nullptr || id->is_null()) return std::nullopt;
  return text_form(*id);
}

std::optional<std::string> text_member(const Json& value, const char* key) {
  const Json* item = find_member(value, key);
  if (item == nullptr || !item->is_string()) return std::nullopt;
  return item->get<std::string>();
}

// A stored count as a whole number: integers as they are, floats cut toward zero, texts
// that spell an integer; anything else (or beyond 64 bits) counts as 0.
std::int64_t stored_count(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (auto number = as_int64(*value)) return *number;
  if (value->is_number_float()) {
    const double number = std::trunc(value->get<double>());
    if (std::isfinite(number) && number >= -9.2e18 && number <= 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  } else if (value->is_string()) {
    if (auto number = base::parse_int(value->get_ref<const std::string&>())) return *number;
  }
  detail::log().debug("gate counter {} is no integer; counting from 0", base::display_form(*value));
  return 0;
}

// What is wrong with the members of a stored state that the gate reads: the gate cannot judge
// such a state, and must not pass it over as if nothing were unmet.
std::vector<std::string> malformed_members(const Json& state) {
  std::vector<std::string> faults;
  const Json* loop = find_member(state, "loop");
  if (loop == nullptr || loop->is_null()) {
    faults.push_back("`loop` is missing");
  } else if (!loop->is_string()) {
    faults.push_back("`loop` is not a text");
  } else if (std::find(LOOPS.begin(), LOOPS.end(), loop->get_ref<const std::string&>()) ==
             LOOPS.end()) {
    faults.push_back("`loop` is " + base::quoted_form(loop->get_ref<const std::string&>()) +
                     ", not one of spec, implement, review, commit");
  }
  const Json* waves = find_member(state, "waves");
  if (waves != nullptr && !waves->is_null()) {
    if (!waves->is_array()) {
      faults.push_back("`waves` is not a list");
    } else if (!std::all_of(waves->begin(), waves->end(),
                            [](const Json& wave) { return wave.is_object(); })) {
      faults.push_back("`waves` holds entries that are not mappings");
    }
  }
  const Json* gate = find_member(state, "gate");
  if (gate != nullptr && !gate->is_null() && !gate->is_object())
    faults.push_back("`gate` is not a mapping");
  return faults;
}

// The one unmet sentence of a malformed state, naming the command that writes it afresh.
std::string malformed_sentence(std::string_view slug, const std::vector<std::string>& faults) {
  const auto names = [&faults](std::string_view member) {
    return std::any_of(faults.begin(), faults.end(),
                       [member](const std::string& fault) { return fault.starts_with(member); });
  };
  std::string repair = "velmor loop advance " + std::string(slug);
  if (names("`loop`")) repair += " --to <loop>";
  if (names("`waves`")) repair += " --waves-from <tasks file>";
  return "loop state of " + base::quoted_form(slug) + " is malformed: " + base::join(faults, ", ") +
         " \u2014 repair it with `" + repair + "`";
}

}  // namespace

// Gathers `required_milestones` from every rule under `process` in the rules file, skipping rules
// whose status is deprecated, superseded or rejected in any letter case and keeping only kinds the
// ledger knows; the std::set returns them sorted and without duplicates. Only when that set is
// empty (no file, no rules, or a read error) do the defaults apply: the plain list for provenance
// "ad-hoc", the reviewed list otherwise, including when no provenance is given.
std::vector<std::string> required_milestones(const fs::path& repo_root,
                                             const std::optional<std::string>& provenance_type) {
  std::set<std::string> kinds;
  try {
    // Read as every cache file is: a linked cache folder has no rules to add.
    const std::optional<Json> process =
        services::cache_reader::load_cache_member(paths::rules_yaml(repo_root), "process");
    if (process && process->is_object()) {
      for (const auto& rule : process->items()) {
        const Json& body = rule.value();
        if (!body.is_object()) continue;
        const Json* status = find_member(body, "status");
        if (status != nullptr && status->is_string()) {
          const std::string lowered = base::lower(status->get_ref<const std::string&>());
          if (lowered == "deprecated" || lowered == "superseded" || lowered == "rejected") continue;
        }
        const Json* required = find_member(body, "required_milestones");
        if (required == nullptr || !required->is_array()) continue;
        for (const Json& kind : *required) {
          if (kind.is_string() && ledger::is_milestone_kind(kind.get_ref<const std::string&>())) {
            kinds.insert(kind.get<std::string>());
          }
        }
      }
    }
  } catch (const std::exception& error) {
    detail::log().debug("process rules unreadable: {}", error.what());
    // A failure partway through drops kinds already gathered, so a partly read file never gives a
    // partial list; the defaults apply instead.
    kinds.clear();
  }
  if (!kinds.empty()) return {kinds.begin(), kinds.end()};
  if (provenance_type && *provenance_type == "ad-hoc") {
    return {DEFAULT_REQUIRED_MILESTONES.begin(), DEFAULT_REQUIRED_MILESTONES.end()};
  }
  return {DEFAULT_REQUIRED_MILESTONES_REVIEWED.begin(), DEFAULT_REQUIRED_MILESTONES_REVIEWED.end()};
}

// `missing` is not written out; only loop (null when none), unmet and capped.
Json GateVerdict::to_json() const {
  Json out = Json::object();
  out["loop"] = loop ? Json(*loop) : Json(nullptr);
  out["unmet"] = unmet;
  out["capped"] = capped;
  return out;
}

namespace {

// Takes one record into the facts.
void take_in(LedgerFacts& facts, ledger::LedgerEntry& entry, bool with_milestones) {
  const std::optional<std::string_view> kind = entry.kind();
  // With milestones wanted, every view is copied, including views whose kind is not text.
  if (with_milestones) {
    if (const ledger::Milestone* view = entry.view()) facts.milestones.push_back(*view);
  }
  if (!kind) {
    // A view without a text kind still counts as a milestone shown.
    if (entry.view() != nullptr) ++facts.milestone_count;
    return;
  }
  // Every record with a text kind is counted and offered to `credit` before the counts() check, so
  // credit sees records that feed none of the facts below.
  ++facts.milestone_count;
  facts.credit.add(entry);
  if (!entry.counts()) return;
  // The highest round seen wins, not the latest: rounds 1, 3, 2 give 3. Unlike tests and waves, a
  // round does not need to be credited.
  if (*kind == "review-round") {
    const Json* round = find_member(*entry.view(), "round");
    if (round != nullptr && !round->is_null()) {
      if (auto value = as_int64(*round)) {
        // A round that is no integer leaves the maximum as it was.
        facts.review_round = std::max(facts.review_round, *value);
      } else {
        detail::log().debug("review round {} is no integer; counted as 0",
                            base::display_form(*round));
      }
    }
  } else if (*kind == "tests-run" && entry.credited()) {
    // The last credited tests-run in pass order replaces any earlier one, while test_runs counts
    // them all.
    facts.last_test = *entry.view();
    ++facts.test_runs;
  } else if (*kind == "wave-verified" && entry.credited()) {
    const Json* wave = find_member(ledger::evidence_of(*entry.view()), "wave");
    if (wave != nullptr && !wave->is_null()) {
      std::string named = text_form(*wave);
      if (!named.empty()) facts.waves_marked.insert(std::move(named));
    }
  } else if (*kind == "bypassed-control") {
    // Bypasses are kept whenever they count, credited or not.
    facts.bypasses.push_back(*entry.view());
  }
}

}  // namespace

// A wave is verified by its own stored status or by a credited wave-verified mark naming either
// its full id or a prefix of it that ends just before a dash.
bool wave_verified(const Json& wave, const LedgerFacts& ledger) {
  if (ticked(wave)) return true;
  const std::optional<std::string> id = wave_id(wave);
  // An empty id can never match, and with no marks there is nothing to look up.
  if (!id || id->empty() || ledger.waves_marked.empty()) return false;
  if (ledger.waves_marked.count(*id) != 0) return true;
  // A group names the tasks below it: W1 verifies W1-T1 and W1-T2, never W10-T1.
  for (std::size_t dash = id->find('-'); dash != std::string::npos;
       dash = id->find('-', dash + 1)) {
    if (ledger.waves_marked.count(id->substr(0, dash)) != 0) return true;
  }
  return false;
}

// Copies of the state's wave mappings, each set to "verified" when the ledger verifies it; the
// stored state is not changed, and entries that are not mappings are dropped.
Json waves_as_verified(const LoopSnapshot& snapshot) {
  Json out = Json::array();
  if (!snapshot.state) return out;
  for (const Json* wave : wave_entries(*snapshot.state)) {
    Json shown = *wave;
    if (!ticked(shown) && wave_verified(shown, snapshot.ledger)) shown["status"] = "verified";
    out.push_back(std::move(shown));
  }
  return out;
}

namespace {

// The facts of one pass over a slug's ledger (none: over nothing) or over `options.records`.
LedgerFacts facts_of(const fs::path& repo_root, const ledger::Slug* slug,
                     const FactsOptions& options) {
  LedgerFacts facts;
  const auto visit = [&](ledger::LedgerEntry& entry) {
    take_in(facts, entry, options.with_milestones);
    if (options.each) options.each(entry);
    return true;
  };
  ledger::PassResult pass;
  if (options.records != nullptr) {
    pass = ledger::read_pass(*options.records, visit, options.pass);
  } else if (slug != nullptr) {
    pass = ledger::read_pass(repo_root, *slug, visit, options.pass);
  }
  facts.records = pass.records;
  facts.chain = pass.chain;
  facts.break_position = pass.break_position;
  facts.last = pass.last;
  facts.bytes = pass.bytes;
  return facts;
}

}  // namespace

// With records given the slug is not parsed; without them, a text that is no slug gives the facts
// of nothing rather than an error.
LedgerFacts read_ledger_facts(const fs::path& repo_root, std::string_view slug,
                              const FactsOptions& options) {
  const std::optional<ledger::Slug> checked =
      options.records != nullptr ? std::nullopt : ledger::Slug::parse(slug);
  return facts_of(repo_root, checked ? &*checked : nullptr, options);
}

LedgerFacts read_ledger_facts(const fs::path& repo_root, const ledger::Slug& slug,
                              const FactsOptions& options) {
  return facts_of(repo_root, &slug, options);
}

// A text that is no slug yields a snapshot holding only that text: no state, empty ledger facts
// and no checked slug.
LoopSnapshot read_snapshot(const fs::path& repo_root, std::string_view slug, bool with_milestones) {
  if (const std::optional<ledger::Slug> checked = ledger::Slug::parse(slug))
    return read_snapshot(repo_root, *checked, with_milestones);
  // No state and no ledger can be kept under a text that is no slug.
  LoopSnapshot snapshot;
  snapshot.slug = std::string(slug);
  return snapshot;
}

LoopSnapshot read_snapshot(const fs::path& repo_root, const ledger::Slug& slug,
                           bool with_milestones) {
  LoopSnapshot snapshot;
  snapshot.slug = slug.text();
  snapshot.checked = slug;
  snapshot.state = detail::load_state(repo_root, slug);
  snapshot.ledger = read_ledger_facts(repo_root, slug, {.with_milestones = with_milestones});
  return snapshot;
}

GateVerdict evaluate_gate(const fs::path& repo_root, std::string_view slug,
                          const std::optional<std::string>& provenance_type) {
  return evaluate_gate(repo_root, read_snapshot(repo_root, slug), provenance_type);
}

// Judges the snapshot against its current loop: spec needs spec-approved, implement needs every
// wave verified, review needs review-clean (or is capped), commit needs every required milestone;
// each shortfall adds one unmet sentence plus the `missing` names behind it.
GateVerdict evaluate_gate(const fs::path& repo_root, const LoopSnapshot& snapshot,
                          const std::optional<std::string>& provenance_type) {
  const StatusSummary summary = status_summary(snapshot);
  GateVerdict verdict;
  verdict.loop = summary.loop;
  const auto& kinds = summary.milestone_kinds;
  // A released change has nothing unmet, even when its state is malformed.
  if (kinds.count("released") != 0) return verdict;
  // An empty state mapping is not judged; it has no loop, so the verdict below stays empty.
  if (snapshot.state && !snapshot.state->empty()) {
    const std::vector<std::string> faults = malformed_members(*snapshot.state);
    if (!faults.empty()) {
      verdict.unmet.push_back(malformed_sentence(snapshot.slug, faults));
      verdict.missing.emplace_back("a loop state that reads");
      return verdict;
    }
  }
  // No text loop means no gate to apply.
  if (!summary.loop) return verdict;
  const std::string& loop = *summary.loop;

  if (loop == LOOPS[0]) {
    if (kinds.count("spec-approved") == 0) {
      // The first loop's document goes to a person before any code is written.
      const std::string document(LOOPS[0]);
      verdict.unmet.push_back(document + " not approved \u2014 present the " + document +
                              " to the human; on approval it is recorded "
                              "(`velmor ledger mark spec-approved --ref <spec>` if not auto-marked)");
      verdict.missing.emplace_back("spec-approved");
    }
  } else if (loop == "implement") {
    // wave_entries needs a mapping, so a change without state reads as one without waves.
    static const Json kNoState = Json::object();
    std::vector<std::string> pending;
    for (const Json* wave : wave_entries(snapshot.state ? *snapshot.state : kNoState)) {
      if (!wave_verified(*wave, snapshot.ledger))
        pending.push_back(wave_id(*wave).value_or("None"));
    }
    for (const std::string& id : pending) verdict.missing.push_back("wave " + id);
    if (!pending.empty()) {
      verdict.unmet.push_back("waves not verified: " + base::join(pending, ", ") +
                              " \u2014 finish each and record `velmor ledger mark wave-verified "
                              "--evidence wave=<id>`");
    }
  } else if (loop == "review") {
    if (kinds.count("review-clean") == 0) {
      // At or past REVIEW_ROUND_CAP the verdict is only marked capped: no sentence and nothing
      // missing.
      if (summary.review_round >= REVIEW_ROUND_CAP) {
        verdict.capped = true;
      } else {
        verdict.unmet.push_back(
            "review not clean (round " + std::to_string(summary.review_round) +
            ") \u2014 run another fresh-eyes round, then `velmor ledger mark review-round --round "
            "<N> --evidence result=<clean|not-clean>` and `velmor ledger mark review-clean` when "
            "clean");
        verdict.missing.emplace_back("review-clean");
      }
    }
  } else if (loop == "commit") {
    std::vector<std::string> entries;
    for (const std::string& kind : required_milestones(repo_root, provenance_type)) {
      if (kinds.count(kind) == 0) {
        // The credit tracker words each missing kind's entry, while `missing` keeps the bare kind.
        entries.push_back(summary.credit.missing_entry(kind));
        verdict.missing.push_back(kind);
      }
    }
    if (!entries.empty()) {
      verdict.unmet.push_back("commit loop incomplete \u2014 missing milestones: " + base::join(entries, ", ") +
                              " (record each via `velmor ledger mark <kind>` once genuinely done)");
    }
  }
  return verdict;
}

namespace {

// The snapshot's slug, checked now unless it was read as a checked one.
ledger::Slug slug_of(const LoopSnapshot& snapshot) {
  // checked_slug throws LoopError for a text that is no slug.
  return snapshot.checked ? *snapshot.checked : detail::checked_slug(snapshot.slug);
}

// The stored gate counter mapping (loop, fired), or {loop: null, fired: 0}.
Json counter_of(const std::optional<LoopState>& state) {
  // A stored gate mapping is returned whole, even when it lacks `loop` or `fired`.
  if (state) {
    const Json* gate = find_member(*state, "gate");
    if (gate != nullptr && gate->is_object()) return *gate;
  }
  Json fresh = Json::object();
  fresh["loop"] = nullptr;
  fresh["fired"] = 0;
  return fresh;
}

// Counts only blocks recorded for the same loop: {loop: review, fired: 2} asked about "commit", or
// about no loop, gives 0.
std::int64_t blocks_so_far(const std::optional<LoopState>& state,
                           const std::optional<std::string>& loop_name) {
  const Json counter = counter_of(state);
  const Json* counted_loop = find_member(counter, "loop");
  const Json loop = loop_name ? Json(*loop_name) : Json(nullptr);
  if ((counted_loop != nullptr ? *counted_loop : Json(nullptr)) != loop) return 0;
  return stored_count(find_member(counter, "fired"));
}

// Saves the state with one more block and keeps what was saved in `state`.
std::int64_t record_block(const fs::path& repo_root, const ledger::Slug& slug,
                          std::optional<LoopState>& state,
                          const std::optional<std::string>& loop_name) {
  // Without a state nothing is saved and 0 is returned.
  if (!state || state->empty()) return 0;
  const Json loop = loop_name ? Json(*loop_name) : Json(nullptr);
  const Json* stored = find_member(*state, "gate");
  Json gate = Json::object();
  if (stored != nullptr && stored->is_object()) {
    const Json* stored_loop = find_member(*stored, "loop");
    // A counter of another loop is replaced, so the count restarts at 1 when the loop changes; an
    // empty stored mapping is also replaced below.
    if ((stored_loop != nullptr ? *stored_loop : Json(nullptr)) == loop) gate = *stored;
  }
  if (gate.empty()) {
    gate["loop"] = loop;
    gate["fired"] = 0;
  }
  std::int64_t count = stored_count(find_member(gate, "fired"));
  // At the largest int64 the count starts over, so the increment cannot overflow and gives 1.
  if (count == std::numeric_limits<std::int64_t>::max()) count = 0;
  gate["fired"] = count + 1;
  LoopState next = *state;
  next["gate"] = std::move(gate);
  detail::save_state(repo_root, slug, next);
  // `state` takes the new value only once the save has returned, so a throwing save leaves it as
  // it was.
  state = std::move(next);
  return count + 1;
}

// The state as it stands now, read under the caller's lock.
void reload(const fs::path& repo_root, const ledger::Slug& slug, std::optional<LoopState>& state) {
  // Reading again after the lock is taken keeps two callers from both reading fired 2 and both
  // writing 3.
  state = detail::load_state(repo_root, slug);
}

// Removes the gate counter; a cheap unlocked look skips the lock when there is nothing to clear,
// and the same test runs again under the lock because the state may have changed meanwhile.
void clear_counter(const fs::path& repo_root, const ledger::Slug& slug,
                   std::optional<LoopState>& state) {
  if (!state || state->empty()) return;
  const Json* seen = find_member(*state, "gate");
  if (seen == nullptr || !base::truthy(*seen)) return;
  const utils::filelock::Lock guard = detail::lock_state(repo_root, slug);
  reload(repo_root, slug, state);
  if (!state || state->empty()) return;
  const Json* gate = find_member(*state, "gate");
  if (gate == nullptr || !base::truthy(*gate)) return;
  LoopState next = *state;
  // The member is removed, not zeroed, so counter_of afterwards reads the fresh {loop: null,
  // fired: 0}.
  next.erase("gate");
  detail::save_state(repo_root, slug, next);
  state = std::move(next);
}

}  // namespace

Json gate_counter(const fs::path& repo_root, std::string_view slug) {
  return counter_of(load(repo_root, slug));
}

std::int64_t gate_blocks_so_far(const LoopSnapshot& snapshot,
                                const std::optional<std::string>& loop_name) {
  return blocks_so_far(snapshot.state, loop_name);
}

// The cap test and the increment share one lock, so two callers cannot both pass the cap: with cap
// 3 and fired 2 this records 3 and the next call returns nullopt, counter unchanged. Without a
// state it returns 0.
std::optional<std::int64_t> record_gate_block_capped(const fs::path& repo_root, LoopSnapshot& snapshot,
                                                     const std::optional<std::string>& loop_name) {
  if (!snapshot.state || snapshot.state->empty()) return 0;
  const ledger::Slug slug = slug_of(snapshot);
  const utils::filelock::Lock guard = detail::lock_state(repo_root, slug);
  reload(repo_root, slug, snapshot.state);
  if (blocks_so_far(snapshot.state, loop_name) >= GATE_BLOCK_CAP) return std::nullopt;
  return record_block(repo_root, slug, snapshot.state, loop_name);
}

// A text that is no slug, or a slug without state, gives 0; the unlocked load only decides whether
// to take the lock, and the counter is read again under it.
std::int64_t record_gate_block(const fs::path& repo_root, std::string_view text,
                               const std::optional<std::string>& loop_name) {
  const std::optional<ledger::Slug> slug = ledger::Slug::parse(text);
  if (!slug) return 0;
  std::optional<LoopState> state = detail::load_state(repo_root, *slug);
  if (!state || state->empty()) return 0;
  const utils::filelock::Lock guard = detail::lock_state(repo_root, *slug);
  reload(repo_root, *slug, state);
  return record_block(repo_root, *slug, state, loop_name);
}

// The snapshot's state is replaced by what was saved.
std::int64_t record_gate_block(const fs::path& repo_root, LoopSnapshot& snapshot,
                               const std::optional<std::string>& loop_name) {
  if (!snapshot.state || snapshot.state->empty()) return 0;
  const ledger::Slug slug = slug_of(snapshot);
  const utils::filelock::Lock guard = detail::lock_state(repo_root, slug);
  reload(repo_root, slug, snapshot.state);
  return record_block(repo_root, slug, snapshot.state, loop_name);
}

// A text that is no slug is ignored.
void clear_gate_counter(const fs::path& repo_root, std::string_view text) {
  const std::optional<ledger::Slug> slug = ledger::Slug::parse(text);
  if (!slug) return;
  std::optional<LoopState> state = detail::load_state(repo_root, *slug);
  clear_counter(repo_root, *slug, state);
}

void clear_gate_counter(const fs::path& repo_root, LoopSnapshot& snapshot) {
  if (!snapshot.state || snapshot.state->empty()) return;
  clear_counter(repo_root, slug_of(snapshot), snapshot.state);
}

// bypasses, milestone_count, chain and credit are not written out.
Json StatusSummary::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  Json out = Json::object();
  out["slug"] = slug;
  out["loop"] = text_or_null(loop);
  out["milestone_kinds"] = Json(std::vector<std::string>(milestone_kinds.begin(), milestone_kinds.end()));
  out["milestones"] = Json(milestones);
  out["records"] = records;
  out["head"] = text_or_null(head);
  out["last_record_ts"] = text_or_null(last_record_ts);
  out["last_session_id"] = text_or_null(last_session_id);
  out["waves_total"] = waves_total;
  out["waves_verified"] = waves_verified;
  out["next_wave"] = text_or_null(next_wave);
  Json review = Json::object();
  review["round"] = review_round;
  review["clean"] = review_clean;
  out["review"] = std::move(review);
  out["last_test"] = last_test ? *last_test : Json(nullptr);
  out["test_runs"] = test_runs;
  return out;
}

namespace {

// Moving the views out first means status_summary copies an empty list, and the full list is then
// moved into the summary.
StatusSummary summary_with_milestones(LoopSnapshot snapshot) {
  std::vector<ledger::Milestone> views = std::move(snapshot.ledger.milestones);
  StatusSummary summary = status_summary(snapshot);
  summary.milestones = std::move(views);
  return summary;
}

}  // namespace

StatusSummary status_summary(const fs::path& repo_root, std::string_view slug) {
  return summary_with_milestones(read_snapshot(repo_root, slug, true));
}

StatusSummary status_summary(const fs::path& repo_root, const ledger::Slug& slug) {
  return summary_with_milestones(read_snapshot(repo_root, slug, true));
}

StatusSummary status_summary(const LoopSnapshot& snapshot) {
  static const Json kNoState = Json::object();
  const Json& state = snapshot.state ? *snapshot.state : kNoState;
  const LedgerFacts& ledger_facts = snapshot.ledger;

  StatusSummary summary;
  summary.slug = snapshot.slug;
  // `loop` is taken only when it is text.
  summary.loop = text_member(state, "loop");
  summary.milestones = ledger_facts.milestones;
  summary.milestone_kinds = ledger_facts.credit.credited;
  summary.records = ledger_facts.records;
  if (ledger_facts.last) {
    summary.head = text_member(*ledger_facts.last, "hash");
    summary.last_record_ts = text_member(*ledger_facts.last, "ts");
    summary.last_session_id = text_member(*ledger_facts.last, "session_id");
  }

  bool next_found = false;
  // next_wave is the first unverified wave in list order; it stays nullopt when all are verified
  // or when that first wave has no id.
  for (const Json* wave : wave_entries(state)) {
    ++summary.waves_total;
    if (wave_verified(*wave, ledger_facts)) {
      ++summary.waves_verified;
    } else if (!next_found) {
      next_found = true;
      summary.next_wave = wave_id(*wave);
    }
  }

  summary.review_round = ledger_facts.review_round;
  summary.last_test = ledger_facts.last_test;
  summary.test_runs = ledger_facts.test_runs;
  summary.bypasses = ledger_facts.bypasses;
  // Clean means review-clean is among the credited kinds, whatever the round count says.
  summary.review_clean = summary.milestone_kinds.count("review-clean") != 0;
  summary.milestone_count = ledger_facts.milestone_count;
  summary.chain = ledger_facts.chain;
  summary.credit = ledger_facts.credit;
  return summary;
}

}  // namespace velmor::services::loop_engine
