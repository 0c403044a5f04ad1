/*
 * Reads and writes per-commit judgement records. Record::to_line and from_data turn a record into
 * a versioned JSON line and back. parse_note reads a note, dropping repeated lines, malformed
 * lines and early forms that a later line completes. read_commit splits a commit's records into
 * speaking and merely carried ones, detects squashes and picks the record to show. archived_record
 * builds a Record from this clone's untracked attestation YAML, following rewords and combined
 * commits to a bounded depth, and known_attestation_fields decides which attestation fields a
 * record may carry.
 */
#include "velmor/services/record/commit_record.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/attestation/attestation.hpp"

namespace velmor::services::commit_record {

namespace fs = std::filesystem;

namespace {

// The attestation's own fields, each in the form it takes: a record carries these, at every
// depth, and nothing else a writer put into the file. `diff_hash` is the older name of
// `staged_diff_hash`.
constexpr std::array<std::string_view, 10> kTextFields = {
    "staged_diff_hash", "diff_hash",        "agent",     "agent_id", "agent_provider",
    "agent_model",      "agent_session_id", "timestamp", "summary",  "task_type"};

// A non-text value reads as absent, so a number where text is expected is treated like a missing
// field.
const std::string* text_of(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The members of `from` named in `keys` whose value is a single value (no mapping, no list).
Json plain_members(const Json& from, std::initializer_list<std::string_view> keys) {
  // Keys that are absent or hold a mapping or list are left out. Null counts as a single value and
  // is kept.
  Json kept = Json::object();
  for (std::string_view key : keys) {
    if (const Json* value = base::find_member(from, key);
        value != nullptr && !value->is_structured())
      kept[key] = *value;
  }
  return kept;
}

// `provenance`: its type, and the change slugs it names.
Json provenance_fields(const Json& provenance) {
  Json kept = plain_members(provenance, {"type"});
  // Non-text slugs are dropped. The list is still written, possibly empty, whenever
  // velmor_change_specs was a list.
  if (const Json* specs = base::find_member(provenance, "velmor_change_specs");
      specs != nullptr && specs->is_array()) {
    Json slugs = Json::array();
    for (const Json& slug : *specs) {
      if (slug.is_string()) slugs.push_back(slug);
    }
    kept["velmor_change_specs"] = std::move(slugs);
  }
  return kept;
}

// `changes`: of each primitive of the project map, whether it changed and its summary.
Json changes_fields(const Json& changes) {
  Json kept = Json::object();
  // Only primitives named in attestation::V2_PRIMITIVES are carried, and other keys in changes are
  // dropped.
  for (std::string_view primitive : attestation::V2_PRIMITIVES) {
    const Json* entry = base::find_member(changes, primitive);
    if (entry == nullptr) continue;
    if (entry->is_object()) {
      // A mapping keeps only changed and summary, a bare value is kept whole, and a list is
      // dropped.
      kept[primitive] = plain_members(*entry, {"changed", "summary"});
    } else if (!entry->is_structured()) {
      kept[primitive] = *entry;
    }
  }
  return kept;
}

// Of an attestation's `process` section only what counts: its lists (milestones with their
// evidence, tests with their commands, the plan document's path) are a writer's words and stay
// home.
Json process_counts(const Json& process) {
  Json kept = Json::object();
  // Only text or integer values survive, so a float review_rounds is dropped.
  for (std::string_view key : {"tier", "slug", "review_rounds"}) {
    if (const Json* value = base::find_member(process, key);
        value != nullptr && (value->is_string() || value->is_number_integer()))
      kept[key] = *value;
  }
  if (const Json* ledger = base::find_member(process, "ledger");
      ledger != nullptr && ledger->is_object())
    kept["ledger"] = plain_members(*ledger, {"records", "head", "chain_verified"});
  return kept;
}

}  // namespace

// Unset and empty members are omitted. The data is wrapped with the version so parse_note can
// reject lines of any other version.
std::string Record::to_line() const {
  Json data = Json::object();
  data["commit"] = commit;
  data["verdict"] = verdict_text(verdict);
  data["how"] = road_text(how);
  data["late"] = late;
  if (reason) data["reason"] = *reason;
  data["judged_at"] = judged_at;
  if (attestation) data["attestation"] = *attestation;
  if (patch_id) data["patch_id"] = *patch_id;
  if (diff_hash) data["diff_hash"] = *diff_hash;
  if (!changes.empty()) data["changes"] = changes;
  if (!bypassed_in.empty()) data["bypassed_in"] = bypassed_in;
  if (agent) data["agent"] = *agent;
  if (!rewrites.empty()) data["rewrites"] = rewrites;
  if (reworded_by) data["reworded_by"] = *reworded_by;
  Json line = Json::object();
  line["v"] = RECORD_VERSION;
  line["data"] = std::move(data);
  return base::dump_json(line);
}

// A record needs a non-empty commit plus verdict and how names that parse. Every other field is
// optional, and a field of the wrong type is ignored rather than rejecting the line.
std::optional<Record> from_data(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  const std::string* commit = text_of(data, "commit");
  const std::string* verdict_name = text_of(data, "verdict");
  const std::string* how_name = text_of(data, "how");
  if (commit == nullptr || commit->empty() || verdict_name == nullptr || how_name == nullptr)
    return std::nullopt;
  const std::optional<Verdict> verdict = parse_verdict(*verdict_name);
  const std::optional<Road> how = parse_road(*how_name);
  if (!verdict || !how) return std::nullopt;
  Record record;
  record.commit = *commit;
  record.verdict = *verdict;
  record.how = *how;
  // A missing or non-boolean late leaves the Record's default.
  if (const Json* late = base::find_member(data, "late"); late != nullptr && late->is_boolean())
    record.late = late->get<bool>();
  if (const std::string* reason = text_of(data, "reason")) record.reason = *reason;
  if (const std::string* at = text_of(data, "judged_at")) record.judged_at = *at;
  if (const Json* attestation = base::find_member(data, "attestation");
      attestation != nullptr && attestation->is_object()) {
    record.attestation = *attestation;
  }
  if (const std::string* id = text_of(data, "patch_id")) record.patch_id = *id;
  if (const std::string* hash = text_of(data, "diff_hash")) record.diff_hash = *hash;
  if (const Json* changes = base::find_member(data, "changes");
      changes != nullptr && changes->is_array()) {
    for (const Json& change : *changes) {
      if (change.is_object()) record.changes.push_back(change);
    }
  }
  if (const Json* bypassed = base::find_member(data, "bypassed_in");
      bypassed != nullptr && bypassed->is_array()) {
    for (const Json& slug : *bypassed) {
      if (slug.is_string()) record.bypassed_in.push_back(slug.get<std::string>());
    }
  }
  if (const Json* agent = base::find_member(data, "agent"); agent != nullptr && agent->is_object())
    record.agent = *agent;
  if (const Json* rewrites = base::find_member(data, "rewrites");
      rewrites != nullptr && rewrites->is_array()) {
    for (const Json& rewrite : *rewrites) {
      if (rewrite.is_object()) record.rewrites.push_back(rewrite);
    }
  }
  if (const std::string* by = text_of(data, "reworded_by")) record.reworded_by = *by;
  return record;
}

namespace {

// Past this many lines of one record in a note (a writer's line copied over and over), none of
// them is compared with the others.
constexpr std::size_t kSameRecordCap = 64;

// Only a literal true counts as complete. Missing telemetry, a missing flag or a non-boolean is
// incomplete.
bool telemetry_complete(const Json* telemetry) {
  const Json* complete = telemetry != nullptr ? base::find_member(*telemetry, "complete") : nullptr;
  return complete != nullptr && complete->is_boolean() && complete->get<bool>();
}

// Whether `later`'s changes complete `early`'s: each change's telemetry the same in both, or
// complete in `later` where it is not in `early`, the latter once at least.
bool completes(const Record& later, const Record& early) {
  // Changes are matched by position, so differing counts can never complete.
  if (later.changes.size() != early.changes.size()) return false;
  bool any = false;
  for (std::size_t i = 0; i < later.changes.size(); ++i) {
    const Json* now = base::find_member(later.changes[i], "telemetry");
    const Json* before = base::find_member(early.changes[i], "telemetry");
    if ((now == nullptr && before == nullptr) ||
        (now != nullptr && before != nullptr && *now == *before))
      continue;
    // Example: early {complete:false} and later {complete:true} completes. A later that is still
    // incomplete, or an early that is already complete, refuses.
    if (!telemetry_complete(now) || telemetry_complete(before)) return false;
    any = true;
  }
  // Identical telemetry throughout gives false, so two equal lines never supersede each other.
  return any;
}

// The line of a record without its changes' telemetry.
std::string without_telemetry(Record record) {
  // Only the telemetry is erased, so the comparison below sees every other field of both lines.
  for (Json& change : record.changes) {
    if (change.is_object()) change.erase("telemetry");
  }
  return record.to_line();
}

}  // namespace

bool same_judgement(const Record& a, const Record& b) {
  return a.commit == b.commit && a.judged_at == b.judged_at;
}

// Which line is later is decided by telemetry, not by position in the note.
bool supersedes(const Record& later, const Record& early) {
  return same_judgement(later, early) && completes(later, early) &&
         without_telemetry(later) == without_telemetry(early);
}

std::vector<bool> superseded(const std::vector<const Record*>& records) {
  std::vector<bool> out(records.size(), false);
  // Only lines of one judgement can be one record: most notes hold a line of each, and nothing
  // more is compared.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<std::size_t>> judgements;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Records without changes can never be completed, so they are not grouped.
    if (!records[i]->changes.empty())
      judgements[{records[i]->commit, records[i]->judged_at}].push_back(i);
  }
  for (const auto& [judgement, lines] : judgements) {
    // A lone line has nothing to compare. Above kSameRecordCap the quadratic comparison is skipped
    // and every line is kept.
    if (lines.size() < 2 || lines.size() > kSameRecordCap) continue;
    for (const std::size_t early : lines) {
      for (const std::size_t later : lines) {
        // An early line is marked once any other line supersedes it. A superseding line stays
        // unless a third line supersedes it.
        if (later != early && supersedes(*records[later], *records[early])) {
          out[early] = true;
          break;
        }
      }
    }
  }
  return out;
}

NoteRead parse_note(std::string_view text) {
  NoteRead read;
  // git's default rewrite copies a note's lines again each time (`concatenate`): a line read
  // once is one record, however often it stands there.
  std::unordered_set<std::string_view> seen;
  for (std::string_view line : base::split_lines_basic(text)) {
    // Blank lines are skipped without counting, and so are repeats of a line already read.
    if (base::strip(line).empty() || !seen.insert(line).second) continue;
    std::optional<Record> record;
    if (const std::optional<Json> parsed = base::parse_json(line); parsed && parsed->is_object()) {
      const Json* version = base::find_member(*parsed, "v");
      // A line counts only with v equal to RECORD_VERSION and a data member that from_data
      // accepts; otherwise it adds to skipped.
      if (version != nullptr && base::as_int64(*version) == RECORD_VERSION) {
        if (const Json* data = base::find_member(*parsed, "data")) record = from_data(*data);
      }
    }
    if (record) {
      read.records.push_back(std::move(*record));
    } else {
      ++read.skipped;
    }
  }
  // A record written early (a change's telemetry incomplete) beside its complete form reads as
  // that one.
  if (read.records.size() > 1) {
    // The pointers stay valid because read.records is untouched until the kept records are moved
    // out.
    std::vector<const Record*> lines;
    for (const Record& record : read.records) lines.push_back(&record);
    const std::vector<bool> gone = superseded(lines);
    std::vector<Record> kept;
    for (std::size_t i = 0; i < gone.size(); ++i) {
      if (!gone[i]) kept.push_back(std::move(read.records[i]));
    }
    read.records = std::move(kept);
  }
  return read;
}

// Text fields survive only as single values. provenance, rules, changes and process survive only
// as mappings, each trimmed by its helper, and every other key is dropped.
Json known_attestation_fields(const Json& attestation) {
  Json kept = Json::object();
  if (!attestation.is_object()) return kept;
  for (const auto& [key, value] : attestation.items()) {
    if (std::find(kTextFields.begin(), kTextFields.end(), key) != kTextFields.end()) {
      if (!value.is_structured()) kept[key] = value;
      continue;
    }
    if (!value.is_object()) continue;
    if (key == "provenance") {
      kept[key] = provenance_fields(value);
    } else if (key == "rules") {
      kept[key] = plain_members(value, {"checked"});
    } else if (key == "changes") {
      kept[key] = changes_fields(value);
    } else if (key == "process") {
      kept[key] = process_counts(value);
    }
  }
  return kept;
}

// Both checked verdicts pass; every other Verdict fails.
bool passed(Verdict verdict) {
  return verdict == Verdict::checked || verdict == Verdict::checked_late;
}

namespace {

// The newest rewrite of a line, where it has one.
const Json* newest_rewrite(const Record& record) {
  // Only the last rewrite is consulted, and only when it is a mapping.
  if (record.rewrites.empty() || !record.rewrites.back().is_object()) return nullptr;
  return &record.rewrites.back();
}

// The squash its lines make of a commit: each commit they name passes when all its lines do.
Reading::Squash squash_of(const std::vector<const Record*>& lines) {
  Reading::Squash squash;
  std::vector<std::string_view> named;
  std::vector<std::string_view> failed;
  for (const Record* line : lines) {
    squash.lines.push_back(line);
    // The commit count is the largest any line states, but at least the number of distinct commits
    // named.
    squash.commits = std::max(squash.commits, squash_size(*line).value_or(0));
    if (std::find(named.begin(), named.end(), line->commit) == named.end())
      named.push_back(line->commit);
    if (passed(line->verdict)) continue;
    if (squash.failing == nullptr) squash.failing = line;
    if (std::find(failed.begin(), failed.end(), line->commit) == failed.end())
      failed.push_back(line->commit);
  }
  squash.commits = std::max(squash.commits, static_cast<std::int64_t>(named.size()));
  // Example: lines A pass, B fail, B pass name 2 commits with 1 failing. checked is then 1, and
  // failing points at the failing B line.
  squash.checked = static_cast<std::int64_t>(named.size() - failed.size());
  return squash;
}

}  // namespace

// A patch_id in the newest rewrite wins over the record's own.
const std::string* stated_patch_id(const Record& record) {
  if (const Json* rewrite = newest_rewrite(record)) {
    if (const std::string* id = text_of(*rewrite, "patch_id")) return id;
  }
  return record.patch_id ? &*record.patch_id : nullptr;
}

bool states_full_index(const Record& record) {
  const Json* rewrite = newest_rewrite(record);
  const std::string* index = rewrite != nullptr ? text_of(*rewrite, "index") : nullptr;
  return index != nullptr && *index == FULL_INDEX;
}

std::optional<std::int64_t> squash_size(const Record& record) {
  const Json* rewrite = newest_rewrite(record);
  const std::string* how = rewrite != nullptr ? text_of(*rewrite, "how") : nullptr;
  // Only a newest rewrite with how "squash" makes a squash. Its count is at least 1, and a missing
  // or non-integer count reads as 1.
  if (how == nullptr || *how != "squash") return std::nullopt;
  const Json* commits = base::find_member(*rewrite, "commits");
  return std::max<std::int64_t>(
      1, commits != nullptr ? base::as_int64(*commits).value_or(1) : std::int64_t{1});
}

std::set<std::string> clean_merges(const fs::path& repo_root,
                                   const std::vector<std::string>& merges) {
  std::set<std::string> clean;
  std::string input;
  for (const std::string& merge : merges) {
    // Only full 40- or 64-character hex ids, git's SHA-1 or SHA-256 object names, go to git, one
    // per line on stdin.
    if ((merge.size() == 40 || merge.size() == 64) &&
        std::all_of(merge.begin(), merge.end(), base::is_ascii_hex))
      input += merge + "\n";
  }
  if (input.empty()) return clean;
  // Each merge's id, then the names of the paths where the commit is not git's merge of its
  // parents (a conflict's, an edit's); none for a merge git would have made itself.
  repo::GitRequest request{
      .args = {"log", "--no-walk=unsorted", "--stdin", "--remerge-diff", "--name-only", "-z",
               "--no-color", "--no-ext-diff", "--format=%x01%H"},
      .cwd = repo_root,
      .timeout = std::chrono::seconds(60)};
  request.input = std::move(input);
  const repo::GitResult listed = repo::run_git(std::move(request));
  // A failing git run leaves every merge unmarked.
  if (!listed.ok()) return clean;
  std::string_view rest = listed.out;
  while (!rest.empty()) {
    // Each entry begins with \x01 from the format, so searching from offset 1 finds the next
    // entry's start.
    const std::size_t next = rest.find('\x01', 1);
    std::string_view piece = rest.substr(0, next);
    rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
    if (piece.starts_with('\x01')) piece.remove_prefix(1);
    // The id runs up to the first NUL, or through the whole piece when there is none.
    const std::size_t end = std::min(piece.find('\0'), piece.size());
    const std::string_view id = piece.substr(0, end);
    if ((id.size() != 40 && id.size() != 64) ||
        !std::all_of(id.begin(), id.end(), base::is_ascii_hex))
      continue;
    const std::string_view names = piece.substr(end);
    // A merge counts as clean when only NULs and newlines follow its id, meaning git listed no
    // path.
    if (std::all_of(names.begin(), names.end(), [](char c) { return c == '\0' || c == '\n'; }))
      clean.emplace(id);
  }
  return clean;
}

// A commit's own records always speak. A carried record speaks only when own_patch_id accepts its
// stated patch id, and a speaking squash is set apart.
Reading read_commit(
    const CommitRecords& records,
    const std::function<bool(const std::string& patch_id, bool full_index)>& own_patch_id,
    const Record* archived) {
  Reading out;
  for (const Record& record : records.own) out.speaking.push_back(&record);
  std::vector<const Record*> squashed;
  for (const Record& record : records.carried) {
    const std::string* stated = stated_patch_id(record);
    const bool speaks =
        stated != nullptr && own_patch_id && own_patch_id(*stated, states_full_index(record));
    if (speaks && squash_size(record)) {
      squashed.push_back(&record);
    } else {
      (speaks ? out.speaking : out.carried).push_back(&record);
    }
  }
  if (!squashed.empty()) {
    // The squash reading is used only when nothing else speaks and there is no archive; otherwise
    // the squashed lines join the carried ones.
    if (out.speaking.empty() && archived == nullptr) {
      out.squash = squash_of(squashed);
    } else {
      out.carried.insert(out.carried.end(), squashed.begin(), squashed.end());
    }
  }
  // Finds the first speaking line whose pass or fail differs from `with`, to be reported beside
  // the shown record.
  const auto disagree = [&](const Record& with) {
    for (const Record* line : out.speaking) {
      if (passed(line->verdict) != passed(with.verdict)) return line;
    }
    return static_cast<const Record*>(nullptr);
  };
  // The candidates for the judgement shown, then the best of them: one that names the commit,
  // then the one judged last.
  std::vector<const Record*> candidates;
  // With an archive, only speaking lines with exactly its verdict compete. If none match, the
  // archive itself is shown.
  if (archived != nullptr) {
    for (const Record* line : out.speaking) {
      if (line->verdict == archived->verdict) candidates.push_back(line);
    }
    if (candidates.empty()) {
      out.shown = archived;
      out.disagreeing = disagree(*archived);
      return out;
    }
  } else if (!out.speaking.empty() && disagree(*out.speaking.front()) != nullptr) {
    // Without an archive, disagreeing lines leave only the failing ones as candidates, so a pass
    // and a fail show the fail.
    for (const Record* line : out.speaking) {
      if (!passed(line->verdict)) candidates.push_back(line);
    }
  } else {
    candidates = out.speaking;
  }
  const auto names = [&](const Record* line) {
    return std::any_of(records.own.begin(), records.own.end(),
                       [&](const Record& own) { return &own == line; });
  };
  // A line naming the commit beats a carried one. Between equals the greater judged_at wins, and
  // on a tie the later candidate wins.
  for (const Record* line : candidates) {
    if (out.shown == nullptr || (names(line) && !names(out.shown)) ||
        (names(line) == names(out.shown) && line->judged_at >= out.shown->judged_at))
      out.shown = line;
  }
  if (out.shown != nullptr) out.disagreeing = disagree(*out.shown);
  return out;
}

namespace {

// A chain of rewords is followed this far back for the agent whose work it is.
constexpr int kRewordsFollowed = 16;

std::optional<Record> archived_record(const fs::path& repo_root, std::string_view commit,
                                      int depth);

// A person's reword of `commit` stays the work of whoever made that commit, as its record here
// says (this clone's archive, else its note's own line): where that is an agent, `record` takes
// its agent and says a person reworded it.
void keep_reworded_at(const fs::path& repo_root, const std::string& commit, Record& record,
                      int depth) {
  // Depth bounds the reword and combine recursion after kRewordsFollowed steps, even when records
  // refer back to each other.
  if (depth > kRewordsFollowed) return;
  std::optional<Json> agent;
  // The archive is preferred. Otherwise the last own line of the commit's note supplies the agent.
  if (std::optional<Record> archived = archived_record(repo_root, commit, depth + 1)) {
    agent = std::move(archived->agent);
  } else if (CommitRecords noted = records_of(commit, read_note(repo_root, commit));
             !noted.own.empty()) {
    agent = std::move(noted.own.back().agent);
  }
  const std::string* who = agent ? text_of(*agent, "agent") : nullptr;
  // Nothing changes when no agent is named or the agent is "human".
  if (who == nullptr || *who == "human") return;
  record.agent = std::move(agent);
  record.reworded_by = "human";
}

void name_makers_at(const fs::path& repo_root, const std::vector<std::string>& combined,
                    Record& record, int depth) {
  if (depth > kRewordsFollowed) return;
  std::vector<std::string> named;
  for (const std::string& commit : combined) {
    std::optional<Record> found = archived_record(repo_root, commit, depth + 1);
    if (!found) {
      CommitRecords noted = records_of(commit, read_note(repo_root, commit));
      if (!noted.own.empty()) found = std::move(noted.own.back());
    }
    if (!found) continue;
    for (std::string& maker : makers(*found)) {
      if (std::find(named.begin(), named.end(), maker) == named.end())
        named.push_back(std::move(maker));
    }
  }
  // The makers list is written only when at least two distinct makers are found.
  if (named.size() < 2) return;
  if (!record.agent) record.agent = Json::object();
  (*record.agent)["makers"] = std::move(named);
}

std::optional<Record> archived_record(const fs::path& repo_root, std::string_view commit,
                                      int depth) {
  // Empty commit texts, texts containing '/' and texts starting with '.' are refused, so the file
  // name stays a single entry of the attestations folder.
  if (commit.empty() || commit.find('/') != std::string_view::npos || commit.starts_with("."))
    return std::nullopt;
  const fs::path file = paths::attestations_dir(repo_root) / (std::string(commit) + ".yaml");
  const base::FileRead read =
      base::read_regular_file(file, attestation::PENDING_ATTESTATION_CAP, false);
  // One git tracks came with a commit: someone's word, not this clone's archive.
  if (!read || repo::tracked_as_own_state(repo_root, file)) return std::nullopt;
  const base::YamlLoad load = attestation::parse_attestation(read.data);
  if (!load.ok() || !load.value.is_object()) return std::nullopt;
  const Json& block = base::object_member(load.value, "velmor_commit");
  Record record;
  record.commit = std::string(commit);
  const std::string* check = text_of(block, "check");
  // A block without check reads as checked, and an unknown check name reads as unchecked.
  record.verdict =
      check != nullptr ? parse_verdict(*check).value_or(Verdict::unchecked) : Verdict::checked;
  record.late = record.verdict == Verdict::checked_late;
  // An unrecognized how falls back to Road::commit; without how, the Record's default stays.
  if (const std::string* how = text_of(block, "how"))
    record.how = road_of_git_words(*how).value_or(Road::commit);
  if (const std::string* reason = text_of(block, "reason")) record.reason = *reason;
  record.attestation = known_attestation_fields(load.value);
  if (const std::string* id = text_of(block, "patch_id")) record.patch_id = *id;
  if (const std::string* hash = text_of(block, "diff_hash")) record.diff_hash = *hash;
  // replaces becomes a rewrite entry: "rebase" when how was rebase, "amend" otherwise.
  if (const std::string* replaced = text_of(block, "replaces")) {
    record.rewrites.push_back(
        Json{{"from", *replaced}, {"how", record.how == Road::rebase ? "rebase" : "amend"}});
  }
  // A fixup or squash names each commit it combines.
  std::vector<std::string> combined;
  if (const Json* combines = base::find_member(block, "combines");
      combines != nullptr && combines->is_array()) {
    for (const Json& one : *combines) {
      if (!one.is_string()) continue;
      record.rewrites.push_back(Json{{"from", one}, {"how", "rebase"}});
      combined.push_back(one.get<std::string>());
    }
  }
  // Each sealed slug becomes a change with outcome "sealed", copying only the head, records and
  // folder of its pin.
  for (const auto& [slug, pin] : base::object_member(block, "sealed").items()) {
    Json change = Json::object();
    change["slug"] = slug;
    change["outcome"] = "sealed";
    if (pin.is_object()) {
      Json ledger = Json::object();
      if (const Json* head = base::find_member(pin, "head")) ledger["head"] = *head;
      if (const Json* records = base::find_member(pin, "records")) ledger["records"] = *records;
      if (const Json* folder = base::find_member(pin, "folder")) ledger["folder"] = *folder;
      change["ledger"] = std::move(ledger);
    }
    record.changes.push_back(std::move(change));
  }
  Json agent = Json::object();
  // Only text values are taken, and agent_model is stored as model.
  for (std::string_view key : {"agent", "agent_model"}) {
    if (const std::string* value = text_of(load.value, key))
      agent[key == "agent" ? "agent" : "model"] = *value;
  }
  if (const Json* session = base::find_member(load.value, "agent_session_id");
      session != nullptr && (session->is_string() || session->is_number())) {
    // A numeric session id is kept in its text form.
    agent["session_ids"] = Json::array({base::text_form(*session)});
  }
  if (!agent.empty()) record.agent = std::move(agent);
  // The commit reworded: the one replaced, or the first a fixup or squash combines.
  if (text_of(block, "reworded_by") != nullptr && !record.rewrites.empty()) {
    const std::string* reworded = text_of(record.rewrites[0], "from");
    if (reworded != nullptr) keep_reworded_at(repo_root, std::string(*reworded), record, depth);
  }
  // Makers are named after rewording, so a reworded record's borrowed agent can still gain a
  // makers list.
  if (!combined.empty()) name_makers_at(repo_root, combined, record, depth);
  return record;
}

}  // namespace

// The public entry points start the recursion at depth 0.
void keep_reworded(const fs::path& repo_root, const std::string& commit, Record& record) {
  keep_reworded_at(repo_root, commit, record, 0);
}

// An explicit makers list wins. Otherwise the result is the agent's name, or the attestation's
// agent when there is no agent object. Empty and repeated names are skipped.
std::vector<std::string> makers(const Record& record) {
  std::vector<std::string> out;
  const auto add = [&](const std::string* maker) {
    if (maker != nullptr && !maker->empty() &&
        std::find(out.begin(), out.end(), *maker) == out.end())
      out.push_back(*maker);
  };
  if (record.agent) {
    if (const Json* named = base::find_member(*record.agent, "makers");
        named != nullptr && named->is_array()) {
      for (const Json& one : *named) {
        if (one.is_string()) add(&one.get_ref<const std::string&>());
      }
    }
    if (out.empty()) add(text_of(*record.agent, "agent"));
  } else if (record.attestation) {
    add(text_of(*record.attestation, "agent"));
  }
  return out;
}

void name_makers(const fs::path& repo_root, const std::vector<std::string>& combined,
                 Record& record) {
  name_makers_at(repo_root, combined, record, 0);
}

std::optional<Record> from_archive(const fs::path& repo_root, std::string_view commit) {
  return archived_record(repo_root, commit, 0);
}

}  // namespace velmor::services::commit_record
