#pragma once
// This clone's own state under `.velmor/` (its archive, configuration, ledger, loop state, queue
// and outbox) lives in the places set-up keeps out of git. A file git tracks there came with a
// commit: someone else's word, never read as this clone's. These answer which such files git
// tracks, cheaply enough for every hook: the answer is kept beside git's index (in the work
// tree's git folder) under what it was read from, the index's identity and HEAD's commit.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::repo {

// The places, from the top of the work tree, that hold this clone's own state.
inline constexpr std::array<std::string_view, 3> OWN_STATE_PLACES = {
    ".velmor/.platform", ".velmor/changes", ".velmor/.loop-override"};

// The files git tracks under OWN_STATE_PLACES in the work tree whose top is `repo_root`: in
// its index (the one GIT_INDEX_FILE names, in a commit's hooks) or in HEAD's tree. Paths from the
// top, sorted, once each. None where git cannot be asked. Never throws.
std::vector<std::string> tracked_own_state(const std::filesystem::path& repo_root);

// Whether `file`, under `repo_root`, is a file git tracks under OWN_STATE_PLACES (or a folder
// holding one): a reader of this clone's state then reads it as absent. Never throws.
bool tracked_as_own_state(const std::filesystem::path& repo_root,
                          const std::filesystem::path& file);

// The same for a file whose path shows its checkout: the folder holding its last `.velmor`.
bool tracked_as_own_state(const std::filesystem::path& file);

// The files under OWN_STATE_PLACES the commit being made would add or change: the index's
// entries there that HEAD lacks or holds otherwise. Nothing is asked of git unless the index
// holds some. Never throws.
std::vector<std::string> own_state_staged(const std::filesystem::path& repo_root);

// What velmor says of `tracked` (tracked_own_state's answer): they were not read, and this
// clone's own settings may have been replaced.
std::string tracked_own_state_text(const std::vector<std::string>& tracked);

// The notice of tracked_own_state, once: the text when git tracks files there that were not said
// yet in this work tree, nullopt otherwise. What was said is kept in the work tree's git folder;
// once none are tracked, a later one is said again. Never throws.
std::optional<std::string> tracked_own_state_notice(const std::filesystem::path& repo_root);

}  // namespace velmor::repo
