// The record of a judged commit, built from what the end of commits found, and written: as the
// commit's note, and into the outbox where records go to the platform.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/commit_record_internal.hpp"
#include "velmor/services/record/record_outbox.hpp"

namespace velmor::services::commit_record {

namespace fs = std::filesystem;

namespace {

constexpr auto& build_log = base::log<"velmor_precommit.services.commit_record">;

// A change's telemetry file is small; anything larger is not one.
constexpr std::uintmax_t kTelemetryCap = 1024 * 1024;

const std::string* text_at(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Copies the members of `from` named in `keys` that hold a value of the kind `wanted` accepts.
void copy_members(const Json& from, Json& to, std::initializer_list<std::string_view> keys,
                  bool (*wanted)(const Json&)) {
  for (std::string_view key : keys) {
    if (const Json* value = base::find_member(from, key); value != nullptr && wanted(*value))
      to[key] = *value;
  }
}

bool is_text(const Json& value) { return value.is_string(); }
bool is_count(const Json& value) {
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}
bool is_amount(const Json& value) { return value.is_number() || value.is_null(); }
bool is_text_or_null(const Json& value) { return value.is_string() || value.is_null(); }

// A change's telemetry as the record carries it: the documented members only, of their kinds,
// so that whatever else a writer put into the file stays home.
std::optional<Json> telemetry_of(const Json& file) {
  if (!file.is_object()) return std::nullopt;
  Json out = Json::object();
  if (const Json* sessions = base::find_member(file, "sessions");
      sessions != nullptr && sessions->is_array()) {
    Json kept = Json::array();
    for (const Json& session : *sessions) {
      if (!session.is_object()) continue;
      Json one = Json::object();
      copy_members(session, one, {"agent", "session_id"}, is_text);
      kept.push_back(std::move(one));
    }
    out["sessions"] = std::move(kept);
  }
  copy_members(file, out, {"from", "to"}, is_text);
  if (const Json* tokens = base::find_member(file, "tokens")) {
    if (tokens->is_object()) {
      Json kept = Json::object();
      copy_members(*tokens, kept, {"input", "output", "cache_write", "cache_read"}, is_count);
      out["tokens"] = std::move(kept);
    } else if (tokens->is_null()) {
      out["tokens"] = nullptr;
    }
  }
  copy_members(file, out, {"cost_usd"}, is_amount);
  if (const Json* models = base::find_member(file, "models");
      models != nullptr && models->is_array()) {
    Json kept = Json::array();
    for (const Json& model : *models) {
      if (!model.is_object()) continue;
      Json one = Json::object();
      copy_members(model, one, {"model"}, is_text);
      copy_members(model, one, {"input", "output", "cache_write", "cache_read"}, is_count);
      copy_members(model, one, {"cost_usd"}, is_amount);
      copy_members(model, one, {"price_date"}, is_text_or_null);
      kept.push_back(std::move(one));
    }
    out["models"] = std::move(kept);
  }
  if (const Json* complete = base::find_member(file, "complete");
      complete != nullptr && complete->is_boolean())
    out["complete"] = *complete;
  copy_members(file, out, {"skipped_lines"}, is_count);
  return out;
}

std::optional<std::string> provenance_type(const Record& record) {
  if (!record.attestation) return std::nullopt;
  const Json& provenance = base::object_member(*record.attestation, "provenance");
  if (const std::string* type = text_at(provenance, "type")) return *type;
  return std::nullopt;
}

// What the sealed ledger of one change the commit ended says of it, added to the change's entry
// (which holds its slug and ledger pin); the session ids bound to it go to `sessions`.
void add_change_facts(const fs::path& repo_root, const Record& record, Json& change,
                      std::vector<std::string>& sessions) {
  const std::string* slug_text = text_at(change, "slug");
  const std::string* folder_text = text_at(base::object_member(change, "ledger"), "folder");
  if (slug_text == nullptr || folder_text == nullptr) return;
  // Copies: the entry grows below, which moves its members.
  const std::string slug = *slug_text;
  const std::string folder = *folder_text;
  const std::optional<std::string> text =
      change_seal::sealed_file(repo_root, slug, folder, change_seal::SEALED_LEDGER,
                               std::numeric_limits<std::uintmax_t>::max());
  if (!text) return;
  const std::vector<ledger_engine::LedgerRecord> records = ledger_engine::parse_records(*text);
  if (records.empty()) return;
  const loop_engine::LedgerFacts facts = loop_engine::read_ledger_facts(
      repo_root, slug, {.with_milestones = true, .records = &records});
  change["required"] = loop_engine::required_milestones(repo_root, provenance_type(record));
  change["credited"] =
      std::vector<std::string>(facts.credit.credited.begin(), facts.credit.credited.end());
  change["review_rounds"] = facts.review_round;
  change["test_runs"] = facts.test_runs;
  Json bypassed = Json::array();
  for (const ledger_engine::Milestone& bypass : facts.bypasses) {
    const Json& evidence = ledger_engine::evidence_of(bypass);
    Json one = Json::object();
    copy_members(evidence, one, {"commit", "how"}, is_text);
    if (!one.empty()) bypassed.push_back(std::move(one));
  }
  change["bypassed"] = std::move(bypassed);
  // The change began at its `loop start`, as its telemetry keeps it; else at its first record.
  if (const std::string* started = text_at(records.front(), "ts")) change["started_at"] = *started;
  for (const ledger_engine::Milestone& milestone : facts.milestones) {
    const std::string* kind = text_at(milestone, "kind");
    const std::string* at = text_at(milestone, "ts");
    if (kind != nullptr && *kind == "sealed" && at != nullptr) change["ended_at"] = *at;
  }
  for (const ledger_engine::LedgerRecord& one : records) {
    const std::string* session = text_at(one, "session_id");
    if (session != nullptr && !session->empty() &&
        std::find(sessions.begin(), sessions.end(), *session) == sessions.end())
      sessions.push_back(*session);
  }
  if (const std::optional<std::string> file =
          change_seal::sealed_file(repo_root, slug, folder, "telemetry.json", kTelemetryCap)) {
    if (const std::optional<Json> parsed = base::parse_json(*file)) {
      if (std::optional<Json> telemetry = telemetry_of(*parsed)) {
        if (const std::string* from = text_at(*telemetry, "from")) change["started_at"] = *from;
        change["telemetry"] = std::move(*telemetry);
      }
    }
  }
}

// The changes' facts and the sessions bound to them, added to a record whose changes hold their
// slugs and pins.
void add_facts(const fs::path& repo_root, Record& record) {
  std::vector<std::string> sessions;
  for (Json& change : record.changes) {
    try {
      add_change_facts(repo_root, record, change, sessions);
    } catch (const std::exception& e) {
      build_log().debug("facts of a change of {} not read: {}", record.commit, e.what());
    }
  }
  if (sessions.empty()) return;
  if (!record.agent) record.agent = Json::object();
  Json ids = base::object_member(*record.agent, "session_ids");
  if (!ids.is_array()) ids = Json::array();
  for (const std::string& id : sessions) {
    if (std::find(ids.begin(), ids.end(), Json(id)) == ids.end()) ids.push_back(id);
  }
  (*record.agent)["session_ids"] = std::move(ids);
}

// Writes the record as the note of its commit, and into the outbox where it goes to the
// platform; whether the note was written now.
bool keep(const fs::path& repo_root, const Record& record, bool upload) {
  const bool noted = write_note(repo_root, record);
  change_seal::kill_point("note-written");
  if (upload) record_outbox::enqueue(repo_root, record.commit, record.to_line());
  change_seal::kill_point("record-queued");
  return noted;
}

// This clone's line among `lines` (those of a note that name its commit), where it is there: of
// a judgement whose record this clone wrote lately, else (one it wrote long ago) of those that
// give the judgement its archive keeps (`archived`); the one judged last. A line of another
// judgement is a teammate's.
const Record* this_clones(const fs::path& repo_root, const std::vector<Record>& lines,
                          const Record& archived) {
  std::vector<std::string> judged;
  if (!lines.empty() && !archived.commit.empty())
    judged = detail::judged_here(repo_root, archived.commit);
  const auto pick = [&](const auto& mine) {
    const Record* found = nullptr;
    for (const Record& line : lines) {
      if (mine(line) && (found == nullptr || line.judged_at >= found->judged_at)) found = &line;
    }
    return found;
  };
  if (const Record* found = pick([&](const Record& line) {
        return std::find(judged.begin(), judged.end(), line.judged_at) != judged.end();
      }))
    return found;
  return pick([&](const Record& line) {
    return line.verdict == archived.verdict && line.how == archived.how;
  });
}

// The record of a commit whose seal finished after it was judged: built again from its archive,
// its judgement kept from this clone's line. Whether its note was written now.
bool update(const fs::path& repo_root, const std::string& commit, bool upload) {
  std::optional<Record> record = from_archive(repo_root, commit);
  if (!record) return false;
  const CommitRecords noted = records_of(commit, read_note(repo_root, commit));
  if (const Record* mine = this_clones(repo_root, noted.own, *record)) {
    const Record& earlier = *mine;
    record->judged_at = earlier.judged_at;
    record->bypassed_in = earlier.bypassed_in;
    if (record->rewrites.empty()) record->rewrites = earlier.rewrites;
  }
  if (record->judged_at.empty()) record->judged_at = base::utc_now_text();
  add_facts(repo_root, *record);
  return keep(repo_root, *record, upload);
}

// A commit an end of commits cut short judged and archived: its note, when it has none of its
// own, and its place in the outbox (the platform takes a record it has once).
bool recover(const fs::path& repo_root, const std::string& commit, bool upload) {
  const std::optional<Record> archived = from_archive(repo_root, commit);
  if (!archived) return false;
  const CommitRecords noted = records_of(commit, read_note(repo_root, commit));
  const Record* mine = this_clones(repo_root, noted.own, *archived);
  if (mine == nullptr) return update(repo_root, commit, upload);
  if (upload) record_outbox::enqueue(repo_root, commit, mine->to_line());
  return false;
}

// The telemetry of change `slug` (its folder `folder`) as it is kept now, carried into this
// clone's record of `commit`: its note, and its record where that waits for the platform. Whether
// the note was written now.
bool carry_cost(const fs::path& repo_root, const std::string& commit, const std::string& slug,
                const std::string& folder) {
  const std::optional<std::string> file =
      change_seal::sealed_file(repo_root, slug, folder, "telemetry.json", kTelemetryCap);
  const std::optional<Json> parsed = file ? base::parse_json(*file) : std::nullopt;
  const std::optional<Json> telemetry = parsed ? telemetry_of(*parsed) : std::nullopt;
  if (!telemetry) return false;
  const auto names_change = [&](const Json& change) {
    const std::string* named = text_at(change, "slug");
    const std::string* in = text_at(base::object_member(change, "ledger"), "folder");
    return named != nullptr && *named == slug && in != nullptr && *in == folder;
  };
  // This clone's line names the change; a teammate's line of the commit keeps its own figures.
  CommitRecords noted = records_of(commit, read_note(repo_root, commit));
  std::vector<Record> naming;
  for (Record& line : noted.own) {
    if (std::any_of(line.changes.begin(), line.changes.end(), names_change))
      naming.push_back(std::move(line));
  }
  const std::optional<Record> archived =
      naming.size() > 1 ? from_archive(repo_root, commit) : std::nullopt;
  const Record* mine = naming.size() == 1 ? &naming.front()
                       : archived         ? this_clones(repo_root, naming, *archived)
                                          : nullptr;
  if (naming.empty()) {
    // Its note waits for git: written now from the archive, the telemetry read afresh.
    const bool written = update(repo_root, commit, false);
    const std::optional<Record> judged = from_archive(repo_root, commit);
    const CommitRecords now = records_of(commit, read_note(repo_root, commit));
    if (const Record* line = judged ? this_clones(repo_root, now.own, *judged) : nullptr)
      record_outbox::replace_waiting(repo_root, commit, line->to_line());
    return written;
  }
  if (mine == nullptr) {
    build_log().debug("the cost of {} not carried into {}: its note holds {} lines of it", slug,
                      commit, naming.size());
    return false;
  }
  Record record = *mine;
  for (Json& change : record.changes) {
    if (names_change(change)) change["telemetry"] = *telemetry;
  }
  const bool written = write_note(repo_root, record);
  record_outbox::replace_waiting(repo_root, commit, record.to_line());
  return written;
}

}  // namespace

std::size_t finish_costs(const fs::path& repo_root) {
  std::size_t written = 0;
  change_seal::finish_costs(repo_root, [&](const change_seal::Recosted& costed) {
    if (costed.commit && carry_cost(repo_root, *costed.commit, costed.slug, costed.folder))
      ++written;
  });
  return written;
}

Record build_record(const fs::path& repo_root, const attestation::CommitVerdict& verdict) {
  Record record;
  if (verdict.archived) {
    // The archive keeps the attestation as it was checked, and what pins the sealed ledgers.
    if (std::optional<Record> archived = from_archive(repo_root, verdict.commit))
      record = std::move(*archived);
  }
  record.commit = verdict.commit;
  record.verdict = verdict.check;
  record.how = verdict.road;
  record.late = record.verdict != Verdict::checked;
  record.reason.reset();
  if ((record.verdict == Verdict::refused || record.verdict == Verdict::unchecked) &&
      !verdict.reason.empty())
    record.reason = verdict.reason;
  record.judged_at = base::utc_now_text();
  record.bypassed_in = verdict.bypassed;
  record.rewrites = Json::array();
  if (!verdict.replaced.empty()) {
    record.rewrites.push_back(Json{{"from", verdict.replaced},
                                   {"how", record.how == Road::rebase ? "rebase" : "amend"},
                                   {"at", record.judged_at}});
  }
  for (const std::string& combined : verdict.combined) {
    record.rewrites.push_back(
        Json{{"from", combined}, {"how", "rebase"}, {"at", record.judged_at}});
  }
  if (verdict.reworded_by_person) keep_reworded(repo_root, verdict.replaced, record);
  // A commit no attestation speaks for still says who made it, where the hook saw that: a
  // person's is theirs, not an agent's change's.
  if (!record.agent && verdict.committer) {
    const attestation::Committer& by = *verdict.committer;
    Json agent = Json::object();
    agent["agent"] = by.person ? std::string("human") : by.agent.value_or("unknown");
    agent["session_ids"] = Json::array();
    if (!by.person && by.session_id) agent["session_ids"].push_back(*by.session_id);
    record.agent = std::move(agent);
  }
  // A fixup or squash is the work of whoever made the commits it combines.
  if (!verdict.combined.empty()) name_makers(repo_root, verdict.combined, record);
  add_facts(repo_root, record);
  return record;
}

std::size_t record_judged(const fs::path& repo_root, const attestation::EndReport& report) {
  if (report.commits.empty() && report.sealed.empty() && report.unrecorded.empty()) return 0;
  const bool upload = record_outbox::destination(repo_root).has_value();
  std::size_t written = 0;
  std::set<std::string> judged;
  const auto not_written = [&](const std::string& commit, const std::exception& e) {
    build_log().debug("record of {} not built: {}", commit, e.what());
    attestation::log_for_user(
        repo_root, "the record of commit " + commit.substr(0, 7) + " was not written: " + e.what());
  };
  // The notes of a batch are written together: most of their cost is in starting git.
  std::vector<Record> built;
  const auto keep_built = [&] {
    detail::remember_judgements(repo_root, built);
    written += write_notes(repo_root, built);
    for (const Record& record : built) {
      try {
        change_seal::kill_point("note-written");
        if (upload) record_outbox::enqueue(repo_root, record.commit, record.to_line());
        change_seal::kill_point("record-queued");
      } catch (const std::exception& e) {
        not_written(record.commit, e);
      }
    }
    built.clear();
  };
  for (const attestation::CommitVerdict& verdict : report.commits) {
    try {
      // A rewrite of a commit of the batch reads that commit's note: written first.
      if (std::any_of(built.begin(), built.end(), [&](const Record& record) {
            return record.commit == verdict.replaced ||
                   std::find(verdict.combined.begin(), verdict.combined.end(), record.commit) !=
                       verdict.combined.end();
          }))
        keep_built();
      built.push_back(build_record(repo_root, verdict));
    } catch (const std::exception& e) {
      not_written(verdict.commit, e);
    }
    judged.insert(verdict.commit);
  }
  keep_built();
  for (const attestation::Sealed& sealed : report.sealed) {
    if (!judged.insert(sealed.commit).second) continue;
    try {
      if (update(repo_root, sealed.commit, upload)) ++written;
    } catch (const std::exception& e) {
      build_log().debug("record of {} not updated: {}", sealed.commit, e.what());
    }
  }
  for (const std::string& commit : report.unrecorded) {
    if (!judged.insert(commit).second) continue;
    try {
      if (recover(repo_root, commit, upload)) ++written;
    } catch (const std::exception& e) {
      build_log().debug("record of {} not recovered: {}", commit, e.what());
    }
  }
  return written;
}

Ended end_commits(const fs::path& repo_root, const attestation::EndOptions& options) {
  Ended ended;
  // The records are written before the commits are marked judged; what judged nothing new (a
  // seal finished) is recorded after.
  bool recorded = false;
  attestation::EndOptions with_records = options;
  // Those waiting for git come first, found in the one listing of the records' folder.
  with_records.listed = [&](const std::vector<std::string>& names) {
    try {
      ended.notes += detail::write_pending_notes(repo_root, names);
    } catch (const std::exception& e) {
      build_log().debug("the records waiting for git were not written: {}", e.what());
    }
  };
  with_records.record = [&](const attestation::EndReport& report) {
    ended.notes += record_judged(repo_root, report);
    recorded = true;
  };
  ended.end = attestation::end_commits(repo_root, with_records);
  if (!recorded) ended.notes += record_judged(repo_root, ended.end);
  return ended;
}

}  // namespace velmor::services::commit_record

namespace velmor::services::commit_record {

namespace {

// Where the archive's entries were last found noted, every one written before then:
// `commits/archive-noted`, the file clock's ticks.
constexpr std::string_view kArchiveNoted = "archive-noted";

struct ArchiveEntry {
  std::string commit;
  std::int64_t at = 0;  // when its entry was last written, in the file clock's ticks
};

fs::path archive_noted_file(const fs::path& repo_root) {
  return paths::commits_dir(repo_root) / std::string(kArchiveNoted);
}

std::int64_t archive_noted(const fs::path& repo_root) {
  const base::FileRead read = base::read_regular_file(archive_noted_file(repo_root), 64, false);
  std::int64_t at = std::numeric_limits<std::int64_t>::min();
  const std::string_view text = base::strip(read.data);
  if (!read || text.empty()) return at;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), at);
  return ec == std::errc() && end == text.data() + text.size()
             ? at
             : std::numeric_limits<std::int64_t>::min();
}

// The archive's entries of commits (`<sha>.yaml`) written after `after`.
std::vector<ArchiveEntry> archived_after(const fs::path& repo_root, std::int64_t after) {
  std::vector<ArchiveEntry> out;
  std::error_code ec;
  for (fs::directory_iterator entry(paths::attestations_dir(repo_root), ec), end;
       !ec && entry != end; entry.increment(ec)) {
    const fs::path& path = entry->path();
    if (path.extension() != ".yaml" || !repo::is_object_id(path.stem().string())) continue;
    std::error_code one;
    if (!entry->is_regular_file(one) || entry->is_symlink(one)) continue;
    const fs::file_time_type written = entry->last_write_time(one);
    if (one) continue;
    const std::int64_t at = written.time_since_epoch().count();
    if (at > after) out.push_back({path.stem().string(), at});
  }
  return out;
}

// Of `archived`, those whose commit git has (one run); nullopt when git did not answer.
std::optional<std::vector<const ArchiveEntry*>> held_by_git(
    const fs::path& repo_root, const std::vector<ArchiveEntry>& archived) {
  std::string input;
  for (const ArchiveEntry& one : archived) input += one.commit + "\n";
  repo::GitRequest request{.args = {"cat-file", "--batch-check=%(objectname) %(objecttype)"},
                           .cwd = repo_root,
                           .timeout = std::chrono::seconds(30)};
  request.input = std::move(input);
  const repo::GitResult listed = repo::run_git(std::move(request));
  if (!listed.ok() || listed.cut) return std::nullopt;
  std::set<std::string_view> commits;
  for (std::string_view line : base::split_lines_basic(listed.out)) {
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == "commit")
      commits.insert(line.substr(0, space));
  }
  std::vector<const ArchiveEntry*> out;
  for (const ArchiveEntry& one : archived) {
    if (commits.contains(one.commit)) out.push_back(&one);
  }
  return out;
}

}  // namespace

std::size_t write_missing(const fs::path& repo_root) {
  try {
    // git takes no note while its lock of the ref stays: said by the records waiting.
    if (detail::git_lock(repo_root)) return 0;
    const std::int64_t after = archive_noted(repo_root);
    // An entry written from here on is looked at next time.
    const std::int64_t looked =
        (fs::file_time_type::clock::now() - std::chrono::seconds(1)).time_since_epoch().count();
    const std::vector<ArchiveEntry> archived = archived_after(repo_root, after);
    if (archived.empty()) return 0;
    const std::optional<std::vector<const ArchiveEntry*>> commits =
        held_by_git(repo_root, archived);
    if (!commits) return 0;
    std::vector<std::string> ids;
    for (const ArchiveEntry* one : *commits) ids.push_back(one->commit);
    NotesRead notes = read_notes(repo_root, ids);
    if (notes.problem) return 0;
    std::vector<Record> built;
    std::int64_t earliest = looked;
    for (const ArchiveEntry* one : *commits) {
      std::optional<Record> record = from_archive(repo_root, one->commit);
      if (!record) continue;
      NoteRead note;
      if (auto found = notes.notes.find(one->commit); found != notes.notes.end())
        note = std::move(found->second);
      const CommitRecords noted = records_of(one->commit, std::move(note));
      if (this_clones(repo_root, noted.own, *record) != nullptr) continue;
      record->judged_at = base::utc_now_text();
      add_facts(repo_root, *record);
      built.push_back(std::move(*record));
      earliest = std::min(earliest, one->at - 1);
    }
    std::size_t written = 0;
    if (!built.empty()) {
      detail::remember_judgements(repo_root, built);
      written = write_notes(repo_root, built);
    }
    // What was not written is looked at again.
    const std::int64_t mark = written == built.size() ? looked : std::min(looked, earliest);
    if (mark > after) {
      (void)base::open_private_dir_beneath(repo_root, paths::commits_dir(fs::path()));
      base::atomic_write_or_throw(archive_noted_file(repo_root), std::to_string(mark) + "\n", 0600);
    }
    return written;
  } catch (const std::exception& e) {
    build_log().debug("the archive's records were not all looked at: {}", e.what());
    return 0;
  }
}

}  // namespace velmor::services::commit_record
