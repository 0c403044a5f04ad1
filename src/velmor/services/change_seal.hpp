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
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/ledger_engine.hpp"

namespace velmor::services::change_seal {

using base::Json;

// The file names inside a sealed change's folder.
inline constexpr std::string_view SEALED_LEDGER = "ledger.jsonl";
inline constexpr std::string_view SEALED_STATE = "loop.yaml";

// A change that cannot be sealed; the one-line message names the change and why.
class SealError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SealOptions {
  // Stored as the session of the "sealed" record: the session that made the commit.
  std::optional<std::string> session_id{};
  // How long another writer may hold the ledger's lock before the seal gives up.
  std::chrono::milliseconds lock_wait{2000};
};

// Seals the change `slug` at `commit` and returns the folder it was moved to. Refused with
// SealError, nothing changed, when the slug has no ledger (or one already sealed), its ledger
// or loop state is a link or no regular file, another writer holds the ledger's lock, or the
// archive folder cannot be made (a file or a link in its way). Once the "sealed" record is
// written the session pointers are cleared even if a move then fails; such a failure throws
// std::filesystem::filesystem_error.
std::filesystem::path seal_change(const std::filesystem::path& repo_root, std::string_view slug,
                                  std::string_view commit, const SealOptions& options = {});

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
