#pragma once
// `velmor status`: what a user needs to see why velmor cannot reach the platform or works in
// local mode. The API URL in use and where it came from, whether a key is set and from which
// layer (never the key), the key checked against the platform within a bounded wait, the
// linked project, the context mode and the cache files with their age. Exit status 1 when the
// key is rejected, the platform cannot be reached or the key may not go to the URL.

#include <chrono>
#include <cstdint>
#include <string>

#include "velmor/cli/command_line.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::commands::status_cmd {

// The whole wait for the platform's answer, connection included.
inline constexpr std::chrono::milliseconds VERIFY_TIMEOUT{10'000};

struct StatusOptions {
  std::chrono::milliseconds verify_timeout = VERIFY_TIMEOUT;
};

// Gathers the status of the working directory's repository (or of no repository). Sends one
// request, and only when a key is set and may go to the URL.
display::json_shape::StatusData gather_status(const StatusOptions& options = {});

// 1 when something is wrong (key rejected, platform not reached or failing, key refused to
// the URL), else 0.
int exit_status(const display::json_shape::StatusData& data);

// An age for people: "12 s", "5 min", "3 h", "2 d".
std::string age_text(std::int64_t seconds);

// Declares the command, registered on the root group as "status".
cli::Command status();

}  // namespace velmor::commands::status_cmd
