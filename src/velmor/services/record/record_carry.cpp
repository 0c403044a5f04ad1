// Carrying records to the commits a forge rebased or squashed (see record_carry.hpp).

#include "velmor/services/record/record_carry.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/git_files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/repo/diff_forms.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/record_git.hpp"

namespace velmor::services::record_carry {

namespace fs = std::filesystem;
using base::Json;
using commit_record::Record;

namespace {

constexpr auto& carry_log = base::log<"velmor_precommit.services.record_carry">;

// Beside git's own files: the target and its commit at the last carry, "<ref>\n<id>\n".
constexpr std::string_view kMarkerFile = "velmor-carried";
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr std::string_view kRemoteNotes = "refs/notes/remotes/";
constexpr std::string_view kRemoteRefs = "refs/remotes/";

using Git = record_git::TimedGit;
using record_git::GitFailed;
using record_git::OutOfTime;

bool is_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A commit as a listing gave it.
struct Commit {
  std::string id;
  std::vector<std::string> parents;
  std::int64_t time = 0;  // committer time
  bool boundary = false;
  bool noted = false;       // it has a note in refs/notes/velmor
  std::vector<Record> own;  // the lines that name it
};

// `git log` of `revisions` (ids, "^id" to leave out), each commit with its note in `notes`.
std::vector<Commit> list(const Git& git, const std::vector<std::string>& revisions, bool boundary,
                         const std::string& notes = std::string(commit_record::NOTES_REF)) {
  std::vector<std::string> args = {"log",
                                   "-z",
                                   "--no-color",
                                   "--no-show-signature",
                                   "--no-notes",
                                   "--notes=" + notes,
                                   "--format=%m%H%n%P%n%ct%n%N"};
  if (boundary) args.emplace_back("--boundary");
  args.insert(args.end(), revisions.begin(), revisions.end());
  args.emplace_back("--");
  const std::string out = git.ask(std::move(args));
  std::vector<Commit> commits;
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (piece.size() < 2) continue;
    Commit commit;
    commit.boundary = piece.front() == '-';
    piece.remove_prefix(1);
    std::string_view lines[3];
    bool whole = true;
    for (std::string_view& line : lines) {
      const std::size_t eol = piece.find('\n');
      if (eol == std::string_view::npos) {
        whole = false;
        break;
      }
      line = piece.substr(0, eol);
      piece.remove_prefix(eol + 1);
    }
    if (!whole || !is_object_id(lines[0])) continue;  // a NUL inside a note
    commit.id = std::string(lines[0]);
    for (std::string_view parent : base::split_whitespace(lines[1]))
      commit.parents.emplace_back(parent);
    commit.time = base::parse_int(lines[2]).value_or(0);
    commit.noted = !base::is_blank(piece);
    commit.own = commit_record::records_of(commit.id, commit_record::parse_note(piece)).own;
    commits.push_back(std::move(commit));
  }
  return commits;
}

// The lines naming each of `ids` in the notes ref `notes`, read by one run of git.
std::map<std::string, std::vector<Record>> own_lines_in(const Git& git, const std::string& notes,
                                                        const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<Record>> out;
  if (ids.empty()) return out;
  std::string input;
  for (const std::string& id : ids) input += id + "\n";
  const std::string listed = git.ask({"log", "--no-walk=unsorted", "--stdin", "-z", "--no-color",
                                      "--no-notes", "--notes=" + notes, "--format=%H%n%N"},
                                     std::move(input));
  std::string_view rest = listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t eol = piece.find('\n');
    if (eol == std::string_view::npos || !is_object_id(piece.substr(0, eol))) continue;
    const std::string id(piece.substr(0, eol));
    std::vector<Record> own =
        commit_record::records_of(id, commit_record::parse_note(piece.substr(eol + 1))).own;
    if (!own.empty()) out[id] = std::move(own);
  }
  return out;
}

// ---- the refs -----------------------------------------------------------------------------------

struct Ref {
  std::string name;
  std::string id;
  std::string symref;    // the ref a symbolic one points to
  std::string upstream;  // a local branch's
};

std::vector<Ref> list_refs(const Git& git) {
  const std::string out =
      git.ask({"for-each-ref", "--format=%(objectname)%00%(refname)%00%(symref)%00%(upstream)",
               "refs/heads/", "refs/remotes/", std::string(kRemoteNotes)});
  std::vector<Ref> refs;
  for (std::string_view line : base::split_lines_basic(out)) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
      const std::size_t nul = line.find('\0', at);
      fields.push_back(
          base::strip(line.substr(at, nul == std::string_view::npos ? nul : nul - at)));
      if (nul == std::string_view::npos) break;
      at = nul + 1;
    }
    if (fields.size() != 4 || !is_object_id(fields[0])) continue;
    refs.push_back({std::string(fields[1]), std::string(fields[0]), std::string(fields[2]),
                    std::string(fields[3])});
  }
  return refs;
}

const Ref* find_ref(const std::vector<Ref>& refs, std::string_view name) {
  for (const Ref& ref : refs) {
    if (ref.name == name) return &ref;
  }
  return nullptr;
}

// The target: the remote's default branch as this clone knows it (its HEAD, else its main or
// master); on a detached HEAD (a job's checkout of the merge), that commit; else the current
// branch's upstream, else the current branch.
std::optional<Ref> target_of(const Git& git, const std::vector<Ref>& refs,
                             const std::optional<std::string>& remote) {
  const bool named = remote && !remote->empty() && remote->find(':') == std::string::npos &&
                     remote->find('/') == std::string::npos;
  const std::string tracking = named ? std::string(kRemoteRefs) + *remote + "/" : std::string();
  if (named) {
    const Ref* head = find_ref(refs, tracking + "HEAD");
    if (head != nullptr && !head->symref.empty()) {
      if (const Ref* branch = find_ref(refs, head->symref)) return *branch;
    }
  }
  const repo::GitResult branch = git.run({"symbolic-ref", "-q", "HEAD"});
  const std::string_view name = base::strip(branch.out);
  if (!branch.ok() || name.empty()) {
    const repo::GitResult head = git.run({"rev-parse", "-q", "--verify", "HEAD^{commit}"});
    const std::string_view id = base::strip(head.out);
    if (!head.ok() || !is_object_id(id)) return std::nullopt;
    return Ref{"HEAD", std::string(id), "", ""};
  }
  if (named) {
    for (const char* guess : {"main", "master"}) {
      if (const Ref* found = find_ref(refs, tracking + guess)) return *found;
    }
  }
  const Ref* local = find_ref(refs, name);
  if (local == nullptr) return std::nullopt;  // a branch without commits
  if (!local->upstream.empty()) {
    if (const Ref* upstream = find_ref(refs, local->upstream)) return *upstream;
  }
  return *local;
}

// ---- the marker of the last carry ---------------------------------------------------------------

std::optional<fs::path> marker_path(const Git& git) {
  if (const std::optional<base::git_files::GitDirs> dirs =
          base::git_files::locate_as_git(git.root(), base::git_files::Reads::refs))
    return dirs->common / kMarkerFile;
  const repo::GitResult asked =
      git.run({"rev-parse", "--path-format=absolute", "--git-common-dir"});
  const std::string_view dir = base::strip(asked.out);
  if (!asked.ok() || dir.empty()) return std::nullopt;
  return fs::path(std::string(dir)) / kMarkerFile;
}

struct Marker {
  std::string ref;
  std::string id;
};

std::optional<Marker> read_marker(const fs::path& path) {
  const base::FileRead read = base::read_regular_file(path, 4096, false);
  if (!read) return std::nullopt;
  const std::vector<std::string_view> lines = base::split_lines_basic(read.data);
  if (lines.size() < 2 || !is_object_id(base::strip(lines[1]))) return std::nullopt;
  return Marker{std::string(base::strip(lines[0])), std::string(base::strip(lines[1]))};
}

// Whether the target the last carry looked at is where it was then, asked of git's files alone.
bool target_unmoved(const fs::path& repo_root) {
  const std::optional<base::git_files::GitDirs> dirs =
      base::git_files::locate_as_git(repo_root, base::git_files::Reads::refs);
  if (!dirs) return false;
  const std::optional<Marker> marker = read_marker(dirs->common / kMarkerFile);
  if (!marker) return false;
  if (marker->ref == "HEAD") {
    const base::git_files::Head head = base::git_files::read_head(*dirs);
    return head.kind == base::git_files::Head::Kind::detached && head.id == marker->id;
  }
  const base::git_files::RefValue value = base::git_files::read_ref(*dirs, marker->ref);
  return value.kind == base::git_files::RefValue::Kind::id && value.id == marker->id;
}

// ---- patch ids ----------------------------------------------------------------------------------

// The diff of a commit from its first parent, in each form a clone's git prints it.
class Diffs {
 public:
  explicit Diffs(const Git& git) : git_(git) {}

  repo::DiffForms* of(const std::string& from, const std::string& to) {
    const std::string key = from + ".." + to;
    auto found = forms_.find(key);
    if (found == forms_.end()) {
      if (git_.left().count() == 0) throw OutOfTime();
      found = forms_.emplace(key, repo::read_diff_forms(git_.root(), from, to, git_.left())).first;
      if (!found->second && git_.left().count() == 0) throw OutOfTime();
    }
    return found->second ? &*found->second : nullptr;
  }

  // The patch id of the diff as git prints it by default (a/ and b/).
  std::optional<std::string> plain_patch_id(const std::string& from, const std::string& to) {
    repo::DiffForms* forms = of(from, to);
    if (forms == nullptr) return std::nullopt;
    std::string id;
    forms->any([&](const repo::DiffForms::Print& print) {
      id = print.patch_id;
      return true;
    });
    return id;
  }

 private:
  const Git& git_;
  std::map<std::string, std::optional<repo::DiffForms>> forms_;
};

std::string first_parent(const Commit& commit) {
  return commit.parents.empty() ? std::string(kEmptyTree) : commit.parents.front();
}

// ---- what a branch holds ------------------------------------------------------------------------

// A branch not on the target, as a squash of it would hold it.
struct Branch {
  std::string tip;
  std::string base;                  // where it leaves the target
  std::vector<std::string> commits;  // oldest first, clean merges left out
  std::optional<std::string> patch_id;
};

// The carried line: `line` with a newest rewrite saying how the forge made `to` of `from`.
Record carried(Record line, const std::string& from, std::string_view how,
               const std::string& patch_id, std::int64_t at, std::int64_t commits = 0) {
  Json rewrite = Json::object();
  rewrite["from"] = from;
  rewrite["how"] = std::string(how);
  rewrite["at"] = base::format_utc_seconds(at);
  rewrite["patch_id"] = patch_id;
  if (commits > 0) rewrite["commits"] = commits;
  line.rewrites.push_back(std::move(rewrite));
  return line;
}

struct Carrier {
  Git git;
  CarryReport report;

  Carrier(const fs::path& root, std::chrono::milliseconds bound) : git(root, bound) {}

  void carry(const CarryOptions& options);

 private:
  std::map<std::string, Commit> known_;  // by id: every commit listed

  // What one carry found, step by step.
  std::vector<Ref> refs_;
  Ref target_;
  std::vector<std::string> sources_;       // the other branches' tips
  std::vector<std::string> upstreams_;     // of local branches: a forge may have rebased them
  std::vector<std::string> remote_notes_;  // the remotes' records fetched beside ours
  std::vector<std::string> bases_;         // where the other branches leave the target
  std::vector<std::string> off_target_;
  std::vector<std::string> on_target_;
  std::vector<std::string> receivers_;
  std::map<std::string, std::vector<Record>> notes_;  // to write, by commit
  std::map<std::string, std::string> copies_;         // of notes_, a remote's lines as they are
  std::optional<std::string> base_remote_;            // the remote the target stands for
  std::vector<std::string> held_before_;              // "^<id>": what the base held before

  // The carry's steps, in order.
  void find_sources();
  void list_off_target();
  void list_on_target(const std::optional<fs::path>& marker_file);
  void find_receivers();
  void take_remote_records();
  std::set<std::string> pull_request_commits(const std::vector<std::string>& tips);
  void match_rewrites();
  std::map<std::string, std::string> originals_by_patch_id(
      const std::vector<std::string>& originals, Diffs& diffs);
  std::vector<Branch> squashable_branches(const std::vector<std::string>& originals, Diffs& diffs);
  void carry_to(const std::string& id, const std::map<std::string, std::string>& by_patch_id,
                const std::vector<Branch>& branches, Diffs& diffs);
  void remember_target(const fs::path& marker_file);
  Branch branch_of(const std::string& tip, const std::string& target, Diffs& diffs,
                   const std::function<bool(const std::string&)>& recorded);
  void write(const std::map<std::string, std::vector<Record>>& notes);
};

Branch Carrier::branch_of(const std::string& tip, const std::string& target, Diffs& diffs,
                          const std::function<bool(const std::string&)>& recorded) {
  Branch branch;
  branch.tip = tip;
  std::vector<std::string> bases;
  std::vector<std::string> merges;  // of two, without a record
  for (const Commit& commit : list(git, {tip, "^" + target}, true)) {
    if (commit.boundary) {
      bases.push_back(commit.id);
      continue;
    }
    known_.try_emplace(commit.id, commit);
    if (commit.parents.size() == 2 && !recorded(commit.id)) merges.push_back(commit.id);
    branch.commits.push_back(commit.id);
  }
  // A merge of the target into the branch ("Update branch") adds nothing of its own when it is
  // git's own merge: the squash does not hold it.
  const std::set<std::string> clean = commit_record::clean_merges(git.root(), merges);
  std::erase_if(branch.commits, [&](const std::string& id) { return clean.contains(id); });
  std::reverse(branch.commits.begin(), branch.commits.end());
  if (bases.size() == 1) {
    branch.base = bases.front();
  } else if (!bases.empty()) {
    branch.base = std::string(base::strip(git.ask({"merge-base", tip, target})));
  }
  if (is_object_id(branch.base)) branch.patch_id = diffs.plain_patch_id(branch.base, tip);
  return branch;
}

void Carrier::write(const std::map<std::string, std::vector<Record>>& notes) {
  if (notes.empty()) return;
  const commit_record::NotesLock lock(
      git.root(), std::min<std::chrono::milliseconds>(std::chrono::seconds(5), git.left()));
  for (const auto& [commit, lines] : notes) {
    const repo::GitResult added = commit_record::give_note(git, commit, lines);
    if (added.timed_out) throw OutOfTime();
    if (added.ok()) {
      if (const auto copy = copies_.find(commit); copy != copies_.end()) {
        ++report.copied[copy->second];
      } else {
        ++report.commits;
      }
    } else {
      carry_log().debug("records not carried to {}: {}", commit, added.err);
    }
  }
}

void Carrier::carry(const CarryOptions& options) {
  if (options.only_when_moved && target_unmoved(git.root())) return;
  refs_ = list_refs(git);
  std::optional<Ref> target = target_of(git, refs_, options.remote);
  if (!target) return;
  target_ = std::move(*target);
  base_remote_ = options.remote;
  find_sources();
  list_off_target();
  const std::optional<fs::path> marker_file = marker_path(git);
  list_on_target(marker_file);
  find_receivers();
  take_remote_records();
  match_rewrites();
  write(notes_);
  if (marker_file) remember_target(*marker_file);
}

// The other branches, and the remotes' records fetched beside ours.
void Carrier::find_sources() {
  const std::string& tip = target_.id;
  for (const Ref& ref : refs_) {
    if (ref.name.starts_with(kRemoteNotes)) {
      if (ref.name.ends_with("/velmor") && ref.name.size() > kRemoteNotes.size() + 7)
        remote_notes_.push_back(ref.name);
      continue;
    }
    if (!ref.symref.empty() || ref.name == target_.name) continue;
    if (ref.id == tip) continue;
    if (std::find(sources_.begin(), sources_.end(), ref.id) == sources_.end())
      sources_.push_back(ref.id);
    // A local branch's upstream, and the remotes' branches of its name (pushed without -u).
    if (ref.name.starts_with("refs/heads/")) {
      const std::string_view branch = std::string_view(ref.name).substr(11);
      for (const Ref& other : refs_) {
        const std::string_view rest = other.name.starts_with(kRemoteRefs)
                                          ? std::string_view(other.name).substr(kRemoteRefs.size())
                                          : std::string_view();
        const bool tracked =
            other.name == ref.upstream ||
            (rest.find('/') != std::string_view::npos && rest.substr(rest.find('/') + 1) == branch);
        if (tracked && other.name != target_.name && other.id != tip && other.symref.empty())
          upstreams_.push_back(other.id);
      }
    }
  }
}

// The commits of the other branches not on the target: the originals, and where the branches
// leave the target.
void Carrier::list_off_target() {
  if (sources_.empty()) return;
  std::vector<std::string> revisions = sources_;
  revisions.push_back("^" + target_.id);
  for (Commit& commit : list(git, revisions, true)) {
    if (commit.boundary) {
      bases_.push_back(commit.id);
      continue;
    }
    off_target_.push_back(commit.id);
    known_.try_emplace(commit.id, std::move(commit));
  }
}

// The target's commits since the last carry; without one, since the branches left it, and
// what its newest commit brought (a merge commit's pull request).
void Carrier::list_on_target(const std::optional<fs::path>& marker_file) {
  const std::string& tip = target_.id;
  const std::optional<Marker> marker = marker_file ? read_marker(*marker_file) : std::nullopt;
  const auto exists = [&](const std::string& revision) {
    return git.run({"rev-parse", "-q", "--verify", revision + "^{commit}"}).ok();
  };
  std::vector<std::vector<std::string>> windows;
  if (marker && marker->ref == target_.name && exists(marker->id)) {
    if (marker->id != tip) windows.push_back({tip, "^" + marker->id});
  } else {
    if (!bases_.empty()) {
      std::vector<std::string> window = {tip};
      for (const std::string& base : bases_) window.push_back("^" + base);
      windows.push_back(std::move(window));
    }
    // A root commit has no parent to leave out: it is all the target holds.
    windows.push_back(exists(tip + "^") ? std::vector<std::string>{tip, "^" + tip + "^"}
                                        : std::vector<std::string>{tip});
  }
  for (const std::vector<std::string>& window : windows) {
    for (Commit& commit : list(git, window, false)) {
      if (known_.contains(commit.id)) continue;
      on_target_.push_back(commit.id);
      known_.try_emplace(commit.id, std::move(commit));
    }
  }
}

// Who may receive: a commit with no note, not a merge; on the target, or on a local branch's
// upstream the forge may have rewritten.
void Carrier::find_receivers() {
  std::set<std::string> rewritten;
  if (!upstreams_.empty()) {
    std::vector<std::string> args = {"rev-list", "--no-merges"};
    args.insert(args.end(), upstreams_.begin(), upstreams_.end());
    args.push_back("^" + target_.id);
    const std::string listed = git.ask(std::move(args));
    for (std::string_view id : base::split_lines_basic(listed)) rewritten.emplace(base::strip(id));
  }
  const auto receiver = [](const Commit& commit) {
    return !commit.noted && commit.parents.size() < 2;
  };
  for (const std::string& id : on_target_) {
    if (receiver(known_.at(id))) receivers_.push_back(id);
  }
  for (const std::string& id : off_target_) {
    if (rewritten.contains(id) && receiver(known_.at(id))) receivers_.push_back(id);
  }
}

// A remote's records for the commits without a note of ours that are its pull request's own.
void Carrier::take_remote_records() {
  if (remote_notes_.empty()) return;
  std::vector<std::string> lacking;  // no line of ours names them
  for (const auto& [id, commit] : known_) {
    if (commit.own.empty()) lacking.push_back(id);
  }
  for (const std::string& ref : remote_notes_) {
    // refs/notes/remotes/<remote>/velmor: the branches of refs/remotes/<remote>/.
    const std::string remote =
        ref.substr(kRemoteNotes.size(), ref.size() - kRemoteNotes.size() - 7);
    const std::string branches = std::string(kRemoteRefs) + remote + "/";
    std::vector<std::string> tips;
    for (const Ref& branch : refs_) {
      if (branch.symref.empty() && branch.name.starts_with(branches)) tips.push_back(branch.id);
    }
    if (tips.empty()) continue;
    std::map<std::string, std::vector<Record>> found = own_lines_in(git, ref, lacking);
    if (found.empty()) continue;
    const std::set<std::string> own = pull_request_commits(tips);
    for (auto& [id, lines] : found) {
      if (!own.contains(id)) continue;
      Commit& commit = known_.at(id);
      if (!commit.own.empty()) continue;
      commit.own = std::move(lines);
      // On the target, and noted nowhere of ours: its own lines, as they are.
      if (std::find(receivers_.begin(), receivers_.end(), id) != receivers_.end() &&
          std::find(on_target_.begin(), on_target_.end(), id) != on_target_.end()) {
        notes_[id] = commit.own;
        copies_[id] = remote;
      }
    }
  }
  std::erase_if(receivers_, [&](const std::string& id) {
    return notes_.contains(id) || !known_.at(id).own.empty();
  });
}

// The commits of `tips` that no branch of the base repository held before: not on the target
// before its newest commit, nor on another branch of the remote the target stands for.
std::set<std::string> Carrier::pull_request_commits(const std::vector<std::string>& tips) {
  if (held_before_.empty()) {
    // A merge brought its other parents' commits; any other newest commit is the base's own.
    const std::string parents = git.ask({"rev-list", "--parents", "-n", "1", target_.id, "--"});
    const std::vector<std::string_view> ids = base::split_whitespace(parents);
    held_before_.push_back("^" +
                           std::string(ids.size() > 2 ? ids[1] : std::string_view(target_.id)));
    // The remote's other branches, as fetched: those past the target hold what it brought.
    if (base_remote_ && !base_remote_->empty() && base_remote_->find(':') == std::string::npos &&
        base_remote_->find('/') == std::string::npos) {
      const std::string others =
          git.ask({"for-each-ref", "--format=%(objectname)", "--no-contains=" + target_.id,
                   std::string(kRemoteRefs) + *base_remote_ + "/"});
      for (std::string_view id : base::split_lines_basic(others)) {
        if (is_object_id(base::strip(id)))
          held_before_.push_back("^" + std::string(base::strip(id)));
      }
    }
  }
  std::vector<std::string> args = {"rev-list"};
  args.insert(args.end(), tips.begin(), tips.end());
  args.insert(args.end(), held_before_.begin(), held_before_.end());
  args.emplace_back("--");
  const std::string listed = git.ask(std::move(args));
  std::set<std::string> out;
  for (std::string_view id : base::split_lines_basic(listed)) out.emplace(base::strip(id));
  // The target's newest commit is the base's, whatever a remote's branches hold.
  out.erase(target_.id);
  return out;
}

// The originals by the patch id they state, and the branches by that of their whole diff.
void Carrier::match_rewrites() {
  std::vector<std::string> originals;
  for (const std::string& id : off_target_) {
    if (!known_.at(id).own.empty()) originals.push_back(id);
  }
  carry_log().debug(
      "target {} at {}: {} commits off it ({} recorded), {} new on it, {} without a note",
      target_.name, target_.id, off_target_.size(), originals.size(), on_target_.size(),
      receivers_.size());
  if (receivers_.empty() || originals.empty()) return;
  Diffs diffs(git);
  const std::map<std::string, std::string> by_patch_id = originals_by_patch_id(originals, diffs);
  const std::vector<Branch> branches = squashable_branches(originals, diffs);
  for (const std::string& id : receivers_) carry_to(id, by_patch_id, branches, diffs);
}

// Each original by the patch id it states, else by that of its own diff: patch id to original.
std::map<std::string, std::string> Carrier::originals_by_patch_id(
    const std::vector<std::string>& originals, Diffs& diffs) {
  std::map<std::string, std::string> found;
  for (const std::string& id : originals) {
    const Commit& original = known_.at(id);
    const std::string* stated = nullptr;
    for (const Record& line : original.own) {
      if ((stated = commit_record::stated_patch_id(line)) != nullptr) break;
    }
    std::optional<std::string> computed;
    if (stated == nullptr && original.parents.size() < 2)
      computed = diffs.plain_patch_id(first_parent(original), id);
    if (stated != nullptr || computed) found.try_emplace(stated ? *stated : *computed, id);
  }
  return found;
}

// The other branches that hold an original, as a squash of each would hold it.
std::vector<Branch> Carrier::squashable_branches(const std::vector<std::string>& originals,
                                                 Diffs& diffs) {
  const auto recorded = [&](const std::string& id) {
    const auto found = known_.find(id);
    return found != known_.end() && !found->second.own.empty();
  };
  std::vector<Branch> branches;
  const std::set<std::string> with_originals(originals.begin(), originals.end());
  const std::set<std::string> off(off_target_.begin(), off_target_.end());
  for (const std::string& source : sources_) {
    if (!off.contains(source)) continue;  // on the target
    Branch branch = branch_of(source, target_.id, diffs, recorded);
    const bool holds =
        std::any_of(branch.commits.begin(), branch.commits.end(),
                    [&](const std::string& id) { return with_originals.contains(id); });
    if (holds && branch.patch_id) branches.push_back(std::move(branch));
  }
  return branches;
}

// The lines `id` receives when its diff is that of an original (a rebase) or of a whole
// branch (a squash).
void Carrier::carry_to(const std::string& id, const std::map<std::string, std::string>& by_patch_id,
                       const std::vector<Branch>& branches, Diffs& diffs) {
  const Commit& commit = known_.at(id);
  repo::DiffForms* forms = diffs.of(first_parent(commit), id);
  if (forms == nullptr) return;
  std::string matched;
  const Branch* squashed = nullptr;
  forms->any([&](const repo::DiffForms::Print& print) {
    if (by_patch_id.contains(print.patch_id)) {
      matched = print.patch_id;
      return true;
    }
    for (const Branch& branch : branches) {
      if (*branch.patch_id == print.patch_id && squashed == nullptr) {
        squashed = &branch;
        matched = print.patch_id;
      }
    }
    return false;
  });
  if (matched.empty()) return;
  std::vector<Record>& lines = notes_[id];
  if (const auto original = by_patch_id.find(matched); original != by_patch_id.end()) {
    for (const Record& line : known_.at(original->second).own)
      lines.push_back(carried(line, original->second, "rebase", matched, commit.time));
    return;
  }
  const auto size = static_cast<std::int64_t>(squashed->commits.size());
  for (const std::string& held : squashed->commits) {
    for (const Record& line : known_.at(held).own)
      lines.push_back(carried(line, held, "squash", matched, commit.time, size));
  }
  if (lines.empty()) notes_.erase(id);
}

void Carrier::remember_target(const fs::path& marker_file) {
  std::string error;
  if (!base::atomic_write(marker_file, target_.name + "\n" + target_.id + "\n", 0644, &error))
    carry_log().debug("the carry's marker was not written: {}", error);
}

}  // namespace

CarryReport carry(const fs::path& repo_root, const CarryOptions& options) {
  Carrier carrier(repo_root, options.bound);
  try {
    carrier.carry(options);
  } catch (const OutOfTime&) {
    carrier.report.problem = "carrying the records to the commits a forge made took more than " +
                             std::to_string(options.bound.count() / 1000) + " s";
  } catch (const std::exception& e) {
    carry_log().debug("records not carried: {}", e.what());
    carrier.report.problem = std::string("records not carried: ") + e.what();
  }
  return carrier.report;
}

}  // namespace velmor::services::record_carry
