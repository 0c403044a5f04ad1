/*
 * Builds ToolResult records: ok sets success and data, fail sets only error and leaves success at
 * its default false.
 */
#include "velmor/tools/executor.hpp"

#include <utility>

namespace velmor::tools::executor {

ToolResult ToolResult::ok(base::Json value) {
  ToolResult result;
  result.success = true;
  result.data = std::move(value);
  return result;
}

ToolResult ToolResult::fail(std::string message) {
  ToolResult result;
  result.error = std::move(message);
  return result;
}

}  // namespace velmor::tools::executor
