#pragma once
// The `attention` command group. `attention record --from-hook --agent A` turns an agent's
// notification payload into an attention item (through the agent's adapter) and appends it
// to `~/.velmor/attention.jsonl`, the one small file the desktop front end reads to show that
// a human is needed. One compact JSON object per line: "ts", "agent", "session_id", "repo",
// "kind" ("permission" or "question"), "text". The file keeps at most ATTENTION_MAX_ITEMS
// items (oldest dropped) and is private to the user (folder 0700, file 0600).

#include <cstddef>
#include <filesystem>
#include <optional>

#include "velmor/base/json.hpp"
#include "velmor/cli/command_line.hpp"

namespace velmor::commands::attention_cmd {

inline constexpr std::size_t ATTENTION_MAX_ITEMS = 50;
// The largest file a trim reads: ATTENTION_MAX_ITEMS items of the longest text, fully
// escaped, fit well within it.
inline constexpr std::size_t ATTENTION_MAX_BYTES = 1024 * 1024;
// An item's text is cut to this many characters.
inline constexpr std::size_t ATTENTION_MAX_TEXT = 1000;

// `~/.velmor/attention.jsonl`; nullopt without a home folder.
std::optional<std::filesystem::path> attention_file();

// Appends one item (a JSON object) and trims the file to its bound. Throws
// std::runtime_error when the folder or file cannot be written, or either is a symbolic link.
void append_attention_item(const std::filesystem::path& file, const base::Json& item);

// Declares the group, registered on the root group as "attention".
cli::Command attention();

}  // namespace velmor::commands::attention_cmd
