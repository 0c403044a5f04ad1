/*
 * Estimates how much of an agent's measured stable context prefix comes from instruction files and
 * the skills menu. context_makeup picks the agent's source lists through sources_for. It sums
 * project files from cwd up through its ancestors, and user files and skill front matter under the
 * home folder, into plain Tally counters. add_row turns each non-empty tally into a row estimated
 * at four characters per token. Whatever the anchor exceeds the summed rows by becomes a derived
 * system row.
 */
#include "velmor/agents/context_makeup.hpp"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"

namespace velmor::agents::context_makeup {

namespace fs = std::filesystem;
using session_facts::ContextMakeup;
using session_facts::MakeupRow;

namespace {

// The files and folders an agent loads into its stable prefix.
struct AgentSources {
  std::vector<std::string_view> project_files;  // looked for in cwd and each ancestor
  std::vector<std::string_view> user_files;     // relative to the home folder
  // Project skill folders are joined to cwd only, never to its ancestors.
  std::vector<std::string_view> project_skill_dirs;
  std::vector<std::string_view> user_skill_dirs;
};

AgentSources sources_for(std::string_view agent) {
  if (agent == "claude-code") {
    return {{"CLAUDE.md", "CLAUDE.local.md", ".claude/CLAUDE.md"},
            {".claude/CLAUDE.md"},
            {".claude/skills"},
            {".claude/skills"}};
  }
  if (agent == "codex-cli") return {{"AGENTS.md"}, {".codex/AGENTS.md"}, {".agents/skills"}, {}};
  if (agent == "gemini-cli") return {{"GEMINI.md"}, {".gemini/GEMINI.md"}, {".gemini/skills"}, {}};
  if (agent == "opencode") {
    return {{"AGENTS.md"}, {".config/opencode/AGENTS.md"}, {".opencode/skills"}, {}};
  }
  if (agent == "cursor") return {{".cursorrules", "AGENTS.md"}, {}, {}, {}};
  // Any other agent name, empty included, falls back to a project AGENTS.md with no user files or
  // skills.
  return {{"AGENTS.md"}, {}, {}, {}};
}

// Bounds the ancestor walk. kMaxSkills caps the entries visited per skills folder, and entries
// without a SKILL.md count toward it too.
constexpr int kMaxAncestors = 64;
constexpr std::size_t kMaxSkills = 500;

struct Tally {
  std::int64_t count = 0;
  std::int64_t chars = 0;
};

// Characters of a regular file; a file over the cap counts by its size.
std::optional<std::int64_t> file_chars(const fs::path& path) {
  const auto read = velmor::base::read_regular_file(path, MAX_SOURCE_BYTES);
  if (read.status == velmor::base::ReadStatus::ok) {
    return static_cast<std::int64_t>(velmor::base::cp_length(read.data));
  }
  // An oversized file counts its byte size rather than code points. Any other failure yields
  // nullopt, so add_file counts nothing for it.
  if (read.status == velmor::base::ReadStatus::too_large) return static_cast<std::int64_t>(read.size);
  return std::nullopt;
}

void add_file(Tally& tally, const fs::path& path) {
  if (auto chars = file_chars(path)) {
    ++tally.count;
    tally.chars += *chars;
  }
}

// Only a skill's front matter (name and description) sits in the prefix: the body loads
// when the skill is used.
std::int64_t skill_menu_chars(const fs::path& skill_md, std::string_view folder_name) {
  auto text = velmor::base::read_file_capped(skill_md, MAX_SOURCE_BYTES);
  // Unreadable text or text without an opening "---" falls back to the folder name's length as the
  // menu entry.
  if (!text) return static_cast<std::int64_t>(folder_name.size());
  std::string_view view(*text);
  if (!view.starts_with("---")) return static_cast<std::int64_t>(folder_name.size());
  const std::size_t end = view.find("\n---", 3);
  // For "---\nname: x\n---\nbody", end is 11, so front is "\nname: x" and strips to 7 characters.
  // Without a closing line, everything after the opening dashes counts.
  const std::string_view front = view.substr(3, end == std::string_view::npos ? view.size() : end - 3);
  return static_cast<std::int64_t>(velmor::base::cp_length(velmor::base::strip(front)));
}

void add_skills(Tally& tally, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  fs::directory_iterator it(dir, ec);
  std::size_t seen = 0;
  // An iteration error ends the loop quietly and keeps what was tallied so far.
  for (; !ec && it != fs::directory_iterator() && seen < kMaxSkills; it.increment(ec), ++seen) {
    const fs::path skill_md = it->path() / "SKILL.md";
    if (!velmor::base::is_regular_file(skill_md)) continue;
    ++tally.count;
    tally.chars += skill_menu_chars(skill_md, it->path().filename().string());
  }
}

void add_row(std::vector<MakeupRow>& rows, std::string kind, std::string label, const Tally& tally) {
  // Empty tallies add no row, so rows may end up holding only the system row.
  if (tally.count == 0) return;
  rows.push_back({std::move(kind), std::move(label), tally.count,
                  estimate_tokens_from_chars(tally.chars), "approx"});
}

}  // namespace

std::int64_t estimate_tokens_from_chars(std::int64_t chars) {
  if (chars <= 0) return 0;
  // Ceiling division, so 10 characters give 2 + 1 = 3 tokens.
  return chars / CHARS_PER_TOKEN + (chars % CHARS_PER_TOKEN != 0 ? 1 : 0);
}

std::optional<ContextMakeup> context_makeup(const fs::path& cwd,
                                            std::optional<std::int64_t> first_stable_tokens,
                                            std::string_view agent) {
  // Only a positive anchor leads to a makeup.
  if (!first_stable_tokens || *first_stable_tokens <= 0) return std::nullopt;
  const AgentSources sources = sources_for(agent);
  const auto home = velmor::base::home_folder();

  Tally project;
  std::error_code ec;
  fs::path dir = fs::absolute(cwd, ec);
  // If absolute fails, the raw and possibly relative cwd is walked instead.
  if (ec) dir = cwd;
  dir = dir.lexically_normal();
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();  // "a/b/" -> "a/b"
  for (int depth = 0; depth < kMaxAncestors; ++depth) {
    // The home folder's own files are the user's, counted below.
    if (home && dir == *home) break;
    for (std::string_view name : sources.project_files) add_file(project, dir / name);
    // A root path is its own parent, so the walk stops after the root's files.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  Tally user;
  Tally skills;
  // Uses cwd as given, not the normalized dir.
  for (std::string_view name : sources.project_skill_dirs) add_skills(skills, cwd / name);
  if (home) {
    for (std::string_view name : sources.user_files) add_file(user, *home / name);
    for (std::string_view name : sources.user_skill_dirs) add_skills(skills, *home / name);
  }

  ContextMakeup makeup;
  makeup.anchor_tokens = *first_stable_tokens;
  add_row(makeup.rows, "project-instructions", "Project instructions", project);
  add_row(makeup.rows, "user-instructions", "User instructions", user);
  add_row(makeup.rows, "skills", "Skills menu", skills);
  std::int64_t estimated = 0;
  for (const MakeupRow& row : makeup.rows) estimated += row.tokens;
  // What the measured prefix holds beyond the files: the agent's system prompt and tools.
  if (*first_stable_tokens > estimated) {
    // With anchor 5000 and estimated rows of 1200, this row gets 3800 tokens and no count. When
    // the estimates reach or pass the anchor, no system row is added.
    makeup.rows.push_back({"system", "System prompt & tools", std::nullopt,
                           *first_stable_tokens - estimated, "derived"});
  }
  return makeup;
}

}  // namespace velmor::agents::context_makeup
