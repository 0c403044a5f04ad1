#pragma once
// The end of a change: after the commit that completes it, a change is sealed. Its ledger gets
// a "sealed" milestone naming the commit, the sessions bound to it are let go, and its ledger and
// loop state move out of the folders of changes in flight into
// `.velmor/.platform/sealed/<slug>/<n>/` (`ledger.jsonl`, `loop.yaml`), n counting the sealed
// changes of that slug from 1. The slug is then free for a new change, while the sealed ones
// stay readable: the newest answers for the slug as long as no new change of it has begun.
//
// Everything is reached from the repository root without following a link; nothing is moved
// out of the repository.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::change_seal {

using base::Json;

// The file names inside a sealed change's folder.
inline constexpr std::string_view SEALED_LEDGER = "ledger.jsonl";
inline constexpr std::string_view SEALED_STATE = "loop.yaml";

// A change that cannot be sealed; the one-line message names the change and why. `for_good`
// when trying again changes nothing (the slug has no ledger, or its change was sealed at another
// commit); otherwise (its ledger held by another writer, a link in its way, a file system that
// fails) a later try may succeed.
class SealError : public std::runtime_error {
 public:
  explicit SealError(const std::string& message, bool for_good = false)
      : std::runtime_error(message), for_good_(for_good) {}
  bool for_good() const { return for_good_; }

 private:
  bool for_good_;
};

// What pins a sealed change: where its ledger went, the hash of the ledger's last record and
// how many records it holds. The archived attestation of the commit keeps it, so that a sealed
// ledger cut or rewritten later is seen.
struct SealPin {
  std::filesystem::path folder;
  std::string head;
  std::int64_t records = 0;
};

struct SealOptions {
  // Stored as the session of the "sealed" record: the session that made the commit.
  std::optional<std::string> session_id{};
  // How long another writer may hold the ledger's lock before the seal gives up.
  std::chrono::milliseconds lock_wait{2000};
  // The commit was checked after it was made (git ran no pre-commit check for it): the
  // "sealed" record says so.
  bool checked_late = false;
  // When given, set to the sealed change's pin.
  SealPin* pinned = nullptr;
  // When git made the commit, in UTC milliseconds: the change's cost counts the calls answered
  // until then (a commit sealed late is not charged the calls made after it); none: now.
  std::optional<std::int64_t> committed_ms{};
};

// Seals the change `slug` at `commit` and returns the folder it was moved to, as one
// transaction: under the ledger's lock from the check through the moves, it appends "sealed"
// (unless the ledger ends in this commit's "sealed" already), moves the ledger and the loop
// state into a new sealed folder and lets the sessions bound to the change go. A seal of this
// commit that was cut short (killed between its steps) is finished: sealing the same change at
// the same commit again is no error, and a new change of the slug begun meanwhile stays in
// flight. Refused with SealError, nothing changed, when the slug
// has no ledger (or one sealed at another commit), its ledger or loop state is a link or no
// regular file, another writer holds the ledger's lock, or the sealed folder cannot be made (a
// file or a link in its way). Once "sealed" is written the session pointers are cleared even if
// a move then fails; such a failure is a SealError too, and the next try finishes the moves.
std::filesystem::path seal_change(const std::filesystem::path& repo_root,
                                  const ledger_engine::Slug& slug, std::string_view commit,
                                  const SealOptions& options = {});
// The same for a slug not parsed yet: one that is no slug is refused for good.
std::filesystem::path seal_change(const std::filesystem::path& repo_root, std::string_view slug,
                                  std::string_view commit, const SealOptions& options = {});

// The commit a sealed change's records end at: the commit of its "sealed" record, or the
// commit that replaced that one since (`git commit --amend`); nullopt when no record that
// counts names one.
std::optional<std::string> sealed_commit(const std::vector<ledger_engine::LedgerRecord>& records);

// The commit the newest sealed change of `slug` ends at, also while a new change of the slug is
// in flight (one begun right after the seal); nullopt when there is none or it cannot be read.
std::optional<std::string> newest_sealed_commit(const std::filesystem::path& repo_root,
                                                std::string_view slug);

// The event of the record that says which commit replaced the one a change was sealed at.
inline constexpr std::string_view REPLACED_EVENT = "commit-replaced";

// Records in the sealed change of `slug` in its folder number `folder` that `commit` replaced
// `replaced` (`how`: "amend"; `check`: how the new commit was checked), and returns the change's
// new pin. SealError when the folder holds no sealed ledger or it ends at another commit.
SealPin record_replaced(const std::filesystem::path& repo_root, std::string_view slug,
                        std::string_view folder, std::string_view replaced, std::string_view commit,
                        const Json& evidence);

// The pin of the sealed change of `slug` in its folder number `folder` as it stands; nullopt
// when there is none.
std::optional<SealPin> current_pin(const std::filesystem::path& repo_root, std::string_view slug,
                                   std::string_view folder);

// The file `name` (SEALED_LEDGER, a change's telemetry.json) of the sealed change of `slug` in
// its folder number `folder`, reached without following a link; nullopt when there is none, it is
// larger than `cap` or it cannot be read.
std::optional<std::string> sealed_file(const std::filesystem::path& repo_root,
                                       std::string_view slug, std::string_view folder,
                                       std::string_view name, std::uintmax_t cap);

// The commit the first "sealed" record that counts names (the one its seal wrote, before an
// amend replaced it); nullopt when none counts.
std::optional<std::string> first_sealed_commit(
    const std::vector<ledger_engine::LedgerRecord>& records);

// Finishes what a seal (or an abandon) cut short left of the change `slug`, found without the
// record of the seal: a ledger in place that ends in its "sealed" or "abandoned" (moved with its
// state), a loop state of the change left beside the moved ledger (moved to it), session pointers
// still bound to the ended change (cleared). True when something was finished. Fail-open: what
// cannot be done is logged.
bool finish_half_done(const std::filesystem::path& repo_root, std::string_view slug);
bool finish_half_done(const std::filesystem::path& repo_root, const ledger_engine::Slug& slug);

// An ended change (sealed or abandoned) costed once more: its slug, its folder's number and the
// commit it is sealed at now (none: abandoned).
struct Recosted {
  std::string slug;
  std::string folder;
  std::optional<std::string> commit;
};

// Costs again, in the window each was costed in, the ended changes whose cost waited for a call
// still being answered when they ended (OpenCode writes a step's tokens once the tools its
// answer asked for have run, the commit among them): a change whose calls have all ended gets
// its whole telemetry, `carry` takes it into the records that hold the first one, and the change
// waits no more. At most a few changes a run; one waiting longer than a day is given up, its
// cost left unknown. Cheap when none waits. Never throws.
void finish_costs(const std::filesystem::path& repo_root,
                  const std::function<void(const Recosted&)>& carry = {});

// A named step of the seal at which a test may have the process killed: in a build with the
// tests, when the environment variable VELMOR_TEST_KILL_AT holds `step`, the process ends there
// with SIGKILL, as a kill from outside would end it. Elsewhere it does nothing.
void kill_point(std::string_view step);

// The sealed changes of a slug, oldest first: the numbered folders that hold a ledger.
std::vector<std::filesystem::path> sealed_folders(const std::filesystem::path& repo_root,
                                                  std::string_view slug);

struct SealedChange {
  std::filesystem::path folder;
  std::vector<ledger_engine::LedgerRecord> records;
  std::optional<Json> state;  // the loop state mapping, when it was kept and reads as one
};

// The newest sealed change of the slug when no change of it is in flight (no ledger and no
// loop state of its own); nullopt otherwise, and when it has none. What cannot be read counts
// as absent.
std::optional<SealedChange> sealed_in_place_of(const std::filesystem::path& repo_root,
                                               std::string_view slug);

}  // namespace velmor::services::change_seal
