// After a commit: every commit judged as it was made, its attestation archived under its id, the
// changes a passing one names sealed (the seal retried until each is sealed or refused for
// good), and a commit no check passed recorded in the change of whoever made it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "velmor/services/attestation/attestation_internal.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::attestation {

namespace fs = std::filesystem;
using detail::git_text;
using detail::hook_log;
using detail::log;
using detail::text_member;

namespace {

// How long a pending attestation waits for another process that is archiving it, and one end
// of commits for another that is judging them.
constexpr std::chrono::milliseconds kSettleWait{2000};
// A seal that keeps failing for a cause that may pass (its ledger held, a link in its way) is
// given up after this many tries, so that a pending seal does not stay for ever.
constexpr std::int64_t kSealTries = 10;
// At most this many commits of the reflog are judged at once (a long run of commits no hook saw).
constexpr std::size_t kCommitsAtOnce = 64;
// The reflog is read back from its end this far at most.
constexpr std::uintmax_t kReflogTail = 256 * 1024;

// git's empty tree: the parent side of a first commit's diff.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

std::string short_commit(std::string_view commit) { return std::string(commit.substr(0, 7)); }

// ---- the reflog: the commits made here ---------------------------------------------------------

struct Made {
  std::string replaced;  // the commit HEAD named before (an amend replaces it)
  std::string commit;
  std::string how;  // git's own words, kept as they are in the records
  Road road;
  Json before;  // the marker of the reflog line before this one; null when it was not read
};

// The commit a reflog line's message says git made, as "how"; nullopt for a line that made
// none (a checkout, a reset, a fast-forward, the start and end of a rebase).
std::optional<std::string> made_by(std::string_view message) {
  const std::size_t colon = message.find(':');
  const std::string_view action = message.substr(0, colon);
  if (action == "commit" || action.starts_with("commit (") || action == "cherry-pick" ||
      action == "revert" || action == "am") {
    return std::string(action);
  }
  // A pick whose conflict a person resolved is made by `rebase --continue`.
  if (action.starts_with("rebase") &&
      (action.ends_with("(pick)") || action.ends_with("(reword)") || action.ends_with("(squash)") ||
       action.ends_with("(fixup)") || action.ends_with("(edit)") ||
       action.ends_with("(continue)"))) {
    return std::string(action);
  }
  if (message.find("Merge made by") != std::string_view::npos) return std::string("merge");
  return std::nullopt;
}

// HEAD's reflog, found from the work tree's files; git is asked only where they leave it unsure.
// Session starts read it every time.
std::optional<fs::path> reflog_of(const fs::path& repo_root) {
  if (const std::optional<base::git_files::GitDirs> dirs =
          base::git_files::locate_as_git(repo_root, base::git_files::Reads::refs))
    return base::git_files::head_reflog(*dirs);
  const std::optional<std::string> asked =
      git_text(repo_root, {"rev-parse", "--path-format=absolute", "--git-path", "logs/HEAD"})
          .checked();
  if (!asked || asked->empty()) return std::nullopt;
  return fs::path(*asked);
}

// The reflog's lines after the one last judged (`marker`: the byte offset after it and the
// hash of the line), the newest `kCommitsAtOnce` at most; with no marker, or one that no longer
// holds (a reflog cut or rewritten), the newest line alone. `end` is set to the marker of the
// newest line.
std::vector<Made> made_since(const fs::path& repo_root, const std::optional<Json>& marker,
                             Json& end) {
  std::vector<Made> made;
  const std::optional<fs::path> log_path = reflog_of(repo_root);
  if (!log_path) return made;
  // Nothing written since the last line judged: nothing to read, and the look is all it costs.
  const Json* marked_end = marker ? base::find_member(*marker, "end") : nullptr;
  const auto unchanged = [&](const struct stat& st) {
    return marked_end != nullptr && S_ISREG(st.st_mode) &&
           base::as_int64(*marked_end) == static_cast<std::int64_t>(st.st_size);
  };
  struct stat st {};
  if (::stat(log_path->c_str(), &st) != 0) return made;
  if (unchanged(st)) {
    end = *marker;
    return made;
  }
  const base::UniqueFd fd = base::open_regular_file(*log_path, true);
  if (!fd) return made;
  if (::fstat(fd.get(), &st) != 0) return made;
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (unchanged(st)) {
    end = *marker;
    return made;
  }
  // Read from a little before the last line judged (a line is far shorter than the margin).
  std::uintmax_t from = size > kReflogTail ? size - kReflogTail : 0;
  std::optional<std::int64_t> mark_end;
  if (marked_end != nullptr) mark_end = base::as_int64(*marked_end);
  if (mark_end && *mark_end >= 0) {
    constexpr std::uintmax_t kMargin = 64 * 1024;
    const auto mark = static_cast<std::uintmax_t>(*mark_end);
    if (mark <= size) from = std::max(from, mark > kMargin ? mark - kMargin : 0);
  }
  std::string text(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // Whole lines only: a line being written is judged next time.
  const std::size_t whole = text.rfind('\n');
  if (whole == std::string::npos) return made;
  text.resize(whole + 1);

  struct Line {
    std::uintmax_t end;
    std::string_view text;
  };
  std::vector<Line> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t eol = text.find('\n', at);
    if (from == 0 || at > 0)
      lines.push_back({from + eol + 1, std::string_view(text).substr(at, eol - at)});
    at = eol + 1;
  }
  if (lines.empty()) return made;
  const auto marker_of = [](const Line& line) {
    return Json{{"end", line.end}, {"line", base::sha256_hex(line.text)}};
  };
  end = marker_of(lines.back());

  std::size_t first = lines.size() - 1;  // the newest alone, unless the marker holds
  if (marker) {
    const std::string* mark_line = text_member(*marker, "line");
    if (mark_end && *mark_end >= 0 && mark_line != nullptr) {
      const auto mark = static_cast<std::uintmax_t>(*mark_end);
      for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].end == mark && base::sha256_hex(lines[i].text) == *mark_line) {
          first = i + 1;
          break;
        }
        if (lines[i].end < mark) break;
      }
    }
  }
  first = std::max(first, lines.size() > kCommitsAtOnce ? lines.size() - kCommitsAtOnce : 0);
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::optional<base::git_files::ReflogLine> line =
        base::git_files::reflog_line(lines[i].text);
    if (!line || line->old_id == line->new_id) continue;
    const std::optional<std::string> how = made_by(line->message);
    if (!how) continue;
    made.push_back({std::string(line->old_id), std::string(line->new_id), *how,
                    road_of_git_words(*how).value_or(Road::commit),
                    i > 0 ? marker_of(lines[i - 1]) : Json()});
  }
  return made;
}

// ---- the intent of a seal ----------------------------------------------------------------------

std::string intent_name(const std::string& commit) { return "seal-" + commit; }

// What the intent still has to seal: the changes neither sealed nor refused.
std::vector<std::string> open_changes(const Json& intent) {
  std::vector<std::string> open;
  const Json* changes = base::find_member(intent, "changes");
  if (changes == nullptr || !changes->is_array()) return open;
  const Json& sealed = base::object_member(intent, "sealed");
  const Json& refused = base::object_member(intent, "refused");
  for (const Json& slug : *changes) {
    if (!slug.is_string()) continue;
    const std::string& name = slug.get_ref<const std::string&>();
    if (!sealed.contains(name) && !refused.contains(name)) open.push_back(name);
  }
  return open;
}

// The commit whose seal of `slug` is still open and began before `commit`'s; nullopt when none.
std::optional<std::string> earlier_seal_of(const fs::path& repo_root, const std::string& slug,
                                           const std::string& commit, const std::string& since) {
  for (const std::string& name : detail::record_names(repo_root, "seal-")) {
    const std::optional<Json> other = detail::read_record(repo_root, name);
    if (!other) continue;
    const std::string* other_commit = text_member(*other, "commit");
    const std::string* other_since = text_member(*other, "since");
    if (other_commit == nullptr || *other_commit == commit) continue;
    if (other_since != nullptr && *other_since > since) continue;
    const std::vector<std::string> open = open_changes(*other);
    if (std::find(open.begin(), open.end(), slug) != open.end()) return *other_commit;
  }
  return std::nullopt;
}

Json pin_json(const change_seal::SealPin& pin) {
  return Json{
      {"folder", pin.folder.filename().string()}, {"head", pin.head}, {"records", pin.records}};
}

// Counts one more try of the intent's seals: past the last try what still waits is refused.
// What waits and what is refused for the first time go into the report.
void count_try(Json& intent, Json& waiting, const std::string& commit, EndReport& report) {
  const std::int64_t tries =
      base::find_member(intent, "tries") != nullptr && intent["tries"].is_number_integer()
          ? intent["tries"].get<std::int64_t>() + 1
          : 1;
  intent["tries"] = tries;
  if (tries >= kSealTries) {
    for (const auto& [slug, why] : waiting.items()) {
      intent["refused"][slug] =
          why.get<std::string>() + " (given up after " + std::to_string(kSealTries) + " tries)";
    }
    waiting = Json::object();
  }
  for (const auto& [slug, why] : waiting.items()) {
    report.waiting.push_back(
        why.get<std::string>() + "; its seal at " + short_commit(commit) +
        " is tried again at the next velmor sync, loop start or session start");
  }
  // A refusal is said once.
  Json told = base::object_member(intent, "told");
  for (const auto& [slug, why] : intent["refused"].items()) {
    if (!told.contains(slug) && why.is_string()) {
      report.refused.push_back(why.get<std::string>());
      told[slug] = true;
    }
  }
  intent["told"] = std::move(told);
}

// Tries the seal of every change the intent still has open; the intent is rewritten after each,
// and removed (its pins written into the archived attestation) once none is open. `resumed`: the
// intent was written by an earlier run, whose seal was left unfinished.
void settle_intent(const fs::path& repo_root, Json intent, EndReport& report, bool resumed) {
  const std::string commit = text_member(intent, "commit") ? *text_member(intent, "commit") : "";
  if (commit.empty()) return;
  const bool late = base::find_member(intent, "late") != nullptr && intent["late"] == true;
  std::optional<std::string> session_id;
  if (const std::string* id = text_member(intent, "session_id")) session_id = *id;
  const std::string since = text_member(intent, "since") ? *text_member(intent, "since") : "";
  const Json* committed = base::find_member(intent, "committed_ms");
  const std::optional<std::int64_t> committed_ms =
      committed != nullptr ? base::as_int64(*committed) : std::nullopt;
  if (!intent.contains("sealed")) intent["sealed"] = Json::object();
  if (!intent.contains("refused")) intent["refused"] = Json::object();
  Json waiting = Json::object();
  for (const std::string& name : open_changes(intent)) {
    const std::optional<ledger_engine::Slug> change = ledger_engine::Slug::parse(name);
    if (!change) {
      intent["refused"][name] = "invalid slug: " + base::quoted_form(name);
      continue;
    }
    const std::string& slug = change->text();
    if (std::optional<std::string> earlier = earlier_seal_of(repo_root, slug, commit, since)) {
      waiting[slug] = "change " + slug + " waits for its seal at " + short_commit(*earlier);
      continue;
    }
    // A change whose record moved to this commit already (the commit it was sealed at was
    // amended into this one) is sealed here.
    if (std::optional<change_seal::SealedChange> sealed =
            change_seal::sealed_in_place_of(repo_root, slug);
        sealed && change_seal::sealed_commit(sealed->records) == commit &&
        change_seal::first_sealed_commit(sealed->records) != commit) {
      if (std::optional<change_seal::SealPin> pin =
              change_seal::current_pin(repo_root, slug, sealed->folder.filename().string())) {
        intent["sealed"][slug] = pin_json(*pin);
        continue;
      }
    }
    try {
      change_seal::SealPin pin;
      change_seal::seal_change(repo_root, *change, commit,
                               {.session_id = session_id,
                                .checked_late = late,
                                .pinned = &pin,
                                .committed_ms = committed_ms});
      intent["sealed"][slug] = pin_json(pin);
      report.sealed.push_back({slug, commit, late, resumed});
    } catch (const change_seal::SealError& e) {
      if (e.for_good()) {
        intent["refused"][slug] = e.what();
      } else {
        waiting[slug] = e.what();
      }
    } catch (const std::exception& e) {
      waiting[slug] = "change " + slug + " was not sealed: " + e.what();
    }
  }
  count_try(intent, waiting, commit, report);
  if (!waiting.empty()) {
    intent["waiting"] = std::move(waiting);
    detail::write_record(repo_root, intent_name(commit), intent);
    return;
  }
  // Every change is sealed or refused: the archived attestation keeps what pins the sealed
  // ledgers and what was refused, and the intent goes.
  const Json sealed = intent["sealed"];
  const Json refused = intent["refused"];
  detail::update_commit_block(repo_root, commit, [&](Json& block) {
    if (!sealed.empty()) block["sealed"] = sealed;
    if (!refused.empty()) block["not_sealed"] = refused;
  });
  change_seal::kill_point("pins-written");
  detail::remove_record(repo_root, intent_name(commit));
}

// ---- one commit ---------------------------------------------------------------------------------

// Throws repo::GitFailedError when git could not answer: no such revision is an answer.
std::optional<std::string> rev_parse(const fs::path& repo_root, const std::string& rev) {
  std::optional<std::string> sha =
      git_text(repo_root, {"rev-parse", "-q", "--verify", rev}, {1}).checked();
  if (sha && sha->empty()) return std::nullopt;
  return sha;
}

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

// The check's pass a commit took, kept until the commit is marked judged.
std::string passed_name(const std::string& commit) { return "passed-" + commit; }

struct Pending {
  std::string text;
  Json attestation;          // null when it is no YAML
  // When the file last changed, in whole seconds and in nanoseconds: its ctime, which its writer
  // cannot set back as it can the mtime (`touch -d`).
  std::int64_t written = 0;
  std::int64_t written_ns = 0;
  // It is the file in the repository root (not one written from a commit's message).
  bool in_root = true;
};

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
    out.written = static_cast<std::int64_t>(st.st_ctime);
    out.written_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  }
  return out;
}

// When git wrote the commit object, in nanoseconds, while the object is a file of its own (not
// yet packed): the committer time says only the second.
std::optional<std::int64_t> object_written_ns(const fs::path& repo_root,
                                              const std::string& commit) {
  if (commit.size() < 3) return std::nullopt;
  const std::optional<std::string> path =
      git_text(repo_root, {"rev-parse", "--path-format=absolute", "--git-path",
                           "objects/" + commit.substr(0, 2) + "/" + commit.substr(2)})
          .checked();
  if (!path || path->empty()) return std::nullopt;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

std::int64_t committer_time(const fs::path& repo_root, const std::string& commit);

// When git made the commit, in UTC milliseconds: when it wrote the commit object, while the
// object is a file of its own; else the end of the second its committer time says.
std::optional<std::int64_t> commit_time_ms(const fs::path& repo_root, const std::string& commit) {
  if (const std::optional<std::int64_t> ns = object_written_ns(repo_root, commit))
    return *ns / 1'000'000;
  const std::int64_t seconds = committer_time(repo_root, commit);
  if (seconds <= 0) return std::nullopt;
  return seconds * 1000 + 999;
}

// The parent side of a commit's own diff: its first parent, or the empty tree.
std::string parent_of(const fs::path& repo_root, const std::string& commit) {
  return rev_parse(repo_root, commit + "^").value_or(kEmptyTree);
}

// The commit's own diff (its first parent to it) as an attestation would state it, when the
// pending attestation states it; for an amend also what the amend added to the commit it
// replaces (what its check saw). nullopt when the attestation attests neither.
struct Attested {
  DiffPrint print;  // the form that matched
  bool own = true;  // of the commit's own diff
};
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

std::string free_name(const fs::path& folder, const std::string& stem) {
  std::string name = stem + ".yaml";
  if (fs::exists(fs::symlink_status(folder / name)))
    name = stem + "-" + std::to_string(::getpid()) + ".yaml";
  return name;
}

// Writes the pending attestation into the archive as `<stem>.yaml` (with `block` as velmor's
// member when given) and removes it from the repository root. The archived copy carries the
// plain `agent_session_id: <id>` line by which a session finds its commits, and the change it
// belongs to (the first it names) as its `slug`.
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

// Where a change's sealed ledger ended at `replaced` and an amend or a rebase (`how`) made
// `commit` of it: the record moves to the new commit, and the archive of the commit that sealed
// it pins the ledger anew. The pins of the changes moved, by slug.
Json follow_rewrite(const fs::path& repo_root, const std::string& replaced,
                    const std::string& commit, Road how, Verdict check) {
  Json moved = Json::object();
  // The replaced commit's own archive says which commit took its place: it shipped no more.
  try {
    detail::update_commit_block(repo_root, replaced,
                                [&](Json& block) { block["replaced_by"] = commit; });
  } catch (const std::exception& e) {
    log().debug("the archive of {} does not say it was replaced: {}", replaced, e.what());
  }
  std::error_code ec;
  const fs::path sealed = paths::sealed_dir(repo_root);
  if (!fs::is_directory(fs::symlink_status(sealed, ec))) return moved;
  for (const fs::directory_entry& entry : fs::directory_iterator(sealed, ec)) {
    const std::optional<ledger_engine::Slug> change =
        ledger_engine::Slug::parse(entry.path().filename().string());
    if (!change) continue;
    const std::string& slug = change->text();
    const std::vector<fs::path> folders = change_seal::sealed_folders(repo_root, slug);
    if (folders.empty()) continue;
    try {
      const base::FileRead read =
          base::read_regular_file(folders.back() / change_seal::SEALED_LEDGER,
                                  std::numeric_limits<std::uintmax_t>::max(), false);
      if (!read) continue;
      const std::vector<ledger_engine::LedgerRecord> records =
          ledger_engine::parse_records(read.data);
      if (change_seal::sealed_commit(records) != replaced) continue;
      const std::optional<std::string> sealing = change_seal::first_sealed_commit(records);
      const std::string folder = folders.back().filename().string();
      const change_seal::SealPin pin = change_seal::record_replaced(
          repo_root, slug, folder, replaced, commit,
          Json{{"how", std::string(road_text(how))}, {"check", std::string(verdict_text(check))}});
      moved[slug] = pin_json(pin);
      if (sealing) {
        detail::update_commit_block(repo_root, *sealing,
                                    [&](Json& block) { block["sealed"][slug] = pin_json(pin); });
      }
    } catch (const std::exception& e) {
      log().debug("the {} of {} was not recorded in {}: {}", road_text(how), replaced, slug,
                  e.what());
      hook_log(repo_root, "commit " + short_commit(commit) + " replaced " + short_commit(replaced) +
                              " but change " + slug +
                              " still names the replaced commit: " + e.what());
    }
  }
  return moved;
}

// The commit a rebase picked to make `made.commit`, while the rebase still says so: its list of
// the commits it rewrote, or (for the pick just made) the last step it did.
std::optional<std::string> rebase_origin(const fs::path& repo_root, const Made& made) {
  const std::optional<std::string> state =
      git_text(repo_root, {"rev-parse", "--path-format=absolute", "--git-path", "rebase-merge"})
          .value;
  if (!state || state->empty()) return std::nullopt;
  const fs::path folder(*state);
  constexpr std::uintmax_t kCap = 4 * 1024 * 1024;
  if (const base::FileRead list = base::read_regular_file(folder / "rewritten-list", kCap, false)) {
    for (std::string_view line : base::split_lines_basic(list.data)) {
      const std::vector<std::string_view> words = base::split_whitespace(line);
      if (words.size() >= 2 && words[1] == made.commit) return std::string(words[0]);
    }
  }
  if (rev_parse(repo_root, "HEAD") != made.commit) return std::nullopt;
  const base::FileRead done = base::read_regular_file(folder / "done", kCap, false);
  if (!done) return std::nullopt;
  std::optional<std::string> origin;
  for (std::string_view line : base::split_lines_basic(done.data)) {
    const std::vector<std::string_view> words = base::split_whitespace(line);
    if (words.size() < 2 || words[0].starts_with("#")) continue;
    static constexpr std::string_view kPicks[] = {"pick", "p", "reword", "r", "edit", "e"};
    const bool pick = std::find(std::begin(kPicks), std::end(kPicks), words[0]) != std::end(kPicks);
    origin = pick ? std::optional<std::string>(std::string(words[1])) : std::nullopt;
  }
  if (!origin) return std::nullopt;
  return rev_parse(repo_root, *origin + "^{commit}");
}

// A rebase pick of a commit judged here before, the same change on another base: judged as that
// commit was, its changes' records moved to the pick and its archive copied for it. The verdict
// it inherits; nullopt when the pick is another change (its patch id differs) or the commit it
// replaces passed no check.
std::optional<Verdict> follow_rebase(const fs::path& repo_root, const Made& made,
                                     const std::string& origin) {
  const std::optional<Json> block = detail::commit_block(repo_root, origin);
  if (!block) return std::nullopt;
  const std::string* check_text = text_member(*block, "check");
  const std::string* patch_id = text_member(*block, "patch_id");
  const std::optional<Verdict> check =
      check_text != nullptr ? parse_verdict(*check_text) : std::nullopt;
  if (!check || patch_id == nullptr || !seals(*check)) return std::nullopt;
  const std::optional<DiffPrint> own =
      diff_print(repo_root, {parent_of(repo_root, made.commit), made.commit});
  if (!own || own->patch_id != *patch_id) return std::nullopt;
  const base::FileRead text = base::read_regular_file(
      paths::attestations_dir(repo_root) / (origin + ".yaml"), PENDING_ATTESTATION_CAP, false);
  if (!text) return std::nullopt;
  const Json moved = follow_rewrite(repo_root, origin, made.commit, Road::rebase, *check);
  Json copy = Json::object();
  copy["check"] = std::string(verdict_text(*check));
  copy["how"] = made.how;
  copy["replaces"] = origin;
  copy["patch_id"] = *patch_id;
  // A person's reword stays one, wherever the rebase moves it.
  if (const std::string* by = text_member(*block, "reworded_by")) copy["reworded_by"] = *by;
  Json sealed = base::object_member(*block, "sealed");
  for (const auto& [slug, pin] : moved.items()) sealed[slug] = pin;
  if (!sealed.empty()) copy["sealed"] = std::move(sealed);
  base::atomic_write_or_throw(detail::archive_folder(repo_root) / (made.commit + ".yaml"),
                              detail::with_commit_block(text.data, copy), 0600);
  return *check;
}

// The commits a fixup or squash just made combines, while the rebase still says which: those the
// rebase folded together so far (the first is the one the others go into), then the one this
// step folded in. Empty when the rebase no longer says.
std::vector<std::string> combined_commits(const fs::path& repo_root, const Made& made) {
  std::vector<std::string> combined;
  const std::optional<std::string> state =
      git_text(repo_root, {"rev-parse", "--path-format=absolute", "--git-path", "rebase-merge"})
          .value;
  if (!state || state->empty() || rev_parse(repo_root, "HEAD") != made.commit) return combined;
  const fs::path folder(*state);
  constexpr std::uintmax_t kCap = 4 * 1024 * 1024;
  const base::FileRead done = base::read_regular_file(folder / "done", kCap, false);
  if (!done) return combined;
  // The last step done: "fixup [-C | -c] <commit> ..." or "squash <commit> ...".
  std::optional<std::string> folded;
  for (std::string_view line : base::split_lines_basic(done.data)) {
    const std::vector<std::string_view> words = base::split_whitespace(line);
    if (words.empty() || words[0].starts_with("#")) continue;
    static constexpr std::string_view kFolds[] = {"fixup", "f", "squash", "s"};
    folded.reset();
    if (std::find(std::begin(kFolds), std::end(kFolds), words[0]) == std::end(kFolds)) continue;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (!words[i].starts_with("-")) {
        folded = std::string(words[i]);
        break;
      }
    }
  }
  if (!folded) return combined;
  const std::optional<std::string> folded_commit = rev_parse(repo_root, *folded + "^{commit}");
  if (!folded_commit) return combined;
  if (const base::FileRead pending =
          base::read_regular_file(folder / "rewritten-pending", kCap, false)) {
    for (std::string_view line : base::split_lines_basic(pending.data)) {
      const std::string_view id = base::strip(line);
      if (!id.empty()) combined.emplace_back(id);
    }
  }
  if (combined.empty()) combined.push_back(made.replaced);
  combined.push_back(*folded_commit);
  return combined;
}

// A fixup or squash that git applied with no conflict resolved by hand: judged from the commits
// it combines. Checked (late, where one was) when each of them passed its check here, its archive
// a copy of the first one's with the changes of all moved to it; else unchecked, saying how many
// passed none.
void judge_combination(const fs::path& repo_root, const Made& made, CommitVerdict& verdict) {
  const std::vector<std::string> combined = combined_commits(repo_root, made);
  if (combined.empty()) return;
  verdict.combined = combined;
  // The check that passed for a commit here, as its archive says.
  const auto passed = [&](const std::string& commit) -> std::optional<Json> {
    std::optional<Json> block = detail::commit_block(repo_root, commit);
    const std::string* check = block ? text_member(*block, "check") : nullptr;
    const std::optional<Verdict> found = check ? parse_verdict(*check) : std::nullopt;
    if (!found || !seals(*found)) return std::nullopt;
    return block;
  };
  // HEAD before this step holds the commits folded so far: where no check passed for it (a pick
  // whose conflict a person resolved), none of them counts as checked.
  const bool folded_so_far = passed(made.replaced).has_value();
  std::size_t unchecked = 0;
  bool late = false;
  Json sealed = Json::object();
  for (std::size_t i = 0; i < combined.size(); ++i) {
    const std::optional<Json> block =
        folded_so_far || i + 1 == combined.size() ? passed(combined[i]) : std::nullopt;
    if (!block) {
      ++unchecked;
      continue;
    }
    late = late || *text_member(*block, "check") == verdict_text(Verdict::checked_late);
    const Json pins = base::object_member(*block, "sealed");
    for (const auto& [slug, pin] : pins.items()) sealed[slug] = pin;
  }
  if (unchecked > 0) {
    verdict.reason = "it combines " + std::to_string(combined.size()) + " commits, " +
                     std::to_string(unchecked) + " of them not checked";
    return;
  }
  const base::FileRead text =
      base::read_regular_file(paths::attestations_dir(repo_root) / (combined.front() + ".yaml"),
                              PENDING_ATTESTATION_CAP, false);
  if (!text) return;
  std::string why;
  const std::optional<DiffPrint> own = diff_print(
      repo_root, {parent_of(repo_root, made.commit), made.commit}, std::chrono::seconds(10), &why);
  if (!own) throw repo::GitFailedError(why);
  const Verdict check = late ? Verdict::checked_late : Verdict::checked;
  // The changes sealed at the commit HEAD was and at the one folded in now end at this one.
  for (const std::string& replaced : {made.replaced, combined.back()}) {
    const Json moved = follow_rewrite(repo_root, replaced, made.commit, Road::rebase, check);
    for (const auto& [slug, pin] : moved.items()) sealed[slug] = pin;
  }
  Json copy = Json::object();
  copy["check"] = std::string(verdict_text(check));
  copy["how"] = made.how;
  copy["combines"] = combined;
  if (const std::optional<Json> first = detail::commit_block(repo_root, combined.front())) {
    if (const std::string* by = text_member(*first, "reworded_by")) copy["reworded_by"] = *by;
  }
  copy["patch_id"] = own->patch_id;
  copy["diff_hash"] = own->hash;
  if (!sealed.empty()) copy["sealed"] = std::move(sealed);
  base::atomic_write_or_throw(detail::archive_folder(repo_root) / (made.commit + ".yaml"),
                              detail::with_commit_block(text.data, copy), 0600);
  verdict.check = check;
  verdict.reason.clear();
  verdict.archived = made.commit + ".yaml";
}

std::int64_t committer_time(const fs::path& repo_root, const std::string& commit) {
  const std::optional<std::string> text =
      git_text(repo_root, {"show", "-s", "--format=%ct", commit}).checked();
  if (!text) return 0;
  return base::parse_int(*text).value_or(0);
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

// ---- one commit, by the road it took ------------------------------------------------------------

// What speaks for a commit before it is judged: a check that passed for its tree, the pending
// attestation.
struct Witness {
  std::optional<std::string> tree;  // none when git no longer has the commit
  std::optional<Json> passed;       // the record of a check that passed for its tree
  bool attested = false;            // the pending attestation attests it
  std::optional<Attested> match;    // how it does, when found by the commit's own diff
  std::int64_t committed = 0;       // its committer time; 0 when unknown
  std::string parents;              // its header's parent lines
};

// A commit's tree and committer time, from one run of git; nullopt when git no longer has it.
// Throws repo::GitFailedError when git could not answer.
struct CommitHead {
  std::string tree;
  std::string parents;  // the header's parent lines, as they stand
  std::int64_t committed = 0;
};
std::optional<CommitHead> commit_head(const fs::path& repo_root, const std::string& commit) {
  // --batch says "<id> missing" of an object it lacks, where other forms only fail.
  const repo::GitResult read = repo::run_git({.args = {"cat-file", "--batch"},
                                              .cwd = repo_root,
                                              .timeout = std::chrono::seconds(10),
                                              .input = commit + "\n"});
  if (!read.ok()) throw repo::GitFailedError("git cat-file --batch " + commit + " failed");
  const std::string_view out = read.out;
  const std::size_t end = out.find('\n');
  // "<id> commit <size>", or "<id> missing"
  if (end == std::string_view::npos ||
      out.substr(0, end).find(" commit ") == std::string_view::npos)
    return std::nullopt;
  CommitHead head;
  // The header's lines up to the first blank one: "tree <id>", ..., "committer <who> <time> <tz>".
  for (std::size_t at = end + 1; at < out.size();) {
    const std::size_t eol = std::min(out.find('\n', at), out.size());
    const std::string_view line = out.substr(at, eol - at);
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

Witness witness_of(const fs::path& repo_root, const Made& made,
                   const std::optional<Pending>& pending) {
  Witness witness;
  const std::optional<CommitHead> head = commit_head(repo_root, made.commit);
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

// Nothing speaks for it: unchecked, unless a rebase picked a commit judged here before, unchanged,
// or combined commits judged here before without a person's hand.
void judge_unchecked(const fs::path& repo_root, const Made& made, bool pending,
                     CommitVerdict& verdict) {
  verdict.check = Verdict::unchecked;
  verdict.reason = pending ? "its pending attestation attests another diff"
                           : "no attestation and no check passed for it";
  if (made.road != Road::rebase) return;
  if (made.how.ends_with("(fixup)") || made.how.ends_with("(squash)")) {
    judge_combination(repo_root, made, verdict);
    return;
  }
  const std::optional<std::string> origin = rebase_origin(repo_root, made);
  if (!origin) return;
  verdict.replaced = *origin;
  try {
    if (std::optional<Verdict> check = follow_rebase(repo_root, made, *origin)) {
      verdict.check = *check;
      verdict.reason.clear();
      verdict.archived = made.commit + ".yaml";
    }
  } catch (const std::exception& e) {
    log().debug("the rebase of {} into {} was not followed: {}", *origin, made.commit, e.what());
  }
}

// A rewrite that adds nothing to the commit it replaces (`git commit --amend -m`, a rebase's
// reword): the same parents and the same tree.
bool adds_nothing(const fs::path& repo_root, const Made& made, const Witness& witness) {
  if ((made.road != Road::amend && !made.how.ends_with("(reword)")) || !witness.tree ||
      made.replaced.empty())
    return false;
  const std::optional<CommitHead> before = commit_head(repo_root, made.replaced);
  return before && before->tree == *witness.tree && before->parents == witness.parents;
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
  if (!changes.empty()) settle_intent(repo_root, std::move(intent), report, false);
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

void judge(const fs::path& repo_root, const Made& made, const EndOptions& options, bool newest,
           std::optional<Pending>& root_pending, EndReport& report) {
  CommitVerdict verdict;
  verdict.commit = made.commit;
  verdict.how = made.how;
  verdict.road = made.road;
  Witness witness = witness_of(repo_root, made, root_pending);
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
  const bool reword = adds_nothing(repo_root, made, witness);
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

// Once the commits are marked judged, the passes they took go, with any a run cut short left
// behind; those of the commits judged next time stay.
void drop_passes(const fs::path& repo_root, const std::vector<std::string>& listed,
                 const EndReport& report, const std::set<std::string>& next_time) {
  std::set<std::string> names;
  for (const std::string& name : listed) {
    if (name.starts_with(passed_name(""))) names.insert(name);
  }
  for (const CommitVerdict& verdict : report.commits) {
    if (verdict.check == Verdict::checked) names.insert(passed_name(verdict.commit));
  }
  for (const std::string& commit : next_time) names.erase(passed_name(commit));
  for (const std::string& name : names) detail::remove_record(repo_root, name);
}

// Every seal still open, oldest intent first.
void settle_intents(const fs::path& repo_root, EndReport& report,
                    const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!name.starts_with("seal-")) continue;
    std::optional<Json> intent = detail::read_record(repo_root, name);
    if (!intent) continue;
    // A seal stopped before its attestation left the repository root: archived now (unless it
    // was already), as the intent says.
    const std::string* commit = text_member(*intent, "commit");
    const std::string* text_hash = text_member(*intent, "attestation");
    if (commit != nullptr && text_hash != nullptr) {
      if (std::optional<Pending> left = read_pending(repo_root);
          left && base::sha256_hex(left->text) == *text_hash) {
        if (base::is_regular_file(paths::attestations_dir(repo_root) / (*commit + ".yaml"),
                                  false)) {
          fs::remove(repo_root / PENDING_ATTESTATION);
        } else {
          Json block = Json::object();
          block["check"] = std::string(
              verdict_text((*intent)["late"] == true ? Verdict::checked_late : Verdict::checked));
          block["how"] = (*intent)["how"];
          archive(repo_root, *left, *commit, block);
        }
      }
    }
    settle_intent(repo_root, std::move(*intent), report, true);
  }
}

// The pending attestation attests a commit archived already: what was left of its archiving.
bool left_behind(const fs::path& repo_root, const Pending& pending, const Made& made) {
  try {
    return pending.in_root && attests(repo_root, pending, made).has_value();
  } catch (const std::exception& e) {
    log().debug("the pending attestation was not compared with {}: {}", made.commit, e.what());
    return false;
  }
}

// A pending attestation whose commit is yet to come: what it attests is what is staged, so that
// the commit its writer makes next still finds it. Where git cannot tell, it stays too.
bool still_staged(const fs::path& repo_root, const Pending& pending) {
  const std::optional<std::string> attested = attested_hash(pending.attestation);
  if (!attested) return false;
  const std::optional<std::string> staged = diff_hash(repo_root, {"--staged"});
  return !staged || *staged == *attested;
}

// A pending attestation that attests no commit, archived as dated pending copy; nullopt when it
// still attests what is staged.
std::optional<std::string> archive_stale(const fs::path& repo_root, const Pending& pending) {
  if (still_staged(repo_root, pending)) return std::nullopt;
  std::string stamp = base::utc_now_text();
  std::erase(stamp, ':');
  std::erase(stamp, '-');
  return archive(repo_root, pending, "pending-" + stamp, std::nullopt);
}

bool pending_stale_wanted(const fs::path& repo_root, const EndOptions& options) {
  return options.archive_stale_pending &&
         base::is_regular_file(repo_root / PENDING_ATTESTATION, false);
}

// Whether the repository has anything of velmor's at all: a pending attestation, or the
// platform folder (in a linked worktree, its own or its main checkout's). Elsewhere nothing is
// judged and nothing is made.
bool velmor_is_here(const fs::path& repo_root) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(paths::platform_dir(repo_root), ec)) ||
         base::is_regular_file(repo_root / PENDING_ATTESTATION, false) ||
         fs::is_directory(
             fs::symlink_status(paths::platform_dir(paths::records_root(repo_root)), ec));
}

}  // namespace

EndReport end_commits(const fs::path& repo_root, const EndOptions& options) {
  EndReport report;
  if (!velmor_is_here(repo_root)) return report;
  try {
    // The records are listed once: most runs find none but the last entry judged.
    const std::vector<std::string> names = detail::record_names(repo_root, "");
    if (options.listed && !names.empty()) options.listed(names);
    const auto has = [&](std::string_view prefix) {
      return std::any_of(names.begin(), names.end(),
                         [&](const std::string& name) { return name.starts_with(prefix); });
    };
    // Seals still open from earlier commits come first: a later commit never seals a change
    // before the commit that ended it has.
    if (has("seal-")) settle_intents(repo_root, report, names);

    // Most runs find nothing new: that is seen without making or locking anything.
    const std::optional<Json> marker =
        has("head") ? detail::read_record(repo_root, "head") : std::nullopt;
    Json seen;
    const bool nothing_new = made_since(repo_root, marker, seen).empty() &&
                             (seen.is_null() || (marker && *marker == seen));
    // One end of commits at a time: the post-commit hook, `loop start` and session starts may
    // come at once.
    const fs::path commits = paths::commits_dir(repo_root);
    if (!nothing_new)
      (void)base::open_private_dir_beneath(repo_root, paths::commits_dir(fs::path()));
    const utils::filelock::Lock lock =
        nothing_new ? utils::filelock::Lock()
                    : utils::filelock::locked(commits / "judge", kSettleWait, 0600);
    if (nothing_new && pending_stale_wanted(repo_root, options)) {
      std::optional<Pending> pending = read_pending(repo_root);
      if (pending) report.archived_pending = archive_stale(repo_root, *pending);
    } else if (lock.held()) {
      Json end;
      const std::vector<Made> made =
          made_since(repo_root, detail::read_record(repo_root, "head"), end);
      std::optional<Pending> pending = read_pending(repo_root);
      bool unjudged = false;
      std::set<std::string> next_time;  // the commits judged at the next end of commits
      for (const Made& one : made) {
        if (base::is_regular_file(paths::attestations_dir(repo_root) / (one.commit + ".yaml"),
                                  false)) {
          // Judged already: by a run cut short before its mark, or the reflog names it twice.
          report.unrecorded.push_back(one.commit);
          // A run cut short once it archived the attestation may have left it in the root.
          if (pending && left_behind(repo_root, *pending, one)) {
            fs::remove(repo_root / PENDING_ATTESTATION);
            pending.reset();
          }
          continue;
        }
        try {
          judge(repo_root, one, options, &one == &made.back(), pending, report);
        } catch (const repo::GitFailedError& e) {
          // No answer is no verdict: the commit, its attestation and what follows wait for a
          // git that answers.
          report.waiting.push_back("commit " + short_commit(one.commit) +
                                   " was not judged: " + e.what() +
                                   "; it is judged at the next velmor sync, loop start or "
                                   "session start");
          end = one.before;
          unjudged = true;
          for (const Made* left = &one; left <= &made.back(); ++left)
            next_time.insert(left->commit);
          break;
        }
      }
      if (options.record) {
        try {
          options.record(report);
        } catch (const std::exception& e) {
          log().debug("the records of the judged commits were not written: {}", e.what());
        }
      }
      if (!end.is_null()) detail::write_record(repo_root, "head", end);
      drop_passes(repo_root, names, report, next_time);
      if (pending && options.archive_stale_pending && !unjudged)
        report.archived_pending = archive_stale(repo_root, *pending);
    }

    if (options.take_notices && (has("notice-") || !report.commits.empty())) {
      for (const std::string& name : detail::record_names(repo_root, "notice-")) {
        if (std::optional<Json> notice = detail::read_record(repo_root, name)) {
          if (const std::string* line = text_member(*notice, "line"))
            report.notices.push_back(*line);
        }
        detail::remove_record(repo_root, name);
      }
    }
  } catch (const std::exception& e) {
    log().debug("the end of commits stopped: {}", e.what());
    report.waiting.push_back(std::string("the end of the last commit stopped: ") + e.what());
  }
  if (options.post_commit || !options.take_notices) {
    for (const std::string& line : report.waiting) hook_log(repo_root, line);
    for (const std::string& line : report.refused) hook_log(repo_root, line);
  }
  return report;
}

void mark_history_judged(const fs::path& repo_root) {
  try {
    if (detail::read_record(repo_root, "head")) return;
    Json end;
    (void)made_since(repo_root, std::nullopt, end);
    if (end.is_null()) return;
    (void)base::open_private_dir_beneath(repo_root, paths::commits_dir(fs::path()));
    detail::write_record(repo_root, "head", end);
  } catch (const std::exception& e) {
    log().debug("the commits before set-up were not marked: {}", e.what());
  }
}

void log_for_user(const fs::path& repo_root, const std::string& line) {
  if (velmor_is_here(repo_root)) hook_log(repo_root, line);
}

std::optional<LedgerPin> archived_pin(const fs::path& repo_root, const std::string& commit,
                                      const std::string& slug) {
  const std::optional<Json> block = detail::commit_block(repo_root, commit);
  if (!block) return std::nullopt;
  const Json& sealed = base::object_member(*block, "sealed");
  const Json* pin = base::find_member(sealed, slug);
  if (pin == nullptr || !pin->is_object()) return std::nullopt;
  LedgerPin out;
  if (const std::string* folder = text_member(*pin, "folder")) out.folder = *folder;
  if (const std::string* head = text_member(*pin, "head")) out.head = *head;
  const Json* records = base::find_member(*pin, "records");
  if (records == nullptr || !records->is_number_integer()) return std::nullopt;
  out.records = records->get<std::int64_t>();
  return out;
}

}  // namespace velmor::services::attestation
