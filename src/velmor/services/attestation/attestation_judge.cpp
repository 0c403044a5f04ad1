// One commit judged by the road it took: what speaks for it (a check that passed, the pending
// attestation, its message), who made it, the bypass of a commit no check passed charged to the
// changes of whoever made it, and the attestation archived with what was found and its changes
// sealed.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/git_files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/attestation_end_internal.hpp"
#include "velmor/services/attestation/attestation_internal.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::attestation::detail {

namespace fs = std::filesystem;

namespace {

// The hashes (with patch ids) the diff of `from` to `to` has in the forms an attestation may
// state it: as the diff of two commits, and with the sides named as the staged diff names them
// (c/ and i/ with diff.mnemonicPrefix).
std::vector<DiffPrint> commit_diff_prints(const fs::path& repo_root, const std::string& from,
                                          const std::string& to) {
  std::vector<DiffPrint> prints;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{from, to},
        std::vector<std::string>{"--src-prefix=c/", "--dst-prefix=i/", from, to}}) {
    std::string why;
    std::optional<DiffPrint> print = diff_print(repo_root, args, std::chrono::seconds(10), &why);
    if (!print) throw repo::GitFailedError(why);
    prints.push_back(std::move(*print));
  }
  return prints;
}

// When git wrote the commit object, in nanoseconds, while the object is a file of its own (not
// yet packed): the committer time says only the second.
std::optional<std::int64_t> object_written_ns(const fs::path& repo_root,
                                              const std::string& commit) {
  const std::optional<base::git_files::GitDirs> dirs =
      base::git_files::locate_as_git(repo_root, base::git_files::Reads::refs);
  if (!dirs) return std::nullopt;
  return base::git_files::loose_object_written_ns(*dirs, commit);
}

std::int64_t committer_time(const fs::path& repo_root, const std::string& commit) {
  const std::optional<std::string> text =
      git_text(repo_root, {"show", "-s", "--format=%ct", commit}).checked();
  if (!text) return 0;
  return base::parse_int(*text).value_or(0);
}

// When git made the commit, in UTC milliseconds: when it wrote the commit object, while the
// object is a file of its own; else the end of the second its committer time says.
std::optional<std::int64_t> commit_time_ms(const fs::path& repo_root, const std::string& commit) {
  if (const std::optional<std::int64_t> ns = object_written_ns(repo_root, commit))
    return *ns / 1'000'000;
  const std::int64_t seconds = committer_time(repo_root, commit);
  if (seconds <= 0) return std::nullopt;
  return seconds * 1000 + 999;
}

std::string free_name(const fs::path& folder, const std::string& stem) {
  std::string name = stem + ".yaml";
  if (fs::exists(fs::symlink_status(folder / name)))
    name = stem + "-" + std::to_string(::getpid()) + ".yaml";
  return name;
}

// The change is in flight: a ledger of its own that is not sealed, or a loop state.
bool in_flight(const fs::path& repo_root, const ledger_engine::Slug& slug) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(paths::loop_yaml(repo_root, slug), ec))) return true;
  return fs::exists(fs::symlink_status(paths::ledger_jsonl(repo_root, slug), ec)) &&
         !ledger_engine::is_sealed(repo_root, slug);
}

// Records "bypassed-control" for the commit in the change's ledger, once per commit.
bool record_bypass(const fs::path& repo_root, const ledger_engine::Slug& slug, const Made& made,
                   const std::string& why) {
  bool recorded = false;
  ledger_engine::read_pass(repo_root, slug, [&](ledger_engine::LedgerEntry& entry) {
    if (entry.kind() == "bypassed-control" &&
        entry.value({"data", "evidence", "commit"}) == Json(made.commit)) {
      recorded = true;
    }
    return !recorded;
  });
  if (recorded) return false;
  Json evidence = Json::object();
  evidence["control"] = "pre-commit check";
  evidence["commit"] = made.commit;
  evidence["how"] = made.how;
  evidence["why"] = why;
  ledger_engine::mark_milestone(repo_root, slug, "bypassed-control",
                                {.evidence = std::move(evidence), .provenance = "harness"});
  return true;
}

// Who made a commit, and the changes in flight a commit of theirs that passed no check is
// charged to. Only evidence counts, never who judges it: the process git's post-commit hook ran
// in made the newest commit; an attestation the commit was judged by names its agent and
// changes; else an agent session's shell call that ran git to make it.
struct Maker {
  std::optional<Committer> committer;
  std::vector<ledger_engine::Slug> changes;
};

Maker maker_of(const fs::path& repo_root, const EndOptions& options, const Made& made, bool newest,
               bool charged, std::int64_t committed, const Json* attestation) {
  Maker maker;
  const auto charge = [&](const ledger_engine::Slug& slug) {
    if (in_flight(repo_root, slug) &&
        std::find(maker.changes.begin(), maker.changes.end(), slug) == maker.changes.end())
      maker.changes.push_back(slug);
  };
  const bool by_hook = options.post_commit && newest;
  if (by_hook && options.committer) maker.committer = options.committer();
  if (by_hook && charged && options.caller_change) {
    if (const std::optional<std::string> caller = options.caller_change()) {
      if (const std::optional<ledger_engine::Slug> slug = ledger_engine::Slug::parse(*caller))
        charge(*slug);
    }
  }
  if (attestation != nullptr && attestation->is_object()) {
    for (const ledger_engine::Slug& slug : named_changes(*attestation)) charge(slug);
    const std::string* agent = text_member(*attestation, "agent");
    if (!maker.committer && agent != nullptr) {
      Committer committer;
      committer.person = *agent == "human";
      if (!committer.person) committer.agent = *agent;
      if (const std::string* session = text_member(*attestation, "agent_session_id"))
        committer.session_id = *session;
      maker.committer = std::move(committer);
    }
  }
  if (by_hook || maker.committer) return maker;
  if (std::optional<detail::CallMaker> call =
          detail::call_maker(repo_root, made.road, committed, made.commit)) {
    maker.committer = std::move(call->committer);
    if (call->change) {
      if (const std::optional<ledger_engine::Slug> slug = ledger_engine::Slug::parse(*call->change))
        charge(*slug);
    }
  }
  return maker;
}

Witness witness_of(const fs::path& repo_root, const Made& made, const CommitHeads& heads,
                   const std::optional<Pending>& pending) {
  Witness witness;
  const auto read = heads.find(made.commit);
  const std::optional<CommitHead> head =
      read != heads.end() ? read->second : commit_head(repo_root, made.commit);
  if (head) witness.tree = head->tree;
  if (witness.tree) witness.passed = detail::read_record(repo_root, "tree-" + *witness.tree);
  // The pass this commit took already, in a run that ended before the commit was marked judged.
  if (!witness.passed) witness.passed = detail::read_record(repo_root, passed_name(made.commit));
  const std::string* passed_with =
      witness.passed ? text_member(*witness.passed, "attestation") : nullptr;
  // A commit git no longer has (its reflog line outlived it) attests nothing.
  if (pending && witness.tree) {
    witness.attested = passed_with != nullptr && *passed_with == base::sha256_hex(pending->text);
    if (!witness.attested) {
      witness.match = attests(repo_root, *pending, made);
      witness.attested = witness.match.has_value();
    }
  }
  if (head) {
    witness.committed = head->committed;
    witness.parents = head->parents;
  }
  return witness;
}

// A check passed for its tree before it was made.
void judge_checked(const fs::path& repo_root, const Witness& witness, CommitVerdict& verdict) {
  verdict.check = Verdict::checked;
  // A check passes for one commit: another of the same tree later passed none. The pass becomes
  // this commit's, so that a run cut short before the commit is marked judged finds it again.
  detail::rename_record(repo_root, "tree-" + *witness.tree, passed_name(verdict.commit));
  change_seal::kill_point("pass-taken");
}

// None passed, but the pending attestation attests it: judged now as it was made, the commit
// standing for the staged diff and the ledger read up to the commit's time.
void judge_late(const fs::path& repo_root, const Made& made, const Witness& witness,
                const Pending& pending, CommitVerdict& verdict) {
  const std::int64_t committed = witness.committed;
  const CheckReport late = detail::check_parsed(
      repo_root, pending.attestation,
      {.until = committed > 0 ? std::optional<std::int64_t>(committed) : std::nullopt,
       .sealed_at =
           made.road == Road::amend ? std::optional<std::string>(made.replaced) : std::nullopt,
       .after_commit = true});
  verdict.check = late.problems.empty() ? Verdict::checked_late : Verdict::refused;
  if (!late.problems.empty()) verdict.reason = late.problems.front();
  // An attestation written after the commit says what was made, not what was checked; within
  // the commit's second, the commit object's own file tells.
  const std::optional<std::int64_t> object_ns = object_written_ns(repo_root, made.commit);
  if (object_ns ? pending.written_ns > *object_ns : pending.written > committed && committed > 0) {
    verdict.check = Verdict::refused;
    verdict.reason = std::string(PENDING_ATTESTATION) + " was written after the commit";
  }
}

// A commit that passed no check records its bypass in each change of whoever made it.
void charge_bypass(const fs::path& repo_root, const Made& made,
                   const std::vector<ledger_engine::Slug>& changes, CommitVerdict& verdict) {
  // The refusal's own words are in the archived attestation and said once as a notice.
  const std::string why =
      verdict.check == Verdict::refused ? "its check after the commit refused it" : verdict.reason;
  for (const ledger_engine::Slug& slug : changes) {
    try {
      if (record_bypass(repo_root, slug, made, why)) verdict.bypassed.push_back(slug.text());
    } catch (const std::exception& e) {
      log().debug("bypassed-control of {} not recorded in {}: {}", made.commit, slug.text(),
                  e.what());
      hook_log(repo_root, "commit " + short_commit(made.commit) +
                              ": bypassed-control not recorded in change " + slug.text() + ": " +
                              e.what());
    }
  }
}

// The attestation that was judged with the commit goes into the archive with what was found,
// and the changes a passing one names are sealed.
void archive_and_seal(const fs::path& repo_root, const Made& made, const Witness& witness,
                      std::optional<Pending>& pending, CommitVerdict& verdict, EndReport& report) {
  // An amend, or a reword: its check saw only what it added to the commit it replaces.
  const bool amend = !verdict.replaced.empty();
  Json block = Json::object();
  block["check"] = std::string(verdict_text(verdict.check));
  block["how"] = made.how;
  if (!verdict.reason.empty()) block["reason"] = verdict.reason;
  const bool sealing = seals(verdict.check);
  if (amend) block["replaces"] = verdict.replaced;
  if (verdict.reworded_by_person) block["reworded_by"] = "human";
  // The patch id of the commit's own diff: a rebase that moves the commit changes its hash,
  // never its patch id. An amend's check saw only what it added: its own diff is taken now.
  std::optional<DiffPrint> own;
  if (sealing && amend) {
    own = diff_print(repo_root, {parent_of(repo_root, made.commit), made.commit});
  } else if (witness.match && witness.match->own) {
    own = witness.match->print;
  } else if (const std::string* id =
                 witness.passed ? text_member(*witness.passed, "patch_id") : nullptr) {
    own = DiffPrint{"", *id};
  }
  if (own && sealing) {
    block["patch_id"] = own->patch_id;
    const std::optional<std::string> stated = attested_hash(pending->attestation);
    if (!own->hash.empty() && stated && *stated != own->hash) block["diff_hash"] = own->hash;
  }
  std::vector<std::string> changes;
  if (sealing) {
    std::set<std::string> seen;
    for (const ledger_engine::Slug& slug : named_changes(pending->attestation)) {
      if (seen.insert(slug.text()).second) changes.push_back(slug.text());
    }
  }
  // The intent comes first: whatever stops the process from here on, a later command finds
  // what is left to do.
  Json intent;
  if (!changes.empty()) {
    intent = Json::object();
    intent["commit"] = made.commit;
    intent["since"] = base::utc_now_text();
    intent["late"] = verdict.check == Verdict::checked_late;
    // The changes' cost runs to the commit itself, however late the seal.
    if (const std::optional<std::int64_t> at = commit_time_ms(repo_root, made.commit))
      intent["committed_ms"] = *at;
    const std::string* session = text_member(pending->attestation, "agent_session_id");
    intent["session_id"] = session != nullptr ? Json(*session) : Json(nullptr);
    intent["changes"] = changes;
    intent["how"] = made.how;
    intent["attestation"] = base::sha256_hex(pending->text);
    detail::write_record(repo_root, intent_name(made.commit), intent);
    change_seal::kill_point("intent-written");
  }
  verdict.archived = archive(repo_root, *pending, made.commit, block);
  pending.reset();
  if (!changes.empty()) finish_intent(repo_root, std::move(intent), report, false);
}

// A commit refused after it was made is said: now, to whoever takes the notices, else in the
// hooks' log and at the next session start or `sync` by hand.
void tell_refusal(const fs::path& repo_root, const Made& made, const EndOptions& options,
                  const CommitVerdict& verdict, EndReport& report) {
  const std::string line = "commit " + short_commit(made.commit) +
                           " failed its check after the commit: " + verdict.reason;
  if (options.take_notices) {
    report.notices.push_back(line);
    return;
  }
  hook_log(repo_root, line);
  try {
    Json notice = Json{{"commit", made.commit}, {"line", line}};
    detail::write_record(repo_root, "notice-" + made.commit, notice);
  } catch (const std::exception& e) {
    log().debug("notice of {} not kept: {}", made.commit, e.what());
  }
}

// A person's revert or cherry-pick, made with git's hooks on (the post-commit hook runs in the
// person's process) though git runs neither pre-commit nor commit-msg for it: attested now from
// its message, as the commit-msg hook attests a person's commit, stating the commit's own diff.
// The attestation, written of the commit itself, is judged as one written before it; `witness`
// then holds the diff it states. nullopt for any other commit, or where that hook would not
// have taken it.
std::optional<Pending> message_pending(const fs::path& repo_root, const Made& made,
                                       const EndOptions& options, bool newest, Witness& witness) {
  if (!options.post_commit || !newest || !options.message_attestation || !witness.tree ||
      (made.road != Road::revert && made.road != Road::cherry_pick))
    return std::nullopt;
  std::string why;
  std::optional<DiffPrint> own = diff_print(
      repo_root, {parent_of(repo_root, made.commit), made.commit}, std::chrono::seconds(10), &why);
  if (!own) throw repo::GitFailedError(why);
  const std::optional<std::string> text = options.message_attestation(made.commit, own->hash);
  if (!text) return std::nullopt;
  Pending out{*text, Json()};
  out.in_root = false;
  if (base::YamlLoad load = parse_attestation(*text); load.ok()) out.attestation = load.value;
  witness.attested = true;
  witness.match = Attested{std::move(*own), true};
  return out;
}

}  // namespace

std::optional<std::string> rev_parse(const fs::path& repo_root, const std::string& rev) {
  std::optional<std::string> sha =
      git_text(repo_root, {"rev-parse", "-q", "--verify", rev}, {1}).checked();
  if (sha && sha->empty()) return std::nullopt;
  return sha;
}

std::string passed_name(const std::string& commit) { return "passed-" + commit; }

std::optional<Pending> read_pending(const fs::path& repo_root) {
  const fs::path pending = repo_root / PENDING_ATTESTATION;
  if (!base::is_regular_file(pending, false)) return std::nullopt;
  const base::FileRead read = base::read_regular_file(pending, PENDING_ATTESTATION_CAP, false);
  if (!read) {
    log().debug("pending attestation not read: {}", read.error);
    return std::nullopt;
  }
  Pending out{read.data, Json()};
  if (base::YamlLoad load = parse_attestation(read.data); load.ok()) out.attestation = load.value;
  struct stat st {};
  if (::lstat(pending.c_str(), &st) == 0) {
    out.written = static_cast<std::int64_t>(st.st_mtime);
    out.written_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  }
  return out;
}

std::string parent_of(const fs::path& repo_root, const std::string& commit) {
  return rev_parse(repo_root, commit + "^").value_or(std::string(repo::empty_tree(commit)));
}

std::optional<Attested> attests(const fs::path& repo_root, const Pending& pending,
                                const Made& made) {
  const std::optional<std::string> hash = attested_hash(pending.attestation);
  if (!hash) return std::nullopt;
  for (DiffPrint& print :
       commit_diff_prints(repo_root, parent_of(repo_root, made.commit), made.commit)) {
    if (print.hash == *hash) return Attested{std::move(print), true};
  }
  if (made.road == Road::amend) {
    for (DiffPrint& print : commit_diff_prints(repo_root, made.replaced, made.commit)) {
      if (print.hash == *hash) return Attested{std::move(print), false};
    }
  }
  return std::nullopt;
}

std::string archive(const fs::path& repo_root, const Pending& pending, const std::string& stem,
                    const std::optional<Json>& block) {
  const fs::path folder = detail::archive_folder(repo_root);
  const std::string name = free_name(folder, stem);
  std::string text = with_plain_session_id(pending.text);
  const std::vector<std::string> changes = extract_change_spec_slugs(pending.attestation);
  if (!changes.empty()) text = with_top_level_slug(text, changes.front());
  if (block) text = detail::with_commit_block(text, *block);
  base::atomic_write_or_throw(folder / name, text, 0600);
  change_seal::kill_point("archived");
  if (pending.in_root) fs::remove(repo_root / PENDING_ATTESTATION);
  return name;
}

namespace {

// A commit object's header lines up to the first blank one: "tree <id>", ..., "committer <who>
// <time> <tz>". nullopt without a tree.
std::optional<CommitHead> parse_head(std::string_view object) {
  CommitHead head;
  for (std::size_t at = 0; at < object.size();) {
    const std::size_t eol = std::min(object.find('\n', at), object.size());
    const std::string_view line = object.substr(at, eol - at);
    if (line.empty()) break;
    if (line.starts_with("tree ")) head.tree = std::string(line.substr(5));
    if (line.starts_with("parent ")) head.parents.append(line).push_back('\n');
    if (line.starts_with("committer ")) {
      const std::size_t zone = line.rfind(' ');
      const std::size_t time = zone == 0 || zone == std::string_view::npos
                                   ? std::string_view::npos
                                   : line.rfind(' ', zone - 1);
      if (time != std::string_view::npos)
        head.committed = base::parse_int(line.substr(time + 1, zone - time - 1)).value_or(0);
    }
    at = eol + 1;
  }
  if (head.tree.empty()) return std::nullopt;
  return head;
}

}  // namespace

CommitHeads commit_heads(const fs::path& repo_root, const std::vector<std::string>& commits) {
  CommitHeads heads;
  std::string input;
  std::vector<const std::string*> asked;
  for (const std::string& commit : commits) {
    if (commit.empty() || commit.find_first_of(" \n") != std::string::npos ||
        !heads.emplace(commit, std::nullopt).second)
      continue;
    input += commit + "\n";
    asked.push_back(&commit);
  }
  if (asked.empty()) return heads;
  // --batch says "<id> missing" of an object it lacks, where other forms only fail.
  const repo::GitResult read = repo::run_git({.args = {"cat-file", "--batch"},
                                              .cwd = repo_root,
                                              .timeout = std::chrono::seconds(10),
                                              .input = std::move(input)});
  if (!read.ok() || read.cut)
    throw repo::GitFailedError("git cat-file --batch " + *asked.front() + " failed");
  // Per object asked, in order: "<id> <type> <size>\n<object>\n", or "<name> missing\n".
  std::string_view out = read.out;
  for (const std::string* commit : asked) {
    const std::size_t end = out.find('\n');
    if (end == std::string_view::npos) break;
    const std::vector<std::string_view> words = base::split_whitespace(out.substr(0, end));
    out.remove_prefix(end + 1);
    if (words.size() != 3) continue;
    const std::int64_t size = base::parse_int(words[2]).value_or(-1);
    if (size < 0 || static_cast<std::size_t>(size) > out.size()) break;
    const auto length = static_cast<std::size_t>(size);
    if (words[1] == "commit") heads[*commit] = parse_head(out.substr(0, length));
    out.remove_prefix(std::min(out.size(), length + 1));
  }
  return heads;
}

std::optional<CommitHead> commit_head(const fs::path& repo_root, const std::string& commit) {
  return commit_heads(repo_root, {commit})[commit];
}

void judge(const fs::path& repo_root, const Made& made, const EndOptions& options, bool newest,
           const CommitHeads& heads, std::optional<Pending>& root_pending, EndReport& report) {
  CommitVerdict verdict;
  verdict.commit = made.commit;
  verdict.how = made.how;
  verdict.road = made.road;
  Witness witness = witness_of(repo_root, made, heads, root_pending);
  std::optional<Pending> from_message;
  if (!witness.passed && !witness.attested)
    from_message = message_pending(repo_root, made, options, newest, witness);
  std::optional<Pending>& pending = from_message ? from_message : root_pending;
  if (witness.passed) {
    judge_checked(repo_root, witness, verdict);
  } else if (witness.attested) {
    judge_late(repo_root, made, witness, *pending, verdict);
  } else {
    judge_unchecked(repo_root, made, pending.has_value(), verdict);
  }
  const bool reword = adds_nothing(repo_root, made, heads, witness);
  if (made.road == Road::amend || (reword && verdict.replaced.empty())) {
    verdict.replaced = made.replaced;
    follow_rewrite(repo_root, made.replaced, made.commit, made.road, verdict.check);
  }

  const bool charged = !seals(verdict.check);
  Maker maker = maker_of(repo_root, options, made, newest, charged, witness.committed,
                         witness.attested ? &pending->attestation : nullptr);
  verdict.committer = std::move(maker.committer);
  verdict.reworded_by_person = reword && verdict.committer && verdict.committer->person;
  if (charged) charge_bypass(repo_root, made, maker.changes, verdict);
  if (witness.attested) archive_and_seal(repo_root, made, witness, pending, verdict, report);

  if (verdict.check == Verdict::refused) tell_refusal(repo_root, made, options, verdict, report);
  if (!verdict.bypassed.empty()) {
    hook_log(repo_root, "commit " + short_commit(made.commit) + " (" + made.how + ") " +
                            (verdict.check == Verdict::refused ? "was refused by its late check"
                                                               : "passed no check") +
                            ": bypassed-control recorded in " + base::join(verdict.bypassed, ", "));
  }
  report.commits.push_back(std::move(verdict));
}

}  // namespace velmor::services::attestation::detail
