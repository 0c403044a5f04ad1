#include "velmor/services/change_seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop_engine.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::change_seal {

namespace fs = std::filesystem;

namespace {

constexpr auto& log = base::log<"velmor_precommit.services.change_seal">;

constexpr std::uintmax_t kMaxStateBytes = 16 * 1024 * 1024;
// A sealed change's folder is its number; more than this many digits is no number of ours.
constexpr std::size_t kMaxNumberDigits = 9;

// The places below the repository root, as the walks from the root take them.
fs::path ledger_folder() { return paths::ledger_dir(fs::path()); }
fs::path loop_folder() { return paths::loop_dir(fs::path()); }
fs::path slug_folder(std::string_view slug) { return paths::sealed_slug_dir(fs::path(), slug); }

// The folder below the root, never through a link; nullopt when it (or a folder above it) is
// missing. A link or a file on the way throws base::UnsafePathError.
std::optional<base::UniqueFd> existing_folder(const fs::path& repo_root, const fs::path& relative) {
  try {
    return base::open_dir_beneath(repo_root, relative, false);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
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

// A new numbered folder for the next sealed change of the slug: one more than the highest.
struct ArchiveFolder {
  base::UniqueFd slug_dir;
  std::string name;
  base::UniqueFd dir;
  fs::path path;
};

ArchiveFolder make_archive_folder(const fs::path& repo_root, std::string_view slug) {
  ArchiveFolder made;
  made.slug_dir = base::open_dir_beneath(repo_root, slug_folder(slug), true);
  const fs::path shown = paths::sealed_slug_dir(repo_root, slug);
  const std::vector<std::uint32_t> taken = numbers_in(made.slug_dir.get(), shown);
  std::uint32_t next = taken.empty() ? 1 : taken.back() + 1;
  // Another seal of the same slug may take a number at the same moment: the next one is free.
  for (int attempt = 0;; ++attempt, ++next) {
    made.name = std::to_string(next);
    if (::mkdirat(made.slug_dir.get(), made.name.c_str(), 0777) == 0) break;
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

bool holds_sealed(const std::vector<ledger_engine::LedgerRecord>& records) {
  for (const Json& view : ledger_engine::milestones(records)) {
    const Json* kind = base::find_member(view, "kind");
    if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "sealed") {
      return true;
    }
  }
  return false;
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
// for: the state then moves all the same.
void move_state(const fs::path& repo_root, std::string_view slug, int to_dir,
                std::chrono::milliseconds lock_wait) {
  const std::optional<base::UniqueFd> loops = existing_folder(repo_root, loop_folder());
  if (!loops) return;
  const std::string name = std::string(slug) + ".yaml";
  const fs::path state = paths::loop_yaml(repo_root, slug);
  const fs::path lock_path = utils::filelock::lock_file_for(state);
  const utils::filelock::Lock lock = utils::filelock::lock_opened(
      base::open_file_at(loops->get(), lock_path.filename().string(), O_RDWR | O_CREAT, lock_path),
      lock_path, lock_wait);
  const std::optional<mode_t> kind = base::entry_kind_at(loops->get(), name);
  if (!kind) return;
  if (!S_ISREG(*kind)) {
    log().debug("loop state {} is no regular file; left where it is", state.string());
    return;
  }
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

}  // namespace

fs::path seal_change(const fs::path& repo_root, std::string_view slug, std::string_view commit,
                     const SealOptions& options) {
  if (!ledger_engine::is_valid_slug(slug)) {
    throw SealError("invalid slug: " + base::quoted_form(slug));
  }
  const std::string change = "change " + std::string(slug);
  const auto refuse = [&](const std::string& why) -> SealError {
    return SealError(change + " was not sealed: " + why);
  };

  std::optional<base::UniqueFd> ledgers;
  std::optional<base::UniqueFd> loops;
  try {
    ledgers = existing_folder(repo_root, ledger_folder());
    loops = existing_folder(repo_root, loop_folder());
  } catch (const std::exception& e) {
    throw refuse(e.what());
  }
  const std::string ledger_name = std::string(slug) + ".jsonl";
  const std::optional<mode_t> ledger_kind =
      ledgers ? base::entry_kind_at(ledgers->get(), ledger_name) : std::nullopt;
  if (!ledger_kind) {
    if (!sealed_folders(repo_root, slug).empty()) throw SealError(change + " is already sealed");
    throw SealError(change + " has no ledger to seal");
  }
  if (S_ISLNK(*ledger_kind)) throw refuse("its ledger is a symbolic link");
  if (!S_ISREG(*ledger_kind)) throw refuse("its ledger is not a regular file");
  const std::string state_name = std::string(slug) + ".yaml";
  if (const std::optional<mode_t> state_kind =
          loops ? base::entry_kind_at(loops->get(), state_name) : std::nullopt) {
    if (S_ISLNK(*state_kind)) throw refuse("its loop state is a symbolic link");
    if (!S_ISREG(*state_kind)) throw refuse("its loop state is not a regular file");
  }

  // While another writer holds the ledger, its change is not finished being written: the seal
  // waits a little, then gives up rather than hold the commit's hook.
  ArchiveFolder archive;
  {
    const fs::path ledger = paths::ledger_jsonl(repo_root, slug);
    const fs::path lock_path = utils::filelock::lock_file_for(ledger);
    utils::filelock::Lock lock;
    try {
      lock = utils::filelock::lock_opened(
          base::open_file_at(ledgers->get(), lock_path.filename().string(), O_RDWR | O_CREAT,
                             lock_path),
          lock_path, options.lock_wait);
    } catch (const std::exception& e) {
      throw refuse(e.what());
    }
    if (!lock.held()) throw refuse("its ledger is locked by another writer");
    bool sealed = false;
    try {
      sealed = holds_sealed(ledger_engine::read(repo_root, slug));
      if (!sealed) archive = make_archive_folder(repo_root, slug);
    } catch (const std::exception& e) {
      throw refuse(e.what());
    }
    if (sealed) throw SealError(change + " is already sealed");
  }

  Json data = Json::object();
  data["kind"] = "sealed";
  data["evidence"] = Json{{"commit", std::string(commit)}};
  try {
    ledger_engine::append(repo_root, slug, "milestone", data,
                          {.session_id = options.session_id, .provenance = "harness"});
  } catch (const std::exception& e) {
    ::unlinkat(archive.slug_dir.get(), archive.name.c_str(), AT_REMOVEDIR);
    throw refuse(e.what());
  }

  // Sealed: whatever happens to the moves, no session stays bound to the finished change.
  try {
    move_entry(ledgers->get(), ledger_name, archive.dir.get(), SEALED_LEDGER,
               paths::ledger_jsonl(repo_root, slug));
    move_state(repo_root, slug, archive.dir.get(), options.lock_wait);
  } catch (...) {
    loop_engine::clear_pointers_for_slug(repo_root, slug);
    throw;
  }
  loop_engine::clear_pointers_for_slug(repo_root, slug);
  return archive.path;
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
    const base::UniqueFd dir =
        base::open_dir_beneath(repo_root, sealed.folder.lexically_relative(repo_root), false);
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

}  // namespace velmor::services::change_seal
