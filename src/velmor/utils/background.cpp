#include "velmor/utils/background.hpp"

#include <optional>

#include "velmor/base/process.hpp"

namespace velmor::utils::background {

bool start_velmor(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  const std::optional<std::string> path = base::env_value("PATH");
  const std::optional<std::string> velmor =
      base::find_program("velmor", path.value_or("/usr/local/bin:/usr/bin:/bin"));
  if (!velmor) return false;
  std::vector<std::string> argv = {*velmor};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::start_in_background(argv, cwd);
}

}  // namespace velmor::utils::background
