#include "velmor/services/end/change_seal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/end/change_cost.hpp"
#include "velmor/services/end/change_seal_abandon.hpp"
#include "velmor/services/end/change_seal_internal.hpp"
#include "velmor/services/loop/loop_engine.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::change_seal {

namespace fs = std::filesystem;

namespace detail {

// A sealed change's folder is its number; more than this many digits is no number of ours.
constexpr std::size_t kMaxNumberDigits = 9;

// The places below the repository root, as the walks from the root take them.
fs::path ledger_folder() { return paths::ledger_dir(fs::path()); }
fs::path loop_folder() { return paths::loop_dir(fs::path()); }
fs::path slug_folder(std::string_view slug) { return paths::sealed_slug_dir(fs::path(), slug); }

// The folder below the root, never through a link; nullopt when it (or a folder above it) is
// missing. A link or a file on the way throws base::UnsafePathError.
std::optional<base::UniqueFd> existing_folder(const fs::path& repo_root, const fs::path& relative) {
  // Most often missing (no change sealed yet): one call, and no throw, in the usual cases.
  errno = 0;
  if (base::UniqueFd dir = base::open_dir_if_plain(paths::records_root(repo_root), relative))
    return dir;
  // Not there, no link on the way (the open refuses a link first).
  if (errno == ENOENT) return std::nullopt;
  try {
    return base::open_dir_beneath(paths::records_root(repo_root), relative, false);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
}

// One sealed change's folder, never through a link.
base::UniqueFd open_sealed_folder(const fs::path& repo_root, std::string_view slug,
                                  std::string_view folder) {
  return base::open_dir_beneath(paths::records_root(repo_root),
                                slug_folder(slug) / std::string(folder), false);
}

// The number a sealed change's folder is named by; nullopt for any other name.
std::optional<std::uint32_t> folder_number(std::string_view name) {
  if (name.empty() || name.size() > kMaxNumberDigits || name.front() == '0') return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

// The numbered folders below `sealed/<slug>/` (opened as `dir`), each a folder and no link.
std::vector<std::uint32_t> numbers_in(int dir, const fs::path& shown) {
  std::vector<std::uint32_t> numbers;
  std::error_code ec;
  for (fs::directory_iterator it(shown, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<std::uint32_t> number = folder_number(name);
    if (!number) continue;
    const std::optional<mode_t> kind = base::entry_kind_at(dir, name);
    if (kind && S_ISDIR(*kind)) numbers.push_back(*number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Opens the entry `name` of `dir` as a folder, never through a link.
base::UniqueFd open_subfolder(int dir, const std::string& name) {
  return base::UniqueFd(
      ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

ArchiveFolder make_archive_folder(const fs::path& repo_root, std::string_view slug) {
  ArchiveFolder made;
  // Sealed ledgers carry session ids and commit summaries: their folders are the user's alone.
  const fs::path records = paths::records_root(repo_root);
  (void)base::open_private_dir_beneath(records, paths::sealed_dir(fs::path()));
  made.slug_dir = base::open_private_dir_beneath(records, slug_folder(slug));
  const fs::path shown = paths::sealed_slug_dir(repo_root, slug);
  const std::vector<std::uint32_t> taken = numbers_in(made.slug_dir.get(), shown);
  std::uint32_t next = taken.empty() ? 1 : taken.back() + 1;
  // A seal killed before its ledger moved leaves its folder empty: the next seal takes it.
  if (!taken.empty()) {
    const std::string last = std::to_string(taken.back());
    if (base::UniqueFd dir = open_subfolder(made.slug_dir.get(), last);
        dir && base::entry_names_at(dir.get()).empty()) {
      made.name = last;
      made.dir = std::move(dir);
      made.path = shown / made.name;
      return made;
    }
  }
  // Another seal of the same slug may take a number at the same moment: the next one is free.
  for (int attempt = 0;; ++attempt, ++next) {
    made.name = std::to_string(next);
    if (::mkdirat(made.slug_dir.get(), made.name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 100) {
      throw fs::filesystem_error("cannot create folder", shown / made.name,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  made.path = shown / made.name;
  made.dir = open_subfolder(made.slug_dir.get(), made.name);
  if (!made.dir) {
    throw fs::filesystem_error("cannot open folder", made.path,
                               std::error_code(errno, std::generic_category()));
  }
  return made;
}

// Moves the entry `from` of `from_dir` to `to` in `to_dir`; the entry itself, never what a
// link would lead to.
void move_entry(int from_dir, const std::string& from, int to_dir, std::string_view to,
                const fs::path& shown) {
  if (::renameat(from_dir, from.c_str(), to_dir, std::string(to).c_str()) != 0) {
    throw fs::filesystem_error("cannot move", shown,
                               std::error_code(errno, std::generic_category()));
  }
}

// The loop state moves under its own lock, so that a gate count saved at that moment cannot
// put the state back beside the pointers. A holder that does not let go in time is not waited
// for: the state then moves all the same. `only_if` decides on the state as it stands.
void move_state(const fs::path& repo_root, std::string_view slug, int to_dir,
                std::chrono::milliseconds lock_wait,
                const std::function<bool(int loops, const std::string& name)>& only_if) {
  const std::optional<base::UniqueFd> loops = existing_folder(repo_root, loop_folder());
  if (!loops) return;
  const std::string name = std::string(slug) + ".yaml";
  const fs::path state = paths::loop_yaml(repo_root, slug);
  const fs::path lock_path = utils::filelock::lock_file_for(state);
  const utils::filelock::Lock lock =
      utils::filelock::lock_opened(base::open_file_at(loops->get(), lock_path.filename().string(),
                                                      O_RDWR | O_CREAT, lock_path, 0600),
                                   lock_path, lock_wait);
  const std::optional<mode_t> kind = base::entry_kind_at(loops->get(), name);
  if (!kind) return;
  if (!S_ISREG(*kind)) {
    log().debug("loop state {} is no regular file; left where it is", state.string());
    return;
  }
  if (only_if && !only_if(loops->get(), name)) return;
  move_entry(loops->get(), name, to_dir, SEALED_STATE, state);
}

// The whole of a regular file in `dir`, never through a link.
std::string read_entry(int dir, const std::string& name, const fs::path& shown,
                       std::uintmax_t cap) {
  const base::UniqueFd fd = base::open_file_at(dir, name, O_RDONLY, shown);
  base::FileRead read = base::read_open_file(fd.get(), cap);
  if (!read) base::throw_read_error(shown, read);
  return std::move(read.data);
}

// The text member `key` of a mapping, else nullopt.
std::optional<std::string> text_at(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::function<bool(std::string_view)> in_place_seals(const fs::path& repo_root) {
  return
      [repo_root](std::string_view commit) { return ledger_engine::seal_began(repo_root, commit); };
}

SealFacts seal_facts(const std::vector<ledger_engine::LedgerRecord>& records,
                     std::string_view commit,
                     const std::function<bool(std::string_view)>& seal_began) {
  SealFacts facts;
  ledger_engine::PassOptions options;
  options.seal_began = seal_began;
  ledger_engine::read_pass(
      records,
      [&](ledger_engine::LedgerEntry& entry) {
        if (entry.kind() == ABANDONED && entry.counts() && !facts.abandoned) {
          facts.abandoned = true;
          if (std::optional<Json> ts = entry.value({"ts"}); ts && ts->is_string())
            facts.abandoned_ts = ts->get<std::string>();
          return true;
        }
        if (entry.kind() != "sealed") return true;
        const std::optional<Json> named = entry.value({"data", "evidence", "commit"});
        const bool names = named && named->is_string() && !commit.empty() &&
                           named->get_ref<const std::string&>() == commit;
        facts.names_commit = facts.names_commit || names;
        if (entry.counts() && !facts.sealed) {
          facts.sealed = true;
          if (named && named->is_string()) facts.commit = named->get<std::string>();
          if (std::optional<Json> ts = entry.value({"ts"}); ts && ts->is_string())
            facts.sealed_ts = ts->get<std::string>();
        }
        return true;
      },
      options);
  facts.records = static_cast<std::int64_t>(records.size());
  if (!records.empty()) facts.head = text_at(records.back(), "hash").value_or("");
  return facts;
}

std::string short_commit(std::string_view commit) { return std::string(commit.substr(0, 7)); }

// Why a change that ended already is not sealed (after "change <slug>").
std::string ended_already(const SealFacts& facts) {
  if (facts.abandoned && !facts.sealed) return " was abandoned";
  return " is already sealed" +
         (facts.commit ? " at " + short_commit(*facts.commit) : std::string());
}

// Whether the loop state `name` in `loops` is the sealed change's, left behind by a seal cut
// short: a state last saved before the second of the seal, not a new change of the slug begun
// since (which `loop start` saves). What cannot be read is left where it is, and so is a state
// saved in the seal's own second: a new change's is never taken for the sealed one's.
bool state_left_behind(int loops, const std::string& name,
                       const std::optional<std::string>& sealed_ts) {
  try {
    const base::FileRead read = base::read_regular_file_at(loops, name, kMaxStateBytes);
    if (!read) return false;
    const base::YamlLoad loaded = base::load_yaml(read.data);
    if (!loaded.ok() || !loaded.value.is_object()) return false;
    const std::optional<std::string> saved = text_at(loaded.value, "updated_at");
    if (!saved || !sealed_ts) return true;
    const std::optional<std::int64_t> at = base::parse_utc_seconds(*saved);
    const std::optional<std::int64_t> sealed = base::parse_utc_seconds(*sealed_ts);
    return !at || !sealed || *at < *sealed;
  } catch (const std::exception& e) {
    log().debug("loop state {} not judged: {}", name, e.what());
    return false;
  }
}

std::optional<NewestSealed> newest_sealed(const fs::path& repo_root, std::string_view slug) {
  const std::vector<fs::path> folders = sealed_folders(repo_root, slug);
  if (folders.empty()) return std::nullopt;
  NewestSealed newest;
  newest.path = folders.back();
  newest.name = newest.path.filename().string();
  const fs::path records = paths::records_root(repo_root);
  newest.dir = base::open_dir_beneath(records, newest.path.lexically_relative(records), false);
  newest.records = ledger_engine::parse_records(
      read_entry(newest.dir.get(), std::string(SEALED_LEDGER), newest.path / SEALED_LEDGER,
                 std::numeric_limits<std::uintmax_t>::max()));
  return newest;
}

// What a seal cut short after its ledger moved left in place: the loop state, moved beside the
// sealed ledger when the folder has none and it is the sealed change's; the pointers, cleared
// when no change of the slug is in flight any more.
// With `judged`, the state moves only when it is the sealed change's by its time (no record of
// the seal says the seal of this change is unfinished); else it moves as the seal would have.
bool finish_after_move(const fs::path& repo_root, std::string_view slug, NewestSealed& newest,
                       const std::optional<std::string>& sealed_ts,
                       std::chrono::milliseconds lock_wait, bool judged) {
  bool finished = false;
  if (!base::entry_kind_at(newest.dir.get(), std::string(SEALED_STATE))) {
    move_state(repo_root, slug, newest.dir.get(), lock_wait,
               [&](int loops, const std::string& name) {
                 finished = !judged || state_left_behind(loops, name, sealed_ts);
                 return finished;
               });
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(paths::ledger_jsonl(repo_root, slug), ec)) &&
      !fs::exists(fs::symlink_status(paths::loop_yaml(repo_root, slug), ec))) {
    finished = finished || !loop_engine::bound_sessions(repo_root, slug).empty();
    loop_engine::clear_pointers_for_slug(repo_root, slug);
  }
  return finished;
}

SealPin pin_of(const fs::path& folder, const SealFacts& facts) {
  return SealPin{folder, facts.head, facts.records};
}

ChangeFolders change_folders(const fs::path& repo_root, const Refusal& refuse) {
  try {
    return {existing_folder(repo_root, ledger_folder()), existing_folder(repo_root, loop_folder())};
  } catch (const std::exception& e) {
    throw refuse(e.what());
  }
}

utils::filelock::Lock lock_ledger(int ledgers, const fs::path& ledger_path,
                                  std::chrono::milliseconds lock_wait, const Refusal& refuse) {
  utils::filelock::Lock lock;
  const fs::path lock_path = utils::filelock::lock_file_for(ledger_path);
  try {
    lock = utils::filelock::lock_opened(base::open_file_at(ledgers, lock_path.filename().string(),
                                                           O_RDWR | O_CREAT, lock_path, 0600),
                                        lock_path, lock_wait);
  } catch (const std::exception& e) {
    throw refuse(e.what());
  }
  if (!lock.held()) throw refuse("its ledger is locked by another writer");
  return lock;
}

ledger_engine::LedgerRecord append_end(const fs::path& repo_root, std::string_view slug,
                                       const Json& data,
                                       const std::optional<std::string>& session_id,
                                       const ArchiveFolder& archive, SealFacts& facts,
                                       const Refusal& refuse) {
  try {
    ledger_engine::LedgerRecord record = ledger_engine::append(
        repo_root, slug, "milestone", data,
        {.session_id = session_id, .provenance = "harness", .lock_held = true});
    facts.head = text_at(record, "hash").value_or("");
    facts.records += 1;
    return record;
  } catch (const std::exception& e) {
    ::unlinkat(archive.slug_dir.get(), archive.name.c_str(), AT_REMOVEDIR);
    throw refuse(e.what());
  }
}

void move_ended(const fs::path& repo_root, std::string_view slug, int ledgers,
                const ArchiveFolder& archive, std::chrono::milliseconds lock_wait,
                std::string_view steps, const Refusal& refuse) {
  const std::string step(steps);
  try {
    move_entry(ledgers, std::string(slug) + ".jsonl", archive.dir.get(), SEALED_LEDGER,
               paths::ledger_jsonl(repo_root, slug));
    if (struct stat st{}; ::fstatat(archive.dir.get(), std::string(SEALED_LEDGER).c_str(), &st,
                                    AT_SYMLINK_NOFOLLOW) == 0 &&
                          (st.st_mode & 077) != 0) {
      (void)::fchmodat(archive.dir.get(), std::string(SEALED_LEDGER).c_str(), 0600, 0);
    }
    kill_point(step + "ledger-moved");
    move_state(repo_root, slug, archive.dir.get(), lock_wait);
    kill_point(step + "state-moved");
  } catch (const std::exception& e) {
    loop_engine::clear_pointers_for_slug(repo_root, slug);
    throw refuse(e.what());
  }
  loop_engine::clear_pointers_for_slug(repo_root, slug);
}

// What the change in flight cost, from its start until now; none when it is no change in flight
// (sealed already: its seal kept what it cost) or the cost cannot be had. Never throws.
std::optional<Json> telemetry_of(const fs::path& repo_root, std::string_view slug,
                                 std::optional<std::int64_t> ended_ms, bool* unfinished) {
  try {
    std::error_code ec;
    const bool has_ledger =
        fs::is_regular_file(fs::symlink_status(paths::ledger_jsonl(repo_root, slug), ec));
    // A change begun by `loop start` has cost what its sessions spent since, records or none.
    const std::optional<Json> state = loop_engine::load(repo_root, slug);
    if (!has_ledger && !state) return std::nullopt;
    const std::vector<ledger_engine::LedgerRecord> records =
        has_ledger ? ledger_engine::read(repo_root, slug)
                   : std::vector<ledger_engine::LedgerRecord>{};
    if (seal_facts(records, {}, in_place_seals(repo_root)).sealed) return std::nullopt;
    const std::int64_t to = ended_ms.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  base::clock().now().time_since_epoch())
                                                  .count());
    return change_cost::change_telemetry(
        repo_root, records, change_cost::change_started_ms(repo_root, slug, records, state), to,
        {.slug = std::string(slug), .unfinished = unfinished});
  } catch (const std::exception& e) {
    log().debug("the cost of change {} was not computed: {}", slug, e.what());
    return std::nullopt;
  }
}

// The ended changes whose cost waits for a call still being answered, an entry each,
// `<slug>.<folder>`, holding when it began to wait (UTC milliseconds): beside the sealed
// changes, where no slug begins with a dot.
fs::path unfinished_folder() { return paths::sealed_dir(fs::path()) / ".unfinished-costs"; }

std::string unfinished_entry(std::string_view slug, std::string_view folder) {
  return std::string(slug) + "." + std::string(folder);
}

bool store_telemetry(const fs::path& repo_root, std::string_view slug, const fs::path& folder,
                     const Json& telemetry, bool unfinished) {
  const fs::path records = paths::records_root(repo_root);
  // Noted first: a telemetry kept without its note would never be completed.
  if (unfinished) {
    try {
      const base::UniqueFd waiting = base::open_private_dir_beneath(records, unfinished_folder());
      const std::string name = unfinished_entry(slug, folder.filename().string());
      base::atomic_write_at(waiting.get(), name,
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               base::clock().now().time_since_epoch())
                                               .count()),
                            records / unfinished_folder() / name, 0600);
    } catch (const std::exception& e) {
      log().debug("change {} is not noted as waiting for its cost: {}", slug, e.what());
    }
  }
  try {
    change_cost::write_telemetry(records, folder, telemetry);
    return true;
  } catch (const std::exception& e) {
    log().debug("the cost of change {} was not kept: {}", slug, e.what());
    return false;
  }
}

}  // namespace detail

using namespace detail;

void kill_point([[maybe_unused]] std::string_view step) {
#ifdef VELMOR_TEST_KILL_POINTS
  const char* at = std::getenv("VELMOR_TEST_KILL_AT");
  if (at != nullptr && step == at) ::raise(SIGKILL);
#endif
}

fs::path seal_change(const fs::path& repo_root, std::string_view slug, std::string_view commit,
                     const SealOptions& options) {
  const std::optional<ledger_engine::Slug> checked = ledger_engine::Slug::parse(slug);
  if (!checked) throw SealError("invalid slug: " + base::quoted_form(slug), true);
  return seal_change(repo_root, *checked, commit, options);
}

namespace {

// Where a change is sealed: its folder, and what its ledger says of the seal.
struct SealedAt {
  fs::path folder;
  SealFacts facts;
};

// A change with no ledger in place is sealed already: at this commit by a seal cut short after
// its ledger moved (finished here), or at another one (refused).
SealedAt finish_moved_seal(const fs::path& repo_root, const ledger_engine::Slug& slug,
                           std::string_view commit, std::chrono::milliseconds lock_wait,
                           const std::string& change, const Refusal& refuse) {
  std::optional<NewestSealed> newest =
      refusing(refuse, [&] { return newest_sealed(repo_root, slug); });
  if (!newest) throw SealError(change + " has no ledger to seal", true);
  const SealFacts facts = seal_facts(newest->records, commit);
  if (!facts.commit || *facts.commit != commit)
    throw SealError(change + ended_already(facts), true);
  refusing(refuse, [&] {
    return finish_after_move(repo_root, slug, *newest, facts.sealed_ts, lock_wait, false);
  });
  return {newest->path, facts};
}

// The ledger in place, and the loop state where there is one, must be regular files.
void refuse_unless_regular(mode_t ledger_kind, const std::optional<base::UniqueFd>& loops,
                           const ledger_engine::Slug& slug, const Refusal& refuse) {
  if (S_ISLNK(ledger_kind)) throw refuse("its ledger is a symbolic link");
  if (!S_ISREG(ledger_kind)) throw refuse("its ledger is not a regular file");
  const std::string state_name = std::string(slug) + ".yaml";
  if (const std::optional<mode_t> state_kind =
          loops ? base::entry_kind_at(loops->get(), state_name) : std::nullopt) {
    if (S_ISLNK(*state_kind)) throw refuse("its loop state is a symbolic link");
    if (!S_ISREG(*state_kind)) throw refuse("its loop state is not a regular file");
  }
}

// What the ledger in place says of its end; refused where it ended other than at `commit`.
SealFacts facts_to_seal(const fs::path& repo_root, const ledger_engine::Slug& slug,
                        std::string_view commit, const std::string& change) {
  std::vector<ledger_engine::LedgerRecord> records = ledger_engine::read(repo_root, slug);
  SealFacts facts = seal_facts(records, commit, in_place_seals(repo_root));
  if ((facts.sealed && !facts.names_commit) || facts.abandoned)
    throw SealError(change + ended_already(facts), true);
  return facts;
}

// The change this commit ended sealed already, and the ledger in place a new change of the
// slug begun since (a seal cut short after its moves): that seal is finished here, since the new
// change is not sealed at a commit that came before it. nullopt when it is not so.
std::optional<SealedAt> finish_earlier_seal(const fs::path& repo_root,
                                            const ledger_engine::Slug& slug,
                                            std::string_view commit,
                                            std::chrono::milliseconds lock_wait) {
  std::optional<NewestSealed> newest = newest_sealed(repo_root, slug);
  if (!newest) return std::nullopt;
  const SealFacts at = seal_facts(newest->records, commit);
  if (!at.commit || *at.commit != commit) return std::nullopt;
  finish_after_move(repo_root, slug, *newest, at.sealed_ts, lock_wait, true);
  return SealedAt{newest->path, at};
}

// Appends the record that seals the change at `commit`, its time kept in `facts`.
void append_seal(const fs::path& repo_root, const ledger_engine::Slug& slug,
                 std::string_view commit, const SealOptions& options, const ArchiveFolder& archive,
                 SealFacts& facts, const Refusal& refuse) {
  Json data = Json::object();
  data["kind"] = "sealed";
  Json evidence = Json{{"commit", std::string(commit)}};
  if (options.checked_late) evidence["checked"] = "after the commit";
  data["evidence"] = std::move(evidence);
  const ledger_engine::LedgerRecord record =
      append_end(repo_root, slug, data, options.session_id, archive, facts, refuse);
  if (std::optional<std::string> ts = text_at(record, "ts")) facts.sealed_ts = ts;
  kill_point("sealed-appended");
}

}  // namespace

fs::path seal_change(const fs::path& repo_root, const ledger_engine::Slug& slug,
                     std::string_view commit, const SealOptions& options) {
  const std::string change = "change " + slug.text();
  const auto refuse = [&](const std::string& why) -> SealError {
    return SealError(change + " was not sealed: " + why);
  };
  const auto done = [&](const SealedAt& sealed) {
    if (options.pinned != nullptr) *options.pinned = pin_of(sealed.folder, sealed.facts);
    return sealed.folder;
  };

  auto [ledgers, loops] = change_folders(repo_root, refuse);

  // The sessions' logs are read before the ledger is locked, so that a long log holds no
  // writer back; what they cost never stops the seal.
  bool unfinished = false;
  const std::optional<Json> telemetry =
      telemetry_of(repo_root, slug, options.committed_ms, &unfinished);

  // The lock is held from the look at the ledger through the moves: a mark that waits for it
  // finds the ledger gone and is refused, rather than beginning a new one in its place.
  const std::string ledger_name = std::string(slug) + ".jsonl";
  const fs::path ledger_path = paths::ledger_jsonl(repo_root, slug);
  utils::filelock::Lock lock;
  if (ledgers) lock = lock_ledger(ledgers->get(), ledger_path, options.lock_wait, refuse);

  const std::optional<mode_t> ledger_kind =
      ledgers ? base::entry_kind_at(ledgers->get(), ledger_name) : std::nullopt;
  if (!ledger_kind)
    return done(finish_moved_seal(repo_root, slug, commit, options.lock_wait, change, refuse));
  refuse_unless_regular(*ledger_kind, loops, slug, refuse);

  SealFacts facts;
  ArchiveFolder archive;
  try {
    facts = facts_to_seal(repo_root, slug, commit, change);
    if (!facts.sealed) {
      if (std::optional<SealedAt> earlier =
              finish_earlier_seal(repo_root, slug, commit, options.lock_wait))
        return done(*earlier);
    }
    archive = make_archive_folder(repo_root, slug);
  } catch (const SealError&) {
    throw;
  } catch (const std::exception& e) {
    throw refuse(e.what());
  }

  if (!facts.names_commit) append_seal(repo_root, slug, commit, options, archive, facts, refuse);

  // Sealed: whatever happens to the moves, no session stays bound to the finished change.
  move_ended(repo_root, slug, ledgers->get(), archive, options.lock_wait, "", refuse);
  if (telemetry) store_telemetry(repo_root, slug.text(), archive.path, *telemetry, unfinished);
  return done({archive.path, facts});
}

std::optional<std::string> sealed_commit(const std::vector<ledger_engine::LedgerRecord>& records) {
  std::optional<std::string> commit;
  ledger_engine::read_pass(records, [&](ledger_engine::LedgerEntry& entry) {
    if (!entry.counts()) return true;
    if (!commit && entry.kind() == "sealed") {
      const std::optional<Json> named = entry.value({"data", "evidence", "commit"});
      if (named && named->is_string()) commit = named->get<std::string>();
    } else if (commit) {
      const std::optional<Json> event = entry.value({"event"});
      const std::optional<Json> replaced = entry.value({"data", "replaces"});
      const std::optional<Json> by = entry.value({"data", "commit"});
      if (event && *event == REPLACED_EVENT && replaced && *replaced == *commit && by &&
          by->is_string()) {
        commit = by->get<std::string>();
      }
    }
    return true;
  });
  return commit;
}

SealPin record_replaced(const fs::path& repo_root, std::string_view slug, std::string_view folder,
                        std::string_view replaced, std::string_view commit, const Json& evidence) {
  const std::string change = "change " + std::string(slug);
  if (!ledger_engine::is_valid_slug(slug) || !folder_number(folder)) {
    throw SealError(change + ": no sealed change " + std::string(folder), true);
  }
  const fs::path path = paths::sealed_slug_dir(repo_root, slug) / std::string(folder);
  base::UniqueFd dir;
  try {
    dir = open_sealed_folder(repo_root, slug, folder);
  } catch (const std::exception& e) {
    throw SealError(change + ": " + e.what());
  }
  const fs::path shown = path / SEALED_LEDGER;
  const fs::path lock_path = utils::filelock::lock_file_for(shown);
  const utils::filelock::Lock lock =
      utils::filelock::lock_opened(base::open_file_at(dir.get(), lock_path.filename().string(),
                                                      O_RDWR | O_CREAT, lock_path, 0600),
                                   lock_path, std::chrono::milliseconds(2000));
  if (!lock.held()) throw SealError(change + ": its sealed ledger is locked by another writer");
  const std::vector<ledger_engine::LedgerRecord> records = ledger_engine::parse_records(read_entry(
      dir.get(), std::string(SEALED_LEDGER), shown, std::numeric_limits<std::uintmax_t>::max()));
  const std::optional<std::string> last = sealed_commit(records);
  if (last && *last == commit) {
    const SealFacts facts = seal_facts(records);
    return pin_of(path, facts);
  }
  if (!last || *last != replaced) {
    throw SealError(change + " was not sealed at " + short_commit(replaced), true);
  }
  Json data = evidence.is_object() ? evidence : Json::object();
  data["commit"] = std::string(commit);
  data["replaces"] = std::string(replaced);
  const ledger_engine::LedgerRecord record =
      ledger_engine::append_in(dir.get(), std::string(SEALED_LEDGER), shown, REPLACED_EVENT, data,
                               {.provenance = "harness", .lock_held = true});
  return SealPin{path, text_at(record, "hash").value_or(""),
                 static_cast<std::int64_t>(records.size()) + 1};
}

std::optional<SealPin> current_pin(const fs::path& repo_root, std::string_view slug,
                                   std::string_view folder) {
  if (!ledger_engine::is_valid_slug(slug) || !folder_number(folder)) return std::nullopt;
  try {
    const fs::path path = paths::sealed_slug_dir(repo_root, slug) / std::string(folder);
    const base::UniqueFd dir = open_sealed_folder(repo_root, slug, folder);
    const std::vector<ledger_engine::LedgerRecord> records = ledger_engine::parse_records(
        read_entry(dir.get(), std::string(SEALED_LEDGER), path / SEALED_LEDGER,
                   std::numeric_limits<std::uintmax_t>::max()));
    return pin_of(path, seal_facts(records));
  } catch (const std::exception& e) {
    log().debug("sealed change {}/{} not read: {}", slug, folder, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> sealed_file(const fs::path& repo_root, std::string_view slug,
                                       std::string_view folder, std::string_view name,
                                       std::uintmax_t cap) {
  if (!ledger_engine::is_valid_slug(slug) || !folder_number(folder)) return std::nullopt;
  try {
    const fs::path path = paths::sealed_slug_dir(repo_root, slug) / std::string(folder);
    const base::UniqueFd dir = open_sealed_folder(repo_root, slug, folder);
    if (base::entry_kind_at(dir.get(), std::string(name)) != S_IFREG) return std::nullopt;
    return read_entry(dir.get(), std::string(name), path / std::string(name), cap);
  } catch (const std::exception& e) {
    log().debug("sealed change {}/{}: {} not read: {}", slug, folder, name, e.what());
    return std::nullopt;
  }
}

bool finish_half_done(const fs::path& repo_root, std::string_view slug) {
  const std::optional<ledger_engine::Slug> checked = ledger_engine::Slug::parse(slug);
  return checked && finish_half_done(repo_root, *checked);
}

bool finish_half_done(const fs::path& repo_root, const ledger_engine::Slug& slug) {
  try {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(paths::ledger_jsonl(repo_root, slug), ec))) {
      // Looked at from its end first: a ledger whose last record is no "sealed" is in flight.
      const std::optional<std::string> last = ledger_engine::last_record_kind(repo_root, slug);
      if (last == ABANDONED) return finish_abandon(repo_root, slug);
      if (last != "sealed") return false;
      const SealFacts facts = seal_facts(ledger_engine::read(repo_root, slug));
      if (!facts.sealed || !facts.commit) return false;
      if (!ledger_engine::seal_began(repo_root, *facts.commit)) {
        log().debug("the \"sealed\" of {} names {}, which no seal began: left as it is",
                    slug.text(), *facts.commit);
        return false;
      }
      seal_change(repo_root, slug, *facts.commit, {.lock_wait = std::chrono::milliseconds(500)});
      log().debug("the seal of {} at {} was finished", slug.text(), *facts.commit);
      return true;
    }
    if (!fs::exists(fs::symlink_status(paths::sealed_slug_dir(repo_root, slug), ec))) return false;
    std::optional<NewestSealed> newest = newest_sealed(repo_root, slug);
    if (!newest) return false;
    const SealFacts facts = seal_facts(newest->records);
    if (!facts.sealed && !facts.abandoned) return false;
    return finish_after_move(repo_root, slug, *newest,
                             facts.sealed ? facts.sealed_ts : facts.abandoned_ts,
                             std::chrono::milliseconds(500), true);
  } catch (const std::exception& e) {
    log().debug("what a seal of {} left was not finished: {}", slug.text(), e.what());
    return false;
  }
}

namespace {

// The changes costed again in one run, and how long a change waits for its calls' tokens: a
// step's come within seconds of its tools; one that never comes (its agent killed) is given up.
constexpr std::size_t kCostsARun = 8;
constexpr std::int64_t kCostPatienceMs = 24 * 60 * 60 * 1000;

enum class Waits { still, over };

// The change in `folder` costed again in the window of its telemetry, with the sessions it
// named; its whole telemetry kept and carried when no call of the window is unfinished now.
Waits cost_again(const fs::path& repo_root, std::string_view slug, std::string_view folder,
                 const std::function<void(const Recosted&)>& carry) {
  const fs::path path = paths::sealed_slug_dir(repo_root, slug) / std::string(folder);
  const base::UniqueFd dir = open_sealed_folder(repo_root, slug, folder);
  // A seal killed before it kept the cost left none to finish.
  if (!base::entry_kind_at(dir.get(), std::string(change_cost::TELEMETRY_FILE))) return Waits::over;
  const std::optional<Json> first =
      base::parse_json(read_entry(dir.get(), std::string(change_cost::TELEMETRY_FILE),
                                  path / change_cost::TELEMETRY_FILE, 1024 * 1024));
  if (!first || !first->is_object()) return Waits::over;
  const std::optional<std::string> from = text_at(*first, "from");
  const std::optional<std::string> to = text_at(*first, "to");
  const std::optional<std::int64_t> to_ms = to ? base::parse_iso_millis(*to) : std::nullopt;
  if (!from || !to_ms) return Waits::over;
  change_cost::TelemetryOptions options;
  if (const Json* sessions = base::find_member(*first, "sessions");
      sessions != nullptr && sessions->is_array()) {
    for (const Json& session : *sessions) {
      const std::optional<std::string> agent =
          session.is_object() ? text_at(session, "agent") : std::nullopt;
      const std::optional<std::string> id =
          session.is_object() ? text_at(session, "session_id") : std::nullopt;
      if (agent && id) options.sessions.push_back({*agent, *id});
    }
  }
  bool unfinished = false;
  options.unfinished = &unfinished;
  const std::vector<ledger_engine::LedgerRecord> records = ledger_engine::parse_records(
      read_entry(dir.get(), std::string(SEALED_LEDGER), path / SEALED_LEDGER,
                 std::numeric_limits<std::uintmax_t>::max()));
  const Json telemetry = change_cost::change_telemetry(
      repo_root, records, base::parse_iso_millis(*from), *to_ms, options);
  if (unfinished) return Waits::still;
  change_cost::write_telemetry(paths::records_root(repo_root), path, telemetry);
  if (carry) carry(Recosted{std::string(slug), std::string(folder), sealed_commit(records)});
  return Waits::over;
}

}  // namespace

void finish_costs(const fs::path& repo_root, const std::function<void(const Recosted&)>& carry) {
  std::optional<base::UniqueFd> waiting;
  try {
    waiting = existing_folder(repo_root, unfinished_folder());
  } catch (const std::exception& e) {
    log().debug("the changes whose cost waits were not looked at: {}", e.what());
  }
  if (!waiting) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().now().time_since_epoch())
          .count();
  std::size_t costed = 0;
  for (const std::string& name : base::entry_names_at(waiting->get())) {
    if (costed == kCostsARun) break;
    // Anything else there (a note being written) is not ours to judge.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string slug = name.substr(0, dot);
    const std::string folder = name.substr(dot + 1);
    if (!ledger_engine::is_valid_slug(slug) || !folder_number(folder)) continue;
    bool over = true;
    try {
      const base::FileRead since = base::read_regular_file_at(waiting->get(), name, 64);
      std::int64_t began = 0;
      const bool dated =
          since &&
          std::from_chars(since.data.data(), since.data.data() + since.data.size(), began).ec ==
              std::errc();
      if (dated && now - began <= kCostPatienceMs) {
        ++costed;
        over = cost_again(repo_root, slug, folder, carry) == Waits::over;
      } else {
        log().debug("the cost of {} is waited for no longer", name);
      }
    } catch (const std::exception& e) {
      log().debug("the cost of {} was not finished: {}", name, e.what());
      over = false;
    }
    if (over) ::unlinkat(waiting->get(), name.c_str(), 0);
  }
}

std::vector<fs::path> sealed_folders(const fs::path& repo_root, std::string_view slug) {
  std::vector<fs::path> folders;
  if (!ledger_engine::is_valid_slug(slug)) return folders;
  try {
    const std::optional<base::UniqueFd> dir = existing_folder(repo_root, slug_folder(slug));
    if (!dir) return folders;
    const fs::path shown = paths::sealed_slug_dir(repo_root, slug);
    for (const std::uint32_t number : numbers_in(dir->get(), shown)) {
      const std::string name = std::to_string(number);
      const base::UniqueFd folder = open_subfolder(dir->get(), name);
      if (!folder) continue;
      const std::optional<mode_t> kind =
          base::entry_kind_at(folder.get(), std::string(SEALED_LEDGER));
      if (kind && S_ISREG(*kind)) folders.push_back(shown / name);
    }
  } catch (const std::exception& e) {
    log().debug("sealed changes of {} not listed: {}", slug, e.what());
    folders.clear();
  }
  return folders;
}

std::optional<std::string> newest_sealed_commit(const fs::path& repo_root, std::string_view slug) {
  try {
    if (const std::optional<NewestSealed> newest = newest_sealed(repo_root, slug))
      return sealed_commit(newest->records);
  } catch (const std::exception& e) {
    log().debug("the newest sealed change of {} not read: {}", slug, e.what());
  }
  return std::nullopt;
}

std::optional<SealedChange> sealed_in_place_of(const fs::path& repo_root, std::string_view slug) {
  if (!ledger_engine::is_valid_slug(slug)) return std::nullopt;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(paths::ledger_jsonl(repo_root, slug), ec)) ||
      fs::exists(fs::symlink_status(paths::loop_yaml(repo_root, slug), ec))) {
    return std::nullopt;
  }
  const std::vector<fs::path> folders = sealed_folders(repo_root, slug);
  if (folders.empty()) return std::nullopt;
  SealedChange sealed;
  sealed.folder = folders.back();
  try {
    const fs::path records = paths::records_root(repo_root);
    const base::UniqueFd dir =
        base::open_dir_beneath(records, sealed.folder.lexically_relative(records), false);
    sealed.records = ledger_engine::parse_records(
        read_entry(dir.get(), std::string(SEALED_LEDGER), sealed.folder / SEALED_LEDGER,
                   std::numeric_limits<std::uintmax_t>::max()));
    if (base::entry_kind_at(dir.get(), std::string(SEALED_STATE))) {
      try {
        const base::YamlLoad loaded = base::load_yaml(read_entry(
            dir.get(), std::string(SEALED_STATE), sealed.folder / SEALED_STATE, kMaxStateBytes));
        if (loaded.ok() && loaded.value.is_object()) sealed.state = loaded.value;
      } catch (const std::exception& e) {
        log().debug("sealed loop state of {} not read: {}", slug, e.what());
      }
    }
  } catch (const std::exception& e) {
    log().debug("sealed change of {} not read: {}", slug, e.what());
    return std::nullopt;
  }
  return sealed;
}

std::optional<std::string> first_sealed_commit(
    const std::vector<ledger_engine::LedgerRecord>& records) {
  std::optional<std::string> commit;
  ledger_engine::read_pass(records, [&](ledger_engine::LedgerEntry& entry) {
    if (!entry.counts() || entry.kind() != "sealed") return true;
    if (std::optional<Json> named = entry.value({"data", "evidence", "commit"});
        named && named->is_string())
      commit = named->get<std::string>();
    return false;
  });
  return commit;
}

}  // namespace velmor::services::change_seal
