// The doctor's check of the user's own velmor folder, which every repository shares.

#include <string>
#include <vector>

#include "velmor/config/settings.hpp"
#include "velmor/services/health/health_engine.hpp"

namespace velmor::services::health_engine {

namespace settings = config::settings;

// Passes when settings::home_problems returns nothing and shows the folder of the config file as
// the detail; repo_root is ignored.
DoctorCheck check_velmor_home(const std::filesystem::path& /*repo_root*/) {
  const std::vector<settings::HomeProblem> problems = settings::home_problems();
  if (problems.empty()) {
    return DoctorCheck{std::string(kVelmorHomeId), std::string(kVelmorHomeLabel), CheckStatus::pass,
                       settings::get_config_file().parent_path().string()};
  }
  // Each problem's text goes into detail and its fix into fix, with "; " added only before the
  // second and later items, so problems a and b give "a; b".
  std::string detail;
  std::string fix;
  for (const settings::HomeProblem& problem : problems) {
    detail += (detail.empty() ? "" : "; ") + problem.text;
    fix += (fix.empty() ? "" : "; ") + problem.fix;
  }
  // Any single problem fails the check; this row never gives a warning.
  return DoctorCheck{std::string(kVelmorHomeId), std::string(kVelmorHomeLabel), CheckStatus::fail,
                     std::move(detail), std::move(fix)};
}

}  // namespace velmor::services::health_engine
