#include "velmor/mcp_server/cache.hpp"

#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"

namespace velmor::mcp_server::cache {

CacheTriple load_cache(const std::filesystem::path& repo_root) {
  CacheTriple triple;
  triple.state = base::load_yaml_mapping_file(paths::resolve(repo_root, "velmorstate.yaml"));
  triple.map = base::load_yaml_mapping_file(paths::resolve(repo_root, "zozidazez.yaml"));
  triple.rules = base::load_yaml_mapping_file(paths::rules_yaml(repo_root));
  return triple;
}

}  // namespace velmor::mcp_server::cache
