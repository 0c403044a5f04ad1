#pragma once
// The table of the rows velmor installs into coding agents' own hook files, and the one
// place that decides whether a row found in such a file is ours.
//
// A row's phase is its identity: the installer writes it under "velmorPhase" and finds
// the row again by reading it back, never by interpreting the command text (a changed
// flag would otherwise orphan every installed row and double-fire it). Rows written
// before the tag existed are recognised only by exact command equality, because the
// answer decides what may be deleted from a file the user owns.
//
// Everything here is constant data and pure functions; safe from any thread.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "velmor/base/json.hpp"

namespace velmor::agents::hook_stages {

struct HookStage {
  std::string_view phase;
  std::string_view description;
};

// How an agent's hook file holds its rows, under "hooks" -> event name -> list:
//   grouped: each entry is a group {"matcher"?: text, "hooks": [handler, ...]}, and a handler
//            carries "type": "command" (Claude Code, Codex CLI, Gemini CLI);
//   flat:    each entry is a handler, with no type, and the file carries "version": 1 (Cursor).
// A handler holds "command", an optional "if" and velmor's phase tag.
enum class HookLayout { grouped, flat };

struct HookTypeFile {
  std::string_view type;    // the `type` of a hook row, e.g. "claude-code-hook"
  std::string_view folder;  // agent folder under the repository root, e.g. ".claude"
  std::string_view file;    // hook file inside it, e.g. "settings.json"
  HookLayout layout;
};

struct LegacyCommands {
  std::string_view phase;
  std::span<const std::string_view> commands;  // exact command lines, no outer blanks
};

// The nine phases velmor installs today, in table order.
extern const std::array<HookStage, 9> HOOK_STAGES;
// Phases no longer installed whose rows are still recognised so they can be removed.
extern const std::array<HookStage, 1> RETIRED_HOOK_STAGES;
// Hook type -> (agent folder, file name, layout), four entries.
extern const std::array<HookTypeFile, 4> HOOK_TYPE_FILES;
// The key under which an installed row carries its phase.
inline constexpr std::string_view VELMOR_PHASE_KEY = "velmorPhase";
// Phase -> exact command lines of untagged rows of earlier versions; ten entries.
extern const std::array<LegacyCommands, 10> LEGACY_COMMANDS;

// Predicates over "any value": a JSON value (a key missing from a row arrives as null).
// Only a text can name a phase or a hook type; anything else gives false / nullopt.
bool is_declared(const velmor::base::Json& phase);
bool is_declared(std::string_view phase);
bool is_declared(const char* phase);
bool is_retired(const velmor::base::Json& phase);
bool is_retired(std::string_view phase);
bool is_retired(const char* phase);
bool is_known(const velmor::base::Json& phase);
bool is_known(std::string_view phase);
bool is_known(const char* phase);

// repo_root / folder / file of a known hook type; nullopt for anything else (no default
// file, so a caller skips an unknown type). Builds the path only.
std::optional<std::filesystem::path> hook_file_for(const std::filesystem::path& repo_root,
                                                   const velmor::base::Json& htype);
std::optional<std::filesystem::path> hook_file_for(const std::filesystem::path& repo_root,
                                                   std::string_view htype);
std::optional<std::filesystem::path> hook_file_for(const std::filesystem::path& repo_root,
                                                   const char* htype);

// The layout of a known hook type's file; nullopt for anything else.
std::optional<HookLayout> hook_layout_for(std::string_view htype);

// The handlers one entry of an event's list holds in `layout`: the entry itself when flat; the
// entry's "hooks" list when grouped, none when the entry is no mapping or that is no list.
std::span<const velmor::base::Json> handlers_of(const velmor::base::Json& entry, HookLayout layout);

// Whether an installed row is velmor's row for `phase`. `row_phase` is the row's
// "velmorPhase" value (null when absent), `command` its command (any value).
// A known tag decides alone; otherwise the command, trimmed of Unicode white space at
// both ends, must equal one of the legacy lines of `phase`.
bool row_matches(const velmor::base::Json& row_phase, const velmor::base::Json& command,
                 std::string_view phase);

// The legacy lines of one phase (empty for a phase without any).
std::span<const std::string_view> legacy_commands_for(std::string_view phase);

}  // namespace velmor::agents::hook_stages
