#include "velmor/app/adapters.hpp"

#include <memory>
#include <type_traits>

#include "velmor/agents/base.hpp"
#include "velmor/agents/claude_link.hpp"
#include "velmor/agents/codex_link.hpp"
#include "velmor/agents/cursor.hpp"
#include "velmor/agents/gemini_link.hpp"
#include "velmor/agents/ocode_link.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/hooks/agent_guidance.hpp"

namespace velmor::app {

namespace {

using AdapterFactory = std::unique_ptr<agents::base::AgentAdapter> (*)();

// Adapters that place skills get the skill files of the hooks layer.
template <typename Adapter>
std::unique_ptr<agents::base::AgentAdapter> make() {
  if constexpr (std::is_constructible_v<Adapter, agents::base::SkillFiles>) {
    return std::make_unique<Adapter>(hooks::agent_guidance::skill_files());
  } else {
    return std::make_unique<Adapter>();
  }
}

// One line per adapter.
constexpr AdapterFactory kAdapters[] = {
    &make<agents::claude_link::ClaudeLinkAdapter>,
    &make<agents::codex_link::CodexLinkAdapter>,
    &make<agents::gemini_link::GeminiLinkAdapter>,
    &make<agents::ocode_link::OcodeLinkAdapter>,
    &make<agents::cursor::CursorAdapter>,
};

}  // namespace

void register_builtin_adapters() {
  for (AdapterFactory factory : kAdapters) agents::registry::register_adapter(factory());
}

}  // namespace velmor::app
