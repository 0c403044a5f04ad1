// The commits made here since the last one judged, as HEAD's reflog names them.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/git_files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/attestation_end_internal.hpp"
#include "velmor/services/attestation/attestation_internal.hpp"

namespace velmor::services::attestation::detail {

namespace fs = std::filesystem;

namespace {

// At most this many commits of the reflog are judged at once (a long run of commits no hook saw).
constexpr std::size_t kCommitsAtOnce = 64;
// The reflog is read back from its end this far at most.
constexpr std::uintmax_t kReflogTail = 256 * 1024;

// The commit a reflog line's message says git made, as "how"; nullopt for a line that made
// none (a checkout, a reset, a fast-forward, the start and end of a rebase).
std::optional<std::string> made_by(std::string_view message) {
  const std::size_t colon = message.find(':');
  const std::string_view action = message.substr(0, colon);
  if (action == "commit" || action.starts_with("commit (") || action == "cherry-pick" ||
      action == "revert" || action == "am") {
    return std::string(action);
  }
  // A pick whose conflict a person resolved is made by `rebase --continue`.
  if (action.starts_with("rebase") &&
      (action.ends_with("(pick)") || action.ends_with("(reword)") || action.ends_with("(squash)") ||
       action.ends_with("(fixup)") || action.ends_with("(edit)") ||
       action.ends_with("(continue)"))) {
    return std::string(action);
  }
  if (message.find("Merge made by") != std::string_view::npos) return std::string("merge");
  return std::nullopt;
}

// HEAD's reflog, found from the work tree's files; git is asked only where they leave it unsure.
// Session starts read it every time.
std::optional<fs::path> reflog_of(const fs::path& repo_root) {
  if (const std::optional<base::git_files::GitDirs> dirs =
          base::git_files::locate_as_git(repo_root, base::git_files::Reads::refs))
    return base::git_files::head_reflog(*dirs);
  const std::optional<std::string> asked =
      git_text(repo_root, {"rev-parse", "--path-format=absolute", "--git-path", "logs/HEAD"})
          .checked();
  if (!asked || asked->empty()) return std::nullopt;
  return fs::path(*asked);
}

// Where the read of a reflog of `size` bytes starts: a little before the last line judged (a
// line is far shorter than the margin), and never more than kReflogTail before its end.
std::uintmax_t tail_start(std::uintmax_t size, const std::optional<std::int64_t>& mark_end) {
  std::uintmax_t from = size > kReflogTail ? size - kReflogTail : 0;
  if (mark_end && *mark_end >= 0) {
    constexpr std::uintmax_t kMargin = 64 * 1024;
    const auto mark = static_cast<std::uintmax_t>(*mark_end);
    if (mark <= size) from = std::max(from, mark > kMargin ? mark - kMargin : 0);
  }
  return from;
}

// The reflog's bytes from `from` to `size`, whole lines only: a line being written is judged
// next time.
std::string whole_lines_at(int fd, std::uintmax_t from, std::uintmax_t size) {
  std::string text(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  const std::size_t whole = text.rfind('\n');
  text.resize(whole == std::string::npos ? 0 : whole + 1);
  return text;
}

// A line of the reflog read, and the byte offset after it.
struct TailLine {
  std::uintmax_t end;
  std::string_view text;
};

// The lines of `text`, read from the offset `from`; a first line that may be cut (read from
// inside the reflog) is left out.
std::vector<TailLine> tail_lines(std::string_view text, std::uintmax_t from) {
  std::vector<TailLine> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t eol = text.find('\n', at);
    if (from == 0 || at > 0) lines.push_back({from + eol + 1, text.substr(at, eol - at)});
    at = eol + 1;
  }
  return lines;
}

Json marker_of(const TailLine& line) {
  return Json{{"end", line.end}, {"line", base::sha256_hex(line.text)}};
}

// The first line after the one the marker names (`mark_end`, `mark_line`), the newest
// kCommitsAtOnce at most; the newest alone where the marker does not hold.
std::size_t first_unjudged(const std::vector<TailLine>& lines,
                           const std::optional<std::int64_t>& mark_end,
                           const std::string* mark_line) {
  std::size_t first = lines.size() - 1;
  if (mark_end && *mark_end >= 0 && mark_line != nullptr) {
    const auto mark = static_cast<std::uintmax_t>(*mark_end);
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (lines[i].end == mark && base::sha256_hex(lines[i].text) == *mark_line) {
        first = i + 1;
        break;
      }
      if (lines[i].end < mark) break;
    }
  }
  return std::max(first, lines.size() > kCommitsAtOnce ? lines.size() - kCommitsAtOnce : 0);
}

// The commit the reflog's line `i` says git made, added to `made`; nothing for another line.
void add_made(const std::vector<TailLine>& lines, std::size_t i, std::vector<Made>& made) {
  const std::optional<base::git_files::ReflogLine> line =
      base::git_files::reflog_line(lines[i].text);
  if (!line || line->old_id == line->new_id) return;
  const std::optional<std::string> how = made_by(line->message);
  if (!how) return;
  made.push_back({std::string(line->old_id), std::string(line->new_id), *how,
                  road_of_git_words(*how).value_or(Road::commit),
                  i > 0 ? marker_of(lines[i - 1]) : Json()});
}

}  // namespace

std::vector<Made> made_since(const fs::path& repo_root, const std::optional<Json>& marker,
                             Json& end) {
  std::vector<Made> made;
  const std::optional<fs::path> log_path = reflog_of(repo_root);
  if (!log_path) return made;
  // Nothing written since the last line judged: nothing to read, and the look is all it costs.
  const Json* marked_end = marker ? base::find_member(*marker, "end") : nullptr;
  const auto unchanged = [&](const struct stat& st) {
    return marked_end != nullptr && S_ISREG(st.st_mode) &&
           base::as_int64(*marked_end) == static_cast<std::int64_t>(st.st_size);
  };
  struct stat st {};
  if (::stat(log_path->c_str(), &st) != 0) return made;
  if (unchanged(st)) {
    end = *marker;
    return made;
  }
  const base::UniqueFd fd = base::open_regular_file(*log_path, true);
  if (!fd) return made;
  if (::fstat(fd.get(), &st) != 0) return made;
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (unchanged(st)) {
    end = *marker;
    return made;
  }
  std::optional<std::int64_t> mark_end;
  if (marked_end != nullptr) mark_end = base::as_int64(*marked_end);
  const std::uintmax_t from = tail_start(size, mark_end);
  const std::string text = whole_lines_at(fd.get(), from, size);
  const std::vector<TailLine> lines = tail_lines(text, from);
  if (lines.empty()) return made;
  end = marker_of(lines.back());

  const std::string* mark_line = marker ? text_member(*marker, "line") : nullptr;
  for (std::size_t i = first_unjudged(lines, mark_end, mark_line); i < lines.size(); ++i)
    add_made(lines, i, made);
  return made;
}

std::vector<Made> made_lately(const fs::path& repo_root) {
  std::vector<Made> made;
  const std::optional<fs::path> log_path = reflog_of(repo_root);
  if (!log_path) return made;
  const base::UniqueFd fd = base::open_regular_file(*log_path, true);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return made;
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  const std::uintmax_t from = tail_start(size, std::nullopt);
  const std::string text = whole_lines_at(fd.get(), from, size);
  const std::vector<TailLine> lines = tail_lines(text, from);
  for (std::size_t i = 0; i < lines.size(); ++i) add_made(lines, i, made);
  return made;
}

}  // namespace velmor::services::attestation::detail
