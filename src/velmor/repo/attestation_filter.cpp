#include "velmor/repo/attestation_filter.hpp"

#include <array>
#include <utility>

#include "velmor/base/text.hpp"

namespace velmor::repo {

namespace {

// The sides git names: by default, under diff.mnemonicPrefix (a staged diff, the work tree
// against the index or a commit) and under diff.noprefix.
constexpr std::array<std::array<std::string_view, 2>, 5> kPrefixPairs = {
    {{"a/", "b/"}, {"c/", "i/"}, {"c/", "w/"}, {"i/", "w/"}, {"", ""}}};

// The lines git prints between a part's `diff --git` line and its text.
constexpr std::array<std::string_view, 11> kHeaderWords = {
    "old mode ", "new mode ",    "deleted file mode ", "new file mode ",    "copy from ",
    "copy to ",  "rename from ", "rename to ",         "similarity index ", "dissimilarity index ",
    "index "};

constexpr std::string_view kUnmerged = "* Unmerged path ";

std::string_view without_eol(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// Whether a `diff --git` line names the attestation file on both sides.
bool names_the_file(std::string_view line) {
  std::string_view sides = without_eol(line);
  if (!sides.starts_with("diff --git ")) return false;
  sides.remove_prefix(11);
  for (const auto& [src, dst] : kPrefixPairs) {
    if (sides.size() != src.size() + dst.size() + 2 * ATTESTATION_FILE.size() + 1) continue;
    std::string_view rest = sides;
    if (!rest.starts_with(src)) continue;
    rest.remove_prefix(src.size());
    if (!rest.starts_with(ATTESTATION_FILE)) continue;
    rest.remove_prefix(ATTESTATION_FILE.size());
    if (rest.substr(0, 1) == " " && rest.substr(1, dst.size()) == dst &&
        rest.substr(1 + dst.size()) == ATTESTATION_FILE)
      return true;
  }
  return false;
}

bool is_header_line(std::string_view text) {
  for (std::string_view word : kHeaderWords) {
    if (text.starts_with(word)) return true;
  }
  return false;
}

// A mode git prints (`100644`): whether it is a regular file's.
bool regular_mode(std::string_view mode) { return mode.size() == 6 && mode.starts_with("100"); }

// The mode a header line names, if it names one.
std::optional<std::string_view> mode_of(std::string_view text) {
  text = without_eol(text);
  for (std::string_view word : {"old mode ", "new mode ", "deleted file mode ", "new file mode "}) {
    if (text.starts_with(word)) return text.substr(word.size());
  }
  if (text.starts_with("index ")) {
    const std::size_t space = text.find(' ', 6);
    if (space != std::string_view::npos) return text.substr(space + 1);
  }
  return std::nullopt;
}

}  // namespace

void AttestationFileFilter::note_pair(std::string_view text) {
  if (text.empty() || (text.front() != 'r' && text.front() != 'c')) return;
  text = without_eol(text);
  for (std::string_view word : {"rename from ", "rename to ", "copy from ", "copy to "}) {
    if (text.starts_with(word)) {
      if (text.substr(word.size()) == ATTESTATION_FILE) paired_ = true;
      if (state_ == State::held) renamed_ = true;
      return;
    }
  }
}

std::string_view AttestationFileFilter::begin_part(std::string_view text) {
  if (state_ == State::held) {
    // A header that ends where the next part begins: a change of mode alone, a pure rename.
    settle_held({});
  }
  state_ = State::body;
  // A conflict's line names the path alone; git's exclude left it out, as this does.
  if (text.starts_with(kUnmerged) && without_eol(text.substr(kUnmerged.size())) == ATTESTATION_FILE)
    return out_;
  if (names_the_file(text)) {
    state_ = State::held;
    held_.assign(text);
    regular_ = true;
    any_mode_ = false;
    renamed_ = false;
    return out_;
  }
  if (out_.empty()) return text;
  out_.append(text);
  return out_;
}

// The held header ends at `text` (empty: at the next part, or the end): dropped with the rest
// of its part when it is the regular file's, else handed on.
std::string_view AttestationFileFilter::settle_held(std::string_view text) {
  if (!renamed_ && any_mode_ && regular_) {
    state_ = State::dropping;
    held_.clear();
    return out_;
  }
  state_ = State::body;
  out_.append(held_);
  held_.clear();
  out_.append(text);
  return out_;
}

std::string_view AttestationFileFilter::line(std::string_view text) {
  out_.clear();
  if (ended_) {
    ended_ = false;
    paired_ = false;
  }
  if (text.starts_with("diff ") || text.starts_with(kUnmerged)) return begin_part(text);
  switch (state_) {
    case State::body: note_pair(text); return text;
    case State::dropping: return {};
    case State::held:
      if (!is_header_line(text)) return settle_held(text);
      note_pair(text);
      if (const std::optional<std::string_view> mode = mode_of(text)) {
        any_mode_ = true;
        regular_ = regular_ && regular_mode(*mode);
      }
      held_.append(text);
      return {};
  }
  return text;
}

std::string_view AttestationFileFilter::end() {
  out_.clear();
  if (state_ == State::held) settle_held({});
  state_ = State::body;
  ended_ = true;
  return out_;
}

namespace {

// Whether `git diff --raw` of the attestation's name shows, at the top of either side, something
// of that name that is no regular file (a link, a submodule).
bool other_entry_of_the_name(std::string_view raw) {
  for (std::string_view line : base::split_lines_basic(raw)) {
    // :<old mode> <new mode> <old id> <new id> <status>\t<path>
    const std::size_t tab = line.find('\t');
    if (!line.starts_with(':') || tab == std::string_view::npos ||
        without_eol(line.substr(tab + 1)) != ATTESTATION_FILE)
      continue;
    const std::vector<std::string_view> words = base::split_whitespace(line.substr(1, tab - 1));
    for (std::size_t i = 0; i < 2 && i < words.size(); ++i) {
      if (words[i] != "000000" && !regular_mode(words[i])) return true;
    }
  }
  return false;
}

}  // namespace

GitResult run_counted_diff(std::vector<std::string> args, const std::filesystem::path& cwd,
                           std::optional<std::chrono::milliseconds> limit,
                           std::map<std::string, std::optional<std::string>> env,
                           const std::function<void(std::string_view)>& take,
                           const std::function<void()>& restart) {
  AttestationFileFilter filter;
  base::LineStream lines;
  const auto each = [&](std::string_view line) { take(filter.line(line)); };
  GitRequest request{.cwd = cwd, .timeout = limit, .env = std::move(env)};
  request.args = {"diff"};
  request.args.insert(request.args.end(), args.begin(), args.end());
  // Names quoted as a user's own `git diff` quotes them.
  request.raw_paths = false;
  GitRequest again = request;
  request.on_out = [&](std::string_view bytes) { lines.feed(bytes, each); };
  GitResult result = run_git(std::move(request));
  lines.finish(each);
  take(filter.end());
  if (!result.ok() || !filter.paired()) return result;
  // git paired the file with another one: its part and the other's are one. Taken again with
  // the file out of git's sight, unless a link or submodule of its name is there too, which
  // that would hide as well.
  GitRequest query{.cwd = again.cwd, .timeout = again.timeout, .env = again.env};
  query.args = {"diff", "--raw", "--no-renames"};
  query.args.insert(query.args.end(), args.begin(), args.end());
  query.args.insert(query.args.end(),
                    {"--", std::string(":(top,literal)") + std::string(ATTESTATION_FILE)});
  query.raw_paths = false;
  GitResult raw = run_git(std::move(query));
  if (!raw.ok()) return raw;
  restart();
  if (!other_entry_of_the_name(raw.out))
    again.args.insert(again.args.end(), {"--", std::string(ATTESTATION_EXCLUDE_PATHSPEC)});
  again.on_out = take;
  return run_git(std::move(again));
}

}  // namespace velmor::repo
