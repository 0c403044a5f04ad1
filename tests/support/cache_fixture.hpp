#pragma once
// A small project cache (map, state and rules) for the views of it: `state` commands and the
// MCP server's tools.

namespace velmor::testing {

inline constexpr const char* kMap =
    "metadata: {version: 1}\n"
    "architecture.api-server:\n"
    "  - {file: src/api/server.ts, methods: [a, b], role: handler}\n"
    "  - src/lib/\n"
    "services.auth:\n"
    "  - src/api/server.ts\n"
    "  - {file: deep/src/util.ts}\n"
    "Architecture.Upper:\n"
    "  - src/api/server.ts\n";

inline constexpr const char* kState =
    "metadata: {version: 3, serial: 12, commit_sha: 0123456789abcdef}\n"
    "architecture:\n"
    "  api-server:\n"
    "    description: Serves the public REST API\n"
    "    facts: [Serves the public REST API, Uses JWT tokens]\n"
    "services:\n"
    "  auth: {facts: {store: redis, ttl: 30}}\n"
    "data_model:\n"
    "  entities: {user: {}, team: {}}\n"
    "  other: 1\n"
    "tech_stack: python\n";

inline constexpr const char* kRules =
    "invariants:\n"
    "  validate: {description: All handlers validate input, scope: [architecture.api-server]}\n"
    "principles:\n"
    "  a-first: {title: Keep it small, applicable_files: [src/api/*]}\n";

}  // namespace velmor::testing
