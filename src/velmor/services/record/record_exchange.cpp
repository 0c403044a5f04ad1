// Pushing and fetching the records of `refs/notes/velmor`, and set-up's `notes.rewriteRef`.

#include "velmor/services/record/record_exchange.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/git_files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/repo/context.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/record_carry.hpp"
#include "velmor/services/record/record_git.hpp"
#include "velmor/utils/background.hpp"

namespace velmor::services::record_exchange {

namespace fs = std::filesystem;
using commit_record::NOTES_REF;

namespace {

constexpr auto& exchange_log = base::log<"velmor_precommit.services.record_exchange">;

// What is left of an exchange's time, and git run within it.
using Deadline = record_git::TimedGit;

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
  repo::GitRequest request{.args = std::move(full), .cwd = repo_root};
  request.env["GIT_TERMINAL_PROMPT"] = "0";
  request.env["GCM_INTERACTIVE"] = "never";
  return deadline.within(std::move(request));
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
std::optional<base::git_files::GitDirs> git_dirs(const fs::path& repo_root) {
  return base::git_files::locate_as_git(repo_root, base::git_files::Reads::refs);
}

using repo::is_object_id;

std::string ref_value(const fs::path& repo_root,
                      const std::optional<base::git_files::GitDirs>& dirs, const std::string& ref) {
  using Kind = base::git_files::RefValue::Kind;
  const base::git_files::RefValue read =
      dirs ? base::git_files::read_ref(*dirs, ref) : base::git_files::RefValue{};
  if (read.kind == Kind::id) return read.id;
  if (read.kind == Kind::absent) return "";
  return rev_parse(repo_root, ref).value_or("");
}

// ---- fetch and merge ----------------------------------------------------------------------------

// Whether `remote` is the team's, whose records are merged into ours. Another remote's (a fork,
// a second remote, a branch's upstream that is a fork) are never merged, nor pushed on.
bool is_team(const fs::path& repo_root, std::string_view remote) {
  const std::optional<std::string> team = repo::team_remote(repo_root);
  return team && *team == remote;
}

// What the line of a fetch or merge the bound cut says of how to finish it: by hand, where it
// goes on past the bound.
std::string how_to_finish(const Deadline& deadline) {
  return deadline.goes_on_past_bound() ? "" : "; run velmor sync to finish";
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
  out.problem = fetched.timed_out ? "the remote did not send its records within " +
                                        deadline.cut_text() + how_to_finish(deadline)
                                  : why_failed(fetched);
  return out;
}

// Where a merge is put together before it becomes ours: whatever cuts it short leaves
// refs/notes/velmor as it was, and a merge git finished stays here for the next attempt.
constexpr std::string_view kMergingRef = "refs/notes/velmor-merging";

// From this many notes new to this clone on, a merge that ran out of time says the remote holds
// many records.
constexpr std::size_t kManyRecords = 1000;

// A note that two notes trees hold otherwise: the commit it annotates, and the blob each side
// holds of it ("" for none).
struct NoteChange {
  std::string commit;
  std::string from;
  std::string to;
};

// A step of the merge that did not go through, as a run of git that failed says it.
repo::GitResult not_done(std::string why) {
  repo::GitResult result;
  result.started = true;
  result.exit_code = 1;
  result.err = std::move(why);
  return result;
}

repo::GitResult done() {
  repo::GitResult result;
  result.started = true;
  result.exit_code = 0;
  return result;
}

// Hands to `take` each note that `to` holds otherwise than `from` (notes commits or trees), as
// git prints them: what is kept is one entry, however many there are.
template <class Take>
repo::GitResult each_changed_note(const fs::path& repo_root, const std::string& from,
                                  const std::string& to, const Deadline& deadline, Take&& take) {
  // ":<mode> <mode> <blob> <blob> <status>\0<path>\0", a note's path split into fan-out folders.
  std::optional<std::string> head;
  const auto field = [&](std::string_view text) {
    if (!head) {
      head = std::string(text);
      return;
    }
    std::string commit(text);
    std::erase(commit, '/');
    const std::vector<std::string_view> words = base::split_whitespace(*head);
    if (words.size() >= 5 && is_object_id(commit)) {
      // An all-zero blob: that side has no note there.
      NoteChange change{std::move(commit), "", ""};
      if (words[2].find_first_not_of('0') != std::string_view::npos) change.from = words[2];
      if (words[3].find_first_not_of('0') != std::string_view::npos) change.to = words[3];
      take(change);
    }
    head.reset();
  };
  std::string partial;
  repo::GitRequest request{.args = {"diff-tree", "-r", "-z", "--no-renames", from, to},
                           .cwd = repo_root,
                           .timeout = deadline.left()};
  request.on_out = [&](std::string_view bytes) {
    for (std::size_t end = bytes.find('\0'); end != std::string_view::npos;
         end = bytes.find('\0')) {
      if (partial.empty()) {
        field(bytes.substr(0, end));
      } else {
        partial.append(bytes.substr(0, end));
        field(partial);
        partial.clear();
      }
      bytes.remove_prefix(end + 1);
    }
    partial.append(bytes);
  };
  return repo::run_git(std::move(request));
}

// The notes of ours that the merge may leave without a line of ours: the notes either side
// changed since the two last met (their merge bases) that ours holds. Every other note is the
// same on both sides, and so in the merge. What it costs grows with what changed since, not
// with the number of notes; two sides that never met have every note of ours at stake.
struct AtStake {
  std::set<std::string> commits;
  std::optional<std::size_t> remote_new;  // notes the remote's side gained since they met
};
repo::GitResult notes_at_stake(const fs::path& repo_root, const std::string& ours,
                               const std::string& theirs, const std::vector<std::string>& bases,
                               const Deadline& deadline, AtStake& out) {
  std::vector<std::string> from = bases;
  if (from.empty()) {
    const repo::GitResult empty = local_git(repo_root, {"hash-object", "-t", "tree", "/dev/null"});
    if (!empty.ok()) return empty;
    from.emplace_back(base::strip(empty.out));
  }
  for (const std::string& base : from) {
    // Ours changed or added: git may have joined it with theirs.
    repo::GitResult step =
        each_changed_note(repo_root, base, ours, deadline, [&](const NoteChange& change) {
          if (!change.to.empty()) out.commits.insert(change.commit);
        });
    if (!step.ok() || bases.empty()) return step;
    // Theirs changed or removed a note both had: git may have taken theirs.
    std::size_t added = 0;
    std::size_t removed = 0;
    step = each_changed_note(repo_root, base, theirs, deadline, [&](const NoteChange& change) {
      if (change.from.empty()) ++added;
      if (change.to.empty()) ++removed;
      if (!change.from.empty()) out.commits.insert(change.commit);
    });
    if (!step.ok()) return step;
    // A note git moved into another fan-out folder is one removed and one added.
    out.remote_new = std::max(out.remote_new.value_or(0), added - std::min(added, removed));
  }
  return done();
}

struct NoteBlob {
  std::string id;
  std::size_t size = 0;
};

// The note of each of `commits` in the notes tree of `notes` (a notes commit), where it has one.
// git fans a tree's notes out into folders named by the first bytes of the commit's name, as
// deep as their number asks: each depth is asked.
repo::GitResult notes_in(const fs::path& repo_root, const std::string& notes,
                         const std::set<std::string>& commits, const Deadline& deadline,
                         std::map<std::string, NoteBlob>& out) {
  constexpr std::size_t kDepths = 4;
  std::string input;
  for (const std::string& commit : commits) {
    for (std::size_t depth = 0; depth < kDepths; ++depth) {
      input += notes + ":";
      for (std::size_t folder = 0; folder < depth; ++folder)
        input.append(commit, 2 * folder, 2).push_back('/');
      input.append(commit, 2 * depth).push_back('\n');
    }
  }
  repo::GitRequest request{
      .args = {"cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)"},
      .cwd = repo_root,
      .timeout = deadline.left()};
  request.input = std::move(input);
  const repo::GitResult found = repo::run_git(std::move(request));
  if (!found.ok()) return found;
  const std::vector<std::string_view> lines = base::split_lines_basic(found.out);
  if (lines.size() != commits.size() * kDepths) return not_done("git did not find the notes");
  auto line = lines.begin();
  for (const std::string& commit : commits) {
    for (std::size_t depth = 0; depth < kDepths; ++depth, ++line) {
      const std::vector<std::string_view> words = base::split_whitespace(*line);
      const std::optional<std::int64_t> size =
          words.size() == 3 ? base::parse_int(words[2]) : std::nullopt;
      if (words.size() != 3 || words[1] != "blob" || !size || *size < 0 || out.contains(commit))
        continue;
      out[commit] = NoteBlob{std::string(words[0]), static_cast<std::size_t>(*size)};
    }
  }
  return found;
}

// The texts of `blobs` by blob, each read to commit_record::NOTE_CAP at most and then to its last
// whole line: a note of any size is read within that bound. One run of git, its output taken as
// it comes.
repo::GitResult note_texts(const fs::path& repo_root, const std::set<std::string>& blobs,
                           const Deadline& deadline, std::map<std::string, std::string>& out) {
  if (blobs.empty()) return done();
  std::string input;
  for (const std::string& blob : blobs) input += blob + "\n";
  // "<id> blob <size>\n", the blob, "\n"; "<id> missing\n" for none.
  std::string header;
  std::string* text = nullptr;
  std::size_t size = 0;
  std::size_t got = 0;  // of the blob and the line end after it
  bool broken = false;
  repo::GitRequest request{
      .args = {"cat-file", "--batch"}, .cwd = repo_root, .timeout = deadline.left()};
  request.input = std::move(input);
  request.on_out = [&](std::string_view bytes) {
    while (!bytes.empty() && !broken) {
      if (text == nullptr) {
        const std::size_t eol = bytes.find('\n');
        header.append(bytes.substr(0, eol));
        if (eol == std::string_view::npos) return;
        bytes.remove_prefix(eol + 1);
        const std::vector<std::string_view> words = base::split_whitespace(header);
        if (words.size() == 3) {
          const std::optional<std::int64_t> parsed = base::parse_int(words[2]);
          broken = !parsed || *parsed < 0;
          size = static_cast<std::size_t>(parsed.value_or(0));
          got = 0;
          text = &out[std::string(words[0])];
        }
        header.clear();
        continue;
      }
      const std::size_t take = std::min(bytes.size(), size + 1 - got);
      const std::size_t kept = std::min(size, commit_record::NOTE_CAP);
      if (got < kept) text->append(bytes.substr(0, std::min(take, kept - got)));
      got += take;
      bytes.remove_prefix(take);
      if (got == size + 1) {
        if (size > kept) text->erase(text->rfind('\n') + 1);
        text = nullptr;
      }
    }
  };
  const repo::GitResult read = repo::run_git(std::move(request));
  if (read.ok() && (broken || text != nullptr)) return not_done("git did not read the notes");
  return read;
}

// Writes back into `merging` (the merge of `ours` and theirs as git made it) every line of ours
// it lacks: git fast-forwards to a side that dropped one of our lines (`git notes remove`, `notes
// add -f`), and takes that side's note where only it changed. A record's early line (a change's
// telemetry incomplete) that meets its complete form there goes, from either side. A note of the
// merge past commit_record::NOTE_CAP is written back within it, lines that are the same kept
// once, and named in `oversized`. Each note written stays in `merging`, so that an attempt cut
// short by the bound leaves its work to the next. What failed, where something did.
repo::GitResult keep_our_lines(const fs::path& repo_root, const std::string& ours,
                               const std::string& merging, const std::set<std::string>& at_stake,
                               const Deadline& deadline, std::vector<std::string>& oversized) {
  if (at_stake.empty()) return done();
  const std::optional<std::string> merged = rev_parse(repo_root, merging);
  if (!merged) return not_done("the merge is gone");
  std::map<std::string, NoteBlob> ours_notes;
  std::map<std::string, NoteBlob> merged_notes;
  repo::GitResult step = notes_in(repo_root, ours, at_stake, deadline, ours_notes);
  if (step.ok()) step = notes_in(repo_root, *merged, at_stake, deadline, merged_notes);
  if (!step.ok()) return step;
  // Only where the merge holds another note than ours: a note of none of our lines is not read.
  struct Differing {
    std::string commit;
    const NoteBlob* ours;
    const NoteBlob* now;  // none: the merge holds no note of it
  };
  std::vector<Differing> differing;
  for (const auto& [commit, note] : ours_notes) {
    const auto now = merged_notes.find(commit);
    if (now != merged_notes.end() && now->second.id == note.id) continue;
    differing.push_back({commit, &note, now == merged_notes.end() ? nullptr : &now->second});
  }
  // Read a few at a time, so that what is held stays within a few notes' bound however many of
  // them a teammate made large.
  constexpr std::size_t kHeld = 16 * commit_record::NOTE_CAP;
  for (std::size_t from = 0; from < differing.size();) {
    std::set<std::string> blobs;
    std::size_t held = 0;
    std::size_t to = from;
    for (; to < differing.size() && (to == from || held < kHeld); ++to) {
      for (const NoteBlob* note : {differing[to].ours, differing[to].now}) {
        if (note == nullptr || !blobs.insert(note->id).second) continue;
        held += std::min(note->size, commit_record::NOTE_CAP);
      }
    }
    std::map<std::string, std::string> texts;
    step = note_texts(repo_root, blobs, deadline, texts);
    if (!step.ok()) return step;
    for (; from < to; ++from) {
      const Differing& note = differing[from];
      const bool oversize = note.now != nullptr && note.now->size > commit_record::NOTE_CAP;
      step = commit_record::join_note(deadline, merging, note.commit,
                                      note.now != nullptr ? texts[note.now->id] : std::string(),
                                      texts[note.ours->id], oversize);
      if (!step.ok()) return step;
      if (oversize) oversized.push_back(note.commit);
    }
  }
  return done();
}

// The merge bases of two notes commits, as git's merge takes them, into `out`; none for sides
// that never met.
repo::GitResult merge_bases(const fs::path& repo_root, const std::string& ours,
                            const std::string& theirs, std::vector<std::string>& out) {
  repo::GitResult found = local_git(repo_root, {"merge-base", "--all", ours, theirs});
  // Status 1 without a word: no base.
  if (found.started && !found.timed_out && found.exit_code == 1 && base::is_blank(found.err))
    found.exit_code = 0;
  for (std::string_view line : base::split_lines_basic(found.out)) {
    if (is_object_id(base::strip(line))) out.emplace_back(base::strip(line));
  }
  return found;
}

// Whether `merging` holds both `ours` and `theirs`: their merge, made by git before an earlier
// attempt ran out of time.
bool holds_both(const fs::path& repo_root, const std::string& merging, const std::string& ours,
                const std::string& theirs) {
  const repo::GitResult outside =
      local_git(repo_root, {"rev-list", "-n", "1", ours, theirs, "^" + merging, "--"});
  return outside.ok() && base::strip(outside.out).empty();
}

// What the merge says of the remote's notes past commit_record::NOTE_CAP.
std::string oversized_words(const std::vector<std::string>& commits) {
  const std::string which = commits.size() == 1
                                ? "its note of " + commits.front().substr(0, 7) + " holds"
                                : "its notes of " + commits.front().substr(0, 7) + " and " +
                                      std::to_string(commits.size() - 1) + " more hold";
  return which + " more than 1 MiB: only the first 1 MiB was merged";
}

// How far a merge got, for the line that says it failed.
struct MergeProgress {
  std::optional<AtStake> at_stake;  // once known
  bool kept = false;                // git's merge stays in `merging` for the next attempt
};

// Why the merge of `remote`'s records failed at `result`: git's words, or the time it took.
std::string merge_failure(const std::string& remote, const repo::GitResult& result,
                          const Deadline& deadline, const MergeProgress& progress) {
  if (!result.timed_out && deadline.left().count() > 0)
    return "the records of " + remote + " were not merged: " + why_failed(result);
  std::string line =
      "merging " + remote + "'s records into yours took more than " + deadline.cut_text();
  const std::optional<std::size_t> count =
      progress.at_stake ? progress.at_stake->remote_new : std::nullopt;
  if (progress.at_stake && (!count || *count >= kManyRecords)) {
    line += ": " + remote + " holds " + (count ? std::to_string(*count) : "many") +
            " records new to this clone";
  }
  if (progress.kept) line += "; what git merged is kept for the next attempt";
  return line + how_to_finish(deadline);
}

// git's merge of `ours` into `theirs`, made in `merging`; `merging` is gone again where it
// failed. Ours goes into theirs, not theirs into ours: git then rewrites only the folders of
// the notes tree that ours changes, and the push that follows sends those alone.
repo::GitResult git_merge_aside(const fs::path& repo_root, const std::string& merging,
                                const std::string& ours, const std::string& theirs,
                                const Deadline& deadline) {
  repo::GitResult step = local_git(repo_root, {"update-ref", merging, theirs});
  if (step.ok()) {
    step = commit_record::merge_notes(deadline, merging, ours);
  }
  if (!step.ok()) (void)local_git(repo_root, {"update-ref", "-d", merging});
  return step;
}

// Merges the fetched notes ref into ours; whether ours changed. Every line of both sides stays:
// the records of other commits are added, one commit's different records are joined, and a line
// of ours the other side dropped is kept. A note of theirs past commit_record::NOTE_CAP is
// merged within it and named in `notice`.
bool merge_from(const fs::path& repo_root, const std::string& remote, const std::string& ref,
                const Deadline& deadline, std::optional<std::string>& problem,
                std::optional<std::string>& notice) {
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
  const std::string merging(kMergingRef);
  MergeProgress progress;
  const auto failed = [&](const repo::GitResult& result) {
    problem = merge_failure(remote, result, deadline, progress);
    return false;
  };
  if (!before) {
    const repo::GitResult taken = commit_record::move_notes(repo_root, *theirs, "");
    if (!taken.ok()) return failed(taken);
    return true;
  }
  std::vector<std::string> bases;
  const repo::GitResult met = merge_bases(repo_root, *before, *theirs, bases);
  if (!met.ok()) return failed(met);
  // Theirs is part of ours already.
  if (bases.size() == 1 && bases.front() == *theirs) return false;
  AtStake found;
  const repo::GitResult changed =
      notes_at_stake(repo_root, *before, *theirs, bases, deadline, found);
  if (!changed.ok()) return failed(changed);
  progress.at_stake = std::move(found);
  // Put together aside, then made ours at once (unless another writer moved ours meanwhile).
  progress.kept = holds_both(repo_root, merging, *before, *theirs);
  if (!progress.kept) {
    const repo::GitResult merged = git_merge_aside(repo_root, merging, *before, *theirs, deadline);
    if (!merged.ok()) return failed(merged);
    progress.kept = true;
  }
  // The merge is made: what is left is of our own lines (their check, the ref moved), and is
  // finished with time of its own, so that a merge that took the bound is not thrown away; the
  // line then says it took long.
  const Deadline finishing(repo_root, deadline.bound(),
                           std::max<std::chrono::milliseconds>(deadline.bound(), deadline.left()));
  // The check of the merge: a note holding none of our lines is not read.
  std::vector<std::string> oversized;
  if (const repo::GitResult checked = keep_our_lines(
          repo_root, *before, merging, progress.at_stake->commits, finishing, oversized);
      !checked.ok())
    return failed(checked);
  const std::optional<std::string> result = rev_parse(repo_root, merging);
  const repo::GitResult taken =
      commit_record::move_notes(repo_root, result.value_or(*before), *before);
  (void)local_git(repo_root, {"update-ref", "-d", merging});
  if (!taken.ok()) {
    progress.kept = false;
    return failed(taken);
  }
  if (!oversized.empty()) notice = oversized_words(oversized);
  if (deadline.past_bound()) {
    const std::string slow =
        "done in " + deadline.elapsed_text() + ", past its " + deadline.bound_text() + " bound";
    notice = notice ? *notice + "; " + slow : slow;
  }
  return result != before;
}

// What git's porcelain output of a push says of the ref pushed ("<flag>\t<from>:<to>\t<summary>",
// the flag "!" for a refused ref); no flag where it names none.
struct PushedRef {
  std::optional<char> flag;
  std::string summary;

  // Refused as behind the remote: another clone pushed its records first, before git asked
  // or while the remote updated its ref (refused there, its lock taken or the ref moved).
  bool behind() const {
    return flag == '!' && (summary.find("fetch first") != std::string::npos ||
                           summary.find("non-fast-forward") != std::string::npos ||
                           summary.find("failed to update ref") != std::string::npos ||
                           summary.find("cannot lock ref") != std::string::npos);
  }
};

PushedRef pushed_ref(std::string_view out, const std::string& spec) {
  PushedRef pushed;
  for (std::string_view line : base::split_lines_basic(out)) {
    const std::size_t tab = line.find('\t');
    if (tab != 1 || line.substr(2, spec.size()) != spec) continue;
    pushed.flag = line[0];
    pushed.summary = std::string(base::strip(line.substr(2 + spec.size())));
  }
  return pushed;
}

// Why a push did not go, as the hook's line says it.
std::string push_failure(const PushedRef& ref, const repo::GitResult& pushed,
                         const Deadline& deadline) {
  if (ref.flag == '!') return "the remote refused them " + base::blank_controls(ref.summary);
  if (pushed.timed_out) return "the remote did not take them within " + deadline.bound_text();
  return why_failed(pushed);
}

// ---- what a push sends ------------------------------------------------------------------------

// Beside git's files: the exchanges after which a remote held every record of ours that could
// go there, a line "<its tracking ref> <our notes commit> <its notes commit> <held> <branches>"
// each, <held> 1 where records waited for their commits to go, <branches> what this clone knew
// of the remote's branches then. A cache: where it is lost, the next push looks again.
constexpr std::string_view kSentFile = "velmor-records-sent";
constexpr std::uintmax_t kSentFileCap = 1 << 20;
constexpr std::uintmax_t kPackedRefsCap = std::uintmax_t{256} << 20;

// What this clone knows of `remote`'s branches, read from git's files without running git: a
// digest of its remote-tracking refs, loose and packed. A URL has none here.
std::string branches_seen(const base::git_files::GitDirs& dirs, std::string_view remote) {
  if (!plain_remote_name(remote)) return "none";
  const std::string prefix = "refs/remotes/" + std::string(remote) + "/";
  std::vector<std::string> seen;
  std::error_code ec;
  for (auto entry = fs::recursive_directory_iterator(dirs.common / prefix, ec);
       !ec && entry != fs::recursive_directory_iterator(); entry.increment(ec)) {
    if (!entry->is_regular_file(ec)) continue;
    seen.push_back(entry->path().string() + " " +
                   base::read_file_capped(entry->path(), 4096).value_or("?"));
  }
  std::sort(seen.begin(), seen.end());
  std::string all = base::join(seen, "\n");
  if (const std::optional<std::string> packed =
          base::read_file_capped(dirs.common / "packed-refs", kPackedRefsCap)) {
    for (std::string_view line : base::split_lines_basic(*packed)) {
      if (line.find(" " + prefix) != std::string_view::npos) all.append(line).push_back('\n');
    }
  }
  return base::sha256_hex(all).substr(0, 16);
}

// Whether the remote whose notes this clone keeps in `ref` held every record of ours (`ours`)
// that could go there when its notes were `theirs`, as they still are: every one, or the rest
// wait for commits that neither its branches as this clone knows them nor this push (`sending`)
// brought there since.
bool all_sent(const std::optional<base::git_files::GitDirs>& dirs, std::string_view remote,
              const std::string& ref, const std::string& ours, const std::string& theirs,
              const std::vector<std::string>& sending) {
  if (!dirs || ours.empty() || theirs.empty()) return false;
  const std::optional<std::string> text =
      base::read_file_capped(dirs->common / kSentFile, kSentFileCap);
  if (!text) return false;
  const std::string start = ref + " " + ours + " " + theirs + " ";
  for (std::string_view line : base::split_lines_basic(*text)) {
    if (!line.starts_with(start)) continue;
    const std::vector<std::string_view> words = base::split_whitespace(line);
    if (words.size() != 5) return false;
    return words[3] == "0" || (sending.empty() && words[4] == branches_seen(*dirs, remote));
  }
  return false;
}

void mark_all_sent(const fs::path& repo_root, std::string_view remote, const std::string& ref,
                   const std::string& ours, const std::string& theirs, bool held_back) {
  const std::optional<base::git_files::GitDirs> dirs = git_dirs(repo_root);
  if (!dirs || ours.empty() || theirs.empty()) return;
  const fs::path file = dirs->common / kSentFile;
  std::string kept;
  if (const std::optional<std::string> text = base::read_file_capped(file, kSentFileCap)) {
    for (std::string_view line : base::split_lines_basic(*text)) {
      if (!base::is_blank(line) && !line.starts_with(ref + " ")) kept.append(line).push_back('\n');
    }
  }
  kept += ref + " " + ours + " " + theirs + " " + (held_back ? "1" : "0") + " " +
          branches_seen(*dirs, remote) + "\n";
  if (!base::atomic_write(file, kept)) exchange_log().debug("{} not written", file.string());
}

// A note of ours that goes to a remote: its commit, our blob, and the remote's ("" for none).
struct Outgoing {
  std::string commit;
  std::string ours;
  std::string theirs;
};

struct Sending {
  std::vector<Outgoing> notes;
  std::size_t held_back = 0;  // of commits the remote neither holds nor gets with this push
};

// The notes of ours (`ours`) that the remote's notes (`theirs`, as last fetched; none: it holds
// none this clone knows of) lack or hold otherwise, of the commits it holds (its branches as this
// clone last saw them) or gets with this push (`sending`): the rest go with the push that takes
// their commit. The two notes trees' difference, then one walk of git for which of those commits
// the remote's branches reach: the cost grows with what differs, not with the number of notes.
repo::GitResult what_goes(const fs::path& repo_root, std::string_view remote,
                          const std::string& ours, const std::string& theirs,
                          const std::vector<std::string>& sending, const Deadline& deadline,
                          Sending& out) {
  // A note that one side keeps in another fan-out folder is one removed and one added.
  std::map<std::string, std::pair<std::string, std::string>> sides;  // ours, theirs
  const std::string from = theirs.empty() ? std::string(repo::empty_tree(ours)) : theirs;
  repo::GitResult step =
      each_changed_note(repo_root, from, ours, deadline, [&](const NoteChange& change) {
        auto& side = sides[change.commit];
        if (!change.to.empty()) side.first = change.to;
        if (!change.from.empty()) side.second = change.from;
      });
  if (!step.ok()) return step;
  std::erase_if(sides, [](const auto& one) {
    return one.second.first.empty() || one.second.first == one.second.second;
  });
  if (sides.empty()) return step;
  // Of those, the commits this clone holds: a note of a commit it lacks goes nowhere from here.
  std::string input;
  for (const auto& [commit, side] : sides) input += commit + "\n";
  repo::GitRequest kinds{.args = {"cat-file", "--batch-check=%(objectname) %(objecttype)"},
                         .cwd = repo_root,
                         .timeout = deadline.left()};
  kinds.input = std::move(input);
  step = repo::run_git(std::move(kinds));
  if (!step.ok()) return step;
  std::set<std::string> commits;
  for (std::string_view line : base::split_lines_basic(step.out)) {
    const std::vector<std::string_view> words = base::split_whitespace(line);
    if (words.size() == 2 && words[1] == "commit") commits.emplace(words[0]);
  }
  // Those no branch of the remote's and nothing this push sends reaches.
  std::set<std::string> away;
  if (!commits.empty()) {
    std::vector<std::string> args = {"rev-list", "--stdin", "--not"};
    if (plain_remote_name(remote))
      args.push_back("--glob=refs/remotes/" + std::string(remote) + "/*");
    for (const std::string& commit : sending) {
      if (is_object_id(commit)) args.push_back(commit);
    }
    std::string listed;
    for (const std::string& commit : commits) listed += commit + "\n";
    repo::GitRequest walk{.args = std::move(args), .cwd = repo_root, .timeout = deadline.left()};
    walk.input = std::move(listed);
    walk.on_out = [&, lines = base::LineStream()](std::string_view bytes) mutable {
      lines.feed(bytes, [&](std::string_view line) {
        const std::string id(base::strip(line));
        if (commits.contains(id)) away.insert(id);
      });
    };
    step = repo::run_git(std::move(walk));
    if (!step.ok()) return step;
  }
  for (auto& [commit, side] : sides) {
    if (commits.contains(commit) && !away.contains(commit)) {
      out.notes.push_back({commit, std::move(side.first), std::move(side.second)});
    } else {
      ++out.held_back;
    }
  }
  return step;
}

// The notes commit that goes to the remote, put together aside: the remote's notes (`theirs`,
// its only parent: never ours, whose history holds the notes of commits not pushed) with `notes`
// on top, where the remote holds a note of the commit too the lines of both, each once. Its id in
// `made`, none when it would add nothing. One run of git fast-import, which keeps git's fan-out
// of the notes tree and moves no ref.
repo::GitResult notes_on_top(const fs::path& repo_root, const std::string& theirs,
                             const std::vector<Outgoing>& notes, const Deadline& deadline,
                             std::string& made, std::vector<std::string>& oversized) {
  std::set<std::string> blobs;
  std::string sizes;
  for (const Outgoing& note : notes) {
    if (note.theirs.empty()) continue;
    blobs.insert(note.ours);
    blobs.insert(note.theirs);
    sizes += note.theirs + "\n";
  }
  std::map<std::string, std::string> texts;
  repo::GitResult step = note_texts(repo_root, blobs, deadline, texts);
  if (!step.ok()) return step;
  // A note of theirs past commit_record::NOTE_CAP is joined within it, as a merge joins it, and
  // named.
  std::set<std::string> large;
  if (!sizes.empty()) {
    repo::GitRequest check{.args = {"cat-file", "--batch-check=%(objectname) %(objectsize)"},
                           .cwd = repo_root,
                           .timeout = deadline.left()};
    check.input = std::move(sizes);
    step = repo::run_git(std::move(check));
    if (!step.ok()) return step;
    for (std::string_view line : base::split_lines_basic(step.out)) {
      const std::vector<std::string_view> words = base::split_whitespace(line);
      const std::optional<std::int64_t> size =
          words.size() == 2 ? base::parse_int(words[1]) : std::nullopt;
      if (size && static_cast<std::uint64_t>(*size) > commit_record::NOTE_CAP)
        large.emplace(words[0]);
    }
  }
  const std::string message = "Notes sent by velmor\n";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  constexpr std::string_view kScratch = "refs/velmor/sending";
  std::string stream = "commit " + std::string(kScratch) + "\nmark :1\ncommitter " +
                       std::string(commit_record::NOTES_COMMITTER_NAME) + " <" +
                       std::string(commit_record::NOTES_COMMITTER_EMAIL) + "> " +
                       std::to_string(now.count()) + " +0000\ndata " +
                       std::to_string(message.size()) + "\n" + message;
  if (!theirs.empty()) stream += "from " + theirs + "\n";
  std::size_t added = 0;
  for (const Outgoing& note : notes) {
    if (note.theirs.empty()) {
      stream += "N " + note.ours + " " + note.commit + "\n";
      ++added;
      continue;
    }
    const std::string& held = texts[note.theirs];
    const std::string text = commit_record::joined_note(held, texts[note.ours]);
    if (text == held) continue;
    if (large.contains(note.theirs)) oversized.push_back(note.commit);
    stream += "N inline " + note.commit + "\ndata " + std::to_string(text.size()) + "\n" + text;
    stream += "\n";
    ++added;
  }
  if (added == 0) return done();
  // The commit's id, and no ref left behind: the branch fast-import made is dropped again.
  stream += "\nget-mark :1\nreset " + std::string(kScratch) + "\n\n";
  repo::GitRequest request{.args = {"fast-import", "--quiet"}, .cwd = repo_root};
  request.input = std::move(stream);
  step = deadline.within(std::move(request));
  const std::string_view id = base::strip(step.out);
  if (!step.ok()) return step;
  if (!is_object_id(id)) return not_done("git fast-import did not make the notes commit");
  made = std::string(id);
  return step;
}

// Why what goes to a remote could not be put together.
std::string not_put_together(const repo::GitResult& result, const Deadline& deadline) {
  if (result.timed_out || deadline.left().count() == 0)
    return "they were not ready to go within " + deadline.bound_text();
  return why_failed(result);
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
                          std::chrono::milliseconds bound, const PastBoundSay& past_bound) {
  FetchReport report;
  // By hand, git goes on past the bound: only a remote that never answers is cut.
  const Deadline deadline =
      past_bound
          ? Deadline(repo_root, bound, std::max<std::chrono::milliseconds>(bound, BY_HAND_LIMIT))
          : Deadline(repo_root, bound);
  try {
    // A clone set up before git was told to keep lines once is told now.
    keep_lines_once_on_rewrite(repo_root);
    const bool named = remote && !remote->empty();
    if (!named) remote = repo::team_remote(repo_root);
    if (!remote) return report;
    report.remote = *remote;
    const std::string ref = tracking_ref(*remote);
    {
      // Said once where the fetch or its merge is still at it when the bound passes.
      std::atomic<bool> merging = false;
      std::optional<record_git::PastBound> said;
      if (past_bound) {
        said.emplace(bound, [&past_bound, &merging, shown = shown_remote(*remote), &deadline] {
          past_bound((merging ? "merging " : "fetching ") + shown +
                     "'s commit records takes more than " + deadline.bound_text() + ": " +
                     (merging ? shown + " holds many" : "it may hold many") +
                     " new to this clone; going on until they are in");
        });
      }
      const Fetched fetched = fetch_into(repo_root, *remote, ref, deadline);
      report.absent = fetched.absent;
      report.problem = fetched.problem;
      merging = true;
      // Another remote's records stay beside ours: record_carry reads them for its pull
      // requests' own commits alone.
      if (!fetched.absent && !fetched.problem && (!named || is_team(repo_root, *remote)))
        report.merged = merge_from(repo_root, shown_remote(*remote), ref, deadline, report.problem,
                                   report.notice);
    }
    // One bound for the fetch and the carry: the carry has what the fetch left of it (by hand
    // too), and never less than a tenth of it, so that a merge that took the bound up does not
    // stop a carry with little to do.
    const record_carry::CarryReport carried =
        record_carry::carry(repo_root, {.remote = *remote,
                                        .bound = std::max(deadline.left_of_bound(), bound / 10),
                                        .whole_bound = bound});
    report.carried = carried.commits;
    report.copied = carried.copied;
    report.carry_problem = carried.problem;
  } catch (const std::exception& e) {
    exchange_log().debug("records not fetched: {}", e.what());
    report.problem = repo::urls_for_message(e.what());
  }
  return report;
}

PushReport push_records(const fs::path& repo_root, std::string_view remote,
                        std::chrono::milliseconds bound, const std::vector<std::string>& sending) {
  PushReport report;
  try {
    if (remote.empty()) {
      report.nothing = true;
      return report;
    }
    // Carrying has a share of the bound of its own; the push keeps the rest whatever carrying
    // took, and its time counts from the start, so that a line saying how long it took says the
    // whole of it.
    const std::chrono::milliseconds share = bound / 3;
    const auto started = std::chrono::steady_clock::now();
    (void)record_carry::carry(
        repo_root, {.remote = std::string(remote), .bound = share, .only_when_moved = true});
    const auto carrying = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const Deadline deadline(repo_root, bound, bound - std::min(carrying, share));
    // The refs first: most pushes find the remote holding our records already, and that is a
    // few small files to read.
    const std::string ref = tracking_ref(remote);
    const std::optional<base::git_files::GitDirs> dirs = git_dirs(repo_root);
    const std::string ours = ref_value(repo_root, dirs, std::string(NOTES_REF));
    const std::string known = ref_value(repo_root, dirs, ref);
    if (ours.empty() || ours == known || all_sent(dirs, remote, ref, ours, known, sending)) {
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
    const bool team = is_team(repo_root, remote);
    // Clones pushing at the same moment each lose a race now and then: a few attempts, all
    // within the deadline.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const std::string mine = rev_parse(repo_root, std::string(NOTES_REF)).value_or(ours);
      const std::string theirs = rev_parse(repo_root, ref).value_or("");
      Sending going;
      std::string made;
      std::vector<std::string> oversized;
      repo::GitResult step = what_goes(repo_root, remote, mine, theirs, sending, deadline, going);
      if (step.ok()) step = notes_on_top(repo_root, theirs, going.notes, deadline, made, oversized);
      if (!step.ok()) {
        report.problem = not_put_together(step, deadline);
        return report;
      }
      if (made.empty()) {
        report.nothing = true;
        mark_all_sent(repo_root, remote, ref, mine, theirs, going.held_back > 0);
        return report;
      }
      const std::string spec = made + ":" + std::string(NOTES_REF);
      // --no-verify: this push must not run the pre-push hook that runs it. No force: theirs
      // stay below ours.
      const repo::GitResult pushed = network_git(
          repo_root,
          {"push", "--no-verify", "--porcelain", "--end-of-options", std::string(remote), spec},
          deadline);
      const PushedRef answer = pushed_ref(pushed.out, spec);
      if (pushed.ok() && answer.flag && *answer.flag != '!') {
        (void)local_git(repo_root, {"update-ref", ref, made, theirs});
        report.pushed = *answer.flag != '=';
        report.nothing = *answer.flag == '=';
        if (!oversized.empty()) report.notice = oversized_words(oversized);
        std::string now_ours = mine;
        // The team's records, ours among them now, are merged into ours: the next merge of
        // theirs starts from here. What it could not finish waits for the next fetch.
        if (team) {
          std::optional<std::string> problem;
          std::optional<std::string> notice;
          merge_from(repo_root, shown_remote(remote), ref, deadline, problem, notice);
          for (const std::optional<std::string>& said : {notice, problem}) {
            if (said && said != report.notice)
              report.notice = report.notice ? *report.notice + "; " + *said : *said;
          }
          now_ours = rev_parse(repo_root, std::string(NOTES_REF)).value_or(mine);
        }
        mark_all_sent(repo_root, remote, ref, now_ours, made, going.held_back > 0);
        return report;
      }
      if (!answer.behind() || attempt + 1 == kAttempts) {
        report.problem = push_failure(answer, pushed, deadline);
        return report;
      }
      // The remote's records moved since this clone last saw them (another clone pushed first):
      // fetched beside ours, and ours go on top of them once more. Nothing of theirs is taken
      // into ours here: the team's are merged once ours are there.
      const Fetched fetched = fetch_into(repo_root, std::string(remote), ref, deadline);
      if (fetched.problem) {
        report.problem = fetched.problem;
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

std::optional<std::string> branch_push_remote(const fs::path& repo_root) {
  try {
    const repo::GitResult branch = local_git(repo_root, {"symbolic-ref", "-q", "HEAD"});
    const std::string_view name = base::strip(branch.out);
    if (!branch.ok() || !name.starts_with("refs/heads/")) return std::nullopt;
    const repo::GitResult where =
        local_git(repo_root, {"for-each-ref", "--format=%(push:remotename)", std::string(name)});
    const std::string_view remote = base::strip(where.out);
    if (!where.ok() || remote.empty() || remote == ".") return std::nullopt;
    return std::string(remote);
  } catch (const std::exception& e) {
    exchange_log().debug("where the branch goes was not found: {}", e.what());
    return std::nullopt;
  }
}

void push_in_background(const fs::path& repo_root, const std::string& remote) {
  try {
    const std::optional<base::git_files::GitDirs> dirs = git_dirs(repo_root);
    const std::string ours = ref_value(repo_root, dirs, std::string(NOTES_REF));
    const std::string ref = tracking_ref(remote);
    const std::string known = ref_value(repo_root, dirs, ref);
    if (ours.empty() || ours == known || all_sent(dirs, remote, ref, ours, known, {}) ||
        !commit_record::shared(repo_root))
      return;
    // The push outlives whoever started it.
    if (!utils::background::start_velmor({"sync", "--pre-push=" + remote}, repo_root))
      exchange_log().debug("the push to {} was not started", remote);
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
