#pragma once
// What the static prefix of an agent's context is made of: the instruction files and
// the skills menu the agent loads, estimated from their sizes, and the rest of the
// measured prefix (system prompt and tool definitions) derived from the anchor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "velmor/agents/session_facts.hpp"

namespace velmor::agents::context_makeup {

// Characters per token of the estimate.
inline constexpr std::int64_t CHARS_PER_TOKEN = 4;
// The largest instruction or skill file read for an estimate; bigger ones count by size.
inline constexpr std::uintmax_t MAX_SOURCE_BYTES = 1024 * 1024;

// Estimated tokens of a text of `chars` characters (rounded up; 0 for 0 or less).
std::int64_t estimate_tokens_from_chars(std::int64_t chars);

// The makeup of the stable prefix of a session of `agent` in `cwd` whose first model call
// cached `first_stable_tokens` tokens. Nullopt without an anchor (none or not above 0).
// Reads files; may throw on unexpected file-system failures (callers guard it).
std::optional<session_facts::ContextMakeup> context_makeup(
    const std::filesystem::path& cwd, std::optional<std::int64_t> first_stable_tokens,
    std::string_view agent);

}  // namespace velmor::agents::context_makeup
