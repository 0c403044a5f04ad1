#pragma once
// What end-to-end tests read in velmor's output: a status line as printed without colour, and
// the one-line JSON envelope of a --json command.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/display/output.hpp"

namespace velmor::testing {

// A status line (info, success, warning, error) as velmor prints it without colour, with its
// line end.
inline std::string status_line(display::output::Status kind, const std::string& message) {
  return display::output::render_status(kind, message, false) + "\n";
}

inline std::string info_line(const std::string& message) {
  return status_line(display::output::Status::info, message);
}
inline std::string success_line(const std::string& message) {
  return status_line(display::output::Status::success, message);
}
inline std::string warning_line(const std::string& message) {
  return status_line(display::output::Status::warning, message);
}
inline std::string error_line(const std::string& message) {
  return status_line(display::output::Status::error, message);
}

// The lines of `text`, without their line ends; a last line end starts no line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The output of a --json command parsed: a failure of the test unless it is one line.
inline base::Json envelope(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  return base::Json::parse(out);
}

}  // namespace velmor::testing
