#pragma once
// What the agents record once the user trusts a project and approves its hooks, written as they
// write it: Codex CLI's config.toml (the project's trust, and one approval per hook of the
// project's .codex/hooks.json as it stands), Gemini CLI's trustedFolders.json, Claude Code's
// approval of the project's MCP server velmor in its user settings and its trust of the
// workspace (the trust dialog's answer in ~/.claude.json); and a
// ~/.profile that puts `bin_dir` on a login shell's PATH, as Codex CLI starts one.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "velmor/base/json.hpp"

namespace velmor::testing {

inline void trust_like_the_agents(const std::filesystem::path& home,
                                  const std::filesystem::path& repo_root,
                                  const std::filesystem::path& bin_dir) {
  namespace fs = std::filesystem;
  const std::string root = repo_root.string();
  std::string toml = "model = \"gpt-5\"\n\n[projects.\"" + root +
                     "\"]\ntrust_level = \"trusted\"\n\n[hooks.state]\n";
  std::ifstream in(repo_root / ".codex" / "hooks.json", std::ios::binary);
  const auto hooks = velmor::base::parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  if (hooks && hooks->is_object() && hooks->contains("hooks") && (*hooks)["hooks"].is_object()) {
    for (const auto& [event, groups] : (*hooks)["hooks"].items()) {
      std::string snake;
      for (const char c : event) {
        if (std::isupper(static_cast<unsigned char>(c)) != 0 && !snake.empty()) snake += '_';
        snake += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      for (std::size_t g = 0; g < groups.size(); ++g) {
        for (std::size_t h = 0; h < groups[g]["hooks"].size(); ++h) {
          toml += "\n[hooks.state.\"" + root + "/.codex/hooks.json:" + snake + ":" +
                  std::to_string(g) + ":" + std::to_string(h) +
                  "\"]\ntrusted_hash = "
                  "\"sha256:0c9d28e24f0c15cc74fdc5cf29ad39318b0112b831b64c29e9bf139a06e27b54\"\n";
        }
      }
    }
  }
  fs::create_directories(home / ".codex");
  fs::create_directories(home / ".gemini");
  fs::create_directories(home / ".claude");
  std::ofstream(home / ".claude" / "settings.json")
      << "{\"enabledMcpjsonServers\": [\"velmor\"]}\n";
  std::ofstream(home / ".claude.json")
      << "{\"projects\": {\"" + root + "\": {\"hasTrustDialogAccepted\": true}}}\n";
  std::ofstream(home / ".codex" / "config.toml") << toml;
  std::ofstream(home / ".gemini" / "trustedFolders.json")
      << "{\n  \"" + root + "\": \"TRUST_FOLDER\"\n}";
  std::ofstream(home / ".profile") << "export PATH=\"" + bin_dir.string() + ":$PATH\"\n";
}

}  // namespace velmor::testing
