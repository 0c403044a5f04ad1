#include "velmor/tools/io_utils.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = base::logger("velmor_precommit.tools._io_utils");
  return logger;
}

// The components of an absolute or relative path, without the root and without empty ones.
void push_components(std::deque<std::string>& pending, const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path.relative_path()) {
    std::string text = part.string();
    if (!text.empty()) parts.push_back(std::move(text));
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::optional<std::string> read_link(const fs::path& link) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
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

}  // namespace

fs::path resolve_fully(const fs::path& path) {
  const fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  std::deque<std::string> pending;
  push_components(pending, absolute);
  fs::path result = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      result = result.parent_path();
      continue;
    }
    fs::path next = result / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      // A missing component (or one we may not look at) is taken as written.
      result = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) {
      throw fs::filesystem_error("cannot resolve path", path,
                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    const std::optional<std::string> target = read_link(next);
    if (!target) {
      result = std::move(next);
      continue;
    }
    const fs::path target_path(*target);
    if (target_path.is_absolute()) result = target_path.root_path();
    push_components(pending, target_path);
  }
  return result;
}

bool is_within(const fs::path& path, const fs::path& root) {
  const std::vector<fs::path> p = components(path);
  const std::vector<fs::path> r = components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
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
      log()->debug("ignore file {} leaves the repository; not read", file.string());
      continue;
    }
    base::FileRead read = base::read_regular_file(real, MAX_IGNORE_FILE_BYTES);
    if (!read) {
      log()->debug("ignore file {} not read", file.string());
      continue;
    }
    if (!base::is_valid_utf8(read.data)) {
      log()->debug("ignore file {} is not valid UTF-8; bad bytes replaced", file.string());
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
