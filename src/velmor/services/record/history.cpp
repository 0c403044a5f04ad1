#include "velmor/services/record/history.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>

#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/diff_forms.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::history {

namespace fs = std::filesystem;

namespace {

constexpr auto& history_log = base::log<"velmor_precommit.services.history">;

// Each commit: its id, parents, short id, committer time, author date, author and subject, a
// line each, then its note, whatever lines that holds.
constexpr std::string_view kFormat = "--format=%H%n%P%n%h%n%ct%n%aI%n%an%n%s%n%N";
constexpr std::size_t kHeaderLines = 7;

// The most a change's telemetry file is read to, and an abandoned change's ledger (some fifty
// thousand records: far beyond a change that was given up).
constexpr std::uintmax_t kTelemetryCap = std::uintmax_t{1} << 20;
constexpr std::uintmax_t kAbandonedLedgerCap = std::uintmax_t{16} << 20;
constexpr std::string_view kTelemetryFile = "telemetry.json";
constexpr std::string_view kAbandoned = "abandoned";
// The entries of the first page whose merges git is asked about at once, and of the largest
// asked while git is not busy; the most entries that wait for git, and the most merges one run
// of git is given (some seconds of its work on a busy machine).
constexpr std::size_t kFirstPage = 128;
constexpr std::size_t kLastPage = 1024;
constexpr std::size_t kMostWaiting = 8192;
constexpr std::size_t kPageMerges = 512;
// git's empty tree: the parent side of a root commit's diff.

bool all_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), base::is_ascii_hex);
}

using repo::is_object_id;

const std::string* text_of(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  const std::string* text = text_of(object, key);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

std::optional<std::int64_t> count_of(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_array()) return static_cast<std::int64_t>(value->size());
  if (value->is_number_integer())
    return std::max<std::int64_t>(0, base::as_int64(*value).value_or(0));
  return std::nullopt;
}

std::optional<std::vector<std::string>> texts_of(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json& item : *value) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

// The commit as git printed it: seven header lines and the note; nullopt when the text is none
// (a NUL inside a note began it).
std::optional<std::pair<CommitLine, std::string_view>> parse_segment(std::string_view segment) {
  std::string_view lines[kHeaderLines];
  std::string_view rest = segment;
  for (std::string_view& line : lines) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  const std::vector<std::string_view> parents = base::split_whitespace(lines[1]);
  if (!is_object_id(lines[0]) || !all_hex(lines[2]) || lines[2].size() > lines[0].size() ||
      !std::all_of(parents.begin(), parents.end(), is_object_id))
    return std::nullopt;
  if (lines[3].empty() || !std::all_of(lines[3].begin(), lines[3].end(), base::is_ascii_digit))
    return std::nullopt;
  const std::optional<std::int64_t> time = base::parse_int(lines[3]);
  if (!time) return std::nullopt;
  CommitLine commit;
  commit.commit = std::string(lines[0]);
  if (!parents.empty()) commit.parent = std::string(parents.front());
  if (parents.size() == 2) commit.merged = std::string(parents[1]);
  commit.short_commit = std::string(lines[2]);
  commit.time = *time;
  commit.date = std::string(lines[4]);
  commit.author = base::decode_utf8_lossy(lines[5]);
  commit.subject = base::decode_utf8_lossy(lines[6]);
  return std::make_pair(std::move(commit), rest);
}

std::optional<HistoryTokens> tokens_of(const Json& telemetry) {
  const Json* tokens = base::find_member(telemetry, "tokens");
  if (tokens == nullptr || !tokens->is_object()) return std::nullopt;
  HistoryTokens out;
  const std::pair<std::string_view, std::int64_t*> members[] = {{"input", &out.input},
                                                                {"output", &out.output},
                                                                {"cache_write", &out.cache_write},
                                                                {"cache_read", &out.cache_read}};
  for (const auto& [key, slot] : members) {
    const Json* value = base::find_member(*tokens, key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    *slot = base::as_int64(*value).value_or(0);
    if (*slot < 0) return std::nullopt;
  }
  return out;
}

std::optional<double> cost_of(const Json& telemetry) {
  const Json* cost = base::find_member(telemetry, "cost_usd");
  if (cost == nullptr || !cost->is_number()) return std::nullopt;
  const double value = cost->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// Sums of money in whole millionths of a dollar, so that adding many gives no stray digits.
double rounded_cost(double usd) { return std::round(usd * 1e6) / 1e6; }

void add_tokens(HistoryTokens& sum, const HistoryTokens& more) {
  sum.input += more.input;
  sum.output += more.output;
  sum.cache_write += more.cache_write;
  sum.cache_read += more.cache_read;
}

// The changes' tokens and cost added up, each none when one change's is unknown.
void sum_changes(HistoryEntry& entry) {
  if (entry.changes.empty()) return;
  HistoryTokens tokens;
  double cost = 0;
  bool tokens_known = true;
  bool cost_known = true;
  for (const HistoryChange& change : entry.changes) {
    if (change.tokens) {
      add_tokens(tokens, *change.tokens);
    } else {
      tokens_known = false;
    }
    if (change.cost_usd) {
      cost += *change.cost_usd;
    } else {
      cost_known = false;
    }
  }
  if (tokens_known) entry.tokens = tokens;
  if (cost_known) entry.cost_usd = rounded_cost(cost);
}

std::optional<std::int64_t> span_between(const std::optional<std::string>& from,
                                         const std::optional<std::string>& to) {
  if (!from || !to) return std::nullopt;
  // A change's start is kept to the millisecond, its end to the second.
  const std::optional<std::int64_t> start = base::parse_iso_millis(*from);
  const std::optional<std::int64_t> end = base::parse_iso_millis(*to);
  if (!start || !end) return std::nullopt;
  // An end in the second the change began is cut below its start: no time passed, not none known.
  if (*end < *start) return *start - *end < 1000 ? std::optional<std::int64_t>(0) : std::nullopt;
  return (*end - *start) / 1000;
}

void add_unique(std::vector<std::string>& list, std::string value) {
  if (value.empty() || std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(std::move(value));
}

// The agent, model and sessions a record names: its own `agent` member, else the attestation's.
void take_agent(HistoryEntry& entry, const commit_record::Record& record) {
  if (record.agent) {
    entry.agent = optional_text(*record.agent, "agent");
    entry.model = optional_text(*record.agent, "model");
    if (const Json* ids = base::find_member(*record.agent, "session_ids"); ids && ids->is_array()) {
      for (const Json& id : *ids) {
        if (id.is_string() || id.is_number()) add_unique(entry.session_ids, base::text_form(id));
      }
    }
    return;
  }
  if (!record.attestation) return;
  entry.agent = optional_text(*record.attestation, "agent");
  entry.model = optional_text(*record.attestation, "agent_model");
  if (const Json* id = base::find_member(*record.attestation, "agent_session_id");
      id != nullptr && (id->is_string() || id->is_number())) {
    add_unique(entry.session_ids, base::text_form(*id));
  }
}

// ---- changes that ended without a commit --------------------------------------------------------

// The time an entry is ordered by among the commits: a commit's own, or the change's end.
std::optional<std::int64_t> ended_at(const HistoryEntry& entry) {
  return base::parse_utc_seconds(entry.date);
}

// What the ledger of an abandoned change says: the facts of its records, the record that
// ended it, and who worked on it.
struct AbandonedLedger {
  loop_engine::LedgerFacts facts;
  ledger_engine::LedgerRecord end;  // the last record that counts: the "abandoned" milestone
  std::optional<std::string> first_ts;
  std::vector<std::string> agents;
  std::vector<std::string> sessions;
};

// The ledger in one sealed folder (opened as `dir`) where it ended in an abandon; nullopt for
// any other.
std::optional<AbandonedLedger> abandoned_ledger(int dir, const fs::path& folder,
                                                const std::string& slug) {
  base::FileRead ledger =
      base::read_regular_file_at(dir, std::string(change_seal::SEALED_LEDGER), kAbandonedLedgerCap);
  if (!ledger) {
    history_log().debug("{} not read: {}", (folder / change_seal::SEALED_LEDGER).string(),
                        ledger.error);
    return std::nullopt;
  }
  // Most sealed folders are sealed, not abandoned: parse none that lacks the word.
  if (ledger.data.find(kAbandoned) == std::string::npos) return std::nullopt;
  const std::vector<ledger_engine::LedgerRecord> records =
      ledger_engine::parse_records(ledger.data);
  AbandonedLedger out;
  std::optional<ledger_engine::LedgerRecord> last_counting;
  loop_engine::FactsOptions options;
  options.records = &records;
  options.each = [&](ledger_engine::LedgerEntry& entry) {
    const ledger_engine::LedgerRecord& record = entry.record();
    if (!out.first_ts) out.first_ts = optional_text(record, "ts");
    if (std::optional<std::string> agent = optional_text(record, "agent"))
      add_unique(out.agents, std::move(*agent));
    if (std::optional<std::string> session = optional_text(record, "session_id"))
      add_unique(out.sessions, std::move(*session));
    if (entry.counts()) last_counting = record;
  };
  out.facts = loop_engine::read_ledger_facts({}, slug, options);
  if (!last_counting || optional_text(*last_counting, "event") != "milestone") return std::nullopt;
  if (optional_text(base::object_member(*last_counting, "data"), "kind") != kAbandoned)
    return std::nullopt;
  out.end = std::move(*last_counting);
  return out;
}

// The telemetry kept in a sealed folder (opened as `dir`); null where there is none to read.
Json telemetry_in(int dir, const fs::path& folder) {
  Json telemetry = nullptr;
  if (base::FileRead read =
          base::read_regular_file_at(dir, std::string(kTelemetryFile), kTelemetryCap)) {
    if (std::optional<Json> parsed = base::parse_json(read.data); parsed && parsed->is_object())
      telemetry = std::move(*parsed);
  } else if (read.status != base::ReadStatus::missing) {
    history_log().debug("{} not read: {}", (folder / kTelemetryFile).string(), read.error);
  }
  return telemetry;
}

// What a change's telemetry (a mapping) adds to it: its tokens and cost, and the models and
// sessions it names.
void take_telemetry(const Json& telemetry, HistoryChange& change, std::vector<std::string>& models,
                    std::vector<std::string>& sessions) {
  change.tokens = tokens_of(telemetry);
  change.cost_usd = cost_of(telemetry);
  change.skipped_lines = count_of(telemetry, "skipped_lines");
  if (const Json* listed = base::find_member(telemetry, "models"); listed && listed->is_array()) {
    for (const Json& model : *listed) {
      if (std::optional<std::string> name = optional_text(model, "model"))
        add_unique(models, std::move(*name));
    }
  }
  if (const Json* listed = base::find_member(telemetry, "sessions"); listed && listed->is_array()) {
    for (const Json& session : *listed) {
      if (std::optional<std::string> id = optional_text(session, "session_id"))
        add_unique(sessions, std::move(*id));
    }
  }
}

// The abandoned change in one sealed folder (opened as `dir`); nullopt for any other.
std::optional<HistoryEntry> abandoned_in(int dir, const fs::path& folder, const std::string& slug,
                                         const std::vector<std::string>& required) {
  std::optional<AbandonedLedger> ledger = abandoned_ledger(dir, folder, slug);
  if (!ledger) return std::nullopt;
  const loop_engine::LedgerFacts& facts = ledger->facts;
  const Json& data = base::object_member(ledger->end, "data");

  HistoryChange change;
  change.slug = slug;
  change.outcome = std::string(kAbandoned);
  change.required = required;
  change.credited =
      std::vector<std::string>(facts.credit.credited.begin(), facts.credit.credited.end());
  change.review_rounds = facts.review_round;
  change.test_runs = facts.test_runs;
  change.bypassed = static_cast<std::int64_t>(facts.bypasses.size());
  change.ended_at = optional_text(ledger->end, "ts");
  change.reason = optional_text(base::object_member(data, "evidence"), "reason");
  const Json telemetry = telemetry_in(dir, folder);
  change.started_at = telemetry.is_object() ? optional_text(telemetry, "from") : std::nullopt;
  if (!change.started_at) change.started_at = ledger->first_ts;
  change.duration_seconds = span_between(change.started_at, change.ended_at);
  std::vector<std::string> models;
  if (telemetry.is_object()) take_telemetry(telemetry, change, models, ledger->sessions);

  HistoryEntry entry;
  entry.date = change.ended_at.value_or("");
  entry.verdict = std::string(kAbandoned);
  entry.reason = change.reason;
  if (!ledger->agents.empty()) {
    entry.agent = ledger->agents.front();
    entry.agents = {*entry.agent};
  }
  if (!models.empty()) entry.model = base::join(models, ", ");
  entry.session_ids = std::move(ledger->sessions);
  entry.changes.push_back(std::move(change));
  sum_changes(entry);
  return entry;
}

// The shas the local archive holds an attestation of, read once for the whole walk.
std::unordered_set<std::string> archived_commits(const fs::path& repo_root) {
  std::unordered_set<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(paths::attestations_dir(repo_root), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".yaml") continue;
    std::string stem = path.stem().string();
    if (is_object_id(stem)) found.insert(std::move(stem));
  }
  return found;
}

bool branch_has_no_commit(const Query& query) {
  const repo::GitResult head =
      repo::run_git({.args = {"rev-parse", "-q", "--verify", "HEAD"}, .cwd = query.cwd});
  const repo::GitResult git_dir =
      repo::run_git({.args = {"rev-parse", "--git-dir"}, .cwd = query.cwd});
  return head.started && !head.ok() && git_dir.ok();
}

// git's own words for a refusal, without its "fatal: " or "error: ".
std::string git_message(const repo::GitResult& result) {
  std::string text(base::strip(base::decode_utf8_lossy(result.err)));
  for (std::string_view prefix : {"fatal: ", "error: "}) {
    if (text.starts_with(prefix)) {
      text.erase(0, prefix.size());
      break;
    }
  }
  if (text.empty()) return "git log failed (exit status " + std::to_string(result.exit_code) + ")";
  return text;
}

}  // namespace

// ---- reading git's output -------------------------------------------------------------------

void LogReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, end);
    const std::size_t room = NOTE_CAP + 4096 - std::min(segment_.size(), NOTE_CAP + 4096);
    segment_.append(piece.substr(0, room));
    if (end == std::string_view::npos) return;
    segment_done();
    bytes.remove_prefix(end + 1);
  }
}

void LogReader::finish() {
  if (!segment_.empty()) segment_done();
  hand_over();
}

void LogReader::segment_done() {
  std::optional<std::pair<CommitLine, std::string_view>> parsed = parse_segment(segment_);
  if (parsed) {
    hand_over();
    pending_ = std::move(parsed->first);
    pending_note_.assign(parsed->second);
  } else if (pending_ && pending_note_.size() < NOTE_CAP) {
    // A NUL inside the note: the rest of it.
    pending_note_ += '\0';
    pending_note_ += segment_;
  }
  if (pending_note_.size() > NOTE_CAP) pending_note_.resize(NOTE_CAP);
  segment_.clear();
}

void LogReader::hand_over() {
  if (!pending_) return;
  CommitLine commit = std::move(*pending_);
  pending_.reset();
  std::string note = std::move(pending_note_);
  pending_note_.clear();
  on_commit_(std::move(commit), note);
}

// ---- entries --------------------------------------------------------------------------------

std::optional<HistoryChange> change_of(const Json& change) {
  std::optional<std::string> slug = optional_text(change, "slug");
  if (!slug) return std::nullopt;
  HistoryChange out;
  out.slug = std::move(*slug);
  out.outcome = optional_text(change, "outcome").value_or("sealed");
  out.required = texts_of(change, "required");
  out.credited = texts_of(change, "credited");
  out.review_rounds = count_of(change, "review_rounds");
  out.test_runs = count_of(change, "test_runs");
  out.bypassed = count_of(change, "bypassed");
  out.started_at = optional_text(change, "started_at");
  out.ended_at = optional_text(change, "ended_at");
  out.duration_seconds = span_between(out.started_at, out.ended_at);
  out.reason = optional_text(change, "reason");
  if (const Json* telemetry = base::find_member(change, "telemetry");
      telemetry != nullptr && telemetry->is_object()) {
    out.tokens = tokens_of(*telemetry);
    out.cost_usd = cost_of(*telemetry);
    out.skipped_lines = count_of(*telemetry, "skipped_lines");
  }
  return out;
}

namespace {

// How the shown line says the commit was made: for a line velmor carried to a commit a forge
// made, how the forge made it (its newest rewrite's), else the line's own road.
std::string how_of(const commit_record::Record& shown, const std::string& commit) {
  if (shown.commit != commit && !shown.rewrites.empty()) {
    const Json& rewrite = shown.rewrites.back();
    if (base::find_member(rewrite, "patch_id") != nullptr) {
      if (std::optional<std::string> how = optional_text(rewrite, "how")) return *how;
    }
  }
  return std::string(commit_record::road_text(shown.how));
}

// The changes the lines name, each once.
void add_changes(HistoryEntry& entry, const std::vector<const commit_record::Record*>& lines) {
  for (const commit_record::Record* line : lines) {
    for (const Json& change : line->changes) {
      std::optional<HistoryChange> view = change_of(change);
      if (!view || std::any_of(entry.changes.begin(), entry.changes.end(),
                               [&](const HistoryChange& had) { return had.slug == view->slug; }))
        continue;
      entry.changes.push_back(std::move(*view));
    }
  }
}

using display::json_shape::HistoryMaker;

// The commits a record says its commit was made from: each rewrite's `from`.
std::set<std::string> rewritten_from(const commit_record::Record& record) {
  std::set<std::string> from;
  for (const Json& rewrite : record.rewrites) {
    if (const std::string* commit = text_of(rewrite, "from");
        commit != nullptr && *commit != record.commit)
      from.insert(*commit);
  }
  return from;
}

HistoryMaker& maker_named(std::vector<HistoryMaker>& makers, const std::string& agent) {
  for (HistoryMaker& maker : makers) {
    if (maker.agent == agent) return maker;
  }
  HistoryMaker& maker = makers.emplace_back();
  maker.agent = agent;
  return maker;
}

// What one record says of its maker, added to that maker's: its models, sessions and changes. A
// record that itself combines several makers' work says only who they were.
void add_maker(std::vector<HistoryMaker>& makers, const commit_record::Record& line) {
  const std::vector<std::string> names = commit_record::makers(line);
  if (names.empty()) return;
  for (const std::string& name : names) maker_named(makers, name);
  if (names.size() > 1) return;
  HistoryEntry own;
  take_agent(own, line);
  HistoryMaker& maker = maker_named(makers, names.front());
  // One maker's commits made with several models name each once.
  if (own.model && !maker.model) {
    maker.model = own.model;
  } else if (own.model &&
             (", " + *maker.model + ", ").find(", " + *own.model + ", ") == std::string::npos) {
    *maker.model += ", " + *own.model;
  }
  for (std::string& id : own.session_ids) add_unique(maker.session_ids, std::move(id));
  for (const Json& change : line.changes) {
    if (std::optional<std::string> slug = optional_text(change, "slug"))
      add_unique(maker.changes, std::move(*slug));
  }
}

// The makers as the entry shows them: each named in `agents`, the first as `agent` with its
// model, the sessions of all in the makers' order; each maker apart where there are several.
void settle_makers(HistoryEntry& entry, std::vector<HistoryMaker> makers) {
  if (makers.empty()) return;
  entry.agents.clear();
  entry.session_ids.clear();
  for (HistoryMaker& maker : makers) {
    entry.agents.push_back(maker.agent);
    for (const std::string& id : maker.session_ids) add_unique(entry.session_ids, id);
  }
  entry.agent = makers.front().agent;
  entry.model = makers.front().model;
  if (makers.size() > 1) entry.makers = std::move(makers);
}

// The carried lines of the commits the branch held, in the order the commit's record names them.
// `sources`: the commits the commit's own records say it was made from (those an amend, a rebase
// replaced, a fixup or squash combines). A carried line made from one of them too is a step git
// took between them and this commit (a squash's combination of its first commits, a pick along
// the way): never one the branch held.
std::vector<const commit_record::Record*> held_lines(const std::string& commit,
                                                     const commit_record::Reading& reading,
                                                     std::set<std::string>& sources) {
  for (const commit_record::Record* line : reading.speaking) {
    if (line->commit == commit) sources.merge(rewritten_from(*line));
  }
  if (reading.shown != nullptr && reading.shown->commit == commit)
    sources.merge(rewritten_from(*reading.shown));
  std::vector<const commit_record::Record*> held;
  for (const commit_record::Record* carried : reading.carried) {
    const std::set<std::string> from = rewritten_from(*carried);
    if (std::none_of(from.begin(), from.end(),
                     [&](const std::string& one) { return sources.contains(one); }))
      held.push_back(carried);
  }
  if (reading.shown == nullptr || sources.empty()) return held;
  const Json& rewrites = reading.shown->rewrites;
  const auto place = [&](const commit_record::Record* line) {
    const auto at = std::find_if(rewrites.begin(), rewrites.end(), [&](const Json& rewrite) {
      const std::string* from = text_of(rewrite, "from");
      return from != nullptr && *from == line->commit;
    });
    return at - rewrites.begin();
  };
  std::stable_sort(held.begin(), held.end(),
                   [&](const auto* a, const auto* b) { return place(a) < place(b); });
  return held;
}

// Each maker of a fixup or squash as the record of its own commit says, carried here; a maker
// no carried record speaks of, as this commit's record says of its own agent.
void add_combined_makers(HistoryEntry& entry, const std::vector<const commit_record::Record*>& held,
                         const std::set<std::string>& sources) {
  std::vector<HistoryMaker> makers;
  for (const std::string& agent : entry.agents) maker_named(makers, agent);
  for (const commit_record::Record* line : held) {
    if (sources.contains(line->commit)) add_maker(makers, *line);
  }
  if (entry.agent) {
    HistoryMaker& own = maker_named(makers, *entry.agent);
    if (!own.model && own.session_ids.empty()) {
      own.model = entry.model;
      own.session_ids = entry.session_ids;
    }
  }
  // The record's own agent, model and sessions stay the entry's: the step's, as before.
  entry.agents.clear();
  for (const HistoryMaker& maker : makers) entry.agents.push_back(maker.agent);
  if (makers.size() > 1) entry.makers = std::move(makers);
}

// A squash: checked only when each commit it holds was; else how many were not.
void add_squash(HistoryEntry& entry, const commit_record::Reading::Squash& squash) {
  entry.squash = display::json_shape::HistorySquash{squash.commits, squash.checked};
  entry.how = "squash";
  const auto any = [&](commit_record::Verdict verdict) {
    return std::any_of(squash.lines.begin(), squash.lines.end(),
                       [&](const commit_record::Record* line) { return line->verdict == verdict; });
  };
  if (squash.checked == squash.commits) {
    entry.verdict = any(commit_record::Verdict::checked_late) ? "checked late" : "checked";
  } else {
    entry.verdict = any(commit_record::Verdict::refused) ? "refused" : "unchecked";
    entry.reason = std::to_string(squash.commits - squash.checked) + " of " +
                   std::to_string(squash.commits) + " commits not checked";
  }
  add_changes(entry, squash.lines);
  // Each maker with its own model and sessions, in the order of the commits.
  std::vector<HistoryMaker> makers;
  for (const commit_record::Record* line : squash.lines) add_maker(makers, *line);
  settle_makers(entry, std::move(makers));
  sum_changes(entry);
}

}  // namespace

HistoryEntry commit_entry(CommitLine commit, const commit_record::Reading& reading,
                          std::size_t lines, bool clean) {
  HistoryEntry entry;
  entry.commit = std::move(commit.commit);
  entry.short_commit = std::move(commit.short_commit);
  entry.date = std::move(commit.date);
  entry.author = std::move(commit.author);
  entry.subject = std::move(commit.subject);
  entry.records = static_cast<std::int64_t>(lines);
  std::set<std::string> sources;
  const std::vector<const commit_record::Record*> held =
      held_lines(*entry.commit, reading, sources);
  for (const commit_record::Record* carried : held) {
    entry.carried.push_back(
        {carried->commit, std::string(commit_record::verdict_text(carried->verdict))});
  }
  if (clean) {
    entry.verdict = "clean merge";
    return entry;
  }
  const commit_record::Record* shown = reading.shown;
  if (shown == nullptr && reading.squash) {
    add_squash(entry, *reading.squash);
    return entry;
  }
  if (shown == nullptr) {
    entry.verdict = "no record";
    return entry;
  }
  entry.verdict = std::string(commit_record::verdict_text(shown->verdict));
  entry.how = how_of(*shown, *entry.commit);
  entry.reason = shown->reason;
  if (reading.disagreeing != nullptr)
    entry.disagreeing = std::string(commit_record::verdict_text(reading.disagreeing->verdict));
  // The changes of every line that agrees with the one shown: a reword's own record names none,
  // the record it carried names the change it sealed.
  std::vector<const commit_record::Record*> agreeing = {shown};
  for (const commit_record::Record* line : reading.speaking) {
    if (line != shown &&
        commit_record::passed(line->verdict) == commit_record::passed(shown->verdict))
      agreeing.push_back(line);
  }
  add_changes(entry, agreeing);
  entry.bypassed_in = shown->bypassed_in;
  entry.reworded_by = shown->reworded_by;
  take_agent(entry, *shown);
  entry.agents = commit_record::makers(*shown);
  if (entry.agents.size() > 1) add_combined_makers(entry, held, sources);
  sum_changes(entry);
  return entry;
}

bool matches(const HistoryEntry& entry, const Query& query) {
  // A commit that combines the work of several makers is found under each.
  if (query.agent) {
    const std::string wanted = agents::registry::normalize_agent_name(*query.agent);
    const bool made = std::any_of(entry.agents.begin(), entry.agents.end(), [&](const auto& one) {
      return agents::registry::normalize_agent_name(one) == wanted;
    });
    if (!made) return false;
  }
  if (query.change) {
    const bool named =
        std::any_of(entry.changes.begin(), entry.changes.end(),
                    [&](const HistoryChange& change) { return change.slug == *query.change; });
    if (!named) return false;
  }
  return true;
}

void add_to_totals(HistoryTotals& totals, const HistoryEntry& entry,
                   const std::optional<std::string>& agent) {
  // Of a commit of several makers, a maker's totals hold the changes its own commits ended.
  std::optional<std::set<std::string>> own;
  if (agent && !entry.makers.empty()) {
    own.emplace();
    const std::string wanted = agents::registry::normalize_agent_name(*agent);
    for (const display::json_shape::HistoryMaker& maker : entry.makers) {
      if (agents::registry::normalize_agent_name(maker.agent) == wanted)
        own->insert(maker.changes.begin(), maker.changes.end());
    }
  }
  if (entry.commit) {
    ++totals.commits;
    if (entry.verdict == "checked" || entry.verdict == "checked late") ++totals.checked;
    if (entry.verdict == "clean merge") ++totals.clean_merges;
  } else if (entry.verdict == kAbandoned) {
    ++totals.abandoned;
  }
  for (const HistoryChange& change : entry.changes) {
    if (own && own->count(change.slug) == 0) continue;
    ++totals.changes;
    if (change.tokens) {
      add_tokens(totals.tokens, *change.tokens);
    } else {
      ++totals.tokens_unknown;
    }
    if (change.cost_usd) {
      totals.cost_usd = rounded_cost(totals.cost_usd + *change.cost_usd);
    } else {
      ++totals.cost_unknown;
    }
  }
}

// A clean merge needs no record: the share is of the commits that do.
void finish_totals(HistoryTotals& totals) {
  const std::int64_t need = totals.commits - totals.clean_merges;
  if (need > 0) {
    totals.share_checked = static_cast<double>(totals.checked) / static_cast<double>(need);
  } else {
    totals.share_checked.reset();
  }
}

std::vector<HistoryEntry> abandoned_changes(const fs::path& repo_root) {
  std::vector<HistoryEntry> found;
  const fs::path sealed = paths::sealed_dir(repo_root);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(sealed, ec))) return found;
  const std::vector<std::string> required_list = loop_engine::required_milestones(repo_root);
  for (fs::directory_iterator it(sealed, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string slug = it->path().filename().string();
    if (!ledger_engine::is_valid_slug(slug)) continue;
    for (const fs::path& folder : change_seal::sealed_folders(repo_root, slug)) {
      try {
        const fs::path records = paths::records_root(repo_root);
        const base::UniqueFd dir =
            base::open_dir_beneath(records, folder.lexically_relative(records), false);
        if (std::optional<HistoryEntry> entry =
                abandoned_in(dir.get(), folder, slug, required_list))
          found.push_back(std::move(*entry));
      } catch (const std::exception& e) {
        history_log().debug("{} not read: {}", folder.string(), e.what());
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    return ended_at(a).value_or(0) > ended_at(b).value_or(0);
  });
  return found;
}

// ---- the walk -------------------------------------------------------------------------------

std::vector<std::string> git_log_args(const Query& query) {
  std::vector<std::string> args = {"log",
                                   "-z",
                                   "--no-color",
                                   "--no-show-signature",
                                   "--notes=" + std::string(commit_record::NOTES_REF),
                                   std::string(kFormat)};
  // The agent and the change are matched here: git's count would be of commits before them.
  if (query.limit && !query.agent && !query.change)
    args.push_back("--max-count=" + std::to_string(*query.limit));
  if (query.since)
    args.push_back("--since=@" + std::to_string(std::max<std::int64_t>(*query.since, 0)));
  if (query.until)
    args.push_back("--until=@" + std::to_string(std::max<std::int64_t>(*query.until, 0)));
  if (query.author) args.push_back("--author=" + *query.author);
  // What a user names as a range is never read as an option of git's.
  args.emplace_back("--end-of-options");
  args.insert(args.end(), query.revisions.begin(), query.revisions.end());
  args.emplace_back("--");
  args.insert(args.end(), query.paths.begin(), query.paths.end());
  return args;
}

// How the lines of a commit's note read for it, and where none speaks or they disagree, this
// clone's own judgement from its archive, kept in `own`: the reading points into it.
commit_record::Reading reading_of(const fs::path& repo_root, const CommitLine& commit,
                                  const commit_record::CommitRecords& records,
                                  const std::unordered_set<std::string>& archived,
                                  std::optional<commit_record::Record>& own) {
  // A carried line speaks where the commit's own diff has its patch id: the one the commit's
  // own records state, where they state one alike (a rebased commit's do), else that diff's, in
  // any form another clone's git prints it (`verify` always looks at the diff).
  std::optional<std::string> stated;
  bool alike = true;
  for (const commit_record::Record& line : records.own) {
    if (!line.patch_id) continue;
    if (stated && *stated != *line.patch_id) alike = false;
    stated = *line.patch_id;
  }
  if (!alike) stated.reset();
  // A line carried with whole ids is read in that form alone.
  std::optional<std::optional<repo::DiffForms>> forms;
  const auto has_patch_id = [&](const std::string& id, bool full_index) {
    if (stated && !full_index) return *stated == id;
    if (!forms) {
      const std::string parent =
          commit.parent.empty() ? std::string(repo::empty_tree(commit.commit)) : commit.parent;
      forms = repo::read_diff_forms(repo_root, parent, commit.commit, std::chrono::seconds(30));
    }
    if (!*forms) return false;
    if (full_index) return (*forms)->whole_patch_id() == id;
    return (*forms)->any([&](const repo::DiffForms::Print& print) { return print.patch_id == id; });
  };
  commit_record::Reading reading = commit_record::read_commit(records, has_patch_id);
  if ((reading.speaking.empty() || reading.disagreeing != nullptr) &&
      archived.count(commit.commit) != 0) {
    own = commit_record::from_archive(repo_root, commit.commit);
    if (own) reading = commit_record::read_commit(records, has_patch_id, &*own);
  }
  return reading;
}

namespace {

// The abandoned changes the listing holds, newest first. Changes without a commit have no
// author and touch no path: a listing narrowed to either has none of them.
std::deque<HistoryEntry> ended_changes(const fs::path& repo_root, const Query& query) {
  std::deque<HistoryEntry> ended;
  if (!query.abandoned || query.author || !query.paths.empty()) return ended;
  for (HistoryEntry& entry : abandoned_changes(repo_root)) {
    const std::optional<std::int64_t> at = ended_at(entry);
    if (query.since && (!at || *at < *query.since)) continue;
    if (query.until && (!at || *at > *query.until)) continue;
    ended.push_back(std::move(entry));
  }
  return ended;
}

// Entries waiting behind a merge that may be git's own merge of its parents, for git's word on
// the merges of their page, asked at once: one run of git per page, not per merge. git answers
// for a page while the next one is read, never holding the reading up: what is read meanwhile
// joins the next page, so pages follow git's pace. Pages start small, so that the first entries
// show soon; reading waits for git only when a page grows past its bound.
class MergePage {
 public:
  using Give = std::function<void(const HistoryEntry&)>;
  using Listed = std::function<bool(const HistoryEntry&)>;
  MergePage(const fs::path& repo_root, Give give, Listed listed)
      : repo_root_(repo_root), give_(std::move(give)), listed_(std::move(listed)) {}
  MergePage(const MergePage&) = delete;
  MergePage& operator=(const MergePage&) = delete;
  // A page git is still asked about is waited for (its run has a bound of its own).
  ~MergePage() {
    if (asked_.answer.valid()) asked_.answer.wait();
  }

  // The next entry in git's order; `if_clean`: the entry where git finds its merge clean.
  void add(HistoryEntry entry, std::unique_ptr<HistoryEntry> if_clean) {
    if (asked_.answer.valid() &&
        asked_.answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      land();
    if (!asked_.answer.valid() && waiting_.empty() && !if_clean) {
      give_(entry);
      return;
    }
    // Neither form listed: nothing to wait for.
    if (!listed_(entry) && !(if_clean && listed_(*if_clean))) return;
    if (if_clean) merges_.push_back(*entry.commit);
    waiting_.push_back({std::move(entry), std::move(if_clean)});
    if (asked_.answer.valid()) {
      if (waiting_.size() >= kMostWaiting || merges_.size() >= kPageMerges) ask();
    } else if (waiting_.size() >= size_ || merges_.size() >= kPageMerges) {
      ask();
    }
  }

  // Gives every entry still waiting.
  void flush() {
    ask();
    land();
  }

 private:
  struct Waiting {
    HistoryEntry entry;
    std::unique_ptr<HistoryEntry> if_clean;  // rare: the page keeps no room for it
  };
  struct Asked {
    std::vector<Waiting> entries;
    std::future<std::set<std::string>> answer;
  };

  // The page read so far goes to git, once the one before it is given.
  void ask() {
    land();
    if (merges_.empty()) {
      give(waiting_, {});
    } else {
      // The two pages trade places, each keeping its room.
      std::swap(asked_.entries, waiting_);
      asked_.answer =
          std::async(std::launch::async, [root = repo_root_, merges = std::move(merges_)] {
            return commit_record::clean_merges(root, merges);
          });
    }
    waiting_.clear();
    merges_.clear();
    size_ = std::min(size_ * 2, kLastPage);
  }

  void land() {
    if (!asked_.answer.valid()) return;
    const std::set<std::string> clean = asked_.answer.get();
    give(asked_.entries, clean);
    asked_.entries.clear();
  }

  void give(const std::vector<Waiting>& entries, const std::set<std::string>& clean) {
    for (const Waiting& waiting : entries) {
      give_(waiting.if_clean && clean.contains(*waiting.entry.commit) ? *waiting.if_clean
                                                                      : waiting.entry);
    }
  }

  const fs::path& repo_root_;
  Give give_;
  Listed listed_;
  std::vector<Waiting> waiting_;
  std::vector<std::string> merges_;
  Asked asked_;
  std::size_t size_ = kFirstPage;
};

}  // namespace

Summary walk(const fs::path& repo_root, const Query& query, const Visit& visit) {
  Summary summary;
  if (query.limit && *query.limit <= 0) return summary;

  std::deque<HistoryEntry> ended = ended_changes(repo_root, query);
  const bool ranged = !query.revisions.empty();

  std::int64_t given = 0;
  bool stopped = false;
  const auto give = [&](const HistoryEntry& entry) {
    if (stopped || !matches(entry, query)) return;
    add_to_totals(summary.totals, entry, query.agent);
    ++given;
    if (!visit(entry) || (query.limit && given >= *query.limit)) stopped = true;
  };

  MergePage page(repo_root, give,
                 [&](const HistoryEntry& entry) { return !stopped && matches(entry, query); });

  const std::unordered_set<std::string> archived = archived_commits(repo_root);
  bool first_commit = true;
  LogReader reader([&](CommitLine&& commit, std::string_view note) {
    if (stopped) return;
    // The changes that ended after this commit was made come before it; with a range, only
    // those that ended within it.
    while (!ended.empty() && ended_at(ended.front()).value_or(0) > commit.time) {
      if (!(ranged && first_commit)) page.add(std::move(ended.front()), nullptr);
      ended.pop_front();
      if (stopped) return;
    }
    first_commit = false;
    commit_record::NoteRead read = commit_record::parse_note(note);
    summary.unreadable_notes += read.skipped;
    const std::size_t lines = read.records.size();
    const commit_record::CommitRecords records =
        commit_record::records_of(commit.commit, std::move(read));
    std::optional<commit_record::Record> own;
    const commit_record::Reading reading = reading_of(repo_root, commit, records, archived, own);
    // A merge no check passed or refused, that git's own merge of its parents gives: its
    // parents answer for it.
    const bool unjudged =
        !reading.squash && reading.disagreeing == nullptr &&
        (reading.shown == nullptr || reading.shown->verdict == commit_record::Verdict::unchecked);
    std::unique_ptr<HistoryEntry> if_clean;
    if (unjudged && !commit.merged.empty())
      if_clean = std::make_unique<HistoryEntry>(commit_entry(commit, reading, lines, true));
    page.add(commit_entry(std::move(commit), reading, lines), std::move(if_clean));
  });

  repo::GitRequest request{.args = git_log_args(query), .cwd = query.cwd};
  request.on_out = [&](std::string_view piece) {
    if (!stopped) reader.feed(piece);
  };
  request.stop = [&] { return stopped; };
  request.keep_errors = true;
  // git flushes after every commit into a pipe unless told not to: a write and a wake-up of
  // ours per commit, where a full buffer a time streams as well.
  request.env = {{"GIT_FLUSH", "0"}};
  const repo::GitResult result = repo::run_git(std::move(request));
  if (!result.started) throw HistoryError("cannot run git: " + result.start_error);
  if (!stopped) {
    if (!result.ok()) {
      if (!ranged && branch_has_no_commit(query)) {
        summary.no_commits = true;
      } else {
        throw HistoryError(git_message(result));
      }
    } else {
      reader.finish();
    }
  }
  if (!stopped) page.flush();
  // What ended before the oldest commit listed: all of it belongs to a listing of the whole
  // branch, none to a range.
  if (!ranged) {
    for (const HistoryEntry& entry : ended) give(entry);
  }
  finish_totals(summary.totals);
  return summary;
}

}  // namespace velmor::services::history
