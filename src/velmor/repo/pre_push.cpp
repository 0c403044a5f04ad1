#include "velmor/repo/pre_push.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "velmor/base/text.hpp"

namespace velmor::repo::pre_push {

std::string peek_pushed_refs(std::chrono::milliseconds wait) {
  struct stat in {};
  if (::fstat(STDIN_FILENO, &in) != 0 || !S_ISFIFO(in.st_mode)) return "";
  // git closes its end once every line is written.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pollfd watched{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&watched, 1, 0);
    if (ready < 0 && errno != EINTR) return "";
    if (ready > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int copy[2];
  if (::pipe2(copy, O_CLOEXEC | O_NONBLOCK) != 0) return "";
  std::string out;
  const ssize_t copied = ::tee(STDIN_FILENO, copy[1], 64 * 1024, SPLICE_F_NONBLOCK);
  for (ssize_t left = copied; left > 0;) {
    char bytes[4096];
    const ssize_t got = ::read(copy[0], bytes, sizeof bytes);
    if (got <= 0) break;
    out.append(bytes, static_cast<std::size_t>(got));
    left -= got;
  }
  ::close(copy[0]);
  ::close(copy[1]);
  return out;
}

bool names_remote_ref(std::string_view pushed, std::string_view remote_ref) {
  for (std::string_view line : base::split_lines_basic(pushed)) {
    const std::vector<std::string_view> words = base::split_whitespace(line);
    if (words.size() == 4 && words[2] == remote_ref) return true;
  }
  return false;
}

std::string pushed_refs() {
  std::string lines = peek_pushed_refs(std::chrono::milliseconds(500));
  if (!lines.empty()) return lines;
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr && *value != '\0' ? value : "-");
  };
  if (std::getenv("PRE_COMMIT_REMOTE_BRANCH") == nullptr) return "";
  return variable("PRE_COMMIT_LOCAL_BRANCH") + " " + variable("PRE_COMMIT_TO_REF") + " " +
         variable("PRE_COMMIT_REMOTE_BRANCH") + " " + variable("PRE_COMMIT_FROM_REF") + "\n";
}

std::vector<std::string> local_commits(std::string_view pushed) {
  std::vector<std::string> commits;
  for (std::string_view line : base::split_lines_basic(pushed)) {
    const std::vector<std::string_view> words = base::split_whitespace(line);
    // A deletion sends git's zero id.
    const std::string_view id = words.size() == 4 ? words[1] : std::string_view();
    if ((id.size() == 40 || id.size() == 64) &&
        id.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
        id.find_first_not_of('0') != std::string_view::npos)
      commits.emplace_back(id);
  }
  return commits;
}

}  // namespace velmor::repo::pre_push
