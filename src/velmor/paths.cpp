#include "velmor/paths.hpp"

#include <string>

namespace velmor::paths {

namespace fs = std::filesystem;

fs::path repo_dir(const fs::path& repo_root) { return repo_root / ".velmor"; }

fs::path legacy_dir(const fs::path& repo_root) { return repo_dir(repo_root); }

fs::path platform_dir(const fs::path& repo_root) { return repo_dir(repo_root) / ".platform"; }

fs::path config_yaml(const fs::path& repo_root) { return platform_dir(repo_root) / "config.yaml"; }

fs::path rules_yaml(const fs::path& repo_root) {
  return platform_dir(repo_root) / "ruzizorezed.yaml";
}

fs::path resolve(const fs::path& repo_root, std::string_view name) {
  return platform_dir(repo_root) / fs::path(std::string(name));
}

fs::path guidance_file(const fs::path& repo_root) {
  return platform_dir(repo_root) / "agent-guidance.md";
}

fs::path changes_dir(const fs::path& repo_root) { return repo_dir(repo_root) / "changes"; }

fs::path ledger_dir(const fs::path& repo_root) { return platform_dir(repo_root) / "ledger"; }

fs::path ledger_jsonl(const fs::path& repo_root, std::string_view slug) {
  return ledger_dir(repo_root) / (std::string(slug) + ".jsonl");
}

fs::path loop_dir(const fs::path& repo_root) { return platform_dir(repo_root) / "loop"; }

fs::path loop_yaml(const fs::path& repo_root, std::string_view slug) {
  return loop_dir(repo_root) / (std::string(slug) + ".yaml");
}

fs::path loop_pointer(const fs::path& repo_root, std::string_view key) {
  return loop_dir(repo_root) / (".active-" + std::string(key));
}

fs::path sessions_dir(const fs::path& repo_root) { return platform_dir(repo_root) / "sessions"; }

fs::path session_starts(const fs::path& repo_root) {
  return sessions_dir(repo_root) / "session-starts.json";
}

fs::path attestations_dir(const fs::path& repo_root) {
  return platform_dir(repo_root) / "attestations";
}

fs::path sealed_dir(const fs::path& repo_root) { return platform_dir(repo_root) / "sealed"; }

fs::path sealed_slug_dir(const fs::path& repo_root, std::string_view slug) {
  return sealed_dir(repo_root) / std::string(slug);
}

fs::path example_attestation(const fs::path& repo_root) {
  return platform_dir(repo_root) / "example-attestation.yaml";
}

}  // namespace velmor::paths
