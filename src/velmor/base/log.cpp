#include "velmor/base/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velmor::base {
namespace {

std::mutex g_mutex;
bool g_configured = false;
spdlog::sink_ptr g_sink;  // none while VELMOR_LOG switches nothing on

// Once per process: every logger off, then whatever VELMOR_LOG switches on.
void configure_locked() {
  if (g_configured) return;
  g_configured = true;
  const char* setting = std::getenv("VELMOR_LOG");
  if (setting == nullptr || *setting == '\0') return;
  g_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
  spdlog::set_level(spdlog::level::off);
  spdlog::cfg::helpers::load_levels(setting);
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const char* dotted_name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  configure_locked();
  if (!g_sink) {
    // Nothing is logged in this process: a logger without sinks that is off, kept out of
    // spdlog's registry, whose set-up (and the pattern's) costs a hook run more than it does.
    static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> silent;
    auto found = silent.find(std::string_view(dotted_name));
    if (found == silent.end()) {
      auto created = std::make_shared<spdlog::logger>(dotted_name);
      created->set_level(spdlog::level::off);
      found = silent.emplace(dotted_name, std::move(created)).first;
    }
    return found->second;
  }
  if (auto existing = spdlog::get(dotted_name)) return existing;
  auto created = std::make_shared<spdlog::logger>(dotted_name, g_sink);
  // Takes the level VELMOR_LOG gave this name (or everyone) and registers the logger.
  spdlog::initialize_logger(created);
  return created;
}

bool Logger::debug_enabled() const { return impl_->should_log(spdlog::level::debug); }

const std::string& Logger::name() const { return impl_->name(); }

void Logger::write_debug(std::string_view line) const { impl_->debug(line); }

}  // namespace velmor::base
