#pragma once
// velmor started again in the background, for work that outlives the command that asks for it
// (the records pushed or sent after a hook has answered).

#include <filesystem>
#include <string>
#include <vector>

namespace velmor::utils::background {

// Starts `args` of the velmor found on PATH in the background, in `cwd` (base's
// start_in_background), and returns at once. False when there is no velmor on PATH or it could
// not be started.
bool start_velmor(const std::vector<std::string>& args, const std::filesystem::path& cwd);

}  // namespace velmor::utils::background
