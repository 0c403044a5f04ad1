#pragma once
// Skill files for coding agents: each skill of the project becomes a `velmor-<slug>`
// folder holding a SKILL.md (name and description in a front matter, then the content).
//
// Writes stay inside the repository: the skills folder must resolve inside the
// repository that holds it, a skill folder or file that is a symbolic link is refused,
// and a slug that would name anything but one plain folder is refused.

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/base.hpp"
#include "velmor/base/json.hpp"

namespace velmor::hooks::agent_guidance {

using Json = velmor::base::Json;

// The file velmor leaves in each skill folder it writes, so that it only ever prunes its
// own folders and can tell them from folders the npx skills installer made.
inline constexpr std::string_view MANAGED_MARKER = ".velmor-managed";
inline constexpr std::string_view SKILL_PREFIX = "velmor-";

struct SkillWriteOptions {
  std::string fmt = "skill_md";  // the only format: SKILL.md with a front matter
  bool use_subdirs = true;       // velmor-<slug>/SKILL.md, else velmor-<slug>.md
  bool prune = true;             // remove velmor's own skill folders no longer in the list
  // The repository the folder must stay in; found by walking up to `.git` when unset.
  std::optional<std::filesystem::path> repo_root = std::nullopt;
};

struct SkillWriteResult {
  std::vector<std::string> written;  // folder (or file) names written
  std::vector<std::string> refused;  // skills refused: bad slug, link in the way
  std::vector<std::string> pruned;   // stale folders removed
};

// A folder on the way to an agent's skills folder, created when missing. A symbolic link in its
// place would carry the writes out of the repository, so it is refused; a file in its place
// fails the creation.
void ensure_plain_folder(const std::filesystem::path& folder);

// Writes the skills as <repo_root>/<agent_folder>/skills/velmor-<slug>/SKILL.md, creating the
// agent's folder and its skills folder when missing (each refused when it is a link).
SkillWriteResult write_agent_skills(const std::filesystem::path& repo_root, std::string_view agent_folder,
                                    const std::vector<Json>& skills, bool prune = true);

// The slug of a skill mapping: "slug", else metadata "slug", else the part after "skill:"
// of "contextType"; a leading "velmor-" is dropped. Nullopt when none is text.
std::optional<std::string> skill_slug(const Json& skill);
// Whether a slug may become a folder name: non-empty, relative, no "/", "\", "..",
// no control character, not ".".
bool is_safe_skill_slug(std::string_view slug);

// Writes every skill into `skills_dir` (which must exist). Throws std::invalid_argument
// for an unknown format, std::runtime_error when the folder leaves its repository, and
// std::filesystem::filesystem_error for a failed write.
SkillWriteResult write_skill_files_to_dir(const std::filesystem::path& skills_dir,
                                          const std::vector<Json>& skills,
                                          const SkillWriteOptions& options = {});

// The agent platforms whose skills the npx skills installer placed in the repository: a
// platform counts when its skills folder holds a "velmor-*" skill that velmor did not
// write. Only emptiness matters to callers.
std::set<std::string> installed_platform_slugs(const std::filesystem::path& repo_root);

// The writer above and the npx check, as the agent adapters take them.
agents::base::SkillFiles skill_files();

// ---- agent choice and local guidance ----------------------------------------------------------

// The agents set-up offers, with their guidance files, are agents::known_agents::KNOWN_AGENTS.

// The lines that open and close velmor's block in a guidance file; the user's text stays
// outside them.
inline constexpr std::string_view GUIDANCE_BEGIN = "<!-- >>> velmor guidance >>> -->";
inline constexpr std::string_view GUIDANCE_END = "<!-- <<< velmor guidance <<< -->";

// The guidance file of a set-up agent id; nullopt for any other name.
std::optional<std::string_view> agent_file_for(std::string_view agent);

// The set-up agents whose traces are in the repository (their folder or guidance file), in
// menu order.
std::vector<std::string> detect_agents(const std::filesystem::path& repo_root);

// The set-up agents installed for this user (their folder in the home folder), in menu order;
// empty without a home folder.
std::vector<std::string> detect_agents_global();

// Writes velmor's local guidance block into each chosen agent's guidance file: a new file, or
// the block appended to (or replaced inside) an existing one, whose other lines stay. Each
// file is written once even when two agents share it. Returns the files written, relative to
// the repository root. A file or folder on the way that is a symbolic link is skipped; a file
// that is not UTF-8 or cannot be read is refused (std::runtime_error) and nothing after it is
// written. Files that already held the block as it is are returned too; `unchanged`, when
// given, receives those of them.
std::vector<std::string> seed_agents(const std::filesystem::path& repo_root,
                                     const std::vector<std::string>& agents,
                                     std::vector<std::string>* unchanged = nullptr);

}  // namespace velmor::hooks::agent_guidance
