// Carrying records to the commits a forge rebased or squashed (see record_carry.hpp).

#include "velmor/services/record/record_carry.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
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
#include "velmor/services/record/patch_id_store.hpp"
#include "velmor/services/record/record_git.hpp"

namespace velmor::services::record_carry {

namespace fs = std::filesystem;
using base::Json;
using commit_record::Record;

namespace {

constexpr auto& carry_log = base::log<"velmor_precommit.services.record_carry">;

// Beside git's own files: the target and its commit at the last carry, "<ref>\n<id>\n".
constexpr std::string_view kMarkerFile = "velmor-carried";
constexpr std::string_view kRemoteNotes = "refs/notes/remotes/";
constexpr std::string_view kRemoteRefs = "refs/remotes/";

using Git = record_git::TimedGit;
using record_git::GitFailed;
using record_git::OutOfTime;

using repo::is_object_id;

// A commit as a listing gave it.
struct Commit {
  std::string id;
  std::vector<std::string> parents;
  std::int64_t time = 0;  // committer time
  std::string author;     // "<email> <time>": what a rebase or a cherry-pick keeps
  bool boundary = false;
  bool noted = false;       // it has a note in refs/notes/velmor
  std::vector<Record> own;  // the lines that name it
};

// `git log` of `revisions` (ids, "^id" to leave out), each commit with its note.
// Without `with_notes`, no commit is `noted` and none has lines.
std::vector<Commit> list(const Git& git, const std::vector<std::string>& revisions, bool boundary,
                         bool with_notes = true) {
  std::vector<std::string> args = {"log", "-z", "--no-color", "--no-show-signature", "--no-notes"};
  if (with_notes) args.push_back("--notes=" + std::string(commit_record::NOTES_REF));
  args.emplace_back(with_notes ? "--format=%m%H%n%P%n%ct%n%ae %at%n%N"
                               : "--format=%m%H%n%P%n%ct%n%ae %at%n");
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
    std::string_view lines[4];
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
    commit.author = std::string(lines[3]);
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

// The marker's path, or none where git cannot say it in time (the carry then stops at its first
// question).
std::optional<fs::path> marker_path_or_none(const Git& git) {
  try {
    return marker_path(git);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "<ref>\n<id>\nstore <stamp>\n" and the other branches' tips it looked at, one a line. It
// holds only with the patch ids it was written with: the store of that stamp.
struct Marker {
  std::string ref;
  std::string id;
  std::string store;              // the stamp of the patch ids kept with it
  std::set<std::string> sources;  // the other branches' tips it looked at
};

std::optional<Marker> read_marker(const fs::path& path) {
  const base::FileRead read = base::read_regular_file(path, 64 * 1024 * 1024, false);
  if (!read) return std::nullopt;
  const std::vector<std::string_view> lines = base::split_lines_basic(read.data);
  if (lines.size() < 3 || !is_object_id(base::strip(lines[1])) ||
      !base::strip(lines[2]).starts_with("store "))
    return std::nullopt;
  Marker marker{std::string(base::strip(lines[0])),
                std::string(base::strip(lines[1])),
                std::string(base::strip(base::strip(lines[2]).substr(6))),
                {}};
  if (marker.store.empty()) return std::nullopt;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    if (is_object_id(base::strip(lines[i]))) marker.sources.emplace(base::strip(lines[i]));
  }
  return marker;
}

void write_marker(const fs::path& path, const Marker& marker) {
  std::string text = marker.ref + "\n" + marker.id + "\nstore " + marker.store + "\n";
  for (const std::string& source : marker.sources) text += source + "\n";
  std::string error;
  if (!base::atomic_write(path, text, 0644, &error))
    carry_log().debug("the carry's marker was not written: {}", error);
}

// Whether the target the last carry looked at is where it was then, its patch ids kept, asked
// of git's files alone.
bool target_unmoved(const fs::path& repo_root) {
  const std::optional<base::git_files::GitDirs> dirs =
      base::git_files::locate_as_git(repo_root, base::git_files::Reads::refs);
  if (!dirs) return false;
  const std::optional<Marker> marker = read_marker(dirs->common / kMarkerFile);
  if (!marker || PatchIdStore(dirs->common / PATCH_IDS_FILE).stamp() != marker->store) return false;
  if (marker->ref == "HEAD") {
    const base::git_files::Head head = base::git_files::read_head(*dirs);
    return head.kind == base::git_files::Head::Kind::detached && head.id == marker->id;
  }
  const base::git_files::RefValue value = base::git_files::read_ref(*dirs, marker->ref);
  return value.kind == base::git_files::RefValue::Kind::id && value.id == marker->id;
}

// ---- patch ids ----------------------------------------------------------------------------------

// The diff of a commit from its first parent, as git prints it with whole ids.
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

  // The patch id of the diff with whole ids: a binary file's blob shares its first digits with
  // another that a few minutes' search finds, never its whole id.
  std::optional<std::string> whole_patch_id(const std::string& from, const std::string& to) {
    repo::DiffForms* forms = of(from, to);
    if (forms == nullptr) return std::nullopt;
    return forms->whole_patch_id();
  }

 private:
  const Git& git_;
  std::map<std::string, std::optional<repo::DiffForms>> forms_;
};

// ---- what a branch holds ------------------------------------------------------------------------

// A branch not on the target, as a squash of it would hold it.
struct Branch {
  std::string tip;
  std::string base;                  // where it leaves the target
  std::vector<std::string> commits;  // oldest first, clean merges left out
  std::optional<std::string> patch_id;
};

// The carried line: `line` with a newest rewrite saying how the forge made `to` of `from`. The
// patch id is of the diff with whole ids ("index": "full"), the form a reader checks it in.
Record carried(Record line, const std::string& from, std::string_view how,
               const std::string& patch_id, std::int64_t at, std::int64_t commits = 0) {
  Json rewrite = Json::object();
  rewrite["from"] = from;
  rewrite["how"] = std::string(how);
  rewrite["at"] = base::format_utc_seconds(at);
  rewrite["patch_id"] = patch_id;
  rewrite["index"] = std::string(commit_record::FULL_INDEX);
  if (commits > 0) rewrite["commits"] = commits;
  line.rewrites.push_back(std::move(rewrite));
  return line;
}

struct Carrier {
  Git git;
  CarryReport report;
  std::optional<fs::path> marker_file;
  PatchIdStore cache;

  Carrier(const fs::path& root, std::chrono::milliseconds bound)
      : git(root, bound),
        marker_file(marker_path_or_none(git)),
        cache(marker_file ? std::optional<fs::path>(marker_file->parent_path() / PATCH_IDS_FILE)
                          : std::nullopt) {}

  void carry(const CarryOptions& options);
  void keep();

 private:
  std::map<std::string, Commit> known_;  // by id: every commit listed
  std::optional<Marker> marker_;         // the last carry's, where it holds
  bool looked_ = false;                  // a target was found and looked at
  bool finished_ = false;
  bool unwritten_ = false;  // a note git did not take

  // What one carry found, step by step.
  std::vector<Ref> refs_;
  Ref target_;
  std::vector<std::string> sources_;       // the other branches' tips
  std::vector<std::string> fresh_;         // of those, the tips the last carry did not see
  std::vector<std::string> upstreams_;     // of local branches: a forge may have rebased them
  std::vector<std::string> remote_notes_;  // the remotes' records fetched beside ours
  std::vector<std::string> bases_;         // where the fresh branches leave the target
  std::vector<std::string> on_target_;
  std::vector<std::string> brought_;     // on the target too, left out of its windows
  std::set<std::string> new_on_target_;  // of on_target_, since the last carry or merged last
  std::vector<std::string> receivers_;
  std::map<std::string, std::string> receiver_ids_;       // their whole-id patch ids
  std::map<std::string, std::string> receiver_plumbing_;  // the same, as git's plumbing prints
  std::map<std::string, std::vector<Record>> notes_;  // to write, by commit
  std::map<std::string, std::string> copies_;         // of notes_, a remote's lines as they are
  std::map<std::string, std::string> copied_from_;    // lines taken from a remote's, by commit
  std::optional<std::string> base_remote_;            // the remote the target stands for
  std::vector<std::string> held_before_;              // "^<id>": what the base held before

  // The carry's steps, in order.
  void find_sources(const std::optional<Marker>& marker);
  void compute_patch_ids(const std::vector<std::string>& commits);
  void list_fresh();
  void list_on_target(const std::optional<Marker>& marker);
  void find_receivers();
  void take_remote_lines(const std::vector<std::string>& ids);
  void take_remote_records();
  std::set<std::string> pull_request_commits(const std::vector<std::string>& tips);
  void match_rewrites();
  std::vector<std::string> originals_of(const std::string& patch_id, const std::string& receiver);
  void forget_moved_bases();
  void recorded_on_target();
  std::optional<Branch> squashed_branch(const std::string& patch_id, const std::string& plumbing,
                                        Diffs& diffs);
  void carry_to(const std::string& id, Diffs& diffs);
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
  if (is_object_id(branch.base)) branch.patch_id = diffs.whole_patch_id(branch.base, tip);
  return branch;
}
void Carrier::write(const std::map<std::string, std::vector<Record>>& notes) {
  if (notes.empty()) return;
  const commit_record::NotesLock lock(
      git.root(), std::min<std::chrono::milliseconds>(std::chrono::seconds(5), git.left()));
  for (const auto& [commit, lines] : notes) {
    const repo::GitResult added = commit_record::give_note(git, commit, lines);
    if (added.timed_out) throw OutOfTime();
    // A note that waits is looked for again by the next carry: the marker stays where it was.
    unwritten_ = unwritten_ || !added.ok();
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
  looked_ = true;
  marker_ = marker_file ? read_marker(*marker_file) : std::nullopt;
  // Without the patch ids it was written with, the branches it names as seen are looked at again.
  if (marker_ && (marker_->ref != target_.name || marker_->store != cache.stamp() ||
                  !git.run({"rev-parse", "-q", "--verify", marker_->id + "^{commit}"}).ok()))
    marker_.reset();
  find_sources(marker_);
  list_fresh();
  list_on_target(marker_);
  find_receivers();
  take_remote_records();
  match_rewrites();
  write(notes_);
  finished_ = !unwritten_;
}

// The patch ids first, then the marker that names them: a marker never says a branch was seen
// whose patch ids are not kept. Where they could not be written, the marker goes; a carry cut
// short keeps the last one's marker, naming the patch ids now kept (they hold all it named).
void Carrier::keep() {
  if (!marker_file || !looked_) return;
  std::string error;
  if (!cache.save(&error)) {
    carry_log().debug("the patch ids computed were not kept: {}", error);
    std::error_code gone;
    fs::remove(*marker_file, gone);
    return;
  }
  if (finished_) {
    write_marker(*marker_file, {target_.name, target_.id, cache.stamp(),
                                std::set<std::string>(sources_.begin(), sources_.end())});
  } else if (marker_ && marker_->store != cache.stamp()) {
    marker_->store = cache.stamp();
    write_marker(*marker_file, *marker_);
  }
}

// The other branches, and the remotes' records fetched beside ours. A branch is fresh where the
// last carry did not see its tip: a new ref, or one that moved.
void Carrier::find_sources(const std::optional<Marker>& marker) {
  const std::string& tip = target_.id;
  std::unordered_set<std::string> seen;
  for (const Ref& ref : refs_) {
    if (ref.name.starts_with(kRemoteNotes)) {
      if (ref.name.ends_with("/velmor") && ref.name.size() > kRemoteNotes.size() + 7)
        remote_notes_.push_back(ref.name);
      continue;
    }
    if (!ref.symref.empty() || ref.name == target_.name) continue;
    if (ref.id == tip) continue;
    if (seen.insert(ref.id).second) {
      sources_.push_back(ref.id);
      if (!marker || !marker->sources.contains(ref.id)) fresh_.push_back(ref.id);
    }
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

// The patch ids of `commits` not kept yet, in one run of git, kept as they come.
void Carrier::compute_patch_ids(const std::vector<std::string>& commits) {
  const std::vector<std::string> pending = cache.lacking(commits);
  if (pending.empty()) return;
  if (git.left().count() == 0) throw OutOfTime();
  const bool whole = repo::read_whole_patch_ids(
      git.root(), pending, git.left(), [&](const std::string& commit, const std::string& patch_id) {
        cache.put_commit(commit, patch_id);
      });
  if (whole) return;
  if (git.left().count() == 0) throw OutOfTime();
  throw GitFailed("git log -p failed");
}

// The commits of the fresh branches not on the target: the originals, each patch id computed
// once, and where the branches leave the target.
void Carrier::list_fresh() {
  if (fresh_.empty()) return;
  std::vector<std::string> revisions = fresh_;
  revisions.push_back("^" + target_.id);
  std::vector<std::string> originals;
  std::map<std::string, std::vector<std::string>> parents;  // of each commit off the target
  for (Commit& commit : list(git, revisions, true, false)) {
    if (commit.boundary) {
      bases_.push_back(commit.id);
      continue;
    }
    if (commit.parents.size() < 2) originals.push_back(commit.id);
    parents.emplace(commit.id, std::move(commit.parents));
  }
  compute_patch_ids(originals);
  // Each fresh branch's diff from where it leaves the target, where it leaves it once (its walk
  // down meets one commit of the target), all in one run; the others one at a time, when asked.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& tip : fresh_) {
    if (!parents.contains(tip)) {
      cache.put_branch(tip, {tip, ""});  // on the target
      continue;
    }
    std::set<std::string> seen = {tip};
    std::set<std::string> met;
    for (std::vector<std::string> next = {tip}; !next.empty();) {
      const std::string at = std::move(next.back());
      next.pop_back();
      for (const std::string& parent : parents.at(at)) {
        if (!parents.contains(parent)) {
          met.insert(parent);
        } else if (seen.insert(parent).second) {
          next.push_back(parent);
        }
      }
    }
    // Kept from before, from the same base: a carry that lost its marker diffs it no more.
    if (met.size() != 1) continue;
    const std::optional<PatchIdStore::BranchDiff> kept = cache.branch(tip);
    if (!kept || kept->base != *met.begin() || kept->patch_id.empty())
      pairs.emplace_back(*met.begin(), tip);
  }
  std::map<std::string, std::string> base_of;
  for (const auto& [base, tip] : pairs) base_of[tip] = base;
  if (git.left().count() == 0) throw OutOfTime();
  const bool whole = repo::read_plumbing_patch_ids(
      git.root(), pairs, git.left(), [&](const std::string& tip, const std::string& patch_id) {
        cache.put_branch(tip, {base_of.at(tip), patch_id});
      });
  if (!whole && git.left().count() == 0) throw OutOfTime();
}

// The target's commits since the last carry, and since the fresh branches left it (a squash the
// forge made before their originals were fetched here); without a last carry, since the
// branches left it, and what its newest commit brought (a merge commit's pull request).
void Carrier::list_on_target(const std::optional<Marker>& marker) {
  const std::string& tip = target_.id;
  // Since the last carry, and what the newest commit merged, first: the target's new commits.
  std::vector<std::vector<std::string>> windows;
  if (marker && marker->id != tip) windows.push_back({tip, "^" + marker->id});
  if (!marker) {
    // A root commit has no parent to leave out: it is all the target holds.
    windows.push_back(git.run({"rev-parse", "-q", "--verify", tip + "^^{commit}"}).ok()
                          ? std::vector<std::string>{tip, "^" + tip + "^"}
                          : std::vector<std::string>{tip});
  }
  const std::size_t near = windows.size();
  if (!bases_.empty()) {
    std::vector<std::string> window = {tip};
    for (const std::string& base : bases_) window.push_back("^" + base);
    windows.push_back(std::move(window));
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    for (Commit& commit : list(git, windows[i], false)) {
      if (known_.contains(commit.id)) continue;
      on_target_.push_back(commit.id);
      if (i < near) new_on_target_.insert(commit.id);
      known_.try_emplace(commit.id, std::move(commit));
    }
  }
  // What a merge of these brought that a window left out (a branch's base it merged): originals
  // that reached the target that way, for the copies a forge made of them before.
  std::vector<std::pair<std::string, std::string>> merged;  // first parent, other parent
  for (const std::string& id : on_target_) {
    const Commit& commit = known_.at(id);
    for (std::size_t i = 1; i < commit.parents.size(); ++i) {
      if (!known_.contains(commit.parents[i]))
        merged.emplace_back(commit.parents.front(), commit.parents[i]);
    }
  }
  for (const auto& [first, other] : merged) {
    if (known_.contains(other)) continue;
    for (Commit& commit : list(git, {other, "^" + first}, false)) {
      if (known_.contains(commit.id)) continue;
      brought_.push_back(commit.id);
      known_.try_emplace(commit.id, std::move(commit));
    }
  }
}

// Who may receive: a commit with no note, not a merge; on the target, or on a local branch's
// upstream the forge may have rewritten.
void Carrier::find_receivers() {
  std::vector<std::string> rewritten;
  if (!upstreams_.empty()) {
    std::vector<std::string> revisions = upstreams_;
    revisions.push_back("^" + target_.id);
    for (Commit& commit : list(git, revisions, false)) {
      if (known_.contains(commit.id)) continue;
      rewritten.push_back(commit.id);
      known_.try_emplace(commit.id, std::move(commit));
    }
  }
  const auto receiver = [](const Commit& commit) {
    return !commit.noted && commit.parents.size() < 2;
  };
  for (const std::string& id : on_target_) {
    if (receiver(known_.at(id))) receivers_.push_back(id);
  }
  for (const std::string& id : rewritten) {
    if (receiver(known_.at(id))) receivers_.push_back(id);
  }
}

// A remote's records for `ids` (listed, without a line of ours) that are its pull request's own.
void Carrier::take_remote_lines(const std::vector<std::string>& ids) {
  if (remote_notes_.empty() || ids.empty()) return;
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
    std::map<std::string, std::vector<Record>> found = own_lines_in(git, ref, ids);
    if (found.empty()) continue;
    // A fork's word counts only for its pull request's own commits, never the base's history.
    const std::set<std::string> own = pull_request_commits(tips);
    for (auto& [id, lines] : found) {
      if (!own.contains(id)) continue;
      Commit& commit = known_.at(id);
      if (!commit.own.empty()) continue;
      commit.own = std::move(lines);
      copied_from_[id] = remote;
    }
  }
}

// A remote's records for the commits without a note of ours that are its pull request's own.
void Carrier::take_remote_records() {
  std::vector<std::string> lacking;  // no line of ours names them
  for (const auto& [id, commit] : known_) {
    if (commit.own.empty()) lacking.push_back(id);
  }
  take_remote_lines(lacking);
  for (const std::string& id : lacking) {
    const Commit& commit = known_.at(id);
    // On the target, and noted nowhere of ours: its own lines, as they are.
    if (!commit.own.empty() &&
        std::find(receivers_.begin(), receivers_.end(), id) != receivers_.end() &&
        std::find(on_target_.begin(), on_target_.end(), id) != on_target_.end()) {
      notes_[id] = commit.own;
      copies_[id] = copied_from_.at(id);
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

// Each receiver by the patch id of its diff with whole ids: an original's (a rebase), else a
// whole branch's (a squash).
void Carrier::match_rewrites() {
  carry_log().debug("target {} at {}: {} fresh branches, {} new on it, {} without a note",
                    target_.name, target_.id, fresh_.size(), on_target_.size(), receivers_.size());
  if (receivers_.empty()) return;
  if (git.left().count() == 0) throw OutOfTime();
  // Computed, not kept: a receiver is looked at again only where new originals appear.
  const bool whole =
      repo::read_whole_patch_ids(git.root(), receivers_, git.left(),
                                 [&](const std::string& commit, const std::string& patch_id) {
                                   receiver_ids_[commit] = patch_id;
                                 });
  if (!whole) {
    if (git.left().count() == 0) throw OutOfTime();
    throw GitFailed("git log -p failed");
  }
  // And as git's plumbing prints them, to hold against the branches' diffs kept.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& id : receivers_) {
    const Commit& commit = known_.at(id);
    pairs.emplace_back(commit.parents.empty() ? std::string() : commit.parents.front(), id);
  }
  if (git.left().count() == 0) throw OutOfTime();
  if (!repo::read_plumbing_patch_ids(git.root(), pairs, git.left(),
                                     [&](const std::string& commit, const std::string& patch_id) {
                                       receiver_plumbing_[commit] = patch_id;
                                     })) {
    if (git.left().count() == 0) throw OutOfTime();
    throw GitFailed("git diff-tree failed");
  }
  forget_moved_bases();
  recorded_on_target();
  Diffs diffs(git);
  for (const std::string& id : receivers_) carry_to(id, diffs);
}

// The commits of the same change as `receiver`, listed with their lines.
std::vector<std::string> Carrier::originals_of(const std::string& patch_id,
                                               const std::string& receiver) {
  std::vector<std::string> found;
  for (const std::string& id : cache.commits_with(patch_id)) {
    if (id == receiver) continue;
    // On the target or not (a stacked pull request's base merged after its copy); a commit git
    // cannot find (collected since) answers 128.
    const int asked = git.run({"merge-base", "--is-ancestor", id, target_.id}).exit_code;
    if (asked == 0 || asked == 1) found.push_back(id);
  }
  std::vector<std::string> unlisted;
  for (const std::string& id : found) {
    if (!known_.contains(id)) unlisted.push_back(id);
  }
  std::map<std::string, std::vector<Record>> ours =
      own_lines_in(git, std::string(commit_record::NOTES_REF), unlisted);
  for (const std::string& id : unlisted) {
    Commit commit;
    commit.id = id;
    commit.noted = ours.contains(id);
    if (commit.noted) commit.own = std::move(ours[id]);
    known_.emplace(id, std::move(commit));
  }
  take_remote_lines(unlisted);
  return found;
}

// The recorded commits on the target are originals too: a stacked pull request's base merged
// with a merge commit after the forge copied its commits in with the branch on top. Those new on
// the target, or brought by a merge a window left out; further back, only those whose author and
// time a receiver has, as a rebase keeps them. Their patch ids are kept, computed once.
void Carrier::recorded_on_target() {
  std::set<std::string> authors;
  for (const std::string& id : receivers_) authors.insert(known_.at(id).author);
  std::vector<std::string> recorded;
  for (const std::vector<std::string>* ids : {&on_target_, &brought_}) {
    for (const std::string& id : *ids) {
      const Commit& commit = known_.at(id);
      if (commit.own.empty() || commit.parents.size() > 1) continue;
      if (ids == &brought_ || new_on_target_.contains(id) || authors.contains(commit.author))
        recorded.push_back(id);
    }
  }
  if (!recorded.empty()) compute_patch_ids(recorded);
}

// A branch whose base the target's new commits moved (part of it came onto the target: they
// hold a commit a branch held) is diffed again.
void Carrier::forget_moved_bases() {
  const std::vector<std::string> merged = cache.holding(on_target_);
  if (merged.empty()) return;
  std::vector<std::string> args = {"for-each-ref", "--format=%(objectname)"};
  for (const std::string& id : merged) args.push_back("--contains=" + id);
  args.emplace_back("refs/heads/");
  args.emplace_back("refs/remotes/");
  const std::string holding = git.ask(std::move(args));
  for (std::string_view line : base::split_lines_basic(holding))
    cache.drop_branch(std::string(base::strip(line)));
}

// The other branch whose diff from where it leaves the target has `patch_id`, as it stands,
// its commits listed with their lines. Each branch's patch id is kept: one diff a branch, once.
std::optional<Branch> Carrier::squashed_branch(const std::string& patch_id,
                                               const std::string& plumbing, Diffs& diffs) {
  const auto recorded = [&](const std::string& id) {
    const auto found = known_.find(id);
    return found != known_.end() && !found->second.own.empty();
  };
  for (const std::string& tip : sources_) {
    std::optional<PatchIdStore::BranchDiff> kept = cache.branch(tip);
    if (!kept) {
      const repo::GitResult met = git.run({"merge-base", tip, target_.id});
      const std::string base(base::strip(met.out));
      if (!met.ok() || !is_object_id(base)) continue;  // no history in common
      kept = PatchIdStore::BranchDiff{base, ""};
      if (base != tip) {
        if (git.left().count() == 0) throw OutOfTime();
        const bool whole = repo::read_plumbing_patch_ids(
            git.root(), {{base, tip}}, git.left(),
            [&](const std::string&, const std::string& id) { kept->patch_id = id; });
        if (!whole) {
          if (git.left().count() == 0) throw OutOfTime();
          continue;
        }
      }
      cache.put_branch(tip, *kept);
    }
    // A filter: the branch as it stands is then diffed as the readers diff it.
    if (kept->patch_id.empty() || kept->patch_id != plumbing) continue;
    Branch branch = branch_of(tip, target_.id, diffs, recorded);
    if (branch.patch_id != patch_id) continue;
    std::vector<std::string> lacking;
    for (const std::string& id : branch.commits) {
      if (!recorded(id)) lacking.push_back(id);
    }
    take_remote_lines(lacking);
    if (std::any_of(branch.commits.begin(), branch.commits.end(), recorded)) return branch;
  }
  return std::nullopt;
}

// The lines `id` receives when its diff is that of an original (a rebase) or of a whole
// branch (a squash).
void Carrier::carry_to(const std::string& id, Diffs& diffs) {
  const Commit& commit = known_.at(id);
  const auto computed = receiver_ids_.find(id);
  if (computed == receiver_ids_.end()) return;
  const std::string& patch_id = computed->second;
  for (const std::string& original : originals_of(patch_id, id)) {
    const std::vector<Record>& own = known_.at(original).own;
    if (own.empty()) continue;
    std::vector<Record>& lines = notes_[id];
    for (const Record& line : own)
      lines.push_back(carried(line, original, "rebase", patch_id, commit.time));
    return;
  }
  const auto plumbing = receiver_plumbing_.find(id);
  if (plumbing == receiver_plumbing_.end()) return;
  const std::optional<Branch> squashed = squashed_branch(patch_id, plumbing->second, diffs);
  if (!squashed) return;
  std::vector<Record>& lines = notes_[id];
  const auto size = static_cast<std::int64_t>(squashed->commits.size());
  for (const std::string& held : squashed->commits) {
    for (const Record& line : known_.at(held).own)
      lines.push_back(carried(line, held, "squash", patch_id, commit.time, size));
  }
  if (lines.empty()) notes_.erase(id);
}

}  // namespace

CarryReport carry(const fs::path& repo_root, const CarryOptions& options) {
  Carrier carrier(repo_root, options.bound);
  try {
    carrier.carry(options);
  } catch (const OutOfTime&) {
    carrier.report.problem = "carrying the records to the commits a forge made took more than " +
                             Git::time_text(options.whole_bound.value_or(options.bound)) +
                             "; what it did is kept: run velmor sync to finish it";
  } catch (const std::exception& e) {
    carry_log().debug("records not carried: {}", e.what());
    carrier.report.problem = std::string("records not carried: ") + e.what();
  }
  carrier.keep();
  return carrier.report;
}

}  // namespace velmor::services::record_carry
