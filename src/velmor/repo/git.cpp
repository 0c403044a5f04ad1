// git helpers: the staged-diff hash, the user's name and the commit author.

#include "velmor/repo/git.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::repo {

namespace fs = std::filesystem;

namespace {

constexpr auto& git_log = base::log<"velmor_precommit.commands._groundwork">;

// Runs git, captures both streams; throws GitStartError when git cannot be started.
base::ProcessResult run_git_here(std::vector<std::string> args) {
  base::ProcessRequest request;
  request.argv = {"git"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  base::ProcessResult result = base::run_process(request);
  if (!result.started) throw GitStartError("cannot run git: " + result.start_error);
  return result;
}

}  // namespace

std::string get_staged_diff_hash() {
  base::CrlfFoldingSha256 hash;
  base::ProcessRequest request;
  request.argv = {"git", "diff", "--staged", "--", std::string(ATTESTATION_EXCLUDE_PATHSPEC)};
  request.err_mode = base::StreamMode::discard;
  request.on_out = [&hash](std::string_view bytes) { hash.update(bytes); };
  base::ProcessResult result = base::run_process(request);
  if (!result.started) throw GitStartError("cannot run git: " + result.start_error);
  return hash.hex();
}

std::string get_git_user_name() {
  base::ProcessResult result = run_git_here({"config", "user.name"});
  std::string name(base::strip(base::decode_utf8_lossy(result.out)));
  return name.empty() ? "unknown" : name;
}

std::optional<Json> detect_git_author(const fs::path& repo_root) {
  auto lookup = [&repo_root](const char* key) -> std::optional<std::string> {
    base::ProcessRequest request;
    request.argv = {"git", "config", key};
    request.cwd = repo_root;
    request.timeout = std::chrono::seconds(5);
    base::ProcessResult result = base::run_process(request);
    if (!result.started || result.timed_out) {
      git_log().debug("git config {} failed: {}", key,
                      result.timed_out ? "timed out" : result.start_error);
      return std::nullopt;
    }
    return std::string(base::strip(base::decode_utf8_lossy(result.out)));
  };
  std::optional<std::string> name = lookup("user.name");
  if (!name) return std::nullopt;
  std::optional<std::string> email = lookup("user.email");
  if (!email) return std::nullopt;
  if (name->empty()) name = base::env_value("GIT_AUTHOR_NAME").value_or("");
  if (email->empty()) email = base::env_value("GIT_AUTHOR_EMAIL").value_or("");
  if (name->empty() && email->empty()) return std::nullopt;
  Json author = Json::object();
  if (!name->empty()) author["git_author_name"] = *name;
  if (!email->empty()) author["git_author_email"] = *email;
  return author;
}

}  // namespace velmor::repo
