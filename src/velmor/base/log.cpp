#include "velmor/base/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

namespace velmor::base {
namespace {

std::mutex g_mutex;
spdlog::sink_ptr g_sink;

// Once per process: every logger off, then whatever VELMOR_LOG switches on.
void configure_locked() {
  if (g_sink) return;
  g_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
  spdlog::set_level(spdlog::level::off);
  const char* setting = std::getenv("VELMOR_LOG");
  if (setting != nullptr && *setting != '\0') spdlog::cfg::helpers::load_levels(setting);
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const char* dotted_name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  configure_locked();
  if (auto existing = spdlog::get(dotted_name)) return existing;
  auto created = std::make_shared<spdlog::logger>(dotted_name, g_sink);
  // Takes the level VELMOR_LOG gave this name (or everyone) and registers the logger.
  spdlog::initialize_logger(created);
  return created;
}

}  // namespace velmor::base
