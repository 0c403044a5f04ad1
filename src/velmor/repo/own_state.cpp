#include "velmor/repo/own_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/git_files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"

namespace velmor::repo {

namespace fs = std::filesystem;
namespace git_files = base::git_files;

namespace {

constexpr auto& log = base::log<"velmor.repo.own_state">;

constexpr std::string_view kCacheName = "velmor-tracked-state";
constexpr std::string_view kSaidName = "velmor-tracked-said";
constexpr std::string_view kCacheForm = "velmor-tracked-state 1";
constexpr std::uintmax_t kCacheCap = 4u << 20;
constexpr auto kGitTimeout = std::chrono::seconds(10);
constexpr std::size_t kNamedAtMost = 5;
constexpr std::size_t kReflogTail = 8192;

// What one half of the answer was read from, and what it holds.
struct Half {
  std::string key;  // empty: not known
  std::vector<std::string> paths;
};

struct Answer {
  Half head;
  Half index;
};

std::vector<std::string> places_args() {
  std::vector<std::string> args;
  for (const std::string_view place : OWN_STATE_PLACES)
    args.push_back(":(top,literal)" + std::string(place));
  return args;
}

std::vector<std::string> nul_fields(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\0'), text.size());
    if (end > 0) out.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

void sort_unique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// The index a git started here reads, and what identifies its present content: a write of the
// index replaces the file (a new inode, size or time).
std::string index_key(const fs::path& repo_root, const git_files::GitDirs& dirs) {
  const char* named = std::getenv("GIT_INDEX_FILE");
  const fs::path file = named != nullptr ? repo_root / named : dirs.own / "index";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "none " + file.string();
  return file.string() + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// HEAD's commit, "unborn" before the first commit; empty where the files leave it unsure.
std::string head_key(const git_files::GitDirs& dirs) {
  const git_files::Head head = git_files::read_head(dirs);
  if (head.kind == git_files::Head::Kind::detached) return head.id;
  if (head.kind != git_files::Head::Kind::branch) return "";
  const git_files::RefValue value = git_files::read_ref(dirs, head.branch);
  if (value.kind == git_files::RefValue::Kind::id) return value.id;
  if (value.kind == git_files::RefValue::Kind::absent) return "unborn";
  return "";
}

std::optional<std::vector<std::string>> index_paths(const fs::path& repo_root) {
  if (const auto facts = git_files::read_index_facts(repo_root, "", OWN_STATE_PLACES))
    return facts->under;
  std::vector<std::string> args = {"ls-files", "--cached", "-z", "--"};
  for (std::string& place : places_args()) args.push_back(std::move(place));
  const GitResult listed =
      run_git({.args = std::move(args), .cwd = repo_root, .timeout = kGitTimeout});
  if (!listed.ok()) return std::nullopt;
  return nul_fields(listed.out);
}

std::optional<std::vector<std::string>> head_paths(const fs::path& repo_root,
                                                   std::string_view head) {
  if (head == "unborn") return std::vector<std::string>{};
  std::vector<std::string> args = {"ls-tree",     "-r",   "-z", "--name-only",
                                   "--full-tree", "HEAD", "--"};
  for (const std::string_view place : OWN_STATE_PLACES) args.emplace_back(place);
  const GitResult listed =
      run_git({.args = std::move(args), .cwd = repo_root, .timeout = kGitTimeout});
  if (!listed.ok()) {
    // Before the first commit (HEAD unsure to the files) git names no tree: nothing tracked.
    const GitResult born = run_git({.args = {"rev-parse", "-q", "--verify", "HEAD"},
                                    .cwd = repo_root,
                                    .timeout = kGitTimeout});
    if (born.started && born.exit_code == 1) return std::vector<std::string>{};
    return std::nullopt;
  }
  return nul_fields(listed.out);
}

// The cache file: its form, then each half as its key, its count and its paths, NUL apart.
std::string cache_text(const Answer& answer) {
  std::string out(kCacheForm);
  out += '\0';
  for (const Half* half : {&answer.head, &answer.index}) {
    out += half->key;
    out += '\0';
    out += std::to_string(half->paths.size());
    out += '\0';
    for (const std::string& path : half->paths) {
      out += path;
      out += '\0';
    }
  }
  return out;
}

std::optional<Answer> cache_read(const fs::path& file) {
  const base::FileRead read = base::read_regular_file(file, kCacheCap, false);
  if (!read) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view text = read.data;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  std::size_t at = 0;
  if (fields.empty() || fields[at++] != kCacheForm) return std::nullopt;
  Answer answer;
  for (Half* half : {&answer.head, &answer.index}) {
    if (at + 2 > fields.size()) return std::nullopt;
    half->key = std::string(fields[at++]);
    std::size_t count = 0;
    for (const char c : fields[at++]) {
      if (c < '0' || c > '9' || count > fields.size()) return std::nullopt;
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (at + count > fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) half->paths.emplace_back(fields[at++]);
  }
  return answer;
}

// Whether HEAD's last moves were commits made from the index, one on another, from `before` (the
// one HEAD named) to `after`: its reflog's last lines say so. A checkout, reset or pull says
// otherwise.
bool committed_over(const git_files::GitDirs& dirs, std::string_view before,
                    std::string_view after) {
  if (before.empty() || after.empty()) return false;
  // The last lines alone, from the file's tail: a reflog grows with every move of HEAD.
  const base::UniqueFd fd = base::open_regular_file(git_files::head_reflog(dirs), false);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return false;
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t want = std::min<std::size_t>(size, kReflogTail);
  std::string tail(want, '\0');
  if (::pread(fd.get(), tail.data(), want, static_cast<off_t>(size - want)) !=
      static_cast<ssize_t>(want))
    return false;
  std::string_view text = tail;
  if (text.empty() || text.back() != '\n') return false;
  text.remove_suffix(1);
  // Each makes its commit of the index as it leaves it.
  constexpr std::array<std::string_view, 7> kFromIndex = {
      "commit",          "cherry-pick",    "revert",         "rebase (pick)",
      "rebase (reword)", "rebase (fixup)", "rebase (squash)"};
  std::string current(after);
  while (!text.empty()) {
    const std::size_t start = text.rfind('\n');
    // A line cut by the tail's start is not read.
    if (start == std::string_view::npos && want < size) return false;
    const std::string_view whole = start == std::string_view::npos ? text : text.substr(start + 1);
    text = start == std::string_view::npos ? std::string_view() : text.substr(0, start);
    const std::optional<git_files::ReflogLine> line = git_files::reflog_line(whole);
    if (!line || line->new_id != current) return false;
    if (std::none_of(kFromIndex.begin(), kFromIndex.end(),
                     [&](std::string_view how) { return line->message.starts_with(how); }))
      return false;
    const bool first = line->old_id.find_first_not_of('0') == std::string_view::npos;
    if (before == "unborn" ? first : line->old_id == before) return true;
    if (first) return false;
    current = std::string(line->old_id);
  }
  return false;
}

std::mutex memo_lock;
std::map<std::string, Answer>& memo() {
  static std::map<std::string, Answer> kept;
  return kept;
}

// The answer for the index and HEAD as they are now; each half read again only when what it was
// read from changed. Without git's folder found by hand, git is asked every time.
std::optional<Answer> answer_now(const fs::path& repo_root) {
  const std::optional<git_files::GitDirs> dirs =
      git_files::locate_as_git(repo_root, git_files::Reads::refs);
  // No work tree's top (a folder git does not know, or none at all): git tracks nothing there.
  if (!dirs && std::getenv("GIT_DIR") == nullptr && !git_files::locate(repo_root)) return Answer{};
  // Nor does git take a folder without HEAD for a repository.
  std::error_code ec;
  if (dirs && !fs::exists(fs::symlink_status(dirs->own / "HEAD", ec))) return Answer{};
  Answer now;
  if (dirs) {
    now.index.key = index_key(repo_root, *dirs);
    now.head.key = head_key(*dirs);
  }
  const fs::path cache = dirs ? dirs->own / kCacheName : fs::path();
  std::optional<Answer> kept;
  {
    const std::lock_guard<std::mutex> hold(memo_lock);
    if (const auto found = memo().find(repo_root.string()); found != memo().end())
      kept = found->second;
  }
  const auto fresh = [](const std::optional<Answer>& answer, const Answer& wanted) {
    return answer && !wanted.index.key.empty() && !wanted.head.key.empty() &&
           answer->index.key == wanted.index.key && answer->head.key == wanted.head.key;
  };
  if (fresh(kept, now)) return kept;
  if (dirs) {
    kept = cache_read(cache);
    if (fresh(kept, now)) {
      const std::lock_guard<std::mutex> hold(memo_lock);
      memo()[repo_root.string()] = *kept;
      return kept;
    }
  }
  if (kept && !now.index.key.empty() && kept->index.key == now.index.key) {
    now.index.paths = kept->index.paths;
  } else if (now.index.key.starts_with("none ")) {
    // No index file: git holds none, an empty index.
  } else {
    std::optional<std::vector<std::string>> paths = index_paths(repo_root);
    if (!paths) return std::nullopt;
    now.index.paths = std::move(*paths);
    sort_unique(now.index.paths);
  }
  if (kept && !now.head.key.empty() && kept->head.key == now.head.key) {
    now.head.paths = kept->head.paths;
  } else if (kept && dirs && kept->head.paths.empty() && now.index.paths.empty() &&
             committed_over(*dirs, kept->head.key, now.head.key)) {
    // A commit holds what its parent held and what the index gave it: nothing there either.
  } else {
    std::optional<std::vector<std::string>> paths = head_paths(repo_root, now.head.key);
    if (!paths) return std::nullopt;
    now.head.paths = std::move(*paths);
    sort_unique(now.head.paths);
  }
  if (dirs && !now.index.key.empty() && !now.head.key.empty()) {
    // Lost or unwritable, it is only read again next time.
    std::string error;
    if (!base::atomic_write(cache, cache_text(now), 0600, &error))
      log().debug("{} not written: {}", cache.string(), error);
    const std::lock_guard<std::mutex> hold(memo_lock);
    memo()[repo_root.string()] = now;
  }
  return now;
}

}  // namespace

std::vector<std::string> tracked_own_state(const fs::path& repo_root) {
  try {
    std::optional<Answer> answer = answer_now(repo_root);
    if (!answer) return {};
    std::vector<std::string> all = std::move(answer->index.paths);
    all.insert(all.end(), answer->head.paths.begin(), answer->head.paths.end());
    sort_unique(all);
    return all;
  } catch (const std::exception& e) {
    log().debug("tracked files under .velmor not listed: {}", e.what());
    return {};
  }
}

bool tracked_as_own_state(const fs::path& repo_root, const fs::path& file) {
  try {
    // The records of changes lie in the checkout that keeps them (a linked work tree's main one).
    fs::path root = repo_root;
    std::string relative = file.lexically_relative(root).generic_string();
    if (relative.empty() || relative.starts_with("..")) {
      root = paths::records_root(repo_root);
      relative = file.lexically_relative(root).generic_string();
    }
    if (relative.empty() || relative.starts_with("..")) return false;
    // Only what lies under the places is asked about.
    const bool under =
        std::any_of(OWN_STATE_PLACES.begin(), OWN_STATE_PLACES.end(), [&](std::string_view place) {
          return relative.starts_with(place) &&
                 (relative.size() == place.size() || relative[place.size()] == '/');
        });
    if (!under) return false;
    for (const std::string& path : tracked_own_state(root)) {
      if (path == relative || (path.starts_with(relative) && path[relative.size()] == '/'))
        return true;
    }
    return false;
  } catch (const std::exception& e) {
    log().debug("tracked state of {} not known: {}", file.string(), e.what());
    return false;
  }
}

bool tracked_as_own_state(const fs::path& file) {
  fs::path root;
  fs::path walked;
  for (const fs::path& part : file) {
    if (part == ".velmor") root = walked;
    walked /= part;
  }
  if (root.empty()) return false;
  return tracked_as_own_state(root, file);
}

std::vector<std::string> own_state_staged(const fs::path& repo_root) {
  try {
    const std::optional<Answer> answer = answer_now(repo_root);
    if (answer && answer->index.paths.empty()) return {};
    // What the index holds there, set against a commit: what it would add or change over it.
    const auto differing =
        [&](const std::optional<std::string>& base) -> std::optional<std::vector<std::string>> {
      std::vector<std::string> args = {"diff", "--cached",     "--name-only",
                                       "-z",   "--no-renames", "--diff-filter=d"};
      if (base) args.push_back(*base);
      args.emplace_back("--");
      for (std::string& place : places_args()) args.push_back(std::move(place));
      const GitResult listed =
          run_git({.args = std::move(args), .cwd = repo_root, .timeout = kGitTimeout});
      if (!listed.ok()) return std::nullopt;
      std::vector<std::string> paths = nul_fields(listed.out);
      sort_unique(paths);
      return paths;
    };
    std::optional<std::vector<std::string>> paths = differing(std::nullopt);
    if (!paths) return answer ? answer->index.paths : std::vector<std::string>{};
    // A merge adds what its other side holds as that side holds it: only what differs from both.
    const std::optional<git_files::GitDirs> dirs =
        git_files::locate_as_git(repo_root, git_files::Reads::refs);
    std::error_code ec;
    if (!paths->empty() && dirs && fs::exists(dirs->own / "MERGE_HEAD", ec)) {
      if (const std::optional<std::vector<std::string>> theirs = differing("MERGE_HEAD")) {
        std::vector<std::string> both;
        std::set_intersection(paths->begin(), paths->end(), theirs->begin(), theirs->end(),
                              std::back_inserter(both));
        return both;
      }
    }
    return std::move(*paths);
  } catch (const std::exception& e) {
    log().debug("staged files under .velmor not listed: {}", e.what());
    return {};
  }
}

std::string tracked_own_state_text(const std::vector<std::string>& tracked) {
  std::string named;
  for (std::size_t i = 0; i < tracked.size() && i < kNamedAtMost; ++i)
    named += (i == 0 ? "" : ", ") + tracked[i];
  if (tracked.size() > kNamedAtMost)
    named += " and " + std::to_string(tracked.size() - kNamedAtMost) + " more";
  return "git tracks " + named +
         ", under the places that keep this clone's own state: velmor does not read them (a "
         "commit brought them, and may have replaced this clone's own settings there); take them "
         "out of git with `git rm -r --cached <path>` and commit that";
}

std::optional<std::string> tracked_own_state_notice(const fs::path& repo_root) {
  try {
    const std::vector<std::string> tracked = tracked_own_state(repo_root);
    const std::optional<git_files::GitDirs> dirs =
        git_files::locate_as_git(repo_root, git_files::Reads::refs);
    if (!dirs) return std::nullopt;
    const fs::path said_file = dirs->own / kSaidName;
    const base::FileRead read = base::read_regular_file(said_file, kCacheCap, false);
    if (tracked.empty()) {
      if (read) {
        std::error_code ec;
        fs::remove(said_file, ec);
      }
      return std::nullopt;
    }
    std::vector<std::string> said = read ? nul_fields(read.data) : std::vector<std::string>{};
    const bool all_said = std::all_of(tracked.begin(), tracked.end(), [&](const std::string& path) {
      return std::find(said.begin(), said.end(), path) != said.end();
    });
    if (all_said) return std::nullopt;
    std::string text;
    for (const std::string& path : tracked) {
      text += path;
      text += '\0';
    }
    // Not said again only once remembered: a notice that cannot be kept is said each time.
    std::string error;
    if (!base::atomic_write(said_file, text, 0600, &error))
      log().debug("{} not written: {}", said_file.string(), error);
    return tracked_own_state_text(tracked);
  } catch (const std::exception& e) {
    log().debug("tracked files under .velmor not told: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace velmor::repo
