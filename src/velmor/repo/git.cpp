// git helpers: the staged-diff hash, the user's name and the commit author.

#include "velmor/repo/git.hpp"

#include <chrono>
#include <cstdlib>
#include <iterator>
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

DiffHash hash_diff(std::vector<std::string> args, const fs::path& cwd,
                   std::optional<std::chrono::milliseconds> limit) {
  base::CrlfFoldingSha256 hash;
  DiffHash out;
  base::ProcessRequest request;
  request.argv = {"git", "diff", "--no-ext-diff", "--no-color"};
  request.argv.insert(request.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  request.argv.emplace_back("--");
  request.argv.emplace_back(ATTESTATION_EXCLUDE_PATHSPEC);
  request.cwd = cwd;
  request.err_mode = base::StreamMode::discard;
  request.timeout = limit;
  request.on_out = [&](std::string_view bytes) {
    hash.update(bytes);
    if (out.blank) out.blank = base::strip_ascii(bytes).empty();
  };
  out.result = base::run_process(request);
  out.hex = hash.hex();
  return out;
}

std::string get_staged_diff_hash() {
  DiffHash diff = hash_diff({"--staged"});
  if (!diff.result.started) throw GitStartError("cannot run git: " + diff.result.start_error);
  return std::move(diff.hex);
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
