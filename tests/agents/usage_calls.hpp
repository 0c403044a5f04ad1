#pragma once
// The model calls of a session's usage as rows a test compares: model, time and counts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmor/agents/session_facts.hpp"

namespace velmor::testing {

struct UsageCall {
  std::string model;
  std::optional<std::int64_t> at_ms;
  agents::session_facts::UsageCounts tokens;
  friend bool operator==(const UsageCall&, const UsageCall&) = default;
};

inline std::vector<UsageCall> calls_of(const agents::session_facts::SessionUsage& usage) {
  std::vector<UsageCall> calls;
  for (const agents::session_facts::MessageUsage& message : usage.messages)
    calls.push_back({usage.models[message.model], message.at_ms, message.tokens});
  return calls;
}

}  // namespace velmor::testing
