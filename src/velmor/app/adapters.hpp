#pragma once
// The agent adapters velmor ships, registered with the agent registry at start-up.

namespace velmor::app {

// Registers one adapter per supported agent (cheap: adapters hold no state and read
// nothing until asked). Calling it again replaces the adapters with fresh ones.
void register_builtin_adapters();

}  // namespace velmor::app
