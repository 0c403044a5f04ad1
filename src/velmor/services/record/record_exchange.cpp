// Pushing and fetching the records of `refs/notes/velmor`, and set-up's `notes.rewriteRef`.

#include "velmor/services/record/record_exchange.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/repo/context.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/git_files/git_files.hpp"
#include "velmor/services/record/commit_record.hpp"

namespace velmor::services::record_exchange {

namespace fs = std::filesystem;
using commit_record::NOTES_REF;

namespace {

constexpr auto& exchange_log = base::log<"velmor_precommit.services.record_exchange">;

using Clock = std::chrono::steady_clock;

// What is left of an exchange's time.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds bound) : bound_(bound), end_(Clock::now() + bound) {}
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()));
  }
  // "5 s": the whole exchange's time, for the line that says it ran out.
  std::string bound_text() const {
    const std::int64_t ms = bound_.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  }

 private:
  std::chrono::milliseconds bound_;
  Clock::time_point end_;
};

// A remote name that can stand in a ref as it is.
bool plain_remote_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '.' || name.front() == '-' ||
      name.find("..") != std::string_view::npos || name.ends_with(".lock"))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string why_failed(const repo::GitResult& result) {
  if (!result.started) return "cannot run git: " + result.start_error;
  if (result.timed_out) return "the remote did not answer in time";
  std::string last;
  for (std::string_view line : base::split_lines_basic(result.err)) {
    std::string_view text = base::strip(line);
    if (text.empty() || text.starts_with("hint:")) continue;
    if (text.starts_with("fatal: ")) text.remove_prefix(7);
    if (text.starts_with("error: ")) text.remove_prefix(7);
    last = std::string(text);
    break;
  }
  if (last.empty()) last = "git failed (exit status " + std::to_string(result.exit_code) + ")";
  return repo::urls_for_message(base::blank_controls(last));
}

// git run against a remote: bounded by what is left, never asking for credentials.
repo::GitResult network_git(const fs::path& repo_root, std::vector<std::string> args,
                            const Deadline& deadline) {
  std::vector<std::string> full = {"-c", "gc.auto=0", "-c", "maintenance.auto=false"};
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  repo::GitRequest request{.args = std::move(full), .cwd = repo_root, .timeout = deadline.left()};
  request.keep_errors = true;
  request.env["GIT_TERMINAL_PROMPT"] = "0";
  request.env["GCM_INTERACTIVE"] = "never";
  return repo::run_git(std::move(request));
}

repo::GitResult local_git(const fs::path& repo_root, std::vector<std::string> args) {
  repo::GitRequest request{
      .args = std::move(args), .cwd = repo_root, .timeout = std::chrono::seconds(10)};
  request.keep_errors = true;
  return repo::run_git(std::move(request));
}

std::optional<std::string> rev_parse(const fs::path& repo_root, const std::string& rev) {
  const repo::GitResult found = local_git(repo_root, {"rev-parse", "-q", "--verify", rev});
  const std::string_view oid = base::strip(found.out);
  if (!found.ok() || oid.empty()) return std::nullopt;
  return std::string(oid);
}

// The repository's remotes, by name.
std::vector<std::string> remote_names(const fs::path& repo_root) {
  const repo::GitResult listed = local_git(repo_root, {"remote"});
  std::vector<std::string> remotes;
  for (std::string_view line : base::split_lines_basic(listed.out)) {
    if (!base::strip(line).empty()) remotes.emplace_back(base::strip(line));
  }
  return remotes;
}

// ---- refs read without git: the pre-push hook with nothing to push costs a file read --------

// The repository's git folders where its files say them plainly; nullopt where git must be asked.
std::optional<repo::git_files::GitDirs> git_dirs(const fs::path& repo_root) {
  return repo::git_files::locate_as_git(repo_root, repo::git_files::Reads::refs);
}

bool is_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ref_value(const fs::path& repo_root,
                      const std::optional<repo::git_files::GitDirs>& dirs, const std::string& ref) {
  using Kind = repo::git_files::RefValue::Kind;
  const repo::git_files::RefValue read =
      dirs ? repo::git_files::read_ref(*dirs, ref) : repo::git_files::RefValue{};
  if (read.kind == Kind::id) return read.id;
  if (read.kind == Kind::absent) return "";
  return rev_parse(repo_root, ref).value_or("");
}

// ---- fetch and merge ----------------------------------------------------------------------------

// The remote a fetch asks when none is named.
std::optional<std::string> default_remote(const fs::path& repo_root) {
  const repo::GitResult branch = local_git(repo_root, {"symbolic-ref", "-q", "--short", "HEAD"});
  if (branch.ok() && !base::strip(branch.out).empty()) {
    const repo::GitResult upstream = local_git(
        repo_root,
        {"config", "--get", "branch." + std::string(base::strip(branch.out)) + ".remote"});
    const std::string_view name = base::strip(upstream.out);
    if (upstream.ok() && !name.empty() && name != ".") return std::string(name);
  }
  const std::vector<std::string> remotes = remote_names(repo_root);
  if (std::find(remotes.begin(), remotes.end(), "origin") != remotes.end()) return "origin";
  if (remotes.size() == 1) return remotes.front();
  return std::nullopt;
}

struct Fetched {
  bool absent = false;
  std::optional<std::string> problem;
};

Fetched fetch_into(const fs::path& repo_root, const std::string& remote, const std::string& ref,
                   const Deadline& deadline) {
  Fetched out;
  const repo::GitResult fetched = network_git(
      repo_root,
      {"fetch", "--quiet", "--no-tags", "--no-write-fetch-head", "--no-recurse-submodules",
       "--end-of-options", remote, "+" + std::string(NOTES_REF) + ":" + ref},
      deadline);
  if (fetched.ok()) return out;
  if (fetched.err.find("couldn't find remote ref") != std::string::npos) {
    out.absent = true;
    return out;
  }
  // Out of time: the remote may be slow, or its records many; either way the fetch took it.
  out.problem = fetched.timed_out
                    ? "the remote did not send its records within " + deadline.bound_text()
                    : why_failed(fetched);
  return out;
}

// Where a merge is put together before it becomes ours: whatever cuts it short leaves
// refs/notes/velmor as it was.
constexpr std::string_view kMergingRef = "refs/notes/velmor-merging";

// The notes that `from` holds and `to` holds otherwise, by the commit they annotate: the blob
// each side holds of it ("" for none).
struct NoteChange {
  std::string from;
  std::string to;
};
std::optional<std::map<std::string, NoteChange>> changed_notes(const fs::path& repo_root,
                                                               const std::string& from,
                                                               const std::string& to,
                                                               const Deadline& deadline) {
  repo::GitRequest request{.args = {"diff-tree", "-r", "-z", "--no-renames", from, to},
                           .cwd = repo_root,
                           .timeout = deadline.left()};
  const repo::GitResult diff = repo::run_git(std::move(request));
  if (!diff.ok()) return std::nullopt;
  std::map<std::string, NoteChange> out;
  // ":<mode> <mode> <blob> <blob> <status>\0<path>\0", a note's path split into fan-out folders.
  std::string_view rest = diff.out;
  while (!rest.empty()) {
    const std::size_t head_end = rest.find('\0');
    if (head_end == std::string_view::npos) break;
    const std::vector<std::string_view> head = base::split_whitespace(rest.substr(0, head_end));
    rest.remove_prefix(head_end + 1);
    const std::size_t path_end = rest.find('\0');
    std::string commit(rest.substr(0, path_end));
    rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end + 1);
    std::erase(commit, '/');
    if (head.size() < 5 || !is_object_id(commit)) continue;
    // An all-zero blob: that side has no note there.
    NoteChange& change = out[commit];
    if (head[2].find_first_not_of('0') != std::string_view::npos) change.from = head[2];
    if (head[3].find_first_not_of('0') != std::string_view::npos) change.to = head[3];
  }
  return out;
}

// The texts of `blobs`, by blob, read by one run of git.
std::optional<std::map<std::string, std::string>> blob_texts(const fs::path& repo_root,
                                                             const std::set<std::string>& blobs,
                                                             const Deadline& deadline) {
  std::map<std::string, std::string> out;
  if (blobs.empty()) return out;
  std::string input;
  for (const std::string& blob : blobs) input += blob + "\n";
  repo::GitRequest request{
      .args = {"cat-file", "--batch"}, .cwd = repo_root, .timeout = deadline.left()};
  request.input = std::move(input);
  const repo::GitResult read = repo::run_git(std::move(request));
  if (!read.ok()) return std::nullopt;
  std::string_view stream = read.out;
  for (const std::string& blob : blobs) {
    const std::size_t eol = stream.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> words = base::split_whitespace(stream.substr(0, eol));
    stream.remove_prefix(eol + 1);
    if (words.size() != 3) continue;  // "<id> missing"
    const std::optional<std::int64_t> size = base::parse_int(words[2]);
    if (!size || *size < 0 || static_cast<std::size_t>(*size) + 1 > stream.size())
      return std::nullopt;
    out[blob] = std::string(stream.substr(0, static_cast<std::size_t>(*size)));
    stream.remove_prefix(static_cast<std::size_t>(*size) + 1);
  }
  return out;
}

// The lines of a note, blank ones left out.
std::vector<std::string_view> note_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : base::split_lines_basic(text)) {
    if (!base::strip(line).empty()) out.push_back(line);
  }
  return out;
}

// Writes back into `ref` (the merge as git made it from `ours`) the lines of ours it lacks: git
// fast-forwards to a side that dropped one of our lines (`git notes remove`, `notes add -f`), and
// takes that side's note where only it changed. False when it could not be done in time.
bool keep_our_lines(const fs::path& repo_root, const std::string& ours, const std::string& ref,
                    const Deadline& deadline) {
  const std::optional<std::string> merged = rev_parse(repo_root, ref);
  if (!merged) return false;
  const std::optional<std::map<std::string, NoteChange>> changes =
      changed_notes(repo_root, ours, *merged, deadline);
  if (!changes) return false;
  std::set<std::string> blobs;
  for (const auto& [commit, change] : *changes) {
    if (change.from.empty() || change.from == change.to) continue;
    blobs.insert(change.from);
    if (!change.to.empty()) blobs.insert(change.to);
  }
  const std::optional<std::map<std::string, std::string>> texts =
      blob_texts(repo_root, blobs, deadline);
  if (!texts) return false;
  for (const auto& [commit, change] : *changes) {
    if (change.from.empty() || change.from == change.to) continue;
    const auto ours_text = texts->find(change.from);
    if (ours_text == texts->end()) continue;
    const auto now_text = texts->find(change.to);
    const std::string now = now_text == texts->end() ? std::string() : now_text->second;
    const std::vector<std::string_view> kept = note_lines(now);
    std::string text;
    for (std::string_view line : kept) text.append(line).push_back('\n');
    bool lacking = false;
    for (std::string_view line : note_lines(ours_text->second)) {
      if (std::find(kept.begin(), kept.end(), line) != kept.end()) continue;
      text.append(line).push_back('\n');
      lacking = true;
    }
    if (!lacking) continue;
    const repo::GitResult added = commit_record::run_notes_git(
        repo_root, {"notes", "--ref", ref, "add", "-f", "-F", "-", commit}, text, deadline.left());
    if (!added.ok()) return false;
  }
  return true;
}

// Merges the fetched notes ref into ours; whether ours changed. Every line of both sides stays:
// the records of other commits are added, one commit's different records are joined, and a line
// of ours the other side dropped is kept.
bool merge_from(const fs::path& repo_root, const std::string& remote, const std::string& ref,
                const Deadline& deadline, std::optional<std::string>& problem) {
  const repo::GitResult kind = local_git(repo_root, {"cat-file", "-t", ref});
  if (!kind.ok() || base::strip(kind.out) != "commit") {
    problem =
        remote + "'s " + std::string(NOTES_REF) + " is no notes tree: its records are not read";
    return false;
  }
  const commit_record::NotesLock lock(
      repo_root, std::min<std::chrono::milliseconds>(std::chrono::seconds(5), deadline.left()));
  const std::optional<std::string> before = rev_parse(repo_root, std::string(NOTES_REF));
  const std::optional<std::string> theirs = rev_parse(repo_root, ref);
  if (!theirs || before == theirs) return false;
  const auto failed = [&](const repo::GitResult& result) {
    problem =
        result.timed_out || deadline.left().count() == 0
            ? "merging " + remote + "'s records into yours took more than " + deadline.bound_text()
            : "the records of " + remote + " were not merged: " + why_failed(result);
    return false;
  };
  if (!before) {
    const repo::GitResult taken =
        local_git(repo_root, {"update-ref", std::string(NOTES_REF), *theirs, ""});
    if (!taken.ok()) return failed(taken);
    return true;
  }
  // Put together aside, then made ours at once (unless another writer moved ours meanwhile):
  // a merge cut short leaves ours as it was.
  const std::string merging(kMergingRef);
  const auto merged = [&]() -> repo::GitResult {
    repo::GitResult step = local_git(repo_root, {"update-ref", merging, *before});
    if (!step.ok()) return step;
    step = commit_record::run_notes_git(
        repo_root, {"notes", "--ref", merging, "merge", "--quiet", "--strategy=cat_sort_uniq", ref},
        std::nullopt, deadline.left());
    if (!step.ok()) return step;
    if (!keep_our_lines(repo_root, *before, merging, deadline)) {
      step.exit_code = 1;
      step.timed_out = deadline.left().count() == 0;
      step.err = "a line of yours was not kept";
      return step;
    }
    const std::optional<std::string> result = rev_parse(repo_root, merging);
    return local_git(repo_root,
                     {"update-ref", std::string(NOTES_REF), result.value_or(*before), *before});
  }();
  (void)local_git(repo_root, {"update-ref", "-d", merging});
  if (!merged.ok()) return failed(merged);
  return rev_parse(repo_root, std::string(NOTES_REF)) != before;
}

}  // namespace

std::string tracking_ref(std::string_view remote) {
  const std::string name = plain_remote_name(remote)
                               ? std::string(remote)
                               : "url-" + base::sha256_hex(remote).substr(0, 16);
  return "refs/notes/remotes/" + name + "/velmor";
}

std::string shown_remote(std::string_view remote) { return repo::urls_for_message(remote); }

FetchReport fetch_records(const fs::path& repo_root, std::optional<std::string> remote,
                          std::chrono::milliseconds bound) {
  FetchReport report;
  const Deadline deadline(bound);
  try {
    if (!remote || remote->empty()) remote = default_remote(repo_root);
    if (!remote) return report;
    // A clone set up before git was told to keep lines once is told now.
    keep_lines_once_on_rewrite(repo_root);
    report.remote = *remote;
    const std::string ref = tracking_ref(*remote);
    const Fetched fetched = fetch_into(repo_root, *remote, ref, deadline);
    report.absent = fetched.absent;
    report.problem = fetched.problem;
    if (fetched.absent || fetched.problem) return report;
    report.merged = merge_from(repo_root, shown_remote(*remote), ref, deadline, report.problem);
  } catch (const std::exception& e) {
    exchange_log().debug("records not fetched: {}", e.what());
    report.problem = repo::urls_for_message(e.what());
  }
  return report;
}

PushReport push_records(const fs::path& repo_root, std::string_view remote,
                        std::chrono::milliseconds bound) {
  PushReport report;
  const Deadline deadline(bound);
  try {
    if (remote.empty()) {
      report.nothing = true;
      return report;
    }
    // The refs first: most pushes find the remote holding our records already, and that is two
    // small files to read.
    const std::string ref = tracking_ref(remote);
    const std::optional<repo::git_files::GitDirs> dirs = git_dirs(repo_root);
    const std::string ours = ref_value(repo_root, dirs, std::string(NOTES_REF));
    if (ours.empty() || ours == ref_value(repo_root, dirs, ref)) {
      report.nothing = true;
      return report;
    }
    if (!commit_record::shared(repo_root)) {
      report.nothing = true;
      // Kept home by a file that cannot be read, not by a choice: the hook's line says so.
      if (const std::optional<std::string> why = commit_record::config_unreadable(repo_root))
        report.problem = *why + ", so they stay on this machine";
      return report;
    }
    const std::string spec = std::string(NOTES_REF) + ":" + std::string(NOTES_REF);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::string pushing = rev_parse(repo_root, std::string(NOTES_REF)).value_or(ours);
      // --no-verify: this push must not run the pre-push hook that runs it.
      const repo::GitResult pushed = network_git(
          repo_root,
          {"push", "--no-verify", "--porcelain", "--end-of-options", std::string(remote), spec},
          deadline);
      // "<flag>\t<from>:<to>\t<summary>", the flag "!" for a refused ref.
      std::optional<char> flag;
      std::string summary;
      for (std::string_view line : base::split_lines_basic(pushed.out)) {
        const std::size_t tab = line.find('\t');
        if (tab != 1 || line.substr(2, spec.size()) != spec) continue;
        flag = line[0];
        summary = std::string(base::strip(line.substr(2 + spec.size())));
      }
      if (pushed.ok() && flag && *flag != '!') {
        (void)local_git(repo_root, {"update-ref", ref, pushing});
        report.pushed = *flag != '=';
        report.nothing = *flag == '=';
        return report;
      }
      const bool behind = flag == '!' && (summary.find("fetch first") != std::string::npos ||
                                          summary.find("non-fast-forward") != std::string::npos);
      if (!behind || attempt > 0) {
        if (flag == '!') {
          report.problem = "the remote refused them " + base::blank_controls(summary);
        } else if (pushed.timed_out) {
          report.problem = "the remote did not take them within " + deadline.bound_text();
        } else {
          report.problem = why_failed(pushed);
        }
        return report;
      }
      // Another clone pushed its records first: theirs are merged into ours, then ours go.
      const Fetched fetched = fetch_into(repo_root, std::string(remote), ref, deadline);
      if (fetched.problem) {
        report.problem = *fetched.problem;
        return report;
      }
      std::optional<std::string> problem;
      merge_from(repo_root, shown_remote(remote), ref, deadline, problem);
      if (problem) {
        report.problem = *problem;
        return report;
      }
    }
  } catch (const std::exception& e) {
    exchange_log().debug("records not pushed: {}", e.what());
    report.problem = repo::urls_for_message(e.what());
  }
  return report;
}

std::vector<std::string> remotes_holding(const fs::path& repo_root,
                                         const std::vector<std::string>& commits) {
  std::vector<std::string> out;
  try {
    if (commits.empty()) return out;
    std::vector<std::string> args = {"for-each-ref", "--format=%(refname)"};
    for (const std::string& commit : commits) {
      if (is_object_id(commit)) args.push_back("--contains=" + commit);
    }
    args.emplace_back("refs/remotes/");
    const repo::GitResult held = local_git(repo_root, std::move(args));
    // The remotes' names only where a ref holds them: a commit just made is on none.
    if (!held.ok() || base::is_blank(held.out)) return out;
    const std::vector<std::string> remotes = remote_names(repo_root);
    for (std::string_view line : base::split_lines_basic(held.out)) {
      // refs/remotes/<remote>/<branch>: the longest remote name the ref starts with.
      const std::string_view name =
          base::strip(line).substr(std::string_view("refs/remotes/").size());
      std::optional<std::string> found;
      for (const std::string& remote : remotes) {
        if (name.starts_with(remote + "/") && (!found || remote.size() > found->size()))
          found = remote;
      }
      if (found && std::find(out.begin(), out.end(), *found) == out.end()) out.push_back(*found);
    }
  } catch (const std::exception& e) {
    exchange_log().debug("the remotes holding the commits were not found: {}", e.what());
  }
  return out;
}

void push_in_background(const fs::path& repo_root, const std::string& remote) {
  try {
    const std::optional<repo::git_files::GitDirs> dirs = git_dirs(repo_root);
    const std::string ours = ref_value(repo_root, dirs, std::string(NOTES_REF));
    if (ours.empty() || ours == ref_value(repo_root, dirs, tracking_ref(remote)) ||
        !commit_record::shared(repo_root))
      return;
    const std::optional<std::string> path = base::env_value("PATH");
    const std::optional<std::string> velmor =
        base::find_program("velmor", path.value_or("/usr/local/bin:/usr/bin:/bin"));
    if (!velmor) {
      exchange_log().debug("velmor is not on PATH: the records are not pushed to {}", remote);
      return;
    }
    // The shell ends at once; the push it leaves behind outlives whoever started it.
    base::ProcessRequest request;
    request.argv = {"/bin/sh", "-c",
                    "trap '' HUP; \"$0\" sync --pre-push=\"$1\" </dev/null >/dev/null 2>&1 &",
                    *velmor, remote};
    request.cwd = repo_root;
    request.out_mode = base::StreamMode::discard;
    request.err_mode = base::StreamMode::discard;
    request.timeout = std::chrono::seconds(5);
    const base::ProcessResult started = base::run_process(request);
    if (!started.ok()) exchange_log().debug("the push to {} was not started", remote);
  } catch (const std::exception& e) {
    exchange_log().debug("the push to {} was not started: {}", remote, e.what());
  }
}

void keep_lines_once_on_rewrite(const fs::path& repo_root) {
  const repo::GitResult values =
      local_git(repo_root, {"config", "--get-regexp", "^notes\\.rewrite(ref|mode)$"});
  if (!values.started || values.timed_out || (values.exit_code != 0 && values.exit_code != 1))
    return;
  bool ours = false;
  for (std::string_view line : base::split_lines_basic(values.out)) {
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : base::strip(line.substr(space + 1));
    // A mode someone chose stays; another ref carried would have its notes sorted too.
    if (key == "notes.rewritemode" || value != NOTES_REF) return;
    ours = true;
  }
  if (ours) (void)local_git(repo_root, {"config", "--local", "notes.rewriteMode", "cat_sort_uniq"});
}

Carry carry_on_rewrite(const fs::path& repo_root) {
  Carry carry;
  const repo::GitResult values = local_git(repo_root, {"config", "--get-all", "notes.rewriteRef"});
  if (!values.started || values.timed_out) {
    carry.problem = why_failed(values);
    return carry;
  }
  for (std::string_view line : base::split_lines_basic(values.out)) {
    const std::string_view value = base::strip(line);
    if (value == NOTES_REF) {
      keep_lines_once_on_rewrite(repo_root);
      return carry;
    }
    // A glob of the user's that takes in velmor's ref ("refs/notes/*") carries it already.
    if (value.ends_with("*") && NOTES_REF.starts_with(value.substr(0, value.size() - 1)))
      return carry;
  }
  const repo::GitResult added = local_git(
      repo_root, {"config", "--local", "--add", "notes.rewriteRef", std::string(NOTES_REF)});
  if (!added.ok()) {
    carry.problem = why_failed(added);
    return carry;
  }
  carry.added = true;
  keep_lines_once_on_rewrite(repo_root);
  return carry;
}

bool stop_carrying_on_rewrite(const fs::path& repo_root) {
  const bool carried = local_git(repo_root, {"config", "--local", "--unset-all", "notes.rewriteRef",
                                             "^refs/notes/velmor$"})
                           .ok();
  // The mode set beside it goes too once git carries no notes at all.
  if (carried && !local_git(repo_root, {"config", "--get-all", "notes.rewriteRef"}).ok() &&
      base::strip(local_git(repo_root, {"config", "--local", "notes.rewriteMode"}).out) ==
          "cat_sort_uniq")
    (void)local_git(repo_root, {"config", "--local", "--unset", "notes.rewriteMode"});
  return carried;
}

}  // namespace velmor::services::record_exchange
