#pragma once
// The personal store: the user's own memories, skills, rules and a small meta record, kept on
// this machine under `~/.velmor/user/` and picked up by every agent in any workspace.
//
// Layout (folders 0700, files 0600, every write atomic: a temporary file and a rename):
//   ~/.velmor/user/memories/<key>.md       one memory: a YAML front matter (key, name,
//                                           category, description, tags, source_agent,
//                                           source_tool, status, created_at, updated_at),
//                                           a "---" line, then the body exactly as saved
//   ~/.velmor/user/skills/<slug>/SKILL.md  one skill: a front matter (name, description,
//                                           slug), then the content exactly as added
//   ~/.velmor/user/rules.yaml              the personal rules: a list of mappings (or a
//                                           mapping holding it under "rules")
//   ~/.velmor/user/meta.yaml               {mode, imported_at}
//
// Keys and slugs are checked before they reach a path: non-empty, at most 128 bytes, no "/",
// "\", "..", no NUL or other control character, not starting with ".". The store's folders
// must not be symbolic links, and the store must stay inside the home folder.
//
// A store file that cannot be read or parsed (a folder, a link, too large, bad YAML) is left
// as it is: readers skip it and report it through `Problems`; writers refuse to replace it.
// Every read-modify-write holds the file's lock for the whole cycle.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/failure.hpp"
#include "velmor/base/json.hpp"

namespace velmor::config::personal_context {

using base::Json;

// A write the store refused or could not make; the message is meant for the user.
class PersonalContextError : public base::Failure {
 public:
  explicit PersonalContextError(const std::string& text) : base::Failure(text) {}
};

// Store files skipped by a read, one line each ("<path>: <why>").
using Problems = std::vector<std::string>;

// The largest store file read (a memory, a SKILL.md, rules, meta).
inline constexpr std::uintmax_t MAX_STORE_FILE_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t MAX_NAME_BYTES = 128;

std::filesystem::path store_dir();   // ~/.velmor/user
std::filesystem::path memory_dir();  // one <key>.md per memory
std::filesystem::path skills_dir();  // one <slug>/SKILL.md per skill
std::filesystem::path rules_file();
std::filesystem::path meta_file();

// Nullopt when `name` may be a memory key or skill slug; else why not.
std::optional<std::string> name_problem(std::string_view name);

// The key or slug a name gets: lower case ASCII letters and digits, other runs of characters
// as one "-", at most 64 characters; a name with none of those gets "item-" and a short hash.
std::string slugify(std::string_view name);
std::string slugify_skill_name(std::string_view name);

// ---- memories ---------------------------------------------------------------------------------

// The memories of one status ("active", or "archived" with `archived`), sorted by key. Each:
// {key, content, scope "personal", status, metadata {name, category, description, tags,
// source_agent, source_tool}, created_at?, updated_at?}.
std::vector<Json> load_personal_memories(bool archived = false, Problems* problems = nullptr);

// A memory as its writer gives it, for the personal store and for a hosted scope alike.
struct MemoryFields {
  std::string name;
  std::string content;
  std::string source_tool = "cli";
  std::string category = "project";
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> key;  // empty or none: slugify(name)
};

struct MemoryInput : MemoryFields {
  std::optional<std::string> source_agent;
  // False: a memory of that key is refused ("a memory '<key>' already exists — use --force to
  // overwrite"), checked under the file's lock.
  bool replace = true;
};
// Writes the memory (replacing one of the same key, which keeps its creation time) with the
// status "active"; returns its key.
std::string save_personal_memory(const MemoryInput& memory);

// Sets the memory's status; PersonalContextError when there is no such memory.
void set_personal_memory_archived(std::string_view key, bool archived);

// ---- skills -----------------------------------------------------------------------------------

// Every skill, sorted by slug: {contextType "skill:<slug>", slug, content, metadata, enabled
// true, source "personal"}.
std::vector<Json> load_personal_skills(Problems* problems = nullptr);

// Writes the skill; a taken slug is refused unless `force`. Returns the slug.
std::string save_personal_skill(std::string_view name, std::string_view content, const std::optional<std::string>& slug,
                                const std::optional<std::string>& description, bool force);

// ---- rules, counts, meta ----------------------------------------------------------------------

std::vector<Json> personal_rules_as_list(Problems* problems = nullptr);

// {"rules", "memories" (active), "skills"}.
Json personal_counts();

// The meta mapping; empty when there is none (or it cannot be read: reported in `problems`).
Json read_meta(Problems* problems = nullptr);
// Sets "mode" and "imported_at", keeping other members.
void write_meta(std::string_view mode, std::string_view imported_at);

}  // namespace velmor::config::personal_context
