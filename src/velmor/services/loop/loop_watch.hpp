#pragma once
// The changes in flight of a repository as `loop watch` shows them, read afresh at each look:
// per change its loop, credited milestones, the gate's verdict, the sessions bound to it, and
// what its work has cost so far. Also the places whose changes call for a new look. Prints
// nothing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::loop_watch {

using base::Json;

// What a change's work has cost so far: `telemetry` in the form a commit record keeps a change's
// telemetry (commit_record.hpp: "tokens" {input, output, cache_write, cache_read} or null when
// unknown, "cost_usd" or null when unknown), and the session logs it was read from, watched for
// a new look.
struct CostSoFar {
  Json telemetry;
  std::vector<std::filesystem::path> logs;
};

// Asked once per change at each look; nullopt when nothing is known (no cost service).
using CostProvider = std::function<std::optional<CostSoFar>(
    const std::filesystem::path& repo_root, const std::string& slug,
    const std::vector<loop_engine::BoundSession>& sessions)>;

struct WatchedChange {
  std::string slug;
  std::optional<std::string> loop;
  std::vector<std::string> milestones;  // credited kinds, sorted (bypassed controls aside)
  std::int64_t records = 0;
  bool chain_ok = true;
  loop_engine::GateVerdict gate;
  std::vector<loop_engine::BoundSession> sessions;
  std::optional<CostSoFar> cost;
  // Why the change could not be read (a state that is no state, a ledger that cannot be read);
  // the other members are then empty.
  std::optional<std::string> unreadable;
};

struct Look {
  std::vector<WatchedChange> changes;  // in slug order
};

// The changes in flight, or only `only` (none when it is not in flight).
Look look(const std::filesystem::path& repo_root, const std::optional<std::string>& only,
          const CostProvider& cost = {});

// The places below the repository root whose entries hold the changes in flight (ledgers, loop
// states, session pointers), each after the folders it lies in, the root first.
std::vector<std::filesystem::path> change_places(const std::filesystem::path& repo_root);

// Whether what happened to the entry `name` of the change place `place` can change what a look
// finds: a ledger, a loop state or a session pointer (not a lock, nor a file being written that a
// rename makes one), or a folder on the way to them.
bool concerns_changes(const std::filesystem::path& repo_root, const std::filesystem::path& place,
                      std::string_view name);

}  // namespace velmor::services::loop_watch
