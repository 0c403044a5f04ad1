#pragma once
// Shared by the source files of the OpenCode adapter only.

#include <filesystem>
#include <string>
#include <vector>

#include "velmor/agents/ocode_link_store.hpp"
#include "velmor/base/log.hpp"

namespace velmor::agents::ocode_link::detail {

// The module's logger; every best-effort failure goes here at debug level.
inline constexpr auto& log = velmor::base::log<"velmor_precommit.agents.ocode_link">;

// The store files of a `.opencode/` folder: every "*.db" entry in listing order, then
// every "*.sqlite" entry in listing order. Throws when the folder cannot be listed.
std::vector<std::filesystem::path> store_candidates(const std::filesystem::path& folder);

// The sessions of a repository: those recorded in its root or in a folder inside it.
// `condition` narrows a statement on the `directory` column (its `params` bound in order);
// `holds` decides each row it gives.
struct RepositoryFilter {
  explicit RepositoryFilter(const std::filesystem::path& repo_root);
  [[nodiscard]] bool holds(const Cell& directory) const;

  std::string root;
  std::string condition;
  std::vector<std::string> params;
};

}  // namespace velmor::agents::ocode_link::detail
