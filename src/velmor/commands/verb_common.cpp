/*
 * Shared steps for command verbs: diagnostic lines on standard error with control characters
 * blanked, outside text made safe for markup, and the way a verb ends on failure. diag is the base
 * of fail_with, report_problems and note_fell_back under --json, which keeps standard output for
 * the JSON alone. answering_placed runs a verb's body and turns a placed base::Failure into
 * fail_with's exit status 1; any other failure is rethrown to the caller.
 */
#include "velmor/commands/verb_common.hpp"

#include <cstdlib>

#include "velmor/base/git_files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/cli/terminal.hpp"
#include "velmor/display/output.hpp"
#include "velmor/repo/git.hpp"

namespace velmor::commands::verb_common {

void diag(std::string_view message) { cli::echo(base::blank_controls(message), cli::Stream::err); }

void note_records_never_fetched(const std::filesystem::path& repo_root) {
  namespace git_files = base::git_files;
  // A null result means the folder could not be read as a git repository, and then no note is
  // given.
  const std::optional<git_files::GitDirs> dirs =
      git_files::locate_as_git(repo_root, git_files::Reads::refs);
  // Only a sure "absent" speaks: what the files leave unsure is not worth a git run here.
  if (!dirs ||
      git_files::read_ref(*dirs, "refs/notes/velmor").kind != git_files::RefValue::Kind::absent)
    return;
  // With no remote the records were made nowhere else.
  if (!repo::team_remote(repo_root)) return;
  display::output::Console& err = display::output::err_console();
  // The line goes to standard error in both text and --json mode; it is styled only when the error
  // console is decorated.
  err.write_line(display::output::render_status(
      display::output::Status::info,
      "[dim]this clone never fetched the commit records (refs/notes/velmor), so a commit made "
      "elsewhere reads no record: velmor log --fetch or velmor sync fetches them[/dim]",
      err.is_decorated()));
}

std::string safe_text(std::string_view text) { return display::output::escape(base::blank_controls(text)); }

std::string blank_controls_by_line(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // Each line is blanked on its own so the line feeds themselves survive. For "a\nb\n" the pieces
  // are "a", "b" and "", and a '\n' goes before every piece but the first, giving back "a\nb\n"
  // with the trailing feed kept.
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
    // "throw;" rethrows the same failure object, so an unplaced failure reaches the command line
    // unchanged.
    if (!failure.placed()) throw;
    return report(failure);
  }
}

int answering_placed(bool as_json, const std::function<int()>& body) {
  // A placed failure prints its message through fail_with and yields exit status 1; the body's own
  // return value passes through untouched.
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
