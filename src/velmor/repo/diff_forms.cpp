#include "velmor/repo/diff_forms.hpp"

#include <set>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/repo/attestation_filter.hpp"
#include "velmor/repo/git.hpp"

namespace velmor::repo {

namespace {

// git's default abbreviation, and the least an automatic one grows from.
constexpr std::size_t kShortestId = 7;

// The sides a clone's settings name: default, diff.mnemonicPrefix's staged diff, diff.noprefix.
constexpr std::string_view kSides[][2] = {{"a/", "b/"}, {"c/", "i/"}, {"", ""}};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::size_t hex_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_hex(text[n])) ++n;
  return n;
}

// No line of a diff is an object id alone: its lines begin with a word or a sign.
bool is_id_line(std::string_view text) {
  const std::string_view id = base::strip(text);
  return (id.size() == 40 || id.size() == 64) && hex_run(id) == id.size();
}

// Where the first of two sides (`<one><sep><two>`, each a/NAME, "a/NAME" quoted, or /dev/null)
// ends. A name with `sep` in it is split where the second side names the same file, else at
// the first place a second side can begin.
std::size_t first_side_end(std::string_view sides, std::string_view sep) {
  if (sides.starts_with('"')) {
    for (std::size_t i = 1; i < sides.size(); ++i) {
      if (sides[i] == '\\') {
        ++i;
      } else if (sides[i] == '"') {
        return sides.substr(i + 1).starts_with(sep) ? i + 1 : std::string_view::npos;
      }
    }
    return std::string_view::npos;
  }
  constexpr std::string_view kNone = "/dev/null";
  if (sides.starts_with(kNone) && sides.substr(kNone.size()).starts_with(sep)) return kNone.size();
  if (sides.size() > sep.size() && (sides.size() - sep.size()) % 2 == 0) {
    const std::size_t half = (sides.size() - sep.size()) / 2;
    if (half >= 2 && sides.substr(half, sep.size()) == sep &&
        sides.substr(2, half - 2) == sides.substr(half + sep.size() + 2))
      return half;
  }
  for (std::size_t at = sides.find(sep); at != std::string_view::npos;
       at = sides.find(sep, at + 1)) {
    const std::string_view two = sides.substr(at + sep.size());
    if (two.starts_with("b/") || two.starts_with("\"b/") || two == kNone) return at;
  }
  return std::string_view::npos;
}

// One side with its prefix `from` (inside the quotes of a quoted name) made `to`.
void add_side(std::string& out, std::string_view side, std::string_view from, std::string_view to) {
  if (side.starts_with(from)) {
    out.append(to).append(side.substr(from.size()));
  } else if (side.starts_with('"') && side.substr(1).starts_with(from)) {
    out.append("\"").append(to).append(side.substr(1 + from.size()));
  } else {
    out.append(side);
  }
}

// `<one><sep><two>` with both sides renamed; false when the sides cannot be told apart.
bool add_sides(std::string& out, std::string_view sides, std::string_view sep, std::string_view src,
               std::string_view dst) {
  const std::size_t end = first_side_end(sides, sep);
  if (end == std::string_view::npos) return false;
  add_side(out, sides.substr(0, end), "a/", src);
  out.append(sep);
  add_side(out, sides.substr(end + sep.size()), "b/", dst);
  return true;
}

// A line of the whole-id, a/ b/ text as the form prints it; `header` says whether the line is
// among a file's header lines (after its `diff --git`, before its first hunk).
void add_line(std::string& out, std::string_view line, bool header, std::string_view src,
              std::string_view dst, std::size_t digits) {
  std::string_view eol;
  if (line.ends_with('\n')) {
    eol = "\n";
    line.remove_suffix(1);
  }
  const std::size_t start = out.size();
  bool done = false;
  if (line.starts_with("diff --git ")) {
    out.append("diff --git ");
    done = add_sides(out, line.substr(11), " ", src, dst);
  } else if (header && line.starts_with("--- ")) {
    out.append("--- ");
    add_side(out, line.substr(4), "a/", src);
    done = true;
  } else if (header && line.starts_with("+++ ")) {
    out.append("+++ ");
    add_side(out, line.substr(4), "b/", dst);
    done = true;
  } else if (header && line.starts_with("Binary files ") && line.ends_with(" differ")) {
    out.append("Binary files ");
    done = add_sides(out, line.substr(13, line.size() - 13 - 7), " and ", src, dst);
    out.append(" differ");
  } else if (header && digits > 0 && line.starts_with("index ")) {
    const std::string_view ids = line.substr(6);
    const std::size_t one = hex_run(ids);
    if (ids.substr(one).starts_with("..")) {
      const std::string_view rest = ids.substr(one + 2);
      const std::size_t two = hex_run(rest);
      out.append("index ")
          .append(ids.substr(0, std::min(one, digits)))
          .append("..")
          .append(rest.substr(0, std::min(two, digits)))
          .append(rest.substr(two));
      done = true;
    }
  }
  if (!done) out.resize(start), out.append(line);
  out.append(eol);
}

// Calls `take` with each line of `text`, and whether it is a header line.
template <class Take>
void each_line(std::string_view text, Take&& take) {
  bool header = false;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = eol == std::string_view::npos ? text : text.substr(0, eol + 1);
    text.remove_prefix(line.size());
    if (line.starts_with("diff ")) {
      header = true;
    } else if (line.starts_with("@@")) {
      header = false;
    }
    take(line, header);
  }
}

}  // namespace

DiffForms::DiffForms(std::string text) : text_(std::move(text)) {
  std::size_t id = 0;  // the length of a whole id, where an `index` line shows one
  each_line(text_, [&](std::string_view line, bool header) {
    if (id == 0 && header && line.starts_with("index ")) id = hex_run(line.substr(6));
  });
  if (id == 0) {
    for (const auto& sides : kSides) forms_.push_back({sides[0], sides[1], 0});
    return;
  }
  for (std::size_t digits = std::min(kShortestId, id); digits <= id; ++digits) {
    for (const auto& sides : kSides) forms_.push_back({sides[0], sides[1], digits});
  }
}

std::string DiffForms::form(std::string_view src, std::string_view dst, std::size_t digits) const {
  std::string out;
  out.reserve(text_.size());
  each_line(text_, [&](std::string_view line, bool header) {
    add_line(out, line, header, src, dst, digits);
  });
  return out;
}

bool DiffForms::any(const std::function<bool(const Print&)>& wanted) {
  for (const Print& print : prints_) {
    if (wanted(print)) return true;
  }
  std::string line;
  while (prints_.size() < forms_.size()) {
    const Form& form = forms_[prints_.size()];
    DiffDigest digest;
    each_line(text_, [&](std::string_view text, bool header) {
      line.clear();
      add_line(line, text, header, form.src, form.dst, form.digits);
      digest.update(line);
    });
    Print& print = prints_.emplace_back();
    print.hash = digest.hash_hex();
    print.patch_id = digest.patch_id_hex();
    if (wanted(print)) return true;
  }
  return false;
}

const std::string& DiffForms::whole_patch_id() {
  if (!whole_) whole_ = DiffDigest().update(text_).patch_id_hex();
  return *whole_;
}

void LogDiffReader::feed(std::string_view bytes) {
  stream_.feed(bytes, [this](std::string_view text) { line(text); });
}

void LogDiffReader::finish() {
  stream_.finish([this](std::string_view text) { line(text); });
  end_commit();
}

void LogDiffReader::line(std::string_view text) {
  const bool header = lines_ == Lines::marked ? text.starts_with('\x01') : is_id_line(text);
  if (header) {
    end_commit();
    text.remove_prefix(lines_ == Lines::marked ? 1 : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    current_.emplace().header = std::string(text);
    separator_ = lines_ == Lines::marked;
    return;
  }
  if (!current_) return;
  // git prints one empty line between the commit's line and its diff.
  if (std::exchange(separator_, false) && (text == "\n" || text == "\r\n")) return;
  current_->digest.update(filter_.line(text));
}

void LogDiffReader::end_commit() {
  if (!current_) return;
  current_->digest.update(filter_.end());
  current_->paired = filter_.paired();
  take_(*current_);
  current_.reset();
}

std::optional<DiffForms> read_diff_forms(const std::filesystem::path& repo_root,
                                         const std::string& from, const std::string& to,
                                         std::chrono::milliseconds limit) {
  std::string text;
  const GitResult result = run_counted_diff(
      {"--no-ext-diff", "--no-color", "--full-index", "--src-prefix=a/", "--dst-prefix=b/", from,
       to},
      repo_root, limit, {}, [&](std::string_view bytes) { text.append(bytes); },
      [&] { text.clear(); });
  if (!result.ok()) return std::nullopt;
  return DiffForms(std::move(text));
}

namespace {

// A diff in which git paired the attestation file with another file is not taken: the caller
// reads it again on its own (read_diff_forms), as every diff is read.
class PatchIdReader {
 public:
  using Take = std::function<void(const std::string&, const std::string&)>;
  PatchIdReader(const Take& take, LogDiffReader::Lines lines)
      : reader_(lines, [this, &take](LoggedDiff& diff) {
          if (diff.paired) return;
          const std::string commit(base::strip(diff.header));
          seen_.insert(commit);
          take(commit, diff.digest.patch_id_hex());
        }) {}

  void feed(std::string_view bytes) { reader_.feed(bytes); }
  void finish() { reader_.finish(); }
  const std::set<std::string>& seen() const { return seen_; }

 private:
  std::set<std::string> seen_;
  LogDiffReader reader_;
};

// The patch id of one diff read as read_diff_forms reads it (from `from`, else the commit's
// first parent, else the empty tree), for what a reader of many left out.
bool whole_patch_id_alone(
    const std::filesystem::path& repo_root, const std::string& commit, const std::string& from,
    std::chrono::milliseconds limit,
    const std::function<void(const std::string& commit, const std::string& patch_id)>& take) {
  std::string parent = from;
  if (parent.empty()) {
    const GitResult parents = run_git({.args = {"rev-list", "--parents", "-n", "1", commit, "--"},
                                       .cwd = repo_root,
                                       .timeout = limit});
    if (!parents.ok()) return false;
    const std::vector<std::string_view> ids = base::split_whitespace(parents.out);
    parent = std::string(ids.size() > 1 ? ids[1] : empty_tree(commit));
  }
  std::optional<DiffForms> forms = read_diff_forms(repo_root, parent, commit, limit);
  if (!forms) return false;
  take(commit, forms->whole_patch_id());
  return true;
}

}  // namespace

bool read_whole_patch_ids(
    const std::filesystem::path& repo_root, const std::vector<std::string>& commits,
    std::chrono::milliseconds limit,
    const std::function<void(const std::string& commit, const std::string& patch_id)>& take) {
  if (commits.empty()) return true;
  std::string input;
  for (const std::string& commit : commits) input += commit + "\n";
  // As read_diff_forms reads one diff; a root commit's from the empty tree.
  GitRequest request{.args = {"log", "--no-walk=unsorted", "--stdin", "-p", "--root",
                              "--no-ext-diff", "--no-color", "--full-index", "--src-prefix=a/",
                              "--dst-prefix=b/", "--format=%x01%H"},
                     .cwd = repo_root,
                     .timeout = limit};
  request.input = std::move(input);
  request.raw_paths = false;
  PatchIdReader reader(take, LogDiffReader::Lines::marked);
  request.on_out = [&](std::string_view bytes) { reader.feed(bytes); };
  const GitResult result = run_git(std::move(request));
  // A commit cut off by the bound is not taken: its diff may be whole or not.
  if (!result.ok()) return false;
  reader.finish();
  // What git printed no diff of (an empty commit), or paired the attestation file in.
  for (const std::string& commit : commits) {
    if (!reader.seen().contains(commit) &&
        !whole_patch_id_alone(repo_root, commit, "", limit, take))
      return false;
  }
  return true;
}

bool read_plumbing_patch_ids(
    const std::filesystem::path& repo_root,
    const std::vector<std::pair<std::string, std::string>>& pairs, std::chrono::milliseconds limit,
    const std::function<void(const std::string& to, const std::string& patch_id)>& take) {
  if (pairs.empty()) return true;
  std::string input;
  for (const auto& [from, to] : pairs) input += from.empty() ? to + "\n" : to + " " + from + "\n";
  GitRequest request{.args = {"diff-tree", "--stdin", "-p", "-M", "--root", "--no-ext-diff",
                              "--no-color", "--full-index", "--src-prefix=a/", "--dst-prefix=b/"},
                     .cwd = repo_root,
                     .timeout = limit};
  request.input = std::move(input);
  request.raw_paths = false;
  PatchIdReader reader(take, LogDiffReader::Lines::ids);
  request.on_out = [&](std::string_view bytes) { reader.feed(bytes); };
  if (!run_git(std::move(request)).ok()) return false;
  reader.finish();
  for (const auto& [from, to] : pairs) {
    if (!reader.seen().contains(to) && !whole_patch_id_alone(repo_root, to, from, limit, take))
      return false;
  }
  return true;
}

}  // namespace velmor::repo
