#pragma once
// The steps the end of a change shares between its two ways, the seal at a commit and the
// abandon without one; not part of the service's interface.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::change_seal::detail {

inline constexpr auto& log = base::log<"velmor_precommit.services.change_seal">;

inline constexpr std::uintmax_t kMaxStateBytes = 16 * 1024 * 1024;

// The places below the repository root, as the walks from the root take them.
std::filesystem::path ledger_folder();
std::filesystem::path loop_folder();

// The folder below the root, never through a link; nullopt when it (or a folder above it) is
// missing. A link or a file on the way throws base::UnsafePathError.
std::optional<base::UniqueFd> existing_folder(const std::filesystem::path& repo_root,
                                              const std::filesystem::path& relative);

// A new numbered folder for the next ended change of the slug: one more than the highest.
struct ArchiveFolder {
  base::UniqueFd slug_dir;
  std::string name;
  base::UniqueFd dir;
  std::filesystem::path path;
};
ArchiveFolder make_archive_folder(const std::filesystem::path& repo_root, std::string_view slug);

// Moves the entry `from` of `from_dir` to `to` in `to_dir`; the entry itself, never what a
// link would lead to.
void move_entry(int from_dir, const std::string& from, int to_dir, std::string_view to,
                const std::filesystem::path& shown);

// Moves the slug's loop state into `to_dir` under the state's own lock (a holder that does not
// let go in time is not waited for); `only_if` decides on the state as it stands.
void move_state(const std::filesystem::path& repo_root, std::string_view slug, int to_dir,
                std::chrono::milliseconds lock_wait,
                const std::function<bool(int loops, const std::string& name)>& only_if = {});

// The whole of a regular file in `dir`, never through a link.
std::string read_entry(int dir, const std::string& name, const std::filesystem::path& shown,
                       std::uintmax_t cap);

// The text member `key` of a mapping, else nullopt.
std::optional<std::string> text_at(const Json& object, std::string_view key);

// What a ledger's records say of its end: the "sealed" record that counts (the first), the
// commit it names, whether any record of kind "sealed" names `commit` (a seal of it cut short,
// counted or not), and the "abandoned" record that counts. For a ledger in place, `seal_began`
// (in_place_seals) leaves out a "sealed" that no seal wrote.
struct SealFacts {
  bool sealed = false;
  std::optional<std::string> commit;
  std::optional<std::string> sealed_ts;
  bool names_commit = false;
  bool abandoned = false;
  std::optional<std::string> abandoned_ts;
  std::string head;
  std::int64_t records = 0;
};
SealFacts seal_facts(const std::vector<ledger_engine::LedgerRecord>& records,
                     std::string_view commit = {},
                     const std::function<bool(std::string_view)>& seal_began = {});

// Whether the seal of a commit began in the repository, as seal_facts asks of a ledger in place.
std::function<bool(std::string_view)> in_place_seals(const std::filesystem::path& repo_root);

std::string short_commit(std::string_view commit);

// The newest ended change of the slug with its folder opened; nullopt when there is none.
struct NewestSealed {
  std::string name;  // the folder's number
  base::UniqueFd dir;
  std::filesystem::path path;
  std::vector<ledger_engine::LedgerRecord> records;
};
std::optional<NewestSealed> newest_sealed(const std::filesystem::path& repo_root,
                                          std::string_view slug);

// What an end cut short after its ledger moved left in place (the loop state, the pointers),
// finished; `ended_ts` is the time of the record that ended the change. True when something
// was finished.
bool finish_after_move(const std::filesystem::path& repo_root, std::string_view slug,
                       NewestSealed& newest, const std::optional<std::string>& ended_ts,
                       std::chrono::milliseconds lock_wait, bool judged);

SealPin pin_of(const std::filesystem::path& folder, const SealFacts& facts);

// Why the end of a change did not happen, in the words of the way it ends.
using Refusal = std::function<SealError(const std::string& why)>;

// Runs a step of the end of a change: any failure of it refuses the end, in the failure's words.
template <class Step>
decltype(auto) refusing(const Refusal& refuse, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::exception& e) {
    throw refuse(e.what());
  }
}

// The folders of the changes in flight, each when it is there: the ledgers and the loop states.
// A link or a file on the way is refused.
struct ChangeFolders {
  std::optional<base::UniqueFd> ledgers;
  std::optional<base::UniqueFd> loops;
};
ChangeFolders change_folders(const std::filesystem::path& repo_root, const Refusal& refuse);

// The lock of the ledger at `ledger_path` (its folder `ledgers`, opened), held from the look at
// the ledger through the moves: a mark that waits for it finds the ledger gone and is refused,
// rather than beginning a new one in its place. Refused when another writer holds it longer than
// `lock_wait`.
utils::filelock::Lock lock_ledger(int ledgers, const std::filesystem::path& ledger_path,
                                  std::chrono::milliseconds lock_wait, const Refusal& refuse);

// Appends the record that ends the change (`data`, provenance "harness"), the ledger's lock held
// already, and counts it into `facts`. A failure takes back the empty folder made for the change
// and is refused.
ledger_engine::LedgerRecord append_end(const std::filesystem::path& repo_root,
                                       std::string_view slug, const Json& data,
                                       const std::optional<std::string>& session_id,
                                       const ArchiveFolder& archive, SealFacts& facts,
                                       const Refusal& refuse);

// Moves the ended change's ledger (`ledgers`: its folder, opened) and loop state into `archive`
// and lets its sessions go, also when a move fails (then refused). The steps a test may kill
// the process at are named "<steps>ledger-moved" and "<steps>state-moved".
void move_ended(const std::filesystem::path& repo_root, std::string_view slug, int ledgers,
                const ArchiveFolder& archive, std::chrono::milliseconds lock_wait,
                std::string_view steps, const Refusal& refuse);

// What the change in flight cost, from its start until its end (UTC milliseconds; none: now);
// none when it is no change in flight (neither a ledger nor a loop state, or sealed already) or
// the cost cannot be had. `unfinished`, when given, is set when a call of the window was still
// being answered (see finish_costs). Never throws.
std::optional<Json> telemetry_of(const std::filesystem::path& repo_root, std::string_view slug,
                                 std::optional<std::int64_t> ended_ms = std::nullopt,
                                 bool* unfinished = nullptr);

// Keeps an ended change's telemetry in its folder, first noting the change among those whose
// cost waits for a call still being answered when `unfinished`; false, logged, when it failed.
bool store_telemetry(const std::filesystem::path& repo_root, std::string_view slug,
                     const std::filesystem::path& folder, const Json& telemetry, bool unfinished);

// Finishes an abandon that was cut short after its "abandoned" record was written, while the
// ledger is still in place; true when it did.
bool finish_abandon(const std::filesystem::path& repo_root, const ledger_engine::Slug& slug);

}  // namespace velmor::services::change_seal::detail
