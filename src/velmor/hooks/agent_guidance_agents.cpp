// Which coding agents a repository (or this user) uses, and the local guidance velmor leaves in
// their instruction files when the repository is not linked to a platform project.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "velmor/agents/known_agents.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/hooks/agent_guidance.hpp"

namespace velmor::hooks::agent_guidance {

namespace fs = std::filesystem;

namespace {

constexpr auto& agents_log = base::log<"velmor_precommit.hooks.agent_guidance">;

using agents::known_agents::KNOWN_AGENTS;
using agents::known_agents::KnownAgent;

constexpr std::string_view kBegin = GUIDANCE_BEGIN;
constexpr std::string_view kEnd = GUIDANCE_END;

// Spoken to the agent, about what the agent does: a person links the repository and fetches
// the project's rules, never the agent (and in local mode there is nothing to fetch).
constexpr std::string_view kGuidance =
    "## velmor\n"
    "\n"
    "This repository uses velmor: each change keeps a work loop and a ledger of its milestones,\n"
    "and each commit is checked against an attestation of what it does.\n"
    "\n"
    "- When you begin a change, run `velmor loop start <slug>` (a short name for the change).\n"
    "  The stop gate then holds your turn until the change's loop is done.\n"
    "- Record each milestone when it really happened: `velmor ledger mark <kind>`, for example\n"
    "  `velmor ledger mark tests-run --evidence cmd=\"make test\" --evidence exit=0` or\n"
    "  `velmor ledger mark dod-checked`. Move the change on with\n"
    "  `velmor loop advance --to <loop>`; `velmor loop status` shows what is still unmet.\n"
    "- Before `git commit`, stage the commit's changes and run `velmor attest --summary \"...\"\n"
    "  --type <type>` (feature, bug-fix, refactor, docs, test or chore; `--changed\n"
    "  <primitive>=\"...\"` for each primitive of the project map the commit changes). It writes\n"
    "  `.commit-attestation.yaml` and shows the verdict the pre-commit hook will give.\n"
    "- Ask velmor's MCP tools: `get_context` before you change files or start a task (the\n"
    "  project map's elements, facts and rules, the project's rule documents, the memories),\n"
    "  `get_memories` for the memories in full, `get_impact` for what a change touches,\n"
    "  `get_rules` for the rules at a phase or on a shell command, `get_loop_status` for your\n"
    "  change's loop, `get_history` for how the repository's earlier changes went.\n";

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Whether two agents read the guidance file (AGENTS.md: Codex and OpenCode).
bool shared_guidance(std::string_view rel) {
  return std::count_if(KNOWN_AGENTS.begin(), KNOWN_AGENTS.end(),
                       [&](const KnownAgent& agent) { return agent.guidance_file == rel; }) > 1;
}

// A guidance file that holds nothing but velmor's own block: set-up wrote it, for either agent
// when two share the file, so it is no sign of either.
bool only_velmor_guidance(const fs::path& path) {
  if (!base::is_regular_file(path, false)) return false;
  const base::FileRead read = base::read_regular_file(path, 4 * 1024 * 1024, false);
  if (!read) return false;
  std::string rest = read.data;
  const std::size_t begin = rest.find(kBegin);
  if (begin == std::string::npos) return false;
  const std::size_t end = rest.find(kEnd, begin);
  if (end == std::string::npos) return false;
  rest.erase(begin, end + kEnd.size() - begin);
  return base::is_blank(rest);
}

std::string block() { return std::string(kBegin) + "\n" + std::string(kGuidance) + std::string(kEnd) + "\n"; }

// The file's text with velmor's block in place: replaced where it was, else appended.
// None when a start marker stands without its end: appending a second block would let the
// next run replace everything from the stray marker on, the user's text included.
std::optional<std::string> with_block(const std::string& text) {
  const std::size_t begin = text.find(kBegin);
  if (begin != std::string::npos) {
    const std::size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) return std::nullopt;
    std::size_t after = end + kEnd.size();
    if (after < text.size() && text[after] == '\n') ++after;
    return text.substr(0, begin) + block() + text.substr(after);
  }
  if (text.empty()) return block();
  std::string out = text;
  if (out.back() != '\n') out += '\n';
  return out + "\n" + block();
}

}  // namespace

std::optional<std::string_view> agent_file_for(std::string_view agent) {
  if (const KnownAgent* known = agents::known_agents::find_known_agent(agent)) return known->guidance_file;
  return std::nullopt;
}

std::vector<std::string> detect_agents(const fs::path& repo_root) {
  std::vector<std::string> found;
  for (const KnownAgent& agent : KNOWN_AGENTS) {
    const bool present =
        std::any_of(agent.repo_traces.begin(), agent.repo_traces.end(), [&](std::string_view rel) {
          return !rel.empty() && exists_no_follow(repo_root / rel) &&
                 !(shared_guidance(rel) && only_velmor_guidance(repo_root / rel));
        });
    if (present) found.emplace_back(agent.id);
  }
  return found;
}

std::vector<std::string> detect_agents_global() {
  std::vector<std::string> found;
  const auto home = base::home_folder();
  if (!home) return found;
  for (const KnownAgent& agent : KNOWN_AGENTS) {
    if (!agent.home_trace.empty() && exists_no_follow(*home / agent.home_trace)) found.emplace_back(agent.id);
  }
  return found;
}

std::vector<std::string> seed_agents(const fs::path& repo_root,
                                     const std::vector<std::string>& agents,
                                     std::vector<std::string>* unchanged) {
  std::vector<std::string> written;
  for (const std::string& agent : agents) {
    const auto file = agent_file_for(agent);
    if (!file) continue;
    const std::string name(*file);
    if (std::find(written.begin(), written.end(), name) != written.end()) continue;
    const fs::path relative(name);
    // A guidance file that is a link (CLAUDE.md -> AGENTS.md is common) is the user's own
    // arrangement: it is skipped, never written through. The folders and the file are opened
    // from the root down without following a link, so one planted after this look is refused too.
    const auto skip_link = [&name] { agents_log().debug("{} is behind a symbolic link; skipped", name); };
    if (base::first_link_beneath(repo_root, relative)) {
      skip_link();
      continue;
    }
    const fs::path target = repo_root / relative;
    const std::string file_name = relative.filename().string();
    base::UniqueFd dir;
    std::string text;
    try {
      dir = base::open_dir_beneath(repo_root, relative.parent_path(), true);
    } catch (const base::UnsafePathError&) {
      if (!base::first_link_beneath(repo_root, relative)) throw;
      skip_link();
      continue;
    }
    if (base::entry_kind_at(dir.get(), file_name)) {
      base::FileRead read;
      try {
        const base::UniqueFd fd = base::open_file_at(dir.get(), file_name, O_RDONLY, target);
        read = base::read_open_file(fd.get(), 4 * 1024 * 1024);
      } catch (const std::exception&) {
        if (base::entry_kind_at(dir.get(), file_name) == S_IFLNK) {
          skip_link();
          continue;
        }
      }
      if (!read) throw std::runtime_error("cannot read " + name + ": not a regular file or unreadable");
      text = std::move(read.data);
    }
    if (!base::is_valid_utf8(text)) throw std::runtime_error("refusing to rewrite " + name + ": not UTF-8");
    const std::optional<std::string> updated = with_block(text);
    if (!updated) {
      agents_log().debug("{} has velmor's start marker without its end; left as it is", name);
      continue;
    }
    if (*updated != text) {
      base::atomic_write_at(dir.get(), file_name, *updated, target);
    } else if (unchanged != nullptr) {
      unchanged->push_back(name);
    }
    written.push_back(name);
  }
  return written;
}

}  // namespace velmor::hooks::agent_guidance
