#include "velmor/commands/verb_common.hpp"

#include <cstdlib>

#include "velmor/base/text.hpp"
#include "velmor/cli/terminal.hpp"
#include "velmor/display/output.hpp"

namespace velmor::commands::verb_common {

void diag(std::string_view message) { cli::echo(base::blank_controls(message), cli::Stream::err); }

std::string safe_text(std::string_view text) { return display::output::escape(base::blank_controls(text)); }

std::string blank_controls_by_line(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (start != 0) out += '\n';
    const std::size_t length = end == std::string_view::npos ? std::string_view::npos : end - start;
    out += base::blank_controls(text.substr(start, length));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

void report_problems(const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) diag("skipped personal store file " + problem);
}

int fail_with(bool as_json, const std::string& message) {
  if (as_json) {
    diag(message);
  } else {
    display::output::error(safe_text(message));
  }
  return EXIT_FAILURE;
}

int answering_placed(const std::function<int()>& body,
                     const std::function<int(const base::Failure&)>& report) {
  try {
    return body();
  } catch (const base::Failure& failure) {
    if (!failure.placed()) throw;
    return report(failure);
  }
}

int answering_placed(bool as_json, const std::function<int()>& body) {
  return answering_placed(body, [as_json](const base::Failure& failure) {
    return fail_with(as_json, failure.message());
  });
}

void note_fell_back(bool as_json) {
  if (as_json) {
    diag(kFellBack);
  } else {
    display::output::warning(kFellBack);
  }
}

}  // namespace velmor::commands::verb_common
