#include "velmor/services/record/commit_verify.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/git_files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/repo/attestation_filter.hpp"
#include "velmor/repo/diff_forms.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/record/commit_record.hpp"

namespace velmor::services::commit_verify {

namespace fs = std::filesystem;
using commit_record::Record;
using commit_record::Verdict;

namespace {

// The line git log prints before each commit's diff: \x01 id \x02 parents \x02 subject. No line
// of a diff begins with \x01 (its lines begin with a space, "+", "-", "@", "\" or a header word,
// and git quotes a file name with control characters in it).
constexpr char kSep = '\x02';
constexpr const char* kFormat = "--format=%x01%H%x02%P%x02%s";

// One commit of the range as `git log -p` showed it.
struct Seen {
  std::string commit;
  std::string parent;  // the first, or the empty tree
  std::string merged;  // the second parent of a merge of two
  std::string subject;
  repo::DiffDigest digest;  // of what counts (repo::AttestationFileFilter)
  // git paired the attestation file with another file: the digest is not of what counts, which
  // is taken again on its own.
  bool paired = false;
};

// A commit's line and diff as the log reader read them.
Seen seen_of(repo::LoggedDiff& diff) {
  Seen seen;
  const std::string_view body = diff.header;
  const std::size_t first = body.find(kSep);
  const std::size_t second = first == std::string_view::npos ? first : body.find(kSep, first + 1);
  seen.commit = std::string(body.substr(0, first));
  if (first != std::string_view::npos) {
    const std::string_view parents = body.substr(first + 1, second - first - 1);
    const std::vector<std::string_view> words = base::split_whitespace(parents);
    seen.parent =
        words.empty() ? std::string(repo::empty_tree(seen.commit)) : std::string(words.front());
    if (words.size() == 2) seen.merged = std::string(words[1]);
    if (second != std::string_view::npos)
      seen.subject = base::decode_utf8_lossy(body.substr(second + 1));
  }
  seen.digest = std::move(diff.digest);
  seen.paired = diff.paired;
  return seen;
}

repo::GitResult git(const fs::path& repo_root, std::vector<std::string> args) {
  repo::GitRequest request{
      .args = std::move(args), .cwd = repo_root, .timeout = std::chrono::seconds(10)};
  request.keep_errors = true;
  return repo::run_git(std::move(request));
}

std::string first_error(const repo::GitResult& result) {
  if (!result.started) return "cannot run git: " + result.start_error;
  for (std::string_view line : base::split_lines_basic(result.err)) {
    std::string_view text = base::strip(line);
    if (text.starts_with("fatal: ")) text.remove_prefix(7);
    if (!text.empty()) return base::blank_controls(text);
  }
  return "git failed (exit status " + std::to_string(result.exit_code) + ")";
}

// The commits of `seen` a shallow clone holds without their parents: as git's `shallow` file
// says, or where the files leave it unsure, those git log showed with no parent whose commit
// names one.
std::set<std::string> shallow_commits(const fs::path& repo_root, const std::vector<Seen>& seen) {
  std::set<std::string> out;
  if (const std::optional<base::git_files::GitDirs> dirs =
          base::git_files::locate_as_git(repo_root, base::git_files::Reads::index)) {
    if (std::optional<std::vector<std::string>> ids = base::git_files::read_shallow(*dirs)) {
      out.insert(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
      return out;
    }
  }
  for (const Seen& one : seen) {
    if (one.parent != repo::empty_tree(one.commit)) continue;
    const repo::GitResult shown = git(repo_root, {"cat-file", "commit", one.commit});
    const std::string_view text = shown.out;
    const std::string_view headers = text.substr(0, text.find("\n\n"));
    if (shown.ok() && headers.find("\nparent ") != std::string_view::npos) out.insert(one.commit);
  }
  return out;
}

// What the sealed ledger of a change says against the pin a record keeps of it; empty when it
// holds, or the sealed ledger is not on this machine.
std::string pin_mismatch(const fs::path& repo_root, const Json& change) {
  const Json& pin = base::object_member(change, "ledger");
  const Json* slug = base::find_member(change, "slug");
  const Json* folder = base::find_member(pin, "folder");
  const Json* head = base::find_member(pin, "head");
  const Json* records = base::find_member(pin, "records");
  if (slug == nullptr || !slug->is_string() || folder == nullptr || !folder->is_string() ||
      head == nullptr || records == nullptr)
    return "";
  const std::string& name = slug->get_ref<const std::string&>();
  const std::optional<std::string> text = change_seal::sealed_file(
      repo_root, name, folder->get<std::string>(), change_seal::SEALED_LEDGER,
      std::numeric_limits<std::uintmax_t>::max());
  if (!text) return "";
  attestation::LedgerPin pinned;
  pinned.folder = folder->get<std::string>();
  pinned.head = base::text_form(*head);
  pinned.records = base::as_int64(*records).value_or(-1);
  const attestation::SealCheck check = attestation::check_sealed(
      repo_root, name, ledger_engine::parse_records(*text), pinned.folder, pinned);
  if (check.state == attestation::SealCheck::State::broken) {
    return "the sealed ledger of change " + name + " breaks its chain at seq " +
           std::to_string(check.broken_at) + ": a record in it was changed after the seal";
  }
  if (!check.broken()) return "";
  return "the sealed ledger of change " + name + " holds " + std::to_string(check.records) +
         " records ending in " + check.head.substr(0, 12) + ", its record pins " +
         base::text_form(*records) + " ending in " + pinned.head.substr(0, 12);
}

struct Judged {
  Failure failure = Failure::none;
  std::string why;
  bool rebased = false;
};

// The digests of the commit's own diff: as git log printed it here, and in the forms another
// clone's git prints it (its abbreviation of ids, its names of the sides), as `check` hashed it
// there.
class PatchIds {
 public:
  PatchIds(const fs::path& repo_root, Seen& seen) : repo_root_(repo_root), seen_(seen) {}

  // Whether a form of the diff other than this log's has digests that satisfy `wanted`.
  bool any_form(const std::function<bool(const repo::DiffForms::Print&)>& wanted) {
    load();
    return *forms_ && (*forms_)->any(wanted);
  }
  // Whether the commit's own diff has this patch id: in the form with whole ids alone where
  // `full_index` (a line carrying stated that form), else in any form.
  bool has(const std::string& patch_id, bool full_index = false) {
    if (full_index) {
      load();
      return *forms_ && (*forms_)->whole_patch_id() == patch_id;
    }
    if (!seen_.paired && seen_.digest.patch_id_hex() == patch_id) return true;
    return any_form(
        [&](const repo::DiffForms::Print& print) { return print.patch_id == patch_id; });
  }

 private:
  void load() {
    if (!forms_)
      forms_ =
          repo::read_diff_forms(repo_root_, seen_.parent, seen_.commit, std::chrono::seconds(30));
  }

  const fs::path& repo_root_;
  Seen& seen_;
  std::optional<std::optional<repo::DiffForms>> forms_;
};

// One record against the commit.
Judged judge_record(const fs::path& repo_root, Seen& seen, const Record& record, bool carried,
                    PatchIds& ids) {
  if (record.verdict == Verdict::unchecked) {
    return {Failure::unchecked, "unchecked: " + record.reason.value_or("no check passed for it")};
  }
  if (record.verdict == Verdict::refused) {
    return {Failure::refused, "refused: " + record.reason.value_or("its check refused it")};
  }
  const std::optional<std::string> attested =
      record.attestation ? attestation::attested_hash(*record.attestation) : std::nullopt;
  const auto stated = [&](const std::string& hash) {
    return (attested && hash == *attested) || (record.diff_hash && hash == *record.diff_hash);
  };
  const bool same =
      (!seen.paired && stated(seen.digest.hash_hex())) ||
      ids.any_form([&](const repo::DiffForms::Print& print) { return stated(print.hash); });
  // A rebase moves the change onto another base: its diff's hash changes, its patch id stays.
  const std::string* speaks_for = commit_record::stated_patch_id(record);
  const bool rebased = !same && (carried || !record.rewrites.empty()) && speaks_for != nullptr &&
                       ids.has(*speaks_for, commit_record::states_full_index(record));
  if (!same && !rebased) {
    return {Failure::diff_differs,
            "diff differs: the commit's diff is not the one its attestation states"};
  }
  for (const Json& change : record.changes) {
    const std::string mismatch = pin_mismatch(repo_root, change);
    if (!mismatch.empty()) return {Failure::pin_differs, "pin differs: " + mismatch};
  }
  return {Failure::none, "", rebased};
}

// A record as the line of a disagreement names it: its verdict, where it came from and when.
std::string line_text(const std::string& commit, const Record& record) {
  std::string text(commit_record::verdict_text(record.verdict));
  std::vector<std::string> about;
  if (record.commit != commit) about.push_back("carried from " + record.commit.substr(0, 7));
  if (!record.judged_at.empty()) about.push_back("judged " + record.judged_at);
  if (!about.empty()) text += " (" + base::join(about, ", ") + ")";
  if (!commit_record::passed(record.verdict) && record.reason) text += ": " + *record.reason;
  return text;
}

// A squash, by the lines it carried of each commit it holds: each must hold, and none of its
// commits may lack one.
CommitCheck check_squash(const fs::path& repo_root, Seen& seen,
                         const commit_record::Reading::Squash& squash, PatchIds& ids,
                         CommitCheck out) {
  out.squash_of = squash.commits;
  const std::string of = "squash of " + std::to_string(squash.commits) + " commits, ";
  for (const Record* line : squash.lines) {
    Judged judged = judge_record(repo_root, seen, *line, true, ids);
    out.verdict = std::string(commit_record::verdict_text(line->verdict));
    if (judged.failure == Failure::none) continue;
    out.failure = judged.failure;
    out.why = of + std::to_string(squash.commits - squash.checked) +
              " not checked: " + line->commit.substr(0, 7) + ": " + judged.why;
    return out;
  }
  if (squash.checked < squash.commits) {
    out.failure = Failure::no_record;
    const std::int64_t lacking = squash.commits - squash.checked;
    out.why = of + std::to_string(lacking) + (lacking == 1 ? " has" : " have") + " no record";
    return out;
  }
  out.rebased = true;
  return out;
}

CommitCheck check_commit(const fs::path& repo_root, Seen& seen,
                         const commit_record::CommitRecords& noted,
                         const std::set<std::string>& shallow,
                         const std::set<std::string>& clean_merges) {
  CommitCheck out;
  out.commit = seen.commit;
  out.subject = seen.subject;
  PatchIds ids(repo_root, seen);
  const commit_record::Reading reading = commit_record::read_commit(
      noted, [&](const std::string& id, bool full_index) { return ids.has(id, full_index); });
  std::vector<const Record*> speaking = reading.speaking;
  std::optional<Record> archived;
  if (speaking.empty() && !reading.squash) {
    archived = commit_record::from_archive(repo_root, seen.commit);
    if (archived) speaking.push_back(&*archived);
  }
  // A merge no check passed or refused that is git's own merge of its parents adds nothing of
  // its own: its parents answer for it.
  const bool unjudged = std::all_of(speaking.begin(), speaking.end(), [](const Record* line) {
    return line->verdict == Verdict::unchecked;
  });
  if (unjudged && !reading.squash && clean_merges.contains(seen.commit)) {
    out.clean_merge = true;
    return out;
  }
  if (reading.squash) return check_squash(repo_root, seen, *reading.squash, ids, std::move(out));
  if (speaking.empty()) {
    out.failure = Failure::no_record;
    out.why = "no record";
    return out;
  }
  // Lines that disagree vouch for nothing: both are named, the one whose check passed first.
  if (reading.disagreeing != nullptr) {
    out.failure = Failure::disagree;
    out.verdict = std::string(commit_record::verdict_text(reading.shown->verdict));
    out.why = "records disagree: " + line_text(seen.commit, *reading.disagreeing) + " beside " +
              line_text(seen.commit, *reading.shown);
    return out;
  }
  // Every line that speaks holds, or the first that does not says why.
  for (const Record* record : speaking) {
    Judged judged = judge_record(repo_root, seen, *record, record->commit != seen.commit, ids);
    out.verdict = std::string(commit_record::verdict_text(record->verdict));
    out.rebased = out.rebased || judged.rebased;
    if (judged.failure == Failure::none) continue;
    out.failure = judged.failure;
    out.why = std::move(judged.why);
    break;
  }
  if (out.failure == Failure::diff_differs && shallow.contains(seen.commit)) {
    out.failure = Failure::no_parent;
    out.why =
        "its parent is not in this shallow clone: fetch the whole history (git fetch "
        "--unshallow, or fetch-depth: 0 in CI)";
  }
  if (out.failure != Failure::none) out.rebased = false;
  return out;
}

// The range a report names and the revisions git log lists it by.
struct Chosen {
  std::vector<std::string> revisions;
  bool alone = false;  // the first commit listed only: HEAD alone
  std::string shown;
  std::optional<std::string> why;  // why it was chosen, where no range was given
};

// git's answer, none for an exit status of 1; a git that could not answer stops the verify.
std::optional<std::string> answer_of(const fs::path& repo_root, std::vector<std::string> args) {
  const repo::GitAnswer answer = repo::ask_git(
      {.args = std::move(args), .cwd = repo_root, .timeout = std::chrono::seconds(10)}, {1});
  if (answer.failed())
    throw RangeError("git cannot tell which commits to verify: " + answer.failure);
  return answer.value;
}

std::vector<std::string> nul_fields(std::string_view line) {
  std::vector<std::string> fields;
  for (std::size_t at = 0;;) {
    const std::size_t nul = line.find('\0', at);
    fields.emplace_back(line.substr(at, nul == std::string_view::npos ? nul : nul - at));
    if (nul == std::string_view::npos) return fields;
    at = nul + 1;
  }
}

std::string short_ref(std::string_view ref) {
  for (const std::string_view prefix : {"refs/remotes/", "refs/heads/"}) {
    if (ref.starts_with(prefix)) return std::string(ref.substr(prefix.size()));
  }
  return std::string(ref);
}

// git's answer, none where it has none or could not answer: for what only adds to a choice.
std::optional<std::string> answer_if_any(const fs::path& repo_root, std::vector<std::string> args) {
  const repo::GitAnswer answer = repo::ask_git(
      {.args = std::move(args), .cwd = repo_root, .timeout = std::chrono::seconds(10)}, {1});
  return answer.failed() ? std::nullopt : answer.value;
}

// Where a branch began, as its reflog's first line names it: from git's files where they are
// sure, else from git. A branch made from HEAD is known only from the files, which hold HEAD's
// line of the same moment.
std::optional<std::string> start_of(const fs::path& repo_root, const std::string& branch_ref) {
  namespace git_files = base::git_files;
  if (const std::optional<git_files::GitDirs> dirs =
          git_files::locate_as_git(repo_root, git_files::Reads::refs)) {
    git_files::BranchStart start = git_files::read_branch_start(*dirs, branch_ref);
    if (start.kind == git_files::BranchStart::Kind::named) return std::move(start.from);
    if (start.kind == git_files::BranchStart::Kind::none) return std::nullopt;
  }
  // Newest first: the last line is the first.
  const std::string listed =
      answer_if_any(repo_root, {"reflog", "show", "--format=%gs", branch_ref, "--"})
          .value_or(std::string());
  const std::vector<std::string_view> lines = base::split_lines_basic(listed);
  constexpr std::string_view kCreated = "branch: Created from ";
  if (lines.empty()) return std::nullopt;
  const std::string_view first = base::strip(lines.back());
  if (!first.starts_with(kCreated) || first == "branch: Created from HEAD") return std::nullopt;
  return std::string(first.substr(kCreated.size()));
}

// A ref this clone has, as for-each-ref lists it.
struct KnownRef {
  std::string symref;           // where a symbolic one points
  std::string upstream;         // a local branch's upstream
  std::string upstream_remote;  // and its remote
};

std::map<std::string, KnownRef> list_refs(const fs::path& repo_root,
                                          const std::vector<std::string>& names) {
  std::map<std::string, KnownRef> refs;
  if (names.empty()) return refs;
  std::vector<std::string> args = {
      "for-each-ref", "--format=%(refname)%00%(symref)%00%(upstream)%00%(upstream:remotename)"};
  args.insert(args.end(), names.begin(), names.end());
  const std::string listed = answer_of(repo_root, args).value_or(std::string());
  for (const std::string_view line : base::split_lines_basic(listed)) {
    std::vector<std::string> fields = nul_fields(base::strip(line));
    fields.resize(4);
    refs[fields[0]] = {fields[1], fields[2], fields[3]};
  }
  return refs;
}

// The team's remote's default branch: its HEAD as this clone knows it (`known`), else its main
// or master; empty where none is known.
struct DefaultBranch {
  std::string ref;
  bool known = false;
};

DefaultBranch default_branch(const std::map<std::string, KnownRef>& refs,
                             const std::string& tracking) {
  if (tracking.empty()) return {};
  if (const auto head = refs.find(tracking + "HEAD"); head != refs.end())
    return {head->second.symref.empty() ? head->first : head->second.symref, true};
  for (const char* guess : {"main", "master"}) {
    if (refs.contains(tracking + guess)) return {tracking + guess, false};
  }
  return {};
}

// What the branch's reflog says it started from: the remote's branch named, or the local branch
// named where it holds commits the team's default branch lacks and no copy of it was pushed
// (the lower branch of a stack), or its copy on the team's remote where it was pushed without
// -u, or else that local branch's upstream. Empty where it names none of these (a commit, a
// tag).
struct Started {
  std::string ref;
  std::string remote;
  std::string how;
};

Started started_from(const fs::path& repo_root, const std::string& start,
                     const std::optional<std::string>& team, const std::string& target,
                     std::map<std::string, KnownRef>& refs) {
  Started out{.ref = {}, .remote = {}, .how = "where it started"};
  if (const auto local = refs.find("refs/heads/" + start); local != refs.end()) {
    const KnownRef& known = local->second;
    const bool own_copy = known.upstream == "refs/remotes/" + known.upstream_remote + "/" + start;
    // Pushed without -u, it has a copy all the same, holding each of its commits: the base, as
    // after a push with -u.
    if (const std::string copy = team ? "refs/remotes/" + *team + "/" + start : std::string();
        !own_copy && !copy.empty() && copy != target && refs.contains(copy) &&
        answer_of(repo_root, {"merge-base", "--is-ancestor", local->first, copy})) {
      out.ref = copy;
      out.remote = *team;
      out.how += " (from " + start + ", pushed as " + short_ref(copy) + ")";
      return out;
    }
    if (!own_copy && !target.empty() && !short_ref(target).ends_with("/" + start) &&
        !answer_of(repo_root, {"merge-base", "--is-ancestor", local->first, target})) {
      out.ref = local->first;
      out.remote = ".";
      out.how += " (" + start + ", not pushed yet)";
      return out;
    }
    out.ref = local->second.upstream;
    out.remote = local->second.upstream_remote;
    out.how += " (from " + start + ", which tracks it)";
    if (!out.ref.empty() && !refs.contains(out.ref)) refs.merge(list_refs(repo_root, {out.ref}));
  } else if (refs.contains("refs/remotes/" + start)) {
    out.ref = "refs/remotes/" + start;
    out.remote = team && start.starts_with(*team + "/") ? *team : start.substr(0, start.find('/'));
  }
  if (!refs.contains(out.ref)) out.ref.clear();
  return out;
}

// On a branch, the commits a pull request of it holds: those not on its base, the same before
// and after the branch is pushed. The base is the branch the forge's client was told
// (`branch.<name>.gh-merge-base`), else where the branch started (a branch of the team's
// remote, or a local branch's upstream there), else its upstream where that is another branch
// of the team's remote, else the team's remote's default branch. A start or an upstream on
// another remote (a fork) gives the team's default branch: a pull request goes to the team's
// remote. With no base known, every commit of the branch.
Chosen branch_range(const fs::path& repo_root, const std::string& branch_ref) {
  const std::string branch = short_ref(branch_ref);
  std::vector<std::string> upstream =
      nul_fields(answer_of(repo_root, {"for-each-ref",
                                       "--format=%(upstream)%00%(upstream:remotename)%00%("
                                       "upstream:remoteref)",
                                       branch_ref})
                     .value_or(std::string()));
  upstream.resize(3);
  const std::string& upstream_ref = upstream[0];
  const std::string& upstream_remote = upstream[1];
  std::optional<std::string> remote = repo::team_remote(repo_root);
  if (!remote && !upstream_remote.empty() && upstream_remote != ".") remote = upstream_remote;
  const std::string tracking = remote ? "refs/remotes/" + *remote + "/" : std::string();
  std::optional<std::string> told =
      answer_of(repo_root, {"config", "--get", "branch." + branch + ".gh-merge-base"});
  if (told && told->starts_with("refs/heads/")) told = told->substr(11);
  const std::optional<std::string> start = start_of(repo_root, branch_ref);

  // Of the refs that may be the base, those this clone has.
  std::vector<std::string> names;
  if (remote) {
    names.insert(names.end(), {tracking + "HEAD", tracking + "main", tracking + "master"});
    if (told) names.push_back(tracking + *told);
    if (start) names.push_back(tracking + *start);
  }
  if (!upstream_ref.empty()) names.push_back(upstream_ref);
  if (start) names.insert(names.end(), {"refs/heads/" + *start, "refs/remotes/" + *start});
  std::map<std::string, KnownRef> refs = list_refs(repo_root, names);
  const DefaultBranch target = default_branch(refs, tracking);

  std::string base;   // the base, where another than the default branch may be
  std::string why;    // and why
  std::string other;  // another remote than the team's the branch came from
  const auto of_team = [&](const std::string& ref, const std::string& ref_remote) {
    return !remote || ref_remote == *remote || ref_remote == "." ||
           (ref_remote.empty() && ref.starts_with(tracking));
  };
  if (told && remote && refs.contains(tracking + *told)) {
    base = tracking + *told;
    why = "not on " + short_ref(base) + ", the base its pull request was given (branch." + branch +
          ".gh-merge-base)";
  } else if (start) {
    const Started started = started_from(repo_root, *start, remote, target.ref, refs);
    // Its own copy on the team's remote says nothing of where it goes (a branch checked out
    // from another's push).
    if (!started.ref.empty() && started.ref != tracking + branch) {
      if (of_team(started.ref, started.remote)) {
        base = started.ref;
        why = "not on " + short_ref(base) + ", " + started.how;
      } else {
        other = started.remote;
      }
    }
  }
  if (base.empty() && other.empty() && !upstream_ref.empty() && upstream[2] != branch_ref &&
      refs.contains(upstream_ref)) {
    if (of_team(upstream_ref, upstream_remote)) {
      base = upstream_ref;
      why = "not on its upstream, " + short_ref(base);
    } else {
      other = upstream_remote;
    }
  }
  if (!base.empty() && base != target.ref) {
    return {{base + "..HEAD"},
            false,
            short_ref(base) + "..HEAD",
            "the commits of " + branch + " " + why};
  }
  if (!target.ref.empty()) {
    std::string why_default = "the commits of " + branch + " not on " +
                              (target.known ? *remote + "'s default branch"
                                            : short_ref(target.ref) + " (" + *remote +
                                                  "'s default branch is not known here)");
    if (!other.empty() && other != *remote)
      why_default += ", as " + *remote + " is the team's remote and " + other + " another's";
    return {
        {target.ref + "..HEAD"}, false, short_ref(target.ref) + "..HEAD", std::move(why_default)};
  }
  return {{"HEAD"},
          false,
          "HEAD",
          "every commit of " + branch + ", as " +
              (remote ? "no default branch of " + *remote + " is known here"
                      : std::string("the repository has no remote")) +
              ": name a range to verify fewer"};
}

// Without a range: on a branch, branch_range; on a detached HEAD, that commit alone.
Chosen chosen_range(const fs::path& repo_root, const std::vector<std::string>& range) {
  if (!range.empty()) return {range, false, base::join(range, " "), std::nullopt};
  const std::optional<std::string> head = answer_of(repo_root, {"symbolic-ref", "-q", "HEAD"});
  if (head && head->starts_with("refs/heads/")) return branch_range(repo_root, *head);
  return {{"HEAD"}, true, "HEAD", "the commit HEAD alone, as no branch is checked out"};
}

// A pull request's checkout: HEAD alone listed, a clean merge whose parents lie outside the
// range. The pull request's job checks the commits it merged that its first parent lacks.
std::optional<Chosen> pull_request_range(const Chosen& chosen, const std::vector<Seen>& seen,
                                         const std::set<std::string>& clean) {
  if (!chosen.why || seen.size() != 1 || seen.front().merged.empty() ||
      !clean.contains(seen.front().commit))
    return std::nullopt;
  return Chosen{{"HEAD^1..HEAD^2"},
                false,
                "HEAD^1..HEAD^2",
                "the commits of the pull request HEAD merges, as HEAD is a clean merge"};
}

// The `git log` of the range.
std::vector<std::string> log_args(const Chosen& chosen) {
  std::vector<std::string> args = {"log",
                                   "-p",
                                   "--no-ext-diff",
                                   "--no-color",
                                   "--no-notes",
                                   "--no-show-signature",
                                   "--diff-merges=first-parent",
                                   kFormat};
  if (chosen.alone) args.emplace_back("--max-count=1");
  args.emplace_back("--end-of-options");
  args.insert(args.end(), chosen.revisions.begin(), chosen.revisions.end());
  args.emplace_back("--");
  return args;
}

// The merges of two no line of their own passed or refused.
std::vector<std::string> unjudged_merges(const std::vector<Seen>& seen,
                                         const commit_record::NotesRead& notes) {
  std::vector<std::string> merges;
  for (const Seen& one : seen) {
    if (one.merged.empty()) continue;
    const auto found = notes.notes.find(one.commit);
    const bool judged =
        found != notes.notes.end() &&
        std::any_of(found->second.records.begin(), found->second.records.end(),
                    [&](const Record& line) {
                      return line.commit == one.commit && line.verdict != Verdict::unchecked;
                    });
    if (!judged) merges.push_back(one.commit);
  }
  return merges;
}

}  // namespace

std::string_view failure_text(Failure failure) {
  switch (failure) {
    case Failure::none: return "";
    case Failure::no_record: return "no record";
    case Failure::unchecked: return "unchecked";
    case Failure::refused: return "refused";
    case Failure::diff_differs: return "diff differs";
    case Failure::pin_differs: return "pin differs";
    case Failure::no_parent: return "no parent";
    case Failure::disagree: return "records disagree";
  }
  return "";
}

Json VerifyReport::to_json() const {
  Json list = Json::array();
  for (const CommitCheck& check : commits) {
    Json one = Json::object();
    one["commit"] = check.commit;
    one["subject"] = check.subject;
    one["verified"] = check.failure == Failure::none;
    one["verdict"] = check.verdict ? Json(*check.verdict) : Json(nullptr);
    one["failure"] = check.failure == Failure::none
                         ? Json(nullptr)
                         : Json(std::string(failure_text(check.failure)));
    one["why"] = check.why.empty() ? Json(nullptr) : Json(check.why);
    one["rebased"] = check.rebased;
    one["clean_merge"] = check.clean_merge;
    one["squash_of"] = check.squash_of ? Json(*check.squash_of) : Json(nullptr);
    list.push_back(std::move(one));
  }
  Json data = Json::object();
  data["range"] = range;
  data["commits"] = std::move(list);
  data["verified"] = commits.size() - failed;
  data["failed"] = failed;
  if (notice) data["notice"] = *notice;
  return data;
}

namespace {

// The commits of a range as git log lists them, their notes, and which of their merges are
// git's own merges of their parents.
struct Listed {
  std::vector<Seen> seen;
  commit_record::NotesRead notes;
  std::set<std::string> clean;
};

Listed list_range(const fs::path& repo_root, const Chosen& chosen) {
  Listed out;
  repo::LogDiffReader reader(repo::LogDiffReader::Lines::marked,
                             [&](repo::LoggedDiff& diff) { out.seen.push_back(seen_of(diff)); });
  repo::GitRequest request{.args = log_args(chosen), .cwd = repo_root};
  request.on_out = [&](std::string_view bytes) { reader.feed(bytes); };
  request.keep_errors = true;
  // The diff as a user's own `git diff` prints it: names quoted as their settings say.
  request.raw_paths = false;
  const repo::GitResult logged = repo::run_git(std::move(request));
  if (!logged.ok()) {
    throw RangeError("git cannot read the range " + base::quoted_form(chosen.shown) + ": " +
                     first_error(logged));
  }
  reader.finish();
  std::vector<std::string> ids;
  ids.reserve(out.seen.size());
  for (const Seen& one : out.seen) ids.push_back(one.commit);
  out.notes = commit_record::read_notes(repo_root, ids);
  // Whether git's own merge of their parents is what they hold, asked of git once for all.
  out.clean = commit_record::clean_merges(repo_root, unjudged_merges(out.seen, out.notes));
  return out;
}

}  // namespace

VerifyReport verify(const fs::path& repo_root, const std::vector<std::string>& range) {
  Chosen chosen = chosen_range(repo_root, range);
  Listed listed = list_range(repo_root, chosen);
  if (std::optional<Chosen> merged = pull_request_range(chosen, listed.seen, listed.clean)) {
    chosen = std::move(*merged);
    listed = list_range(repo_root, chosen);
  }
  VerifyReport report;
  report.range = chosen.shown;
  report.chosen = chosen.why;
  report.notice = listed.notes.problem;
  const std::set<std::string> shallow =
      listed.seen.empty() ? std::set<std::string>() : shallow_commits(repo_root, listed.seen);
  std::size_t unread = 0;
  for (Seen& one : listed.seen) {
    commit_record::NoteRead note;
    if (auto found = listed.notes.notes.find(one.commit); found != listed.notes.notes.end())
      note = std::move(found->second);
    if (note.skipped > 0) ++unread;
    CommitCheck check =
        check_commit(repo_root, one, commit_record::records_of(one.commit, std::move(note)),
                     shallow, listed.clean);
    if (check.failure != Failure::none) ++report.failed;
    report.commits.push_back(std::move(check));
  }
  if (unread > 0 && !report.notice) {
    report.notice = std::to_string(unread) +
                    (unread == 1 ? " commit's note holds" : " commits' notes hold") +
                    " lines this velmor cannot read (no JSON, or a record of another version): "
                    "read as no record";
  }
  return report;
}

}  // namespace velmor::services::commit_verify
