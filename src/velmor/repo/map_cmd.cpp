/*
 * Asks git for a repository's staged and uncommitted files and diffs, and parses git's
 * NUL-separated listings into path and status pairs. Each query goes through the local git()
 * helper, which returns nullopt when a run fails in a way that matters, so callers return an empty
 * list or string. Both parsers split output with split_nul and record each path once through
 * add_once. normalize_filepath turns a user's path into one relative to the repository root.
 */
#include "velmor/repo/map_cmd.hpp"

#include <optional>
#include <set>
#include <system_error>

#include "velmor/base/git_files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/repo/git.hpp"

namespace velmor::repo::map_cmd {

namespace fs = std::filesystem;

namespace {

// git's output, the first `cap` bytes of it when given; nullopt when it cannot start, times
// out, (with `need_success`) fails, or prints a list longer than the runner keeps, which would
// end in part of a name.
std::optional<std::string> git(const fs::path& repo_root, std::vector<std::string> args,
                               std::size_t cap = std::string::npos, bool need_success = true) {
  const bool whole = cap == std::string::npos;
  repo::GitResult result = repo::run_git({.args = std::move(args),
                                          .cwd = repo_root,
                                          .timeout = GIT_TIMEOUT,
                                          .limit = whole ? repo::GIT_OUTPUT_LIMIT : cap});
  // With need_success false, a run that exits non-zero still hands back its output; only one that
  // never started or timed out is dropped.
  if (need_success ? !result.ok() : !result.started || result.timed_out) return std::nullopt;
  // A capped diff may be cut and is still returned, but a whole listing cut short would end inside
  // a name, so it is dropped.
  if (whole && result.cut) return std::nullopt;
  return std::move(result.out);
}

// A trailing NUL adds no empty last field because the loop stops once start reaches the end:
// "A\0x\0" gives ["A", "x"]. Two NULs in a row do give an empty field.
std::vector<std::string_view> split_nul(std::string_view out) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    fields.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

void add_once(FileStatuses& list, std::set<std::string, std::less<>>& seen, std::string_view path,
              std::string status) {
  // Empty paths and repeats are skipped, so the first status seen for a path is the one kept.
  if (path.empty() || !seen.emplace(path).second) return;
  list.emplace_back(std::string(path), std::move(status));
}

}  // namespace

FileStatuses parse_name_status_z(std::string_view out) {
  FileStatuses list;
  std::set<std::string, std::less<>> seen;
  const std::vector<std::string_view> fields = split_nul(out);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view code = fields[i];
    if (code.empty()) continue;
    const char letter = code[0];
    if (letter == 'R' || letter == 'C') {  // old path, then new path
      // A rename or copy record is code, old path, new path, and only the new path is kept. A
      // record cut off at the end stops the parse.
      if (i + 2 >= fields.size()) break;
      add_once(list, seen, fields[i + 2], std::string(1, letter));
      i += 2;
    } else {
      if (i + 1 >= fields.size()) break;
      add_once(list, seen, fields[i + 1], std::string(1, letter));
      i += 1;
    }
  }
  return list;
}

FileStatuses parse_porcelain_z(std::string_view out) {
  FileStatuses list;
  std::set<std::string, std::less<>> seen;
  const std::vector<std::string_view> fields = split_nul(out);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view entry = fields[i];
    // An entry needs two status letters, a space and at least one path character, so anything
    // under 4 bytes is skipped.
    if (entry.size() < 4) continue;
    const char x = entry[0];
    const char y = entry[1];
    std::string status;
    if (x == '?' && y == '?')
      status = "?";
    else if (x == '!' && y == '!')
      continue;
    else
      status = std::string(1, x != ' ' ? x : y);
    add_once(list, seen, entry.substr(3), status);
    // For a rename or copy, the original path comes as the next NUL field and must not be read as
    // an entry.
    if (x == 'R' || x == 'C') ++i;  // the original path follows
  }
  return list;
}

FileStatuses get_staged_files_with_status(const fs::path& repo_root) {
  // When nothing_staged reports nothing staged, the result is empty and git diff is not run.
  if (base::git_files::nothing_staged(repo_root)) return {};
  std::optional<std::string> out =
      git(repo_root, {"diff", "--cached", "--name-status", "-z", "--no-renames"});
  return out ? parse_name_status_z(*out) : FileStatuses{};
}

std::vector<std::string> get_staged_file_names(const fs::path& repo_root) {
  std::vector<std::string> files;
  if (base::git_files::nothing_staged(repo_root)) return files;
  const std::optional<std::string> out =
      git(repo_root, {"diff", "--cached", "--name-only"}, std::string::npos, false);
  if (!out) return files;
  const std::string text = base::decode_utf8_lossy(*out);
  for (std::string_view line : base::split_lines(text)) {
    if (!base::is_blank(line)) files.emplace_back(line);
  }
  return files;
}

FileStatuses get_uncommitted_files_with_status(const fs::path& repo_root) {
  std::optional<std::string> out =
      git(repo_root, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"});
  return out ? parse_porcelain_z(*out) : FileStatuses{};
}

std::vector<std::string> get_uncommitted_files(const fs::path& repo_root) {
  std::vector<std::string> files;
  for (auto& [path, status] : get_uncommitted_files_with_status(repo_root))
    files.push_back(std::move(path));
  return files;
}

std::string get_staged_diff(const fs::path& repo_root) {
  return git(repo_root, {"diff", "--cached", "--no-color", "--no-ext-diff"}, MAX_DIFF_BYTES)
      .value_or("");
}

std::string get_uncommitted_diff(const fs::path& repo_root) {
  // A diff against HEAD fails in a repository with no commit yet; the staged diff is then used
  // instead.
  if (std::optional<std::string> out =
          git(repo_root, {"diff", "--no-color", "--no-ext-diff", "HEAD", "--"}, MAX_DIFF_BYTES)) {
    return *out;
  }
  return git(repo_root, {"diff", "--no-color", "--no-ext-diff", "--cached"}, MAX_DIFF_BYTES)
      .value_or("");
}

std::string normalize_filepath(std::string_view filepath, const fs::path& repo_root) {
  const bool trailing = !filepath.empty() && filepath.back() == '/';
  std::error_code ec;
  fs::path given{std::string(filepath)};
  fs::path absolute = given.is_absolute() ? given : fs::current_path(ec) / given;
  absolute = absolute.lexically_normal();
  // The path is inside the root when the relative form is non-empty and does not start with "..".
  // With root /r, /r/src is "src", while /x is "../x" and counts as outside.
  const auto inside = [](const fs::path& rel) { return !rel.empty() && *rel.begin() != ".."; };
  fs::path rel = absolute.lexically_relative(repo_root.lexically_normal());
  if (!inside(rel)) {
    // The root or the path may be reached through a link (/tmp and /private/tmp).
    const fs::path real_root = fs::weakly_canonical(repo_root, ec);
    const fs::path real = fs::weakly_canonical(absolute, ec);
    rel = real.lexically_relative(real_root);
  }
  // A path outside the root is returned as given, normalized. The root itself comes out as "." and
  // becomes the empty string.
  std::string text = inside(rel) ? rel.generic_string() : given.lexically_normal().generic_string();
  if (text == ".") text.clear();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // A trailing slash on the input is restored once, after the loop above strips any: "src/" stays
  // "src/", and "src" stays "src".
  if (trailing && !text.empty() && text.back() != '/') text += '/';
  return text;
}

}  // namespace velmor::repo::map_cmd
