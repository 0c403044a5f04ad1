#include "velmor/services/end/change_seal_abandon.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/end/change_seal_internal.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::change_seal {

namespace fs = std::filesystem;

namespace detail {

namespace {

// How the abandon goes: the whole of it, or only the finish of one cut short after its
// "abandoned" record was written (the reason is then the record's own).
enum class Mode { whole, finish };

// The refusal of a change that is not in flight: sealed or abandoned already, or none at all.
SealError nothing_to_abandon(const fs::path& repo_root, const std::string& change,
                             std::string_view slug) {
  std::optional<NewestSealed> newest;
  try {
    newest = newest_sealed(repo_root, slug);
  } catch (const std::exception& e) {
    return SealError(change + " was not abandoned: " + e.what());
  }
  const SealFacts facts = newest ? seal_facts(newest->records) : SealFacts{};
  if (facts.abandoned && !facts.sealed) return SealError(change + " was abandoned already", true);
  if (facts.sealed) {
    return SealError(change + " is sealed" +
                         (facts.commit ? " at " + short_commit(*facts.commit) : std::string()) +
                         ": a change that ended at its commit cannot be abandoned",
                     true);
  }
  return SealError("no change " + std::string(slug) + " is in flight: nothing to abandon", true);
}

// Whether the slug has a change in flight that has neither a ledger nor a loop state: only its
// folder of documents, which counts as in flight until a change of the slug ends.
bool only_documents(const fs::path& repo_root, std::string_view slug) {
  const std::vector<std::string> in_flight = ledger_engine::in_flight_slugs(repo_root);
  return std::find(in_flight.begin(), in_flight.end(), slug) != in_flight.end();
}

std::optional<Json> state_in(int dir) {
  try {
    const base::FileRead read =
        base::read_regular_file_at(dir, std::string(SEALED_STATE), kMaxStateBytes);
    if (!read) return std::nullopt;
    base::YamlLoad loaded = base::load_yaml(read.data);
    if (loaded.ok() && loaded.value.is_object()) return std::move(loaded.value);
  } catch (const std::exception& e) {
    log().debug("the abandoned change's loop state not read: {}", e.what());
  }
  return std::nullopt;
}

// Keeps the change's telemetry beside its ledger: what `options` gives for it, else what was
// reckoned before the lock; false when there is none.
bool keep_telemetry(const fs::path& repo_root, const AbandonOptions& options,
                    const std::string& slug, const ArchiveFolder& folder,
                    const std::string& ended_at,
                    const std::vector<loop_engine::BoundSession>& sessions,
                    const std::optional<Json>& reckoned, bool unfinished) {
  if (!options.telemetry)
    return reckoned && store_telemetry(repo_root, slug, folder.path, *reckoned, unfinished);
  try {
    const std::vector<ledger_engine::LedgerRecord> records = ledger_engine::parse_records(
        read_entry(folder.dir.get(), std::string(SEALED_LEDGER), folder.path / SEALED_LEDGER,
                   std::numeric_limits<std::uintmax_t>::max()));
    const std::optional<Json> state = state_in(folder.dir.get());
    const std::optional<Json> telemetry =
        options.telemetry(EndedChange{slug, folder.path, records, state, ended_at, sessions});
    if (!telemetry) return false;
    base::atomic_write_at(folder.dir.get(), std::string(SEALED_TELEMETRY),
                          base::dump_json(*telemetry) + "\n", folder.path / SEALED_TELEMETRY, 0600);
    return true;
  } catch (const std::exception& e) {
    log().debug("the telemetry of abandoned change {} was not kept: {}", slug, e.what());
    return false;
  }
}

// Whether the change's ledger and its loop state are there. Refused before anything is made:
// what stands where either should be and is no regular file.
std::pair<bool, bool> entries_of(const std::optional<base::UniqueFd>& ledgers,
                                 const std::optional<base::UniqueFd>& loops,
                                 const ledger_engine::Slug& slug, const Refusal& refuse) {
  const auto kind_in = [](const std::optional<base::UniqueFd>& dir, const std::string& name) {
    return dir ? base::entry_kind_at(dir->get(), name) : std::nullopt;
  };
  const std::optional<mode_t> ledger = kind_in(ledgers, slug.text() + ".jsonl");
  const std::optional<mode_t> state = kind_in(loops, slug.text() + ".yaml");
  if (ledger && S_ISLNK(*ledger)) throw refuse("its ledger is a symbolic link");
  if (ledger && !S_ISREG(*ledger)) throw refuse("its ledger is not a regular file");
  if (state && S_ISLNK(*state)) throw refuse("its loop state is a symbolic link");
  if (state && !S_ISREG(*state)) throw refuse("its loop state is not a regular file");
  return {ledger.has_value(), state.has_value()};
}

// The abandon itself, under the ledger's lock from its look at the ledger through the moves.
// nullopt only in Mode::finish, when there is nothing to finish.
std::optional<Abandoned> abandon_locked(const fs::path& repo_root, const ledger_engine::Slug& slug,
                                        const AbandonOptions& options, Mode mode) {
  const std::string change = "change " + slug.text();
  const Refusal refuse = [&change](const std::string& why) {
    return SealError(change + " was not abandoned: " + why);
  };
  auto [ledgers, loops] = change_folders(repo_root, refuse);
  // Bound by name: clang-tidy's clang 14 cannot capture a structured binding.
  const auto look_at_entries = [&ledgers = ledgers, &loops = loops, &slug, &refuse] {
    return entries_of(ledgers, loops, slug, refuse);
  };
  const auto [had_ledger, had_state] = look_at_entries();
  if (!had_ledger && !had_state) {
    if (mode == Mode::finish) return std::nullopt;
    if (!only_documents(repo_root, slug)) throw nothing_to_abandon(repo_root, change, slug);
  }

  // The sessions' logs are read before the ledger is locked, as the seal reads them.
  bool unfinished = false;
  const std::optional<Json> reckoned = mode == Mode::whole && !options.telemetry
                                           ? telemetry_of(repo_root, slug.text(), {}, &unfinished)
                                           : std::nullopt;

  // The change's first record may be this one: its folder is made for the lock and the ledger.
  if (!ledgers) {
    ledgers = refusing(refuse, [&] {
      return base::open_private_dir_beneath(paths::records_root(repo_root), ledger_folder());
    });
  }
  utils::filelock::Lock lock =
      lock_ledger(ledgers->get(), paths::ledger_jsonl(repo_root, slug), options.lock_wait, refuse);

  // Looked at again under the lock: a seal may have moved the change meanwhile.
  const auto [has_ledger, has_state] = look_at_entries();

  SealFacts facts;
  std::vector<ledger_engine::LedgerRecord> records;
  std::optional<Abandonment> told;
  if (has_ledger) {
    refusing(refuse, [&] {
      records = ledger_engine::read(repo_root, slug);
      facts = seal_facts(records, {}, in_place_seals(repo_root));
      told = abandonment(records);
    });
  }
  if (facts.sealed) throw nothing_to_abandon(repo_root, change, slug);
  if (mode == Mode::finish && !facts.abandoned) return std::nullopt;
  if (!has_ledger && !has_state && mode == Mode::whole && !only_documents(repo_root, slug))
    throw nothing_to_abandon(repo_root, change, slug);

  ArchiveFolder archive = refusing(refuse, [&] { return make_archive_folder(repo_root, slug); });
  const std::vector<loop_engine::InFlightChange> bound =
      loop_engine::bound_sessions(repo_root, std::vector<std::string>{slug.text()});

  Abandoned done;
  done.sessions = bound.empty() ? std::vector<loop_engine::BoundSession>{} : bound.front().sessions;
  if (told) {
    done.reason = told->reason;
    done.at = told->at;
  } else {
    Json data = Json::object();
    data["kind"] = std::string(ABANDONED);
    data["evidence"] = Json{{"reason", options.reason}};
    const ledger_engine::LedgerRecord record =
        append_end(repo_root, slug, data, options.session_id, archive, facts, refuse);
    done.at = text_at(record, "ts").value_or("");
    done.reason = options.reason;
    kill_point("abandoned-appended");
  }

  // Abandoned: whatever happens to the moves, no session stays bound to the dropped change.
  move_ended(repo_root, slug, ledgers->get(), archive, options.lock_wait, "abandoned-", refuse);
  lock.release();
  done.pin = pin_of(archive.path, facts);
  if (mode == Mode::whole)
    done.telemetry = keep_telemetry(repo_root, options, slug.text(), archive, done.at,
                                    done.sessions, reckoned, unfinished);
  return done;
}

}  // namespace

bool finish_abandon(const fs::path& repo_root, const ledger_engine::Slug& slug) {
  const std::optional<Abandoned> finished =
      abandon_locked(repo_root, slug, {.lock_wait = std::chrono::milliseconds(500)}, Mode::finish);
  if (finished) log().debug("the abandon of {} was finished", slug.text());
  return finished.has_value();
}

}  // namespace detail

Abandoned abandon_change(const fs::path& repo_root, const ledger_engine::Slug& slug,
                         const AbandonOptions& options) {
  if (base::is_blank(options.reason)) {
    throw SealError("change " + slug.text() + " was not abandoned: no reason was given", true);
  }
  // What a seal or an abandon cut short left is finished first: the change then reads as ended.
  finish_half_done(repo_root, slug);
  return *detail::abandon_locked(repo_root, slug, options, detail::Mode::whole);
}

std::optional<Abandonment> abandonment(const std::vector<ledger_engine::LedgerRecord>& records) {
  std::optional<Abandonment> found;
  ledger_engine::read_pass(records, [&](ledger_engine::LedgerEntry& entry) {
    if (!entry.counts() || entry.kind() != ABANDONED) return true;
    const std::optional<Json> reason = entry.value({"data", "evidence", "reason"});
    const std::optional<Json> ts = entry.value({"ts"});
    found = Abandonment{reason && reason->is_string() ? reason->get<std::string>() : "",
                        ts && ts->is_string() ? ts->get<std::string>() : ""};
    return false;
  });
  return found;
}

std::optional<Abandonment> newest_abandonment(const fs::path& repo_root, std::string_view slug) {
  try {
    if (const std::optional<detail::NewestSealed> newest = detail::newest_sealed(repo_root, slug)) {
      if (sealed_commit(newest->records)) return std::nullopt;
      return abandonment(newest->records);
    }
  } catch (const std::exception& e) {
    detail::log().debug("the newest ended change of {} not read: {}", slug, e.what());
  }
  return std::nullopt;
}

}  // namespace velmor::services::change_seal
