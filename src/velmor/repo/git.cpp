// The git runner, and the helpers on it: the staged-diff hash, the user's name and the commit
// author.

#include "velmor/repo/git.hpp"

#include <algorithm>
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
#include "velmor/repo/attestation_filter.hpp"

namespace velmor::repo {

namespace fs = std::filesystem;

namespace {

constexpr auto& git_log = base::log<"velmor_precommit.repo.git">;

// Runs git in the working directory; throws GitStartError when git cannot be started.
GitResult run_git_here(std::vector<std::string> args) {
  // No cwd, limit or timeout is set, so git runs in the process's working directory with the
  // default output limit and no time limit. Only a failed start throws; a non-zero exit comes back
  // in the result for the caller to judge.
  GitResult result = run_git({.args = std::move(args)});
  if (!result.started) throw GitStartError("cannot run git: " + result.start_error);
  return result;
}

}  // namespace

GitResult run_git(GitRequest git) {
  base::ProcessRequest request;
  request.argv = {"git"};
  // Placed before the caller's arguments so the setting applies to whatever subcommand follows.
  // With core.quotepath off, git prints non-ASCII path bytes as they are instead of octal-escaped
  // in quotes.
  if (git.raw_paths) request.argv.insert(request.argv.end(), {"-c", "core.quotepath=off"});
  request.argv.insert(request.argv.end(), std::make_move_iterator(git.args.begin()),
                      std::make_move_iterator(git.args.end()));
  request.cwd = std::move(git.cwd);
  // Standard error is either captured into result.err or discarded, never merged into standard
  // output, so output that is parsed cannot carry git's messages.
  request.err_mode = git.keep_errors ? base::StreamMode::capture : base::StreamMode::discard;
  request.timeout = git.timeout;
  request.stop = std::move(git.stop);
  request.stdin_data = std::move(git.input);
  request.env = std::move(git.env);
  std::string kept;
  bool cut = false;
  // The default sink keeps at most git.limit bytes over all pieces. room is computed before
  // appending, so kept never outgrows limit and the subtraction cannot wrap. For example, with
  // limit 10 and 8 bytes kept, a 5-byte piece keeps 2 bytes and sets cut. Later pieces are still
  // accepted and dropped.
  const auto keep = [&](std::string_view piece) {
    const std::size_t room = git.limit - kept.size();
    if (piece.size() > room) cut = true;
    kept.append(piece.substr(0, room));
  };
  // A caller's own on_out receives every byte and kept stays empty, so for such calls result.out
  // comes back empty and cut false.
  if (git.on_out) {
    request.on_out = std::move(git.on_out);
  } else {
    request.on_out = keep;
  }
  GitResult result{base::run_process(request)};
  // A runner swapped in by a test may hand the output back whole instead of in pieces.
  if (!result.out.empty()) request.on_out(std::exchange(result.out, {}));
  // out is replaced by what the sink kept, so the limit applies even to output handed back whole.
  result.out = std::move(kept);
  result.cut = cut;
  return result;
}

namespace {

// The count a hunk header gives one side ("-12,5" or "+3"): the number after the comma, 1
// without one.
std::int64_t hunk_side_count(std::string_view header, char sign) {
  // The sign is searched for after a space, so "@@ -12,5 +3 @@ f" gives the range "12,5" for '-'
  // and "3" for '+'. A side missing from the header yields 0, and an unparsable count also yields
  // 0.
  const std::size_t at = header.find(std::string(" ") + sign);
  if (at == std::string_view::npos) return 0;
  std::string_view range = header.substr(at + 2);
  range = range.substr(0, range.find(' '));
  const std::size_t comma = range.find(',');
  // Without a comma the range covers one line: "+3" gives 1, while "-0,0" gives 0.
  if (comma == std::string_view::npos) return 1;
  return base::parse_int(range.substr(comma + 1)).value_or(0);
}

}  // namespace

// Every byte goes to the plain hash at once. The line stream hands completed lines to take_line,
// so pieces may be split anywhere, even in mid-line.
DiffDigest& DiffDigest::update(std::string_view bytes) {
  hash_.update(bytes);
  lines_.feed(bytes, [this](std::string_view line) { take_line(line); });
  return *this;
}

// Each kept line enters the patch id with a single LF, so CR LF and LF endings of the same change
// give the same id.
void DiffDigest::emit(std::string_view line) {
  patch_.update(line);
  patch_.update("\n");
}

void DiffDigest::take_line(std::string_view line) {
  // The LF and a CR before it are both dropped here; emit adds one LF back.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Inside a hunk body the counts from its header decide what a line is. Context (' ' or an empty
  // line) takes one from each side, '-' only from the old, '+' only from the new, and a '\\'
  // marker from neither. For example, after "@@ -1,2 +1,3 @@" the lines ' ', '+', ' ' bring both
  // counts to 0, so the next line is read as a header again.
  if (old_left_ > 0 || new_left_ > 0) {
    const char kind = line.empty() ? ' ' : line.front();
    if (kind == ' ' || kind == '-' || kind == '+' || kind == '\\') {
      if (kind != '+' && kind != '\\') --old_left_;
      if (kind != '-' && kind != '\\') --new_left_;
      emit(line);
      return;
    }
    old_left_ = new_left_ = 0;  // git never cuts a hunk short; read on as headers
  }
  // Only "@@" enters the patch id; the counts are read from the full header first. A hunk also
  // drops any held index line, since its file is then known to be text.
  if (line.starts_with("@@ ")) {
    held_index_.clear();
    old_left_ = hunk_side_count(line, '-');
    new_left_ = hunk_side_count(line, '+');
    emit("@@");
    return;
  }
  // The blob ids of an index line are held back. They are emitted only if a binary marker follows
  // before the next diff header or hunk, so text files' ids stay out of the patch id.
  if (line.starts_with("index ")) {
    held_index_ = line;
    return;
  }
  if (line.starts_with("Binary files ") || line == "GIT binary patch") {
    if (!held_index_.empty()) emit(held_index_);
    held_index_.clear();
  } else if (line.starts_with("diff ")) {
    held_index_.clear();
  }
  emit(line);
}

// Idempotent. The first call flushes a last line that has no newline through take_line and fixes
// both hex strings; bytes passed to update afterwards change neither string.
void DiffDigest::finish() {
  if (finished_) return;
  finished_ = true;
  lines_.finish([this](std::string_view line) { take_line(line); });
  hash_hex_ = hash_.hex();
  patch_id_hex_ = patch_.hex();
}

const std::string& DiffDigest::hash_hex() {
  finish();
  return hash_hex_;
}

const std::string& DiffDigest::patch_id_hex() {
  finish();
  return patch_id_hex_;
}

// A GitAnswer with failure set throws here instead of returning. Otherwise value may still be
// nullopt, meaning git answered none.
const std::optional<std::string>& GitAnswer::checked() const {
  if (failed()) throw GitFailedError(failure);
  return value;
}

GitAnswer ask_git(GitRequest request, std::initializer_list<int> none) {
  // Copied before the request is moved, for the wording of a failure.
  const std::string subcommand = request.args.empty() ? std::string() : request.args.front();
  // Forced on so git's own message can be quoted in the failure text, whatever the caller asked
  // for.
  request.keep_errors = true;
  const GitResult result = run_git(std::move(request));
  GitAnswer answer;
  if (result.ok()) {
    // On success the trimmed output is the value even when it is empty, so an empty answer stays
    // distinct from nullopt.
    answer.value = std::string(base::strip(result.out));
    return answer;
  }
  // Only a clean exit with a listed status counts as none. A timeout or a signal never does,
  // whatever status it left.
  const bool said_none = result.started && !result.timed_out && result.signal == 0 &&
                         std::find(none.begin(), none.end(), result.exit_code) != none.end();
  if (said_none) return answer;
  std::string why;
  if (!result.started) {
    why = "cannot run git: " + result.start_error;
  } else if (result.timed_out) {
    why = "git " + subcommand + " ran out of time";
  } else if (result.signal != 0) {
    why = "git " + subcommand + " was killed by signal " + std::to_string(result.signal);
  } else {
    why = "git " + subcommand + " failed (exit status " + std::to_string(result.exit_code) + ")";
    const std::string_view err = base::strip(result.err);
    // Only the first line of git's standard error is added, passed through decode_utf8_lossy so
    // the message is text whatever bytes git printed.
    if (!err.empty()) why += ": " + base::decode_utf8_lossy(err.substr(0, err.find('\n')));
  }
  answer.failure = std::move(why);
  return answer;
}

GitAnswer resolve_commit(const fs::path& repo_root, std::string_view rev) {
  // --end-of-options keeps a rev beginning with '-' from being read as an option. ^{commit} peels
  // a tag to its commit and makes a tree or blob fail. With -q --verify an unknown rev exits 1
  // without output, which {1} turns into none.
  return ask_git(
      {.args = {"rev-parse", "-q", "--verify", "--end-of-options", std::string(rev) + "^{commit}"},
       .cwd = repo_root,
       .timeout = std::chrono::seconds(10)},
      {1});
}

std::optional<std::string> team_remote(const fs::path& repo_root) {
  // One run of git: the setting, the forge client's marks and every remote's url (a remote is
  // one with a url, as `git remote` lists them).
  const GitResult listed = run_git({.args = {"config", "-z", "--get-regexp",
                                             R"(^(velmor\.remote|remote\..*\.(gh-resolved|url))$)"},
                                    .cwd = repo_root,
                                    .timeout = std::chrono::seconds(10)});
  // git config --get-regexp exits non-zero when no key matches, so a repository with neither
  // remotes nor the setting ends here as none, as does a git that could not run.
  if (!listed.ok()) return std::nullopt;
  std::optional<std::string> chosen;
  std::optional<std::string> marked;
  std::vector<std::string> remotes;
  // -z: "key\nvalue\0" each.
  std::string_view rest = listed.out;
  // Each entry is "key\nvalue" ended by NUL. A last entry without a NUL is still read, and an
  // entry without a newline gets an empty value.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t cut = entry.find('\n');
    const std::string_view key = entry.substr(0, cut);
    const std::string_view value = cut == std::string_view::npos ? "" : entry.substr(cut + 1);
    if (key == "velmor.remote") {
      if (!value.empty()) chosen = std::string(value);
      continue;
    }
    if (!key.starts_with("remote.")) continue;
    // The name lies between "remote." and the last dot, so "remote.origin.url" gives origin, and a
    // dotted name such as "remote.a.b.url" gives a.b.
    const std::size_t dot = key.rfind('.');
    const std::string name(key.substr(7, dot - 7));
    if (name.empty()) continue;
    if (key.ends_with(".url")) {
      // A remote with several url entries is recorded once.
      if (std::find(remotes.begin(), remotes.end(), name) == remotes.end()) remotes.push_back(name);
    } else if (value == "base" && !marked) {
      marked = name;
    }
  }
  // An explicit velmor.remote wins even when no remote of that name has a url.
  if (chosen) return chosen;
  const auto known = [&](const std::string& name) {
    return std::find(remotes.begin(), remotes.end(), name) != remotes.end();
  };
  // The base mark counts only for a remote that has a url.
  if (marked && known(*marked)) return marked;
  if (known("origin")) return "origin";
  // With several remotes and none named origin, no remote is chosen.
  if (remotes.size() == 1) return remotes.front();
  return std::nullopt;
}

DiffHash hash_diff(std::vector<std::string> args, const fs::path& cwd,
                   std::optional<std::chrono::milliseconds> limit,
                   std::map<std::string, std::optional<std::string>> env) {
  DiffDigest hash;
  DiffHash out;
  // Inserted at the front, so a caller's own -- and pathspecs still come last.
  args.insert(args.begin(), {"--no-ext-diff", "--no-color"});
  // The hash is of the diff a user's own `git diff` prints (STAGED_DIFF_HASH_COMMAND), names
  // quoted or not as their settings say.
  out.result = run_counted_diff(
      std::move(args), cwd, limit, std::move(env),
      [&](std::string_view bytes) {
        hash.update(bytes);
        // blank stays true only while every piece is white space; once a piece has content it
        // stays false until a reset.
        if (out.blank) out.blank = base::strip_ascii(bytes).empty();
      },
      [&] {
        // Called by run_counted_diff to start over. Both digests and the blank flag are reset, so
        // the result covers only the output given after the last reset.
        hash = DiffDigest();
        out.blank = true;
      });
  // hash_hex ends the input; patch_id_hex then returns the id already computed.
  out.hex = hash.hash_hex();
  out.patch_id = hash.patch_id_hex();
  return out;
}

std::string get_staged_diff_hash() {
  DiffHash diff = hash_diff({"--staged"});
  // Only a git that did not start is an error here. A non-zero exit still returns the hash of
  // whatever git printed.
  if (!diff.result.started) throw GitStartError("cannot run git: " + diff.result.start_error);
  return std::move(diff.hex);
}

std::string get_git_user_name() {
  const GitResult result = run_git_here({"config", "user.name"});
  // An unset user.name makes git exit non-zero without output. That ends here as "unknown" rather
  // than as an error.
  std::string name(base::strip(base::decode_utf8_lossy(result.out)));
  return name.empty() ? "unknown" : name;
}

std::vector<std::pair<std::string_view, std::string_view>> config_entries(std::string_view out) {
  // The views point into out, which must outlive the returned pairs.
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  for (std::size_t at = 0; at < out.size();) {
    // min turns npos into the end, so a last entry without a NUL is still read. After a final NUL,
    // at moves past the end and no empty entry is added. For example,
    // "user.name\nAda\0user.email\0" gives (user.name, Ada) and (user.email, empty).
    const std::size_t end = std::min(out.find('\0', at), out.size());
    const std::string_view entry = out.substr(at, end - at);
    at = end + 1;
    const std::size_t newline = entry.find('\n');
    entries.emplace_back(entry.substr(0, newline), newline == std::string_view::npos
                                                       ? std::string_view()
                                                       : entry.substr(newline + 1));
  }
  return entries;
}

std::optional<Json> git_author_from(std::string_view settings) {
  std::string name;
  std::string email;
  // A key listed more than once keeps its last value.
  for (const auto& [key, value] : config_entries(settings)) {
    if (key == "user.name") name = base::strip(base::decode_utf8_lossy(value));
    if (key == "user.email") email = base::strip(base::decode_utf8_lossy(value));
  }
  // The environment only fills a side the settings left empty. For example, a name from git's
  // settings and only GIT_AUTHOR_EMAIL in the environment still yield both members.
  if (name.empty()) name = base::env_value("GIT_AUTHOR_NAME").value_or("");
  if (email.empty()) email = base::env_value("GIT_AUTHOR_EMAIL").value_or("");
  if (name.empty() && email.empty()) return std::nullopt;
  Json author = Json::object();
  if (!name.empty()) author["git_author_name"] = name;
  if (!email.empty()) author["git_author_email"] = email;
  return author;
}

std::optional<Json> detect_git_author(const fs::path& repo_root) {
  const GitResult result =
      run_git({.args = {"config", "-z", "--get-regexp", "^user\\.(name|email)$"},
               .cwd = repo_root,
               .timeout = std::chrono::seconds(5)});
  // A non-zero exit, such as neither key being set, is not treated as a failure: the empty output
  // leads to the environment fallback.
  if (!result.started || result.timed_out) {
    git_log().debug("git config user.name, user.email failed: {}",
                    result.timed_out ? "timed out" : result.start_error);
    return std::nullopt;
  }
  return git_author_from(result.out);
}

}  // namespace velmor::repo
