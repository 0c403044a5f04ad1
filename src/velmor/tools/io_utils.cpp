#include "velmor/tools/io_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cerrno>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::tools::io_utils {

namespace fs = std::filesystem;

namespace {

// Linux gives up after 40 links in one lookup; so do we.
constexpr int kMaxLinks = 40;
// Components still to walk, link targets included: 40 links of at most PATH_MAX bytes each
// cannot need more.
constexpr std::size_t kMaxPending = (kMaxLinks + 1) * PATH_MAX;

constexpr auto& log = base::log<"velmor_precommit.tools.io_utils">;

// The components of an absolute or relative path, without the root and without empty ones.
void push_components(std::deque<std::string>& pending, const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path.relative_path()) {
    std::string text = part.string();
    if (!text.empty()) parts.push_back(std::move(text));
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::optional<std::string> read_link_at(int dir_fd, const std::string& name) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Components of a normalised absolute path ("/", "a", "b"), empty ones dropped.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The walk of resolve_fully over the components still to walk, link targets included. The
// result grows and shrinks at its end only: the text, and where each component of it starts.
// Every step works from a descriptor of the deepest folder reached so far, so a step costs the
// length of its own component, never that of the whole prefix.
class PathWalk {
 public:
  // `path` as the caller gave it, for the errors; `absolute` the path walked.
  PathWalk(const fs::path& path, const fs::path& absolute)
      : path_(path), root_(absolute.root_path().string()) {
    push_components(pending_, absolute);
    restart_at_root();
  }

  fs::path resolve() {
    while (!pending_.empty()) {
      const std::string part = std::move(pending_.front());
      pending_.pop_front();
      if (part == ".") continue;
      if (part == "..") {
        step_up();
        continue;
      }
      if (virtual_depth_ > 0 || !dir_) {
        take_as_written(part);
        continue;
      }
      struct stat st {};
      if (::fstatat(dir_.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing component (or one we may not look at) is taken as written.
        take_as_written(part);
      } else if (S_ISLNK(st.st_mode)) {
        follow_link(part);
      } else {
        enter(part, S_ISDIR(st.st_mode));
      }
    }
    return fs::path(result_);
  }

 private:
  const fs::path& path_;
  const std::string root_;
  std::deque<std::string> pending_;
  std::string result_;
  std::vector<std::size_t> starts_;  // offset of each component's separator (or of its text)
  // How many trailing components of `result_` are taken as written (missing, not looked at).
  std::size_t virtual_depth_ = 0;
  base::UniqueFd dir_;
  int links_ = 0;

  // The walk from the root again, as at its start (and after a link to an absolute path).
  void restart_at_root() {
    result_ = root_;
    starts_.clear();
    virtual_depth_ = 0;
    dir_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) virtual_depth_ = 1;  // nothing can be looked at; everything is taken as written
  }

  void push(const std::string& part) {
    starts_.push_back(result_.size());
    if (!result_.empty() && result_.back() != '/') result_.push_back('/');
    result_ += part;
  }

  void pop() {
    if (starts_.empty()) return;
    result_.resize(std::max(starts_.back(), root_.size()));
    starts_.pop_back();
  }

  void take_as_written(const std::string& part) {
    push(part);
    ++virtual_depth_;
  }

  void step_up() {
    if (starts_.empty()) return;  // ".." of the root is the root
    pop();
    if (virtual_depth_ > 0 && dir_) {
      --virtual_depth_;
    } else if (dir_) {
      // The result is a real path here (links replaced), so its parent is the folder's "..".
      dir_.reset(::openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir_) virtual_depth_ = starts_.size() + 1;
    }
  }

  // The link's target is walked in its place; a link that cannot be read is taken as written.
  void follow_link(const std::string& part) {
    if (++links_ > kMaxLinks) {
      throw fs::filesystem_error("cannot resolve path", path_,
                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    const std::optional<std::string> target = read_link_at(dir_.get(), part);
    if (!target) {
      take_as_written(part);
      return;
    }
    const fs::path target_path(*target);
    if (target_path.is_absolute()) restart_at_root();
    if (pending_.size() +
            static_cast<std::size_t>(std::distance(target_path.begin(), target_path.end())) >
        kMaxPending) {
      throw fs::filesystem_error("cannot resolve path", path_,
                                 std::make_error_code(std::errc::filename_too_long));
    }
    push_components(pending_, target_path);
  }

  void enter(const std::string& part, bool folder) {
    push(part);
    if (folder) {
      base::UniqueFd next(
          ::openat(dir_.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) {
        dir_ = std::move(next);
        return;
      }
    }
    // A file (or a folder we cannot enter): whatever follows is taken as written.
    ++virtual_depth_;
  }
};

}  // namespace

fs::path resolve_fully(const fs::path& path) {
  if (path.native().size() >= static_cast<std::size_t>(PATH_MAX)) {
    throw fs::filesystem_error("cannot resolve path",
                               std::make_error_code(std::errc::filename_too_long));
  }
  const fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  return PathWalk(path, absolute).resolve();
}

bool is_below(const fs::path& path, const fs::path& root) {
  return is_within(path, root) && components(path).size() > components(root).size();
}

std::optional<std::string> relative_text(const fs::path& path, const fs::path& root) {
  const std::vector<fs::path> p = components(path);
  const std::vector<fs::path> r = components(root);
  if (r.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return std::nullopt;
  }
  if (p.size() == r.size()) return std::string(".");
  std::string text;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (!text.empty()) text += '/';
    text += p[i].string();
  }
  return text;
}

std::variant<fs::path, std::string> resolve_safe_path(std::string_view path,
                                                      const fs::path& repo_root) {
  if (path.find('\0') != std::string_view::npos) {
    return std::string("Error: Path contains a NUL character");
  }
  if (path.size() >= static_cast<std::size_t>(PATH_MAX)) {
    return "Error: Path too long: " + std::to_string(path.size()) + " bytes, the system's limit is " +
           std::to_string(PATH_MAX - 1);
  }
  const fs::path root = resolve_fully(repo_root);
  fs::path resolved;
  try {
    resolved = resolve_fully(root / fs::path(std::string(path)));
  } catch (const fs::filesystem_error&) {
    return "Error: Cannot resolve path: " + std::string(path);
  }
  if (!is_within(resolved, root)) {
    return "Error: Path traversal rejected: " + std::string(path);
  }
  return resolved;
}

bool is_binary_file(const fs::path& path) {
  base::UniqueFd fd = base::open_regular_file(path);
  if (!fd) return true;
  char sample[BINARY_SAMPLE_BYTES];
  std::size_t have = 0;
  while (have < sizeof sample) {
    const ssize_t n = ::read(fd.get(), sample + have, sizeof sample - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return std::string_view(sample, have).find('\0') != std::string_view::npos;
}

std::optional<std::string> read_file_with_fallback(const fs::path& path, std::uintmax_t cap) {
  std::optional<std::string> bytes = base::read_file_capped(path, cap);
  if (!bytes) return std::nullopt;
  if (base::is_valid_utf8(*bytes)) return bytes;
  return base::decode_utf8_lossy(*bytes);
}

std::optional<base::GitignoreMatcher> read_root_ignore_rules(const fs::path& repo_root) {
  const fs::path root = resolve_fully(repo_root);
  std::optional<base::GitignoreMatcher> matcher;
  for (const char* name : {".gitignore", ".velmorignore"}) {
    const fs::path file = root / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    fs::path real;
    try {
      real = resolve_fully(file);
    } catch (const fs::filesystem_error&) {
      continue;
    }
    if (!is_within(real, root)) {
      log().debug("ignore file {} leaves the repository; not read", file.string());
      continue;
    }
    base::FileRead read = base::read_regular_file(real, MAX_IGNORE_FILE_BYTES);
    if (!read) {
      log().debug("ignore file {} not read", file.string());
      continue;
    }
    if (!base::is_valid_utf8(read.data)) {
      log().debug("ignore file {} is not valid UTF-8; bad bytes replaced", file.string());
    }
    const std::string text = base::decode_utf8_lossy(read.data);
    for (const std::string_view line : base::split_lines(text)) {
      if (!matcher) matcher.emplace();
      matcher->add_line(line);  // a line that cannot be compiled is dropped alone
    }
  }
  return matcher;
}

}  // namespace velmor::tools::io_utils
