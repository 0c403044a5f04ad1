#pragma once
// The records of commits on their way to the platform: with a linked project and a key (and
// records shared), each judged commit's record waits in `.velmor/.platform/outbox/<sha>.json`
// (the folder 0700, each file 0600, written whole through a temporary file) until a send takes
// it: `POST <project>/changes` with the record as its body, the commit being what makes a second
// send of it the same one (409: the platform has it). The post-commit hook sends in the
// background; `sync` and an agent's session start send what is left, oldest first, within the
// bound a hook gives the network.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::services::record_outbox {

// The route below the project's path (`/api/agent/projects/<id>`).
inline constexpr std::string_view CHANGES_PATH = "/changes";

// The most a send waits on the platform, every record together.
inline constexpr std::chrono::seconds SEND_BOUND{5};

// Where the records would go: the linked project and the key to send them with, when records
// are shared and both are there.
struct Destination {
  base::Json project_id;  // as the project configuration holds it: text or a number
  std::string api_key;
  std::string api_url;
};
std::optional<Destination> destination(const std::filesystem::path& repo_root);

// Queues the record line of `commit` (a record's to_line()), replacing a record of it still
// waiting. Never throws: false, with the reason logged, when it could not be written.
bool enqueue(const std::filesystem::path& repo_root, std::string_view commit,
             std::string_view line);

// Replaces the record of `commit` with `line` where one still waits (a record written again since
// it was queued); false when none waits or it could not be written. Never throws.
bool replace_waiting(const std::filesystem::path& repo_root, std::string_view commit,
                     std::string_view line);

// Drops every record waiting (the project they were queued for is no longer linked: they stay
// in the commits' notes); how many. Never throws.
std::size_t drop_waiting(const std::filesystem::path& repo_root);

struct Waiting {
  std::size_t count = 0;
  std::optional<std::string> since;  // UTC time the oldest was queued
};
Waiting waiting(const std::filesystem::path& repo_root);

struct SendReport {
  std::size_t sent = 0;     // taken by the platform (a 409 counts: it had it)
  std::size_t dropped = 0;  // refused by the platform for good, or unreadable and not rebuilt
  std::size_t left = 0;     // still waiting
  std::optional<std::string> problem;  // why some are left: one line without the key
};

// Sends the waiting records, oldest first, within `bound`; a record the platform takes leaves
// the outbox. Stops at the first that fails for a cause that may pass (the network, a 5xx, the
// key). Another send already running (the background one) is left to it. Never throws.
SendReport send_waiting(const std::filesystem::path& repo_root,
                        std::chrono::milliseconds bound = SEND_BOUND);

}  // namespace velmor::services::record_outbox
