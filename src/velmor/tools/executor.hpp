#pragma once
// The tool framework's result record. A tool answers every expected failure with a record
// (success false and an error text) rather than an exception.

#include <optional>
#include <string>

#include "velmor/base/json.hpp"

namespace velmor::tools::executor {

struct ToolResult {
  bool success = false;
  std::optional<base::Json> data;    // set on success
  std::optional<std::string> error;  // set on failure

  // A success carrying `value`, and a failure carrying `message`.
  static ToolResult ok(base::Json value);
  static ToolResult fail(std::string message);
};

}  // namespace velmor::tools::executor
