#pragma once
// Helpers shared by the loop engine's source files; not part of its interface.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::loop_engine::detail {

// The loop engine's logger.
inline constexpr auto& log = base::log<"velmor_precommit.services.loop_engine">;

// The loop folder, reached from the repository root one folder at a time without following a
// link, as the ledger's folder is: a linked `.velmor`, `.velmor/.platform` or loop folder is
// never used. With `create`, missing folders are made and a link on the way throws
// base::UnsafePathError. Without, the result is nullopt when there is no folder to read (none,
// or a plain file on the way) and when a link stands on the way, which `refusal` then names.
std::optional<base::UniqueFd> reach_loop_dir(const std::filesystem::path& repo_root, bool create,
                                             std::string* refusal = nullptr);

// A file of the loop folder (a state or a pointer) reached as above: a link on the way or in
// the file's own place reads as not_regular, with `error` naming the link.
base::FileRead read_loop_file(const std::filesystem::path& repo_root, const std::string& name,
                              std::uintmax_t cap);

// The mapping a read file holds; nullopt when it was not read, is not YAML or no mapping.
std::optional<base::Json> yaml_mapping_of(const base::FileRead& file);

// The slug `text` names; throws LoopError "invalid slug: 'x'" unless it may become part of a
// path.
ledger_engine::Slug checked_slug(std::string_view text);

// The lock beside the slug's state file (`<slug>.yaml.lock`), reached from the repository
// without following links; the gate counter's read-change-write holds it.
utils::filelock::Lock lock_state(const std::filesystem::path& repo_root,
                                 const ledger_engine::Slug& slug);

// load(), save() and load_existing() of a slug already checked.
std::optional<LoopState> load_state(const std::filesystem::path& repo_root,
                                    const ledger_engine::Slug& slug);
void save_state(const std::filesystem::path& repo_root, const ledger_engine::Slug& slug,
                LoopState& state);
std::optional<LoopState> load_existing_state(const std::filesystem::path& repo_root,
                                             const ledger_engine::Slug& slug);

}  // namespace velmor::services::loop_engine::detail
