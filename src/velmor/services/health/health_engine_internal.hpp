#pragma once
// Pieces shared by the doctor's source files; not part of its interface.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/services/health/health_engine.hpp"

namespace velmor::services::health_engine {

// The module's logger, shared by its files.
inline constexpr auto& log = base::log<"velmor_precommit.services.health_engine">;

}  // namespace velmor::services::health_engine

namespace velmor::services::health_engine::detail {

using Json = velmor::base::Json;

// The largest file a check reads; a larger one counts as unreadable.
inline constexpr std::uintmax_t kMaxReadBytes = 64ULL * 1024 * 1024;

struct TextRead {
  std::optional<std::string> text;  // the whole file, valid UTF-8
  std::string os_error;             // why it could not be read, when `text` is unset
};

// Reads a file as strict UTF-8 text. An operating-system failure comes back in `os_error`;
// bytes that are not UTF-8 throw UnicodeDecodeError.
TextRead read_utf8_file(const std::filesystem::path& path);

// Python-style truth of a YAML value: null, false, zero, "", [] and {} are false.
using velmor::base::truthy;

// A value as plain text: a text as itself, a date as written, 42 as "42", true as "True".
std::string text_form(const Json& value);

// One `key = "text"` of a TOML file, under the full dotted path of its table and key.
struct TomlString {
  std::vector<std::string> path;
  std::string value;
};

// The text values of a TOML document (tables, dotted and quoted keys, basic and literal
// strings); other values, arrays of tables and lines it cannot read are passed over.
std::vector<TomlString> toml_strings(std::string_view text);

// The agents the project-local configuration lists: truthy entries of `agents`, as text.
// Anything unusable gives none; the project-config check reports a broken file.
std::vector<std::string> configured_agents(const std::filesystem::path& repo_root);

// "PreToolUse" -> "pre_tool_use", as Codex CLI names hook events in its approvals.
std::string snake_case(std::string_view event);

}  // namespace velmor::services::health_engine::detail
