#pragma once
// `velmor log [<range>...] [-- <path>...]`: the commits `git log` picks, newest first, each with
// what velmor recorded of it (the verdict, the change it ended, the agent, tokens and cost),
// then one line of totals. Through a pager when standard output is a terminal, as git pages.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "velmor/cli/command_line.hpp"
#include "velmor/services/record/history.hpp"

namespace velmor::commands::log_cmd {

// What the fetch of the remote's records said.
struct FetchOutcome {
  bool fetched = false;
  std::string message;  // one line; a warning when nothing was fetched
};
using FetchRecords = std::function<FetchOutcome(const std::filesystem::path& repo_root)>;

// The fetch `--fetch` runs before the listing: the remote's records merged as `velmor sync`
// merges them. A test may put its own in place; with none, `--fetch` says it is not available
// and lists the records at hand.
FetchRecords& fetch_records();

// The listing a command line asks for, its time window measured from `now` (Unix seconds).
// Throws cli::UsageError for a duration the parser refuses, or a negative count.
services::history::Query query_of(const cli::Context& ctx, std::int64_t now);

// Declares the command, registered on the root group as "log".
cli::Command log();

}  // namespace velmor::commands::log_cmd
