#include "velmor/agents/session_resolution.hpp"

#include <cstdlib>
#include <exception>
#include <system_error>

#include "velmor/agents/registry.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/repo/context.hpp"

namespace velmor::agents::session_resolution {

namespace fs = std::filesystem;

namespace {

constexpr auto& log = velmor::base::log<"velmor_precommit.agents.session_resolution">;

std::optional<std::string> from_env_vars(const base::AgentAdapter& adapter) {
  for (std::string_view var : adapter.session_id_env_vars()) {
    if (auto value = velmor::base::env_value(std::string(var).c_str())) return value;
  }
  return std::nullopt;
}

std::optional<std::string> agent_lookup(const base::AgentAdapter& adapter, const fs::path& workspace) {
  try {
    auto id = adapter.get_session_id(workspace);
    if (id && !id->empty()) return id;
  } catch (const std::exception& error) {
    log().debug("session id lookup of {} failed: {}", adapter.name(), error.what());
  } catch (...) {
    log().debug("session id lookup of {} failed", adapter.name());
  }
  return std::nullopt;
}

// The repository holding the working directory, else the working directory.
fs::path current_workspace() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return repo::find_repo_root().value_or(cwd);
}

}  // namespace

ResolvedSession resolve_session(const base::AgentAdapter* adapter, const fs::path& workspace) {
  for (const char* var : {"VELMOR_LOOP_SESSION_ID", "VELMOR_SESSION_ID"}) {
    if (auto id = velmor::base::env_value(var)) return {std::move(id), "harness"};
  }
  if (adapter == nullptr) return {};
  if (auto id = from_env_vars(*adapter)) return {std::move(id), "agent-env"};
  if (auto id = agent_lookup(*adapter, workspace)) return {std::move(id), "transcript"};
  return {};
}

std::optional<std::string> native_session_id(std::string_view agent) {
  try {
    const base::AgentAdapter* adapter = registry::get_adapter_by_name(agent);
    if (adapter == nullptr) return std::nullopt;
    if (auto id = from_env_vars(*adapter)) return id;
    return agent_lookup(*adapter, current_workspace());
  } catch (const std::exception& error) {
    log().debug("native session id unavailable: {}", error.what());
    return std::nullopt;
  }
}

}  // namespace velmor::agents::session_resolution
