#pragma once
// The coding agents set-up offers, one row each: the id set-up stores in the configuration, the
// name shown, the guidance file the agent reads, and the traces that show it is in use (in the
// repository, in the home folder). Set-up's ids are its own ("codex", "windsurf"); adapters are
// found from them through registry::normalize_agent_name. Constant data only.

#include <array>
#include <string_view>

namespace velmor::agents::known_agents {

struct KnownAgent {
  std::string_view id;
  std::string_view label;
  std::string_view guidance_file;                // relative to the repository root
  std::array<std::string_view, 3> repo_traces;   // relative to the repository root; "" for none
  std::string_view home_trace;                   // relative to the home folder; "" for none
  bool guidance_only = false;                    // served with guidance alone: no hook rows
};

// In menu order.
inline constexpr std::array<KnownAgent, 7> KNOWN_AGENTS = {{
    {"claude-code", "Claude Code", "CLAUDE.md", {".claude", "CLAUDE.md"}, ".claude"},
    {"gemini-cli", "Gemini CLI", "GEMINI.md", {".gemini", "GEMINI.md"}, ".gemini"},
    {"cursor", "Cursor", ".cursor/rules/velmor.mdc", {".cursor", ".cursorrules"}, ".cursor"},
    {"codex", "Codex/OpenAI", "AGENTS.md", {".codex", "AGENTS.md"}, ".codex"},
    {"opencode",
     "OpenCode",
     "AGENTS.md",
     {".opencode", "AGENTS.md", "opencode.json"},
     ".config/opencode"},
    {"windsurf",
     "Windsurf",
     ".windsurf/rules/velmor.md",
     {".windsurf", ".windsurfrules"},
     ".codeium/windsurf",
     true},
    {"copilot",
     "GitHub Copilot",
     ".github/copilot-instructions.md",
     {".github/copilot-instructions.md"},
     "",
     true},
}};

// The row of a set-up id, or nullptr.
constexpr const KnownAgent* find_known_agent(std::string_view id) {
  for (const KnownAgent& agent : KNOWN_AGENTS) {
    if (agent.id == id) return &agent;
  }
  return nullptr;
}

}  // namespace velmor::agents::known_agents
