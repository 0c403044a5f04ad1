#pragma once
// The end of a change without a commit: `loop abandon`. Its ledger gets an "abandoned" milestone
// with the reason, the sessions bound to it are let go, and its ledger and loop state move where
// a seal moves them (`.velmor/.platform/sealed/<slug>/<n>/`), so that the slug is free and the
// abandoned change stays readable as a sealed one does. Only velmor writes "abandoned", here.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::change_seal {

// The milestone kind that ends a change without a commit.
inline constexpr std::string_view ABANDONED = "abandoned";
// The change's telemetry, beside its ledger in the folder it was moved to.
inline constexpr std::string_view SEALED_TELEMETRY = "telemetry.json";

// A change as it ends, for what is computed of it once (its telemetry).
struct EndedChange {
  std::string slug;
  std::filesystem::path folder;                             // where it was moved
  const std::vector<ledger_engine::LedgerRecord>& records;  // its whole ledger, the end last
  const std::optional<Json>& state;                         // its loop state, when it had one
  std::string ended_at;                                     // UTC, the end record's time
  const std::vector<loop_engine::BoundSession>& sessions;   // bound to it as it ended
};

struct AbandonOptions {
  // Why the change is dropped; must hold more than blanks.
  std::string reason{};
  // Stored as the session of the "abandoned" record: who abandoned it.
  std::optional<std::string> session_id{};
  // How long another writer may hold the ledger's lock before the abandon gives up.
  std::chrono::milliseconds lock_wait{2000};
  // The change's telemetry, asked once the change has moved; what it gives is written as
  // telemetry.json into the change's folder. Its failure costs only that file.
  std::function<std::optional<Json>(const EndedChange&)> telemetry{};
};

struct Abandoned {
  SealPin pin;  // the folder it was moved to, its ledger's head and record count
  std::string reason;
  std::string at;                                   // UTC, the "abandoned" record's time
  std::vector<loop_engine::BoundSession> sessions;  // the sessions let go
  bool telemetry = false;                           // telemetry.json was written
};

// Abandons the change `slug` as one transaction: under the ledger's lock from the look at the
// ledger through the moves, it appends "abandoned" (provenance "harness") with the reason, moves
// the ledger and the loop state into a new folder of the slug's ended changes and lets its
// sessions go. What a seal or an abandon cut short left of the change is finished first. A
// change begun by `loop start` with no record yet is abandoned too (its ledger then holds only
// the "abandoned" record). Refused with SealError, nothing changed: a blank reason; no change
// of the slug in flight, or its newest one sealed or abandoned already (for good); the ledger or
// loop state a link or no regular file, the ledger's lock held by another writer, the folder
// not made (a file or a link in its way).
Abandoned abandon_change(const std::filesystem::path& repo_root, const ledger_engine::Slug& slug,
                         const AbandonOptions& options);

// The abandon a change's records tell: the reason and time of the "abandoned" record that counts.
struct Abandonment {
  std::string reason;
  std::string at;
};
std::optional<Abandonment> abandonment(const std::vector<ledger_engine::LedgerRecord>& records);

// The abandon of the newest ended change of the slug; nullopt when it was sealed, when there is
// none, or it cannot be read.
std::optional<Abandonment> newest_abandonment(const std::filesystem::path& repo_root,
                                              std::string_view slug);

}  // namespace velmor::services::change_seal
