// The notes of `refs/notes/velmor`: a commit's note read, many read at once, a record written as
// the note of its commit (and kept to be written later when git cannot take it now).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/git_files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/local_config.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/commit_record_internal.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::commit_record {

namespace fs = std::filesystem;

namespace {

constexpr auto& notes_log = base::log<"velmor_precommit.services.commit_record">;

constexpr std::size_t kNoteCap = NOTE_CAP;
constexpr std::string_view kPendingPrefix = "note-";
// The judgements this clone wrote records of lately, "<commit> <judged_at>" a line, the newest
// last, and how large that list grows before its older half goes.
constexpr std::string_view kJudgedName = "noted";
constexpr std::uintmax_t kJudgedCap = 64 * 1024;

using repo::is_object_id;

// git's words when it has no identity to write a commit with.
bool lacks_identity(std::string_view err) {
  for (std::string_view words : {"Please tell me who you are", "identity unknown",
                                 "unable to auto-detect email", "empty ident name"}) {
    if (err.find(words) != std::string_view::npos) return true;
  }
  return false;
}

std::string first_error_line(const repo::GitResult& result) {
  if (!result.started) return "cannot run git: " + result.start_error;
  if (result.timed_out) return "git ran out of time";
  for (std::string_view line : base::split_lines_basic(result.err)) {
    const std::string_view text = base::strip(line);
    if (!text.empty() && !text.starts_with("hint:")) return base::blank_controls(text);
  }
  return "git failed (exit status " + std::to_string(result.exit_code) + ")";
}

// The note's text as it stands in `ref`; nullopt when the commit has none (or git cannot tell).
std::optional<std::string> note_text(const fs::path& repo_root, std::string_view commit,
                                     std::string_view ref = NOTES_REF) {
  repo::GitResult shown =
      repo::run_git({.args = {"notes", "--ref", std::string(ref), "show", std::string(commit)},
                     .cwd = repo_root,
                     .timeout = std::chrono::seconds(10),
                     .limit = kNoteCap});
  if (!shown.ok()) return std::nullopt;
  // A note past the cap: its whole lines only, so that a note written back holds no half line.
  if (shown.cut) shown.out.erase(shown.out.rfind('\n') + 1);
  return std::move(shown.out);
}

// The folder where a record waits whose note git did not take: beside the end of commits' own.
fs::path pending_file(const fs::path& repo_root, std::string_view commit) {
  return paths::commits_dir(repo_root) / (std::string(kPendingPrefix) + std::string(commit));
}

// The record's line, then why git did not take it (a line no reader takes for a record).
void keep_pending(const fs::path& repo_root, const Record& record, const std::string& why) {
  try {
    (void)base::open_private_dir_beneath(repo_root, paths::commits_dir(fs::path()));
    base::atomic_write_or_throw(
        pending_file(repo_root, record.commit),
        record.to_line() + "\n" + base::dump_json_strict(Json{{"why", why}}) + "\n", 0600);
  } catch (const std::exception& e) {
    notes_log().debug("the record of {} is not kept either: {}", record.commit, e.what());
  }
}

void drop_pending(const fs::path& repo_root, std::string_view commit) {
  std::error_code ec;
  fs::remove(pending_file(repo_root, commit), ec);
}

// The judgements of `commit` whose records this clone wrote lately.
using Judgements = std::multimap<std::string, std::string>;

// A note's text as every writer keeps it: the lines of `texts` in their order, each once, and a
// line its complete form supersedes left out; with `record`, its line in place of this clone's
// own earlier line of the commit (of its judgement, or of one in `earlier`: a judgement cut short
// before its commit was marked judged, made again now), last.
std::string kept_note(std::initializer_list<std::string_view> texts, const Record* record = nullptr,
                      const Judgements* earlier = nullptr) {
  const auto earlier_own = [&](const Record& line) {
    if (line.commit != record->commit) return false;
    if (line.judged_at == record->judged_at) return true;
    if (earlier == nullptr) return false;
    const auto [from, to] = earlier->equal_range(line.commit);
    return std::any_of(from, to, [&](const auto& one) { return one.second == line.judged_at; });
  };
  std::vector<std::string_view> lines;
  std::vector<std::optional<Record>> records;
  std::unordered_set<std::string_view> seen;
  for (std::string_view text : texts) {
    for (std::string_view line : base::split_lines_basic(text)) {
      if (base::is_blank(line) || !seen.insert(line).second) continue;
      NoteRead read = parse_note(line);
      std::optional<Record> one;
      if (read.records.size() == 1) one = std::move(read.records.front());
      if (record != nullptr && one && earlier_own(*one)) continue;
      lines.push_back(line);
      records.push_back(std::move(one));
    }
  }
  const std::string own = record != nullptr ? record->to_line() : std::string();
  if (record != nullptr) {
    lines.emplace_back(own);
    records.emplace_back(*record);
  }
  std::vector<const Record*> read;
  for (const std::optional<Record>& one : records) {
    if (one) read.push_back(&*one);
  }
  const std::vector<bool> gone = superseded(read);
  std::string out;
  for (std::size_t i = 0, at = 0; i < lines.size(); ++i) {
    if (records[i] && gone[at++]) continue;
    out.append(lines[i]);
    out += '\n';
  }
  return out;
}

// A note's text as git holds it, its blank lines left out.
std::string plain_note(std::string_view text) {
  std::string out;
  for (std::string_view line : base::split_lines_basic(text)) {
    if (base::is_blank(line)) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

// `git <args>` for the notes ref within `git`'s time, with velmor's identity where git finds none
// of the user's.
repo::GitResult notes_git(const record_git::TimedGit& git, std::vector<std::string> args,
                          std::optional<std::string> input = std::nullopt) {
  repo::GitRequest request{.args = args};
  request.input = input;
  repo::GitResult result = git.within(std::move(request));
  if (result.ok() || !lacks_identity(result.err)) return result;
  repo::GitRequest again{.args = std::move(args)};
  again.input = std::move(input);
  for (const char* who : {"AUTHOR", "COMMITTER"}) {
    again.env[std::string("GIT_") + who + "_NAME"] = std::string(NOTES_COMMITTER_NAME);
    again.env[std::string("GIT_") + who + "_EMAIL"] = std::string(NOTES_COMMITTER_EMAIL);
  }
  return git.within(std::move(again));
}

repo::GitResult done() {
  repo::GitResult result;
  result.started = true;
  result.exit_code = 0;
  return result;
}

}  // namespace

// ---- the lock ---------------------------------------------------------------------------------

struct NotesLock::Held {
  utils::filelock::Lock lock;
};

namespace {

// How many notes locks this thread holds: while it holds one, no other velmor writes the ref made
// aside for the next swap (aside() below).
thread_local int notes_locks_here = 0;

// The folder git keeps the repository's refs in: the common git folder, shared by worktrees.
// Read from git's own files where they leave git no other answer, else asked of git.
std::optional<fs::path> common_git_dir(const fs::path& repo_root) {
  if (const std::optional<base::git_files::GitDirs> dirs =
          base::git_files::locate_as_git(repo_root, base::git_files::Reads::refs))
    return dirs->common;
  const repo::GitResult asked =
      repo::run_git({.args = {"rev-parse", "--path-format=absolute", "--git-common-dir"},
                     .cwd = repo_root,
                     .timeout = std::chrono::seconds(10)});
  const std::string_view dir = base::strip(asked.out);
  if (!asked.ok() || dir.empty()) return std::nullopt;
  return fs::path(std::string(dir));
}

}  // namespace

NotesLock::NotesLock(const fs::path& repo_root, std::chrono::milliseconds wait)
    : held_(std::make_unique<Held>()) {
  try {
    if (const std::optional<fs::path> dir = common_git_dir(repo_root))
      held_->lock = utils::filelock::locked(*dir / "velmor-notes", wait, 0600);
  } catch (const std::exception& e) {
    notes_log().debug("the notes lock was not taken: {}", e.what());
  }
  if (held_->lock.held()) ++notes_locks_here;
}

NotesLock::~NotesLock() {
  if (held_->lock.held()) --notes_locks_here;
}

bool NotesLock::held() const { return held_->lock.held(); }

// ---- reading ----------------------------------------------------------------------------------

CommitRecords records_of(std::string_view commit, NoteRead read) {
  CommitRecords out;
  out.skipped = read.skipped;
  for (Record& record : read.records) {
    (record.commit == commit ? out.own : out.carried).push_back(std::move(record));
  }
  return out;
}

NoteRead read_note(const fs::path& repo_root, std::string_view commit) {
  if (!is_object_id(commit)) return {};
  const std::optional<std::string> text = note_text(repo_root, commit);
  return text ? parse_note(*text) : NoteRead{};
}

namespace {

// `git log` printing "<id>\n<note>" for each of `commits` (object ids), NUL between, in their
// order (git prints a NUL inside a note as a line's end).
repo::GitResult list_notes(const fs::path& repo_root,
                           const std::vector<const std::string*>& commits) {
  std::string input;
  for (const std::string* commit : commits) input += *commit + "\n";
  // git's own notes lookup reads the notes tree's folders only where the commits asked for fall,
  // so the time grows with their number, not with the number of notes.
  repo::GitRequest request{.args = {"log", "--no-walk=unsorted", "--stdin", "-z", "--no-color",
                                    "--no-show-signature", "--encoding=UTF-8", "--no-notes",
                                    "--notes=" + std::string(NOTES_REF), "--format=%H%n%N"},
                           .cwd = repo_root,
                           .timeout = std::chrono::seconds(30),
                           .limit = (kNoteCap + 4096) * commits.size()};
  request.input = std::move(input);
  request.keep_errors = true;
  return repo::run_git(std::move(request));
}

// The note of `commit` in what list_notes printed, `rest` moved past it: empty when it has none,
// nullopt when the piece is not that commit's.
std::optional<std::string_view> next_note(std::string_view& rest, const std::string& commit) {
  const std::size_t end = rest.find('\0');
  std::string_view piece = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (!piece.starts_with(commit) || piece.size() <= commit.size() || piece[commit.size()] != '\n')
    return std::nullopt;
  return piece.substr(commit.size() + 1);
}

}  // namespace

NotesRead read_notes(const fs::path& repo_root, const std::vector<std::string>& commits) {
  NotesRead out;
  std::vector<const std::string*> asked;
  for (const std::string& commit : commits) {
    if (is_object_id(commit)) asked.push_back(&commit);
  }
  if (asked.empty()) return out;
  const repo::GitResult listed = list_notes(repo_root, asked);
  if (!listed.ok()) {
    if (listed.started && !listed.timed_out) {
      const std::string ref(NOTES_REF);
      const bool no_tree = listed.err.find("notes tree") != std::string::npos;
      out.problem = ref + (no_tree ? " is no notes tree (" : " could not be read (") +
                    first_error_line(listed) + "): its records are not read";
    }
    return out;
  }
  std::string_view rest = listed.out;
  for (const std::string* commit : asked) {
    if (rest.empty()) break;
    const std::optional<std::string_view> note = next_note(rest, *commit);
    if (note && !note->empty()) out.notes[*commit] = parse_note(note->substr(0, kNoteCap));
  }
  return out;
}

// ---- writing ----------------------------------------------------------------------------------

namespace {

fs::path judged_file(const fs::path& repo_root) {
  return paths::commits_dir(repo_root) / std::string(kJudgedName);
}

// The judgements this clone wrote records of lately, by commit.
Judgements judgements_here(const fs::path& repo_root) {
  Judgements out;
  const base::FileRead read =
      base::read_regular_file(judged_file(repo_root), kJudgedCap * 2, false);
  for (std::string_view line : base::split_lines_basic(read.data)) {
    const std::vector<std::string_view> words = base::split_whitespace(line);
    if (words.size() == 2 && is_object_id(words[0])) out.emplace(words[0], words[1]);
  }
  return out;
}

// Whether any of `records` has a line of its commit beside it in `notes` (the notes' texts by
// commit): only then is it asked whose those lines are.
bool meets_lines(const std::map<std::string, std::string>& notes,
                 const std::vector<Record>& records) {
  return std::any_of(records.begin(), records.end(), [&](const Record& record) {
    const auto note = notes.find(record.commit);
    return note != notes.end() && !records_of(record.commit, parse_note(note->second)).own.empty();
  });
}

}  // namespace

void detail::remember_judgements(const fs::path& repo_root, const std::vector<Record>& records) {
  std::string lines;
  for (const Record& record : records) {
    if (is_object_id(record.commit) && !record.judged_at.empty() &&
        record.judged_at.find_first_of(" \n") == std::string::npos)
      lines += record.commit + " " + record.judged_at + "\n";
  }
  if (lines.empty()) return;
  try {
    (void)base::open_private_dir_beneath(repo_root, paths::commits_dir(fs::path()));
    const fs::path file = judged_file(repo_root);
    if (base::append_private_line(file, lines) <= kJudgedCap) return;
    // Its older half goes: a judgement is made again only just after it was cut short.
    const base::FileRead read = base::read_regular_file(file, kJudgedCap * 2, false);
    std::string_view kept = read.data;
    if (kept.size() > kJudgedCap / 2) kept.remove_prefix(kept.size() - kJudgedCap / 2);
    kept.remove_prefix(std::min(kept.size(), kept.find('\n') + 1));
    base::atomic_write_or_throw(file, kept, 0600);
  } catch (const std::exception& e) {
    notes_log().debug("the judgements written were not remembered: {}", e.what());
  }
}

std::vector<std::string> detail::judged_here(const fs::path& repo_root, const std::string& commit) {
  std::vector<std::string> out;
  const Judgements all = judgements_here(repo_root);
  const auto [from, to] = all.equal_range(commit);
  for (auto one = from; one != to; ++one) out.push_back(one->second);
  return out;
}

namespace {

// The commit `ref` is at: empty when there is none yet; nullopt when git cannot tell.
std::optional<std::string> ref_at(const fs::path& repo_root, std::string_view ref) {
  namespace gf = base::git_files;
  if (const std::optional<gf::GitDirs> dirs = gf::locate_as_git(repo_root, gf::Reads::refs)) {
    const gf::RefValue value = gf::read_ref(*dirs, ref);
    if (value.kind == gf::RefValue::Kind::absent) return std::string();
    if (value.kind == gf::RefValue::Kind::id) return value.id;
  }
  const repo::GitResult asked =
      repo::run_git({.args = {"rev-parse", "-q", "--verify", std::string(ref)},
                     .cwd = repo_root,
                     .timeout = std::chrono::seconds(10)});
  const std::string_view id = base::strip(asked.out);
  if (asked.ok() && is_object_id(id)) return std::string(id);
  if (asked.started && !asked.timed_out && asked.exit_code == 1) return std::string();
  return std::nullopt;
}

std::optional<std::string> notes_tip(const fs::path& repo_root) {
  return ref_at(repo_root, NOTES_REF);
}

// How many times a write is made again on the tip another writer moved the ref to, and how many
// times it waits a moment for a ref that stood still (git's lock of it held by another writer).
constexpr int kSwapTries = 8;
constexpr int kStillTries = 2;

// Where a notes commit is made before refs/notes/velmor is swapped to it. While this thread holds
// the notes lock: the ref every holder leaves at what it swapped in last, so that the next holder
// usually finds it at the tip and makes its commit there at once. Else one of this write's own,
// set to the tip and dropped after.
struct Aside {
  std::string ref;
  bool kept = false;
};

Aside aside() {
  static std::atomic<unsigned> made{0};
  const std::string ref = std::string(NOTES_REF) + "-aside";
  if (notes_locks_here > 0) return {ref, true};
  return {ref + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++), false};
}

repo::GitResult failure(std::string why) {
  repo::GitResult result;
  result.started = true;
  result.exit_code = 1;
  result.err = std::move(why);
  return result;
}

std::function<void()>& before_swap() {
  static std::function<void()> step;
  return step;
}

// `side` set to `at` (empty: gone, so that the notes commit made there is the first).
repo::GitResult place_aside(const record_git::TimedGit& git, const Aside& side,
                            const std::string& at) {
  if (at.empty()) return git.within({.args = {"update-ref", "-d", side.ref}});
  return git.within({.args = {"update-ref", side.ref, at}});
}

void drop_aside(const record_git::TimedGit& git, const Aside& side) {
  if (!side.kept) (void)git.within({.args = {"update-ref", "-d", side.ref}});
}

// Moves refs/notes/velmor to `to` where it stands at `from` (empty: where there is none yet), the
// aside ref of this process dropped with it; nothing moves where another writer moved it since.
repo::GitResult swap_in(const record_git::TimedGit& git, const std::string& to,
                        const std::string& from, const Aside& side) {
  if (const std::function<void()>& step = before_swap()) step();
  const std::string ref(NOTES_REF);
  std::string lines = from.empty() ? "create " + ref + " " + to + "\n"
                                   : "update " + ref + " " + to + " " + from + "\n";
  if (!side.kept) lines += "delete " + side.ref + "\n";
  repo::GitRequest request{.args = {"update-ref", "--stdin"}};
  request.input = std::move(lines);
  return git.within(std::move(request));
}

// Whether a write that failed at `tip` is worth making again: another writer moved the ref (made
// again at once on its tip), or git's lock of it was held a moment (waited for, a few times).
bool again(const fs::path& repo_root, const repo::GitResult& result, const std::string& tip,
           int& still) {
  if (result.timed_out) return false;
  const std::optional<std::string> now = notes_tip(repo_root);
  if (!now) return false;
  if (*now != tip) return true;
  if (++still > kStillTries) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return true;
}

// What a note becomes: given the note as it stands (none: the commit has none yet), its text;
// nullopt leaves the note as it stands.
using NoteMaker = std::function<std::optional<std::string>(const std::optional<std::string>&)>;

// Writes the note of `commit` on top of refs/notes/velmor as it stands: the notes commit is made
// aside, then the ref is swapped to it where it still stands where it was read, and all of it is
// made again on the new tip where another writer moved the ref meanwhile (a few times, within
// `git`'s time). A note `text` leaves as it stands fails with git's refusal.
repo::GitResult put_note(const record_git::TimedGit& git, const std::string& commit,
                         const NoteMaker& text) {
  const fs::path& root = git.root();
  const Aside side = aside();
  repo::GitResult result = failure("the notes ref could not be read");
  int still = 0;
  for (int attempt = 0; attempt < kSwapTries; ++attempt) {
    const std::optional<std::string> tip = notes_tip(root);
    if (!tip) break;
    if (ref_at(root, side.ref) != tip) {
      result = place_aside(git, side, *tip);
      if (!result.ok()) break;
    }
    // A commit judged now has no note yet: one run of git is enough. Else it is written whole.
    result =
        notes_git(git, {"notes", "--ref", side.ref, "add", "-F", "-", commit}, text(std::nullopt));
    if (!result.ok() && result.err.find("existing notes") != std::string::npos) {
      const std::optional<std::string> whole = text(note_text(root, commit, side.ref));
      if (!whole) break;
      result = notes_git(git, {"notes", "--ref", side.ref, "add", "-f", "-F", "-", commit}, *whole);
    }
    if (!result.ok()) break;
    const std::optional<std::string> made = ref_at(root, side.ref);
    if (!made || made->empty()) {
      result = failure("the notes commit made aside is gone");
      break;
    }
    result = swap_in(git, *made, *tip, side);
    if (result.ok() || !again(root, result, *tip, still)) break;
  }
  if (!result.ok()) drop_aside(git, side);
  return result;
}

}  // namespace

bool write_note(const fs::path& repo_root, const Record& record) {
  if (!is_object_id(record.commit)) return false;
  const std::string line = record.to_line();
  std::string why;
  try {
    // Writers take turns where they can; the swap is what keeps each one's notes.
    const NotesLock lock(repo_root);
    const repo::GitResult result =
        put_note(record_git::TimedGit(repo_root, std::chrono::seconds(10)), record.commit,
                 [&](const std::optional<std::string>& standing) {
                   if (!standing) return line + "\n";
                   const Judgements earlier = judgements_here(repo_root);
                   return kept_note({*standing}, &record, &earlier);
                 });
    if (result.ok()) {
      drop_pending(repo_root, record.commit);
      return true;
    }
    why = first_error_line(result);
  } catch (const std::exception& e) {
    why = e.what();
  }
  notes_log().debug("note of {} not written: {}", record.commit, why);
  keep_pending(repo_root, record, why);
  attestation::log_for_user(repo_root, "the record of commit " + record.commit.substr(0, 7) +
                                           " was not written as a git note (" + why +
                                           "); velmor writes it at the next velmor sync");
  return false;
}

namespace {

// Who the notes commit is by, as git notes add would write it: the user's identity and the time
// now, else velmor's own (as notes_git gives git where the user has none).
std::string notes_committer(const fs::path& repo_root) {
  const repo::GitResult ident = repo::run_git({.args = {"var", "GIT_COMMITTER_IDENT"},
                                               .cwd = repo_root,
                                               .timeout = std::chrono::seconds(10)});
  const std::string_view line = base::strip(ident.out);
  if (ident.ok() && line.find('>') != std::string_view::npos &&
      line.find('\n') == std::string_view::npos)
    return std::string(line);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::string(NOTES_COMMITTER_NAME) + " <" + std::string(NOTES_COMMITTER_EMAIL) + "> " +
         std::to_string(now.count()) + " +0000";
}

// The records (of distinct commits) written as notes by one run of git fast-import on top of
// `tip`, each merged into its commit's note as write_note merges it. The import is a swap: git
// moves the ref only where it stands where the new notes commit comes from (no --force: a ref
// another writer moved meanwhile is left as it is), and false comes back.
bool import_notes(const fs::path& repo_root, const std::vector<Record>& records,
                  const std::string& tip, const std::string& committer) {
  std::vector<const std::string*> commits;
  for (const Record& record : records) commits.push_back(&record.commit);
  const repo::GitResult listed = list_notes(repo_root, commits);
  if (!listed.ok() || listed.cut) return false;
  const std::string message = "Notes added by velmor\n";
  std::string stream = "commit " + std::string(NOTES_REF) + "\ncommitter " + committer + "\ndata " +
                       std::to_string(message.size()) + "\n" + message;
  if (!tip.empty()) stream += "from " + tip + "\n";
  std::string_view rest = listed.out;
  std::map<std::string, std::string> existing;
  for (const Record& record : records) {
    const std::optional<std::string_view> note = next_note(rest, record.commit);
    if (!note) return false;
    // A note past the cap: its whole lines only, as note_text reads it.
    std::string text(note->substr(0, kNoteCap));
    if (note->size() > kNoteCap) text.erase(text.rfind('\n') + 1);
    existing[record.commit] = std::move(text);
  }
  const Judgements earlier =
      meets_lines(existing, records) ? judgements_here(repo_root) : Judgements{};
  for (const Record& record : records) {
    const std::string text = kept_note({existing[record.commit]}, &record, &earlier);
    stream += "N inline " + record.commit + "\ndata " + std::to_string(text.size()) + "\n" + text;
  }
  if (const std::function<void()>& step = before_swap()) step();
  repo::GitRequest request{.args = {"fast-import", "--quiet"}};
  request.input = std::move(stream);
  const repo::GitResult imported =
      record_git::TimedGit(repo_root, std::chrono::seconds(30)).within(std::move(request));
  if (!imported.ok()) {
    notes_log().debug("the notes of {} commits not written at once: {}", records.size(),
                      first_error_line(imported));
    return false;
  }
  for (const Record& record : records) drop_pending(repo_root, record.commit);
  return true;
}

}  // namespace

std::size_t write_notes(const fs::path& repo_root, const std::vector<Record>& records) {
  // One commit's note is one write of its own: fewer runs of git than the batch's.
  bool batch = records.size() > 1;
  std::unordered_set<std::string_view> commits;
  for (const Record& record : records) {
    if (!is_object_id(record.commit) || !commits.insert(record.commit).second) batch = false;
  }
  if (batch) {
    try {
      const NotesLock lock(repo_root);
      const std::string committer = notes_committer(repo_root);
      int still = 0;
      for (int attempt = 0; attempt < kSwapTries; ++attempt) {
        const std::optional<std::string> tip = notes_tip(repo_root);
        if (!tip) break;
        if (import_notes(repo_root, records, *tip, committer)) return records.size();
        // Made again on the tip another writer moved the ref to.
        if (!again(repo_root, failure("not imported"), *tip, still)) break;
      }
    } catch (const std::exception& e) {
      notes_log().debug("the notes of {} commits not written at once: {}", records.size(),
                        e.what());
    }
  }
  // Else each on its own, as it was judged: what git refuses waits for the next end of commits.
  std::size_t written = 0;
  for (const Record& record : records) {
    if (write_note(repo_root, record)) ++written;
  }
  return written;
}

repo::GitResult give_note(const record_git::TimedGit& git, const std::string& commit,
                          const std::vector<Record>& records) {
  std::string lines;
  for (const Record& record : records) lines += record.to_line() + "\n";
  // A note another writer gave the commit meanwhile stays as it is (git's refusal comes back).
  return put_note(git, commit,
                  [text = kept_note({lines})](const std::optional<std::string>& standing) {
                    return standing ? std::nullopt : std::optional<std::string>(text);
                  });
}

repo::GitResult merge_notes(const record_git::TimedGit& git, const std::string& ref,
                            const std::string& ours) {
  return notes_git(git,
                   {"notes", "--ref", ref, "merge", "--quiet", "--strategy=cat_sort_uniq", ours});
}

repo::GitResult join_note(const record_git::TimedGit& git, const std::string& ref,
                          const std::string& commit, std::string_view merged, std::string_view ours,
                          bool always) {
  std::string text = kept_note({merged, ours});
  if (!always && text == plain_note(merged)) return done();
  return notes_git(git, {"notes", "--ref", ref, "add", "-f", "-F", "-", commit}, std::move(text));
}

std::string joined_note(std::string_view theirs, std::string_view ours) {
  return kept_note({theirs, ours});
}

repo::GitResult move_notes(const fs::path& repo_root, const std::string& to,
                           const std::string& from) {
  const record_git::TimedGit git(repo_root, std::chrono::seconds(10));
  const Aside side = aside();
  std::string target = to;
  std::string at = from;
  repo::GitResult result;
  bool placed = false;
  int still = 0;
  for (int attempt = 0; attempt < kSwapTries; ++attempt) {
    if (const std::function<void()>& step = before_swap()) step();
    result = git.within({.args = {"update-ref", std::string(NOTES_REF), target, at}});
    if (result.ok()) break;
    const std::optional<std::string> now = notes_tip(repo_root);
    if (!now || now->empty() || !again(repo_root, result, at, still)) break;
    if (*now == at) continue;
    // Another writer moved the ref meanwhile: what it wrote joins `target`, merged aside, and the
    // merge takes the ref where it stands now. A ref set back to where `at` is not (reset by
    // hand) is left as it is.
    if (!at.empty() && !git.within({.args = {"merge-base", "--is-ancestor", at, *now}}).ok()) break;
    placed = true;
    result = place_aside(git, side, target);
    if (result.ok()) result = merge_notes(git, side.ref, *now);
    const std::optional<std::string> merged =
        result.ok() ? ref_at(repo_root, side.ref) : std::optional<std::string>();
    if (!merged || merged->empty()) break;
    target = *merged;
    at = *now;
  }
  if (placed) drop_aside(git, side);
  return result;
}

void detail::on_swap(std::function<void()> step) { before_swap() = std::move(step); }

namespace {

bool is_pending_name(std::string_view name) {
  return name.starts_with(kPendingPrefix) && is_object_id(name.substr(kPendingPrefix.size()));
}

// The records waiting for git, by their files' names.
std::vector<std::string> pending_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (is_pending_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string lock_words(const fs::path& lock) {
  return "git's lock " + lock.string() +
         " is in the way (a git that was stopped leaves it; remove it when no git runs)";
}

}  // namespace

// git's lock of the notes ref, when one is there: a git that was killed while it wrote the ref
// leaves it, and git writes no note until it is gone.
std::optional<fs::path> detail::git_lock(const fs::path& repo_root) {
  const std::optional<fs::path> dir = common_git_dir(repo_root);
  if (!dir) return std::nullopt;
  fs::path lock = *dir / NOTES_REF;
  lock += ".lock";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(lock, ec))) return std::nullopt;
  return lock;
}

WaitingNotes waiting_notes(const fs::path& repo_root) {
  WaitingNotes out;
  try {
    const fs::path folder = paths::commits_dir(repo_root);
    const std::vector<std::string> names = pending_names(folder);
    out.count = names.size();
    if (const std::optional<fs::path> lock = detail::git_lock(repo_root)) {
      out.lock = *lock;
      if (out.count > 0) out.why = lock_words(*lock);
    }
    for (const std::string& name : names) {
      if (out.why) break;
      const base::FileRead read = base::read_regular_file(folder / name, kNoteCap, false);
      for (std::string_view line : base::split_lines_basic(read.data)) {
        const std::optional<Json> kept = base::parse_json(line);
        const Json* why = kept ? base::find_member(*kept, "why") : nullptr;
        if (why != nullptr && why->is_string()) out.why = why->get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    notes_log().debug("the records waiting for git were not counted: {}", e.what());
  }
  return out;
}

std::size_t detail::write_pending_notes(const fs::path& repo_root,
                                        const std::vector<std::string>& listed) {
  std::vector<std::string> names;
  for (const std::string& name : listed) {
    if (is_pending_name(name)) names.push_back(name);
  }
  // git takes none while its lock stays: not asked again until it is gone.
  if (names.empty() || detail::git_lock(repo_root)) return 0;
  std::error_code ec;
  const fs::path folder = paths::commits_dir(repo_root);
  std::size_t written = 0;
  for (const std::string& name : names) {
    const base::FileRead read = base::read_regular_file(folder / name, kNoteCap, false);
    const NoteRead note = read ? parse_note(read.data) : NoteRead{};
    if (note.records.size() == 1 && name.substr(kPendingPrefix.size()) == note.records[0].commit) {
      if (write_note(repo_root, note.records[0])) ++written;
    } else {
      fs::remove(folder / name, ec);  // cut short by a kill: the archive still has it
    }
  }
  return written;
}

bool shared(const fs::path& repo_root) {
  // A configuration that cannot be read may say `share: false`: nothing leaves (fail closed).
  if (config_unreadable(repo_root)) return false;
  const Json config = repo::read_local_config(repo_root);
  const Json* share = base::find_member(config, "share");
  // Anything but true keeps them home: `share: 'false'` or `share: 0` meant to.
  return share == nullptr || (share->is_boolean() && share->get<bool>());
}

std::optional<std::string> share_not_boolean(const fs::path& repo_root) {
  const Json config = repo::read_local_config(repo_root);
  const Json* share = base::find_member(config, "share");
  if (share == nullptr || share->is_boolean()) return std::nullopt;
  return base::dump_json_strict(*share);
}

std::optional<std::string> config_unreadable(const fs::path& repo_root) {
  return repo::local_config_problem(repo_root);
}

}  // namespace velmor::services::commit_record
