// `verify` against a real git: what vouches for a commit and each reason one does not, merges, a
// rebased commit, the default range (a branch's base in each shape, a pull request's checkout
// among them), a shallow clone,
// and a range of over a thousand commits.

#include "velmor/services/record/commit_verify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/record_fixture.hpp"
#include "support/ledger_forgery.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/diff_forms.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/history.hpp"

namespace velmor::services::commit_verify {
namespace {

using base::Json;
using commit_record::Record;
using commit_record::Verdict;
using testing::GitSandbox;
using testing::records::RecordRepo;

// The one commit of HEAD as verify sees it.
CommitCheck head_check(const RecordRepo& repo) {
  const VerifyReport report = verify(repo.box.repo(), {"HEAD^!"});
  EXPECT_EQ(report.commits.size(), 1u);
  return report.commits.empty() ? CommitCheck{} : report.commits.front();
}

// One row per reason a commit fails, and the records that pass.
TEST(CommitVerify, EachReasonACommitFailsAndWhatPasses) {
  struct Case {
    const char* name;
    // Writes what the commit's note (or archive) holds; the commit is HEAD.
    std::function<void(const RecordRepo&, const std::string& commit)> record;
    Failure failure;
    std::string why;  // its start
  };
  const auto note = [](const RecordRepo& repo, const Record& record) {
    ASSERT_TRUE(commit_record::write_note(repo.box.repo(), record));
  };
  const std::vector<Case> cases = {
      {"checked", [&](const RecordRepo& r, const std::string& c) { note(r, r.vouching(c)); },
       Failure::none, ""},
      {"checked late",
       [&](const RecordRepo& r, const std::string& c) {
         note(r, r.vouching(c, Verdict::checked_late));
       },
       Failure::none, ""},
      {"no record", [](const RecordRepo&, const std::string&) {}, Failure::no_record, "no record"},
      {"unchecked",
       [&](const RecordRepo& r, const std::string& c) {
         Record record = r.vouching(c, Verdict::unchecked);
         record.attestation.reset();
         record.reason = "no attestation and no check passed for it";
         note(r, record);
       },
       Failure::unchecked, "unchecked: no attestation and no check passed for it"},
      {"refused",
       [&](const RecordRepo& r, const std::string& c) {
         Record record = r.vouching(c, Verdict::refused);
         record.reason = "change demo lacks required milestones: tests-run";
         note(r, record);
       },
       Failure::refused, "refused: change demo lacks required milestones: tests-run"},
      {"diff differs",
       [&](const RecordRepo& r, const std::string& c) {
         Record record = r.vouching(c);
         (*record.attestation)["staged_diff_hash"] = std::string(64, '0');
         note(r, record);
       },
       Failure::diff_differs, "diff differs: the commit's diff is not the one its attestation"},
      {"pin differs",
       [&](const RecordRepo& r, const std::string& c) {
         r.box.write(".velmor/.platform/sealed/feat-a/1/ledger.jsonl",
                     R"({"seq":1,"ts":"2026-12-14T09:00:00Z","hash":"h1"})"
                     "\n"
                     R"({"seq":2,"ts":"2026-12-14T09:30:00Z","hash":"h2"})"
                     "\n");
         Record record = r.vouching(c);
         record.changes.push_back(
             Json{{"slug", "feat-a"},
                  {"outcome", "sealed"},
                  {"ledger", {{"head", "h3"}, {"records", 3}, {"folder", "1"}}}});
         note(r, record);
       },
       Failure::pin_differs,
       "pin differs: the sealed ledger of change feat-a breaks its chain at seq 1: a record in it "
       "was changed after the seal"},
      {"a note that is no record",
       [](const RecordRepo& r, const std::string& c) {
         r.box.git({"notes", "--ref", "refs/notes/velmor", "add", "-m", "{\"v\":9}", c});
       },
       Failure::no_record, "no record"},
      {"a pin whose sealed ledger is elsewhere holds",
       [&](const RecordRepo& r, const std::string& c) {
         Record record = r.vouching(c);
         record.changes.push_back(Json{
             {"slug", "feat-b"}, {"ledger", {{"head", "h3"}, {"records", 3}, {"folder", "1"}}}});
         note(r, record);
       },
       Failure::none, ""},
      {"an amend's record states the commit's own diff beside the attested one",
       [&](const RecordRepo& r, const std::string& c) {
         Record record = r.vouching(c);
         record.diff_hash = (*record.attestation)["staged_diff_hash"].get<std::string>();
         (*record.attestation)["staged_diff_hash"] = std::string(64, '1');
         record.rewrites.push_back(Json{{"from", std::string(40, 'e')}, {"how", "amend"}});
         note(r, record);
       },
       Failure::none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRepo repo;
    repo.commit("base.txt");
    const std::string commit = repo.commit("a.txt", "a\n", "Add a");
    c.record(repo, commit);
    const CommitCheck check = head_check(repo);
    EXPECT_EQ(check.commit, commit);
    EXPECT_EQ(check.subject, "Add a");
    EXPECT_EQ(check.failure, c.failure) << check.why;
    EXPECT_EQ(check.why.rfind(c.why, 0), 0u) << check.why;
  }

  // Lines a note holds that this velmor cannot read are said once.
  RecordRepo repo;
  repo.commit("base.txt");
  repo.commit("a.txt");
  repo.box.git({"notes", "--ref", "refs/notes/velmor", "add", "-m", "not json", "HEAD"});
  EXPECT_EQ(verify(repo.box.repo(), {"HEAD^!"}).notice,
            "1 commit's note holds lines this velmor cannot read (no JSON, or a record of another "
            "version): read as no record");
}

// A rebase moves a commit onto another base: its diff's hash changes, its patch id stays. The
// record the rebase carried to the new commit (git copies the note) vouches for it by that.
TEST(CommitVerify, ARebasedCommitPassesByItsPatchId) {
  RecordRepo repo;
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
  repo.commit("f.txt", lines);
  repo.box.git({"checkout", "-q", "-b", "topic"});
  const std::string original = repo.commit("f.txt", lines + "tail\n");
  ASSERT_TRUE(commit_record::write_note(repo.box.repo(), repo.vouching(original)));
  repo.box.git({"checkout", "-q", "main"});
  repo.commit("f.txt", "head\n" + lines);
  repo.box.git({"checkout", "-q", "topic"});
  repo.box.git({"-c", "notes.rewriteRef=refs/notes/velmor", "rebase", "-q", "main"});
  const CommitCheck moved = head_check(repo);
  EXPECT_EQ(moved.failure, Failure::none) << moved.why;
  EXPECT_TRUE(moved.rebased);

  // Another change under the same record (an amend carried it along): the record is of the
  // commit it names, and this one has none.
  repo.box.write("f.txt", "head\n" + lines + "other tail\n");
  repo.box.git({"-c", "notes.rewriteRef=refs/notes/velmor", "commit", "-q", "--amend", "-am", "x"});
  EXPECT_EQ(head_check(repo).failure, Failure::no_record);
}

// A forge's copy of a checked commit with more in it than its record names is not vouched for:
// only the regular attestation file at the top may come along unnamed, never a folder of its name
// with a script in it nor a link of its name.
TEST(CommitVerify, OnlyTheRegularAttestationFileMayComeAlongUnnamed) {
  struct Case {
    const char* what;
    std::function<void(testing::Sandbox&)> add;
    bool vouched;
  };
  const std::string name = ".commit-attestation.yaml";
  const Case cases[] = {
      {"nothing", [](testing::Sandbox&) {}, true},
      {"the regular file",
       [&](testing::Sandbox& box) {
         box.write(name, "summary: s\n");
         box.git({"add", "-f", name});
       },
       true},
      {"a folder holding an executable script",
       [&](testing::Sandbox& box) {
         box.write(name + "/run.sh", "#!/bin/sh\necho hidden\n");
         box.git({"add", "-f", name});
         box.git({"update-index", "--chmod=+x", name + "/run.sh"});
       },
       false},
      {"a symbolic link",
       [&](testing::Sandbox& box) {
         std::filesystem::create_symlink("f.txt", box.repo() / name);
         box.git({"add", "-f", name});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordRepo repo;
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
    repo.commit("f.txt", lines);
    repo.box.git({"checkout", "-q", "-b", "topic"});
    const std::string original = repo.commit("f.txt", lines + "tail\n");
    ASSERT_TRUE(commit_record::write_note(repo.box.repo(), repo.vouching(original)));
    repo.box.git({"checkout", "-q", "main"});
    repo.commit("f.txt", "head\n" + lines);
    // The forge's cherry-pick, with the entry in it and the original's record beside it.
    repo.box.git({"cherry-pick", original});
    c.add(repo.box);
    repo.box.git({"commit", "-q", "--amend", "--no-edit", "--allow-empty"});
    repo.box.git({"notes", "--ref", "refs/notes/velmor", "copy", original, "HEAD"});
    const CommitCheck copy = head_check(repo);
    EXPECT_EQ(copy.failure == Failure::none, c.vouched) << copy.why;
  }
}

// A commit recorded in a clone whose git shortens ids or names the sides its own way (a
// repository grown past 7 digits, core.abbrev, diff.noprefix, diff.mnemonicPrefix) is verified
// in a clone whose git does it another way; another content still differs.
TEST(CommitVerify, AnotherClonesAbbreviationAndPrefixesStateTheSameDiff) {
  struct Case {
    const char* name;
    std::vector<std::string> recorded;   // the committer's settings
    std::vector<std::string> verifying;  // this clone's
    bool carried;                        // a rebase carried it: its patch id vouches
    bool same_content;
    Failure failure;
  };
  const Case cases[] = {
      {"8 digits then, 7 now", {"core.abbrev=8"}, {}, false, true, Failure::none},
      {"12 digits here", {}, {"core.abbrev=12"}, false, true, Failure::none},
      {"whole ids there", {"core.abbrev=40"}, {}, false, true, Failure::none},
      {"no prefixes there", {"diff.noprefix=true"}, {}, false, true, Failure::none},
      {"no prefixes here", {}, {"diff.noprefix=true"}, false, true, Failure::none},
      {"mnemonic there, no prefixes and 10 digits here",
       {"diff.mnemonicPrefix=true"},
       {"diff.noprefix=true", "core.abbrev=10"},
       false,
       true,
       Failure::none},
      {"no prefixes and 9 digits there, mnemonic here",
       {"diff.noprefix=true", "core.abbrev=9"},
       {"diff.mnemonicPrefix=true"},
       false,
       true,
       Failure::none},
      {"carried, its patch id of no prefixes and 11 digits",
       {"diff.noprefix=true", "core.abbrev=11"},
       {},
       true,
       true,
       Failure::none},
      {"another content at 8 digits", {"core.abbrev=8"}, {}, false, false, Failure::diff_differs},
      {"another content carried", {"core.abbrev=8"}, {}, true, false, Failure::diff_differs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRepo repo;
    repo.box.write("old name.txt", "one\ntwo\nthree\nfour\n");
    repo.box.write("bin.dat", std::string("\0\1", 2));
    repo.box.git({"add", "-A"});
    repo.commit("base.txt");
    repo.box.git({"mv", "old name.txt", "new name.txt"});
    repo.box.write("new name.txt", "one\ntwo\nthree\nfour\nfive\n");
    repo.box.write("bin.dat", std::string("\0\2", 2));
    repo.box.write("caf\xc3\xa9.txt", "new\n");
    repo.box.git({"add", "-A"});
    attestation::GitEnv settings{{"GIT_CONFIG_COUNT", std::to_string(c.recorded.size())}};
    for (std::size_t i = 0; i < c.recorded.size(); ++i) {
      const std::size_t equals = c.recorded[i].find('=');
      settings["GIT_CONFIG_KEY_" + std::to_string(i)] = c.recorded[i].substr(0, equals);
      settings["GIT_CONFIG_VALUE_" + std::to_string(i)] = c.recorded[i].substr(equals + 1);
    }
    const std::optional<attestation::DiffPrint> staged =
        attestation::diff_print(repo.box.repo(), {"--staged"}, std::nullopt, nullptr, settings);
    ASSERT_TRUE(staged.has_value());
    if (!c.same_content) {
      repo.box.write("bin.dat", std::string("\0\3", 2));
      repo.box.git({"add", "-A"});
    }
    repo.box.git({"commit", "-q", "-m", "Move and add"});
    Record record = repo.vouching(repo.head());
    (*record.attestation)["staged_diff_hash"] = c.carried ? std::string(64, '1') : staged->hash;
    record.patch_id = staged->patch_id;
    if (c.carried)
      record.rewrites.push_back(Json{{"from", std::string(40, 'e')}, {"how", "rebase"}});
    ASSERT_TRUE(commit_record::write_note(repo.box.repo(), record));
    for (const std::string& setting : c.verifying) {
      const std::size_t equals = setting.find('=');
      repo.box.git({"config", setting.substr(0, equals), setting.substr(equals + 1)});
    }
    const CommitCheck check = head_check(repo);
    EXPECT_EQ(check.failure, c.failure) << check.why;
    EXPECT_EQ(check.rebased, c.carried && c.failure == Failure::none);
  }
}

// What `log` shows of a commit (its first entry) and what `verify` decides, in one run each.
struct Said {
  history::HistoryEntry entry;
  CommitCheck check;
};
Said said_of(const RecordRepo& repo) {
  Said said;
  history::Query query;
  query.revisions = {"HEAD^!"};
  query.cwd = repo.box.repo();
  history::walk(repo.box.repo(), query, [&](const history::HistoryEntry& entry) {
    said.entry = entry;
    return false;
  });
  said.check = head_check(repo);
  return said;
}

// Writes `text` as the whole note of `commit`.
void note_text(const RecordRepo& repo, const std::string& commit, const std::string& text) {
  repo.box.git({"notes", "--ref", "refs/notes/velmor", "add", "-f", "-m", text, commit});
}

// A binary file's change, checked, cherry-picked onto another base with a line carried as
// velmor carries it to what a forge made ("index": "full"), stating the patch id `stated` gives
// of the pick's diff; the commits the note's carried lines name, where the line does not speak.
std::vector<std::string> carried_binary(
    const RecordRepo& r, const std::function<std::string(repo::DiffForms&)>& stated) {
  const std::string picked = r.commit("bin.dat", std::string("\0\1\2", 3), "Add bin.dat");
  Record line = r.vouching(picked);
  line.changes.push_back(Json{{"slug", "cart"}, {"outcome", "sealed"}});
  r.box.git({"checkout", "-q", "-b", "other", "HEAD~2"});
  r.commit("b.txt");
  r.box.git({"cherry-pick", picked});
  const std::string parent = r.box.git({"rev-parse", "HEAD^"}).substr(0, 40);
  std::optional<repo::DiffForms> forms =
      repo::read_diff_forms(r.box.repo(), parent, r.head(), std::chrono::seconds(60));
  EXPECT_TRUE(forms.has_value());
  if (!forms) return {};
  const std::string patch_id = stated(*forms);
  line.rewrites.push_back(Json{{"from", picked},
                               {"how", "rebase"},
                               {"at", "2026-12-14T11:00:00Z"},
                               {"patch_id", patch_id},
                               {"index", "full"}});
  note_text(r, r.head(), line.to_line());
  return patch_id == forms->whole_patch_id() ? std::vector<std::string>{}
                                             : std::vector<std::string>{picked};
}

// The lines a commit's note may hold and what they make of it: a line speaks when it names the
// commit, or a rewrite carried it and the commit's own patch id is the one it states; the
// others are shown as carried from their commit. Lines that disagree vouch for nothing, and
// `log` shows this clone's own judgement (its archive's, else the one whose check did not pass).
TEST(CommitVerify, TheLinesOfANoteAndWhatLogAndVerifySay) {
  const std::string git_rewrite = "notes.rewriteRef=refs/notes/velmor";
  struct Case {
    const char* name;
    // Makes HEAD and its note; returns the commits the note's carried lines name.
    std::function<std::vector<std::string>(const RecordRepo&)> make;
    std::string verdict;                     // log's
    std::optional<std::string> disagreeing;  // log's
    std::vector<std::string> changes;        // log's
    Failure failure;                         // verify's
  };
  const auto checked_with = [](const RecordRepo& r, const std::string& commit,
                               const std::string& slug) {
    Record record = r.vouching(commit);
    if (!slug.empty()) record.changes.push_back(Json{{"slug", slug}, {"outcome", "sealed"}});
    return record;
  };
  const std::vector<Case> cases = {
      {"its own record",
       [&](const RecordRepo& r) {
         EXPECT_TRUE(commit_record::write_note(r.box.repo(), checked_with(r, r.head(), "cart")));
         return std::vector<std::string>{};
       },
       "checked",
       std::nullopt,
       {"cart"},
       Failure::none},
      {"fetched from a teammate's clone",
       [&](const RecordRepo& r) {
         RecordRepo theirs;
         theirs.box.git({"fetch", "-q", r.box.repo().string(), "main"});
         EXPECT_TRUE(
             commit_record::write_note(theirs.box.repo(), checked_with(r, r.head(), "cart")));
         r.box.git(
             {"fetch", "-q", theirs.box.repo().string(), "refs/notes/velmor:refs/notes/velmor"});
         return std::vector<std::string>{};
       },
       "checked",
       std::nullopt,
       {"cart"},
       Failure::none},
      {"carried by an amend that made another change",
       [&](const RecordRepo& r) {
         const std::string before = r.head();
         EXPECT_TRUE(commit_record::write_note(r.box.repo(), checked_with(r, before, "cart")));
         r.box.write("a.txt", "a\nmore\n");
         r.box.git({"-c", git_rewrite, "commit", "-q", "--amend", "-am", "Add a"});
         return std::vector<std::string>{before};
       },
       "no record",
       std::nullopt,
       {},
       Failure::no_record},
      {"carried by an amend, beside the amend's own record",
       [&](const RecordRepo& r) {
         const std::string before = r.head();
         EXPECT_TRUE(commit_record::write_note(r.box.repo(), checked_with(r, before, "cart")));
         r.box.write("a.txt", "a\nmore\n");
         r.box.git({"-c", git_rewrite, "commit", "-q", "--amend", "-am", "Add a"});
         EXPECT_TRUE(commit_record::write_note(r.box.repo(), checked_with(r, r.head(), "")));
         return std::vector<std::string>{before};
       },
       "checked",
       std::nullopt,
       {},
       Failure::none},
      {"carried by a rebase that kept the change (the same patch id)",
       [&](const RecordRepo& r) {
         const std::string picked = r.head();
         EXPECT_TRUE(commit_record::write_note(r.box.repo(), checked_with(r, picked, "cart")));
         r.box.git({"checkout", "-q", "-b", "other", "HEAD~1"});
         r.commit("b.txt");
         r.box.git({"checkout", "-q", "main"});
         r.box.git({"-c", git_rewrite, "rebase", "-q", "other"});
         return std::vector<std::string>{};
       },
       "checked",
       std::nullopt,
       {"cart"},
       Failure::none},
      {"carried by a rebase whose pick a person resolved anew, beside the pick's own record",
       [&](const RecordRepo& r) {
         const std::string picked = r.head();
         EXPECT_TRUE(commit_record::write_note(r.box.repo(), checked_with(r, picked, "cart")));
         r.box.git({"checkout", "-q", "-b", "other", "HEAD~1"});
         r.commit("a.txt", "theirs\n");
         r.box.git({"checkout", "-q", "main"});
         testing::RunOptions options;
         options.cwd = r.box.repo();
         options.env = {{"HOME", r.box.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
         EXPECT_NE(
             testing::run_program({"git", "-c", git_rewrite, "rebase", "-q", "other"}, options)
                 .status,
             0);
         r.box.write("a.txt", "theirs\na\n");
         r.box.git({"add", "a.txt"});
         r.box.git({"-c", git_rewrite, "-c", "core.editor=true", "rebase", "--continue"});
         Record own = r.vouching(r.head(), Verdict::unchecked);
         own.how = commit_record::Road::rebase;
         own.attestation.reset();
         own.patch_id.reset();
         own.reason = "no attestation and no check passed for it";
         EXPECT_TRUE(commit_record::write_note(r.box.repo(), own));
         return std::vector<std::string>{picked};
       },
       "unchecked",
       std::nullopt,
       {},
       Failure::unchecked},
      {"carried by velmor to the commit a forge rebased (its rewrite states the patch id)",
       [&](const RecordRepo& r) {
         const std::string picked = r.head();
         Record line = checked_with(r, picked, "cart");
         line.patch_id.reset();  // an older record's: the rewrite states it
         r.box.git({"checkout", "-q", "-b", "other", "HEAD~1"});
         r.commit("b.txt");
         r.box.git({"cherry-pick", picked});
         line.rewrites.push_back(Json{{"from", picked},
                                      {"how", "rebase"},
                                      {"at", "2026-12-14T11:00:00Z"},
                                      {"patch_id", r.print(r.head()).patch_id}});
         note_text(r, r.head(), line.to_line());
         return std::vector<std::string>{};
       },
       "checked",
       std::nullopt,
       {"cart"},
       Failure::none},
      {"carried with whole ids: that form of the commit's diff speaks for it",
       [&](const RecordRepo& r) {
         return carried_binary(r, [](repo::DiffForms& forms) { return forms.whole_patch_id(); });
       },
       "checked",
       std::nullopt,
       {"cart"},
       Failure::none},
      {"carried with whole ids: no other form speaks (a blob sharing 7 digits would match it)",
       [&](const RecordRepo& r) {
         return carried_binary(r, [](repo::DiffForms& forms) {
           return repo::DiffDigest().update(forms.form("a/", "b/", 7)).patch_id_hex();
         });
       },
       "no record",
       std::nullopt,
       {},
       Failure::no_record},
      {"a forged line beside this clone's unchecked",
       [&](const RecordRepo& r) {
         Record own = r.vouching(r.head(), Verdict::unchecked);
         own.attestation.reset();
         own.reason = "no attestation and no check passed for it";
         Record forged;
         forged.commit = r.head();
         forged.verdict = Verdict::checked;
         forged.attestation = Json{{"staged_diff_hash", r.print(r.head()).hash}};
         note_text(r, r.head(), own.to_line() + "\n" + forged.to_line());
         return std::vector<std::string>{};
       },
       "unchecked",
       "checked",
       {},
       Failure::disagree},
      {"a forged refusal beside the check this clone archived",
       [&](const RecordRepo& r) {
         Record refused = r.vouching(r.head(), Verdict::refused);
         refused.reason = "forged";
         refused.judged_at = "2026-12-15T10:00:00Z";
         note_text(r, r.head(),
                   checked_with(r, r.head(), "cart").to_line() + "\n" + refused.to_line());
         r.box.write(".velmor/.platform/attestations/" + r.head() + ".yaml",
                     "summary: Add a\nvelmor_commit:\n  check: checked\n  how: commit\n");
         return std::vector<std::string>{};
       },
       "checked",
       "refused",
       {"cart"},
       Failure::disagree},
      {"a reword: the carried record of the same patch id speaks beside the reword's own",
       [&](const RecordRepo& r) {
         EXPECT_TRUE(commit_record::write_note(r.box.repo(), checked_with(r, r.head(), "cart")));
         r.box.git({"-c", git_rewrite, "commit", "-q", "--amend", "-m", "Add a, reworded"});
         Record own = checked_with(r, r.head(), "");
         own.how = commit_record::Road::amend;
         EXPECT_TRUE(commit_record::write_note(r.box.repo(), own));
         return std::vector<std::string>{};
       },
       "checked",
       std::nullopt,
       {"cart"},
       Failure::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRepo repo;
    repo.commit("base.txt");
    repo.commit("a.txt", "a\n", "Add a");
    const std::vector<std::string> carried = c.make(repo);
    const Said said = said_of(repo);
    EXPECT_EQ(said.entry.commit, repo.head());
    EXPECT_EQ(said.entry.verdict, c.verdict);
    EXPECT_EQ(said.entry.disagreeing, c.disagreeing);
    std::vector<std::string> carried_from;
    for (const auto& one : said.entry.carried) carried_from.push_back(one.commit);
    EXPECT_EQ(carried_from, carried);
    std::vector<std::string> changes;
    for (const auto& change : said.entry.changes) changes.push_back(change.slug);
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(said.check.failure, c.failure) << said.check.why;
  }
}

// Disagreeing lines are both named, the one whose check passed first.
TEST(CommitVerify, DisagreeingLinesAreBothNamed) {
  RecordRepo repo;
  repo.commit("base.txt");
  const std::string commit = repo.commit("a.txt");
  Record own = repo.vouching(commit, Verdict::unchecked);
  own.attestation.reset();
  own.reason = "no attestation and no check passed for it";
  own.judged_at = "2026-12-14T09:00:00Z";
  note_text(repo, commit, own.to_line() + "\n" + repo.vouching(commit).to_line());
  const CommitCheck check = head_check(repo);
  EXPECT_EQ(check.failure, Failure::disagree);
  EXPECT_EQ(check.why,
            "records disagree: checked (judged 2026-12-14T10:00:00Z) beside unchecked (judged "
            "2026-12-14T09:00:00Z): no attestation and no check passed for it");
  EXPECT_EQ(check.verdict, "unchecked");
  EXPECT_EQ(verify(repo.box.repo(), {"HEAD^!"}).to_json()["commits"][0]["failure"],
            "records disagree");
}

// A sealed ledger holds for its record when its whole chain verifies and the pinned record is in
// it, followed only by the records of rewrites that moved the change since (a reword's): one
// routine decides it for `verify` and `ledger show --verify` alike.
TEST(CommitVerify, ASealedLedgerHoldsWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::function<void(const RecordRepo&, const std::string& sealed)> edit;
    Failure failure;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"as sealed", [](const RecordRepo&, const std::string&) {}, Failure::none, ""},
      {"moved to a reword of its commit since",
       [](const RecordRepo& r, const std::string&) {
         const std::string sealed_at = r.head();
         r.box.git({"commit", "-q", "--amend", "-m", "reworded"});
         change_seal::record_replaced(r.box.repo(), "feat-a", "1", sealed_at, r.head(),
                                      Json{{"how", "amend"}});
         r.box.git({"reset", "-q", "--hard", sealed_at});
       },
       Failure::none, ""},
      {"a record rewritten inside",
       [](const RecordRepo& r, const std::string& sealed) {
         std::string text = r.box.read(sealed);
         text.replace(text.find("\"seq\":2,"), 8, "\"seq\":2,\"x\":1,");
         r.box.write(sealed, text);
       },
       Failure::pin_differs,
       "pin differs: the sealed ledger of change feat-a breaks its chain at seq 2: a record in it "
       "was changed after the seal"},
      {"a record appended and chained",
       [](const RecordRepo& r, const std::string& sealed) {
         std::string text = r.box.read(sealed);
         const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
         r.box.write(sealed, testing::rechained(text + text.substr(last)));
       },
       Failure::pin_differs, "pin differs: the sealed ledger of change feat-a holds 5 records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRepo repo;
    repo.commit("base.txt");
    const std::string commit = repo.commit("a.txt");
    for (const char* kind : {"tests-run", "review-clean", "dod-checked"})
      ledger_engine::mark_milestone(repo.box.repo(), "feat-a", kind);
    change_seal::SealPin pin;
    change_seal::seal_change(repo.box.repo(), "feat-a", commit, {.pinned = &pin});
    Record record = repo.vouching(commit);
    record.changes.push_back(
        Json{{"slug", "feat-a"},
             {"outcome", "sealed"},
             {"ledger", {{"head", pin.head}, {"records", pin.records}, {"folder", "1"}}}});
    ASSERT_TRUE(commit_record::write_note(repo.box.repo(), record));
    const std::string sealed = ".velmor/.platform/sealed/feat-a/1/ledger.jsonl";
    c.edit(repo, sealed);
    const CommitCheck check = head_check(repo);
    EXPECT_EQ(check.failure, c.failure) << check.why;
    EXPECT_EQ(check.why.rfind(c.why, 0), 0u) << check.why;
    // The archive's pin, as `ledger show --verify` compares it, is judged by the same walk.
    const auto records = ledger_engine::parse_records(repo.box.read(sealed));
    const attestation::SealCheck seen =
        attestation::check_sealed(repo.box.repo(), "feat-a", records, "1",
                                  attestation::LedgerPin{"1", pin.head, pin.records});
    EXPECT_EQ(seen.broken(), c.failure != Failure::none);
  }
}

// A merge commit is judged by its diff from its first parent, as the check before it judged it.
TEST(CommitVerify, AMergeCommitByItsFirstParentsDiff) {
  RecordRepo repo;
  repo.commit("base.txt");
  repo.box.git({"checkout", "-q", "-b", "side"});
  const std::string side = repo.commit("side.txt");
  repo.box.git({"checkout", "-q", "main"});
  const std::string main = repo.commit("main.txt");
  repo.box.git({"merge", "-q", "--no-ff", "-m", "merge", "side"});
  const std::string merge = repo.head();
  for (const std::string& commit : {side, main, merge}) {
    ASSERT_TRUE(commit_record::write_note(repo.box.repo(), repo.vouching(commit)));
  }
  const VerifyReport report = verify(repo.box.repo(), {"HEAD~1..HEAD"});
  ASSERT_EQ(report.commits.size(), 2u);
  EXPECT_EQ(report.commits[0].commit, merge);
  EXPECT_EQ(report.commits[1].commit, side);
  EXPECT_TRUE(report.ok()) << report.commits[0].why << report.commits[1].why;
}

// A merge of two that no check passed or refused needs no record where its tree is git's own
// merge of its parents; one whose tree differs, or of three parents, is judged as any commit.
TEST(CommitVerify, AMergeThatIsGitsOwnMergeNeedsNoRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> merge;   // git's arguments, after the branches are made
    std::optional<Verdict> recorded;  // the merge's own record
    std::string log;                  // `log`'s verdict
    Failure failure;
  };
  const std::vector<Case> cases = {
      {"clean, no record",
       {"merge", "-q", "--no-ff", "-m", "merge", "side"},
       std::nullopt,
       "clean merge",
       Failure::none},
      {"clean, unchecked",
       {"merge", "-q", "--no-ff", "-m", "merge", "side"},
       Verdict::unchecked,
       "clean merge",
       Failure::none},
      {"clean, refused",
       {"merge", "-q", "--no-ff", "-m", "merge", "side"},
       Verdict::refused,
       "refused",
       Failure::refused},
      {"an edit beside the merge",
       {"merge", "-q", "--no-ff", "--no-commit", "side"},
       std::nullopt,
       "no record",
       Failure::no_record},
      {"of three parents",
       {"merge", "-q", "--no-ff", "-m", "merge", "side", "third"},
       std::nullopt,
       "no record",
       Failure::no_record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRepo repo;
    repo.commit("base.txt");
    repo.box.git({"checkout", "-q", "-b", "third"});
    repo.commit("third.txt");
    repo.box.git({"checkout", "-q", "-b", "side", "main"});
    repo.commit("side.txt");
    repo.box.git({"checkout", "-q", "main"});
    repo.commit("main.txt");
    repo.box.git(c.merge);
    if (c.merge[3] == "--no-commit") {
      repo.commit("edit.txt", "", "merge");
    }
    if (c.recorded) {
      Record record = repo.vouching(repo.head(), *c.recorded);
      record.how = commit_record::Road::merge;
      ASSERT_TRUE(commit_record::write_note(repo.box.repo(), record));
    }
    const Said said = said_of(repo);
    EXPECT_EQ(said.entry.verdict, c.log);
    EXPECT_EQ(said.check.failure, c.failure) << said.check.why;
    EXPECT_EQ(said.check.clean_merge, c.log == "clean merge");
  }
}

// A squash a forge made is judged by the lines carried to it of the commits it holds (their
// newest rewrite a squash stating its patch id): checked only when each of them was.
TEST(CommitVerify, ASquashByTheRecordsOfWhatItHolds) {
  struct Case {
    const char* name;
    std::vector<std::optional<Verdict>> lines;  // of each commit it holds; none: no record
    std::string log;                            // verdict (squash of n): reason
    Failure failure;
  };
  const std::vector<Case> cases = {
      {"each checked",
       {Verdict::checked, Verdict::checked_late, Verdict::checked},
       "checked late (squash of 3)",
       Failure::none},
      {"one unchecked",
       {Verdict::checked, Verdict::unchecked, Verdict::checked},
       "unchecked (squash of 3): 1 of 3 commits not checked",
       Failure::unchecked},
      {"one without a record",
       {Verdict::checked, std::nullopt, Verdict::checked},
       "unchecked (squash of 3): 1 of 3 commits not checked",
       Failure::no_record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRepo repo;
    repo.commit("base.txt");
    repo.box.git({"checkout", "-q", "-b", "side"});
    std::vector<Record> held;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const std::string commit = repo.commit("f" + std::to_string(i) + ".txt");
      if (c.lines[i]) held.push_back(repo.vouching(commit, *c.lines[i]));
    }
    repo.box.git({"checkout", "-q", "main"});
    repo.box.git({"merge", "-q", "--squash", "side"});
    repo.box.git({"commit", "-q", "-m", "Squash"});
    const std::string patch_id = repo.print(repo.head()).patch_id;
    std::string note;
    for (Record& line : held) {
      line.rewrites.push_back(Json{{"from", line.commit},
                                   {"how", "squash"},
                                   {"at", "2026-12-14T11:00:00Z"},
                                   {"patch_id", patch_id},
                                   {"commits", c.lines.size()}});
      note += line.to_line() + "\n";
    }
    note_text(repo, repo.head(), note);
    const Said said = said_of(repo);
    std::string log = said.entry.verdict;
    if (said.entry.squash) log += " (squash of " + std::to_string(said.entry.squash->commits) + ")";
    if (said.entry.reason) log += ": " + *said.entry.reason;
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(said.check.failure, c.failure) << said.check.why;
    EXPECT_EQ(said.check.squash_of, static_cast<std::int64_t>(c.lines.size()));
  }
}

// Without a range: the commits the pull request's job will check, the range said. On a branch,
// those not on the remote's default branch, pushed or not; with no base known, every commit of
// the branch; on a detached HEAD, that commit. A range git cannot read is an error naming it.
TEST(CommitVerify, TheDefaultRangeAndARangeGitCannotRead) {
  struct Case {
    const char* name;
    // Run on the branch topic, off main's one commit, of two commits: the first without a
    // record, the second checked.
    std::function<void(const GitSandbox&)> arrange;
    std::string range;
    std::size_t commits;
    std::size_t failed;
    std::string chosen;
  };
  const auto remote = [](const GitSandbox& box, const std::string& name = "origin") {
    box.git({"remote", "add", name, "/nowhere"});
  };
  // The remote's main where the branch left it, and its HEAD naming it.
  const auto fetched = [&](const GitSandbox& box) {
    remote(box);
    box.git({"update-ref", "refs/remotes/origin/main", "main"});
    box.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  };
  const auto upstream = [](const GitSandbox& box, const std::string& branch) {
    box.git({"config", "branch.topic.remote", "origin"});
    box.git({"config", "branch.topic.merge", "refs/heads/" + branch});
  };
  // The branch pushed, as `gh pr create` pushes it: its upstream holds each of its commits.
  const auto pushed = [&](const GitSandbox& box) {
    box.git({"update-ref", "refs/remotes/origin/topic", "HEAD"});
    upstream(box, "topic");
  };
  const std::string of_default = "the commits of topic not on origin's default branch";
  const std::vector<Case> cases = {
      {"no upstream", fetched, "origin/main..HEAD", 2, 1, of_default},
      {"the upstream its own pushed copy",
       [&](const GitSandbox& box) {
         fetched(box);
         pushed(box);
       },
       "origin/main..HEAD", 2, 1, of_default},
      {"no default branch known: the remote's main",
       [&](const GitSandbox& box) {
         remote(box);
         box.git({"update-ref", "refs/remotes/origin/main", "main"});
         pushed(box);
       },
       "origin/main..HEAD", 2, 1,
       "the commits of topic not on origin/main (origin's default branch is not known here)"},
      {"no default branch known: the remote's master",
       [&](const GitSandbox& box) {
         remote(box);
         box.git({"update-ref", "refs/remotes/origin/master", "main"});
       },
       "origin/master..HEAD", 2, 1,
       "the commits of topic not on origin/master (origin's default branch is not known here)"},
      {"the only remote, not origin",
       [&](const GitSandbox& box) {
         remote(box, "team");
         box.git({"update-ref", "refs/remotes/team/main", "main"});
         box.git({"symbolic-ref", "refs/remotes/team/HEAD", "refs/remotes/team/main"});
       },
       "team/main..HEAD", 2, 1, "the commits of topic not on team's default branch"},
      {"started from another branch, its upstream",
       [&](const GitSandbox& box) {
         fetched(box);
         box.git({"update-ref", "refs/remotes/origin/develop", "HEAD~1"});
         upstream(box, "develop");
       },
       "origin/develop..HEAD", 1, 0, "the commits of topic not on its upstream, origin/develop"},
      {"nothing of the remote known", remote, "HEAD", 3, 2,
       "every commit of topic, as no default branch of origin is known here: name a range to "
       "verify fewer"},
      {"no remote", [](const GitSandbox&) {}, "HEAD", 3, 2,
       "every commit of topic, as the repository has no remote: name a range to verify fewer"},
      {"a detached HEAD",
       [&](const GitSandbox& box) {
         fetched(box);
         box.git({"checkout", "-q", "--detach"});
       },
       "HEAD", 1, 0, "the commit HEAD alone, as no branch is checked out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRepo repo;
    repo.commit("base.txt");
    repo.box.git({"checkout", "-q", "-b", "topic"});
    repo.commit("a.txt");
    ASSERT_TRUE(commit_record::write_note(repo.box.repo(), repo.vouching(repo.commit("b.txt"))));
    c.arrange(repo.box);
    const VerifyReport report = verify(repo.box.repo(), {});
    EXPECT_EQ(report.range, c.range);
    EXPECT_EQ(report.commits.size(), c.commits);
    EXPECT_EQ(report.failed, c.failed);
    EXPECT_EQ(report.chosen, c.chosen);
  }

  RecordRepo repo;
  repo.commit("base.txt");
  EXPECT_EQ(verify(repo.box.repo(), {"HEAD"}).chosen, std::nullopt);
  try {
    verify(repo.box.repo(), {"no-such-branch..HEAD"});
    ADD_FAILURE() << "no error";
  } catch (const RangeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("git cannot read the range 'no-such-branch..HEAD': ", 0),
              0u)
        << e.what();
  }
  EXPECT_TRUE(verify(repo.box.repo(), {"HEAD..HEAD"}).commits.empty());
}

// A clone of the team's repository: main of one commit, develop one commit without a record
// ahead of it (a forge's merge), both fetched, origin's HEAD naming main.
std::filesystem::path clone_of_team(const RecordRepo& repo) {
  const std::filesystem::path team = repo.box.repo().parent_path() / "team.git";
  repo.box.git({"init", "-q", "--bare", "-b", "main", team.string()});
  repo.commit("base.txt");
  repo.box.git({"remote", "add", "origin", team.string()});
  repo.box.git({"push", "-q", "origin", "main"});
  repo.box.git({"checkout", "-q", "--detach"});
  repo.commit("develop.txt", "", "Merge on the forge");
  repo.box.git({"push", "-q", "origin", "HEAD:refs/heads/develop"});
  repo.box.git({"checkout", "-q", "main"});
  repo.box.git({"fetch", "-q", "origin"});
  repo.box.git({"remote", "set-head", "origin", "main"});
  return team;
}

// The team's clone made a fork's: origin the fork, behind the team's main by a commit without a
// record; upstream the team's, marked by the forge's client as the base.
void as_fork(const RecordRepo& repo, const std::filesystem::path& team) {
  const std::filesystem::path fork = repo.box.repo().parent_path() / "fork.git";
  repo.box.git({"clone", "-q", "--bare", team.string(), fork.string()});
  repo.box.git({"checkout", "-q", "--detach"});
  repo.commit("moved.txt", "", "The base moved on");
  repo.box.git({"push", "-q", "origin", "HEAD:refs/heads/main"});
  repo.box.git({"checkout", "-q", "main"});
  repo.box.git({"remote", "rename", "origin", "upstream"});
  repo.box.git({"remote", "add", "origin", fork.string()});
  repo.box.git({"config", "remote.upstream.gh-resolved", "base"});
  repo.box.git({"fetch", "-q", "upstream"});
  repo.box.git({"fetch", "-q", "origin"});
  repo.box.git({"remote", "set-head", "upstream", "main"});
  repo.box.git({"remote", "set-head", "origin", "main"});
}

// Without a range, a branch is checked against its base in each shape a team works in, the same
// before and after it is pushed (`gh pr create` pushes it with -u): the commits of develop not on
// main, and the commits of the team's main a fork lacks, are not the branch's.
TEST(CommitVerify, ABranchsBaseBeforeAndAfterItIsPushed) {
  struct Case {
    const char* name;
    bool fork;
    std::vector<std::vector<std::string>> start;  // the git commands that make the branch
    std::vector<std::string> push;
    std::string range;
    std::size_t commits;
    std::size_t failed;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"from the remote's develop",
       false,
       {{"switch", "-q", "-c", "feat-d", "origin/develop"}},
       {"push", "-q", "-u", "origin", "feat-d"},
       "origin/develop..HEAD",
       1,
       0,
       "the commits of feat-d not on origin/develop, where it started"},
      {"from the local develop",
       false,
       {{"switch", "-q", "develop"}, {"switch", "-q", "-c", "feat-l"}},
       {"push", "-q", "-u", "origin", "feat-l"},
       "origin/develop..HEAD",
       1,
       0,
       "the commits of feat-l not on origin/develop, where it started (from develop, which tracks "
       "it)"},
      {"from a commit, the forge's client told develop",
       false,
       {{"switch", "-q", "-c", "feat-g", "origin/develop^{commit}"},
        {"config", "branch.feat-g.gh-merge-base", "develop"}},
       {"push", "-q", "-u", "origin", "feat-g"},
       "origin/develop..HEAD",
       1,
       0,
       "the commits of feat-g not on origin/develop, the base its pull request was given "
       "(branch.feat-g.gh-merge-base)"},
      {"from the remote's main",
       false,
       {{"switch", "-q", "-c", "feat-m", "origin/main"}},
       {"push", "-q", "-u", "origin", "feat-m"},
       "origin/main..HEAD",
       1,
       0,
       "the commits of feat-m not on origin's default branch"},
      {"stacked on a branch of this clone alone",
       false,
       {{"switch", "-q", "-c", "g", "origin/main"},
        {"commit", "-q", "--allow-empty", "-m", "g"},
        {"switch", "-q", "-c", "o"}},
       {"push", "-q", "-u", "origin", "o"},
       "g..HEAD",
       1,
       0,
       "the commits of o not on g, where it started (g, not pushed yet)"},
      {"stacked on a branch pushed without -u",
       false,
       {{"switch", "-q", "-c", "g", "origin/main"},
        {"commit", "-q", "--allow-empty", "-m", "g"},
        {"push", "-q", "origin", "g"},
        {"switch", "-q", "-c", "o"}},
       {"push", "-q", "-u", "origin", "o"},
       "origin/g..HEAD",
       1,
       0,
       "the commits of o not on origin/g, where it started (from g, pushed as origin/g)"},
      {"stacked on a branch whose newest commit is not pushed",
       false,
       {{"switch", "-q", "-c", "g", "origin/main"},
        {"commit", "-q", "--allow-empty", "-m", "g"},
        {"push", "-q", "origin", "g"},
        {"commit", "-q", "--allow-empty", "-m", "g2"},
        {"switch", "-q", "-c", "o"}},
       {"push", "-q", "-u", "origin", "o"},
       "g..HEAD",
       1,
       0,
       "the commits of o not on g, where it started (g, not pushed yet)"},
      {"a fork's contributor, from the base's main",
       true,
       {{"switch", "-q", "-c", "fix", "upstream/main"}},
       {"push", "-q", "-u", "origin", "fix"},
       "upstream/main..HEAD",
       1,
       0,
       "the commits of fix not on upstream's default branch"},
      {"a fork's contributor, from the fork's main",
       true,
       {{"switch", "-q", "-c", "fix", "origin/main"}},
       {"push", "-q", "-u", "origin", "fix"},
       "upstream/main..HEAD",
       1,
       0,
       "the commits of fix not on upstream's default branch, as upstream is the team's remote "
       "and origin another's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRepo repo;
    const std::filesystem::path team = clone_of_team(repo);
    if (c.fork) as_fork(repo, team);
    for (const std::vector<std::string>& command : c.start) repo.box.git(command);
    ASSERT_TRUE(commit_record::write_note(repo.box.repo(), repo.vouching(repo.commit("feat.txt"))));
    for (const char* when : {"before the push", "after the push"}) {
      SCOPED_TRACE(when);
      if (std::string_view(when) == "after the push") repo.box.git(c.push);
      const VerifyReport report = verify(repo.box.repo(), {});
      EXPECT_EQ(report.range, c.range);
      EXPECT_EQ(report.commits.size(), c.commits);
      EXPECT_EQ(report.failed, c.failed);
      EXPECT_EQ(report.chosen, c.chosen);
    }
  }

  // A range given is taken as it is: develop's commit without a record fails it.
  RecordRepo repo;
  clone_of_team(repo);
  repo.box.git({"switch", "-q", "-c", "feat-d", "origin/develop"});
  ASSERT_TRUE(commit_record::write_note(repo.box.repo(), repo.vouching(repo.commit("feat.txt"))));
  repo.box.git({"push", "-q", "-u", "origin", "feat-d"});
  const VerifyReport report = verify(repo.box.repo(), {"origin/main..HEAD"});
  EXPECT_EQ(report.range, "origin/main..HEAD");
  EXPECT_EQ(report.chosen, std::nullopt);
  EXPECT_EQ(report.commits.size(), 2u);
  EXPECT_EQ(report.failed, 1u);
}

// A pull request's checkout is a clean merge of its head into the base, detached: without a
// range, the commits it merged (HEAD^1..HEAD^2), one without a record failing. A merge whose
// parents are in the range chosen (a merge of a branch not yet pushed) changes nothing.
TEST(CommitVerify, WithoutARangeACleanMergeChecksThePullRequestItMerges) {
  RecordRepo repo;
  repo.commit("base.txt");
  repo.box.git({"checkout", "-q", "-b", "pr"});
  const std::string first = repo.commit("a.txt", "", "Add a");
  ASSERT_TRUE(commit_record::write_note(repo.box.repo(), repo.vouching(repo.commit("b.txt"))));
  repo.box.git({"checkout", "-q", "main"});
  repo.commit("main.txt");
  repo.box.git({"remote", "add", "origin", "/nowhere"});
  repo.box.git({"update-ref", "refs/remotes/origin/main", "main"});
  repo.box.git({"merge", "-q", "--no-ff", "-m", "Merge pull request", "pr"});

  VerifyReport report = verify(repo.box.repo(), {});
  EXPECT_EQ(report.range, "origin/main..HEAD");
  EXPECT_EQ(report.commits.size(), 3u);
  EXPECT_EQ(report.failed, 1u);

  repo.box.git({"checkout", "-q", "--detach"});
  report = verify(repo.box.repo(), {});
  EXPECT_EQ(report.range, "HEAD^1..HEAD^2");
  EXPECT_EQ(report.chosen, "the commits of the pull request HEAD merges, as HEAD is a clean merge");
  ASSERT_EQ(report.commits.size(), 2u);
  EXPECT_EQ(report.failed, 1u);
  EXPECT_EQ(report.commits[1].commit, first);
  EXPECT_EQ(report.commits[1].failure, Failure::no_record);

  ASSERT_TRUE(commit_record::write_note(repo.box.repo(), repo.vouching(first)));
  report = verify(repo.box.repo(), {});
  EXPECT_EQ(report.range, "HEAD^1..HEAD^2");
  EXPECT_TRUE(report.ok());
  // Named, the merge alone passes as git's own merge of its parents.
  report = verify(repo.box.repo(), {"HEAD^!"});
  ASSERT_EQ(report.commits.size(), 1u);
  EXPECT_TRUE(report.commits[0].clean_merge);
}

// A shallow clone lacks the parent of its oldest commit: that commit is said to need the history,
// not to differ.
TEST(CommitVerify, AShallowClonesOldestCommitNeedsTheHistory) {
  RecordRepo origin;
  origin.commit("base.txt");
  const Record record = origin.vouching(origin.commit("a.txt"));
  RecordRepo shallow;
  shallow.box.git({"fetch", "-q", "--depth", "1", "file://" + origin.box.repo().string(), "main"});
  shallow.box.git({"checkout", "-q", "--detach", "FETCH_HEAD"});
  ASSERT_TRUE(commit_record::write_note(shallow.box.repo(), record));
  const VerifyReport report = verify(shallow.box.repo(), {"HEAD"});
  ASSERT_EQ(report.commits.size(), 1u);
  EXPECT_EQ(report.commits[0].failure, Failure::no_parent);
  EXPECT_EQ(report.commits[0].why.rfind("its parent is not in this shallow clone", 0), 0u);
  // git told to read its shallow commits elsewhere: git says which commit names a parent.
  shallow.env.set("GIT_SHALLOW_FILE", (shallow.box.repo() / ".git" / "shallow").string());
  EXPECT_EQ(verify(shallow.box.repo(), {"HEAD"}).commits.at(0).failure, Failure::no_parent);
}

// Over a thousand commits with merges, in one run of git log and two of git for the records: one
// commit without a record is found among them.
TEST(CommitVerify, OverAThousandCommitsWithMerges) {
  RecordRepo repo;
  // A toggling file gives few distinct diffs; git fast-import makes the history and its notes.
  std::string script;
  int mark = 0;
  const auto blob = [&](const std::string& text) {
    script += "blob\nmark :" + std::to_string(++mark) + "\ndata " + std::to_string(text.size()) +
              "\n" + text + "\n";
    return mark;
  };
  const int a = blob("a\n");
  const int b = blob("b\n");
  std::vector<int> commits;
  std::string from;
  for (int i = 0; i < 1100; ++i) {
    const bool merge = i % 100 == 99;
    if (merge) {
      // A side commit off the commit before, merged back.
      script += "commit refs/heads/side\nmark :" + std::to_string(++mark) + "\ncommitter T <t@e> " +
                std::to_string(1700000000 + i) +
                " +0000\ndata 4\nside\nfrom :" + std::to_string(commits.back()) +
                "\nM 100644 :" + std::to_string(i % 200 == 99 ? a : b) + " s.txt\n\n";
      const int side = mark;
      script += "commit refs/heads/main\nmark :" + std::to_string(++mark) + "\ncommitter T <t@e> " +
                std::to_string(1700000000 + i) +
                " +0000\ndata 5\nmerge\nfrom :" + std::to_string(commits.back()) +
                "\nmerge :" + std::to_string(side) + "\n\n";
      commits.push_back(side);
      commits.push_back(mark);
      continue;
    }
    script += "commit refs/heads/main\nmark :" + std::to_string(++mark) + "\ncommitter T <t@e> " +
              std::to_string(1700000000 + i) + " +0000\ndata 4\nwork\n" +
              (commits.empty() ? std::string() : "from :" + std::to_string(commits.back()) + "\n") +
              "M 100644 :" + std::to_string(i % 2 == 0 ? a : b) + " t.txt\n\n";
    commits.push_back(mark);
  }
  script += "done\n";
  testing::RunOptions options;
  options.cwd = repo.box.repo();
  options.stdin_data = script;
  ASSERT_EQ(testing::run_program({"git", "fast-import", "--quiet", "--done"}, options).status, 0);
  repo.box.git({"checkout", "-q", "-f", "main"});

  // Each distinct diff (a pair of trees) is hashed once; every commit but one gets a record
  // saying it.
  std::vector<std::string> ids;
  std::map<std::string, std::string> tree_of;
  std::map<std::string, std::string> parent_of;
  const std::string history = repo.box.git({"log", "--topo-order", "--format=%H %T %P", "main"});
  for (std::string_view line : base::split_lines_basic(history)) {
    const std::vector<std::string_view> words = base::split_whitespace(line);
    ids.emplace_back(words[0]);
    tree_of[ids.back()] = std::string(words[1]);
    if (words.size() > 2) parent_of[ids.back()] = std::string(words[2]);
  }
  ASSERT_GT(ids.size(), 1000u);
  const std::string root = ids.back();
  std::map<std::string, std::string> hash_of;  // by the two trees
  std::string notes =
      "commit refs/notes/velmor\ncommitter T <t@e> 1700000000 +0000\ndata 5\nnotes\n";
  std::size_t recorded = 0;
  for (const std::string& id : ids) {
    if (id == root || id == ids[500]) continue;
    std::string& hash = hash_of[tree_of[parent_of[id]] + " " + tree_of[id]];
    if (hash.empty()) hash = repo.print(id).hash;
    Record record;
    record.commit = id;
    record.verdict = Verdict::checked;
    record.judged_at = "2026-12-14T10:00:00Z";
    record.attestation = Json{{"staged_diff_hash", hash}};
    const std::string line = record.to_line() + "\n";
    notes += "N inline " + id + "\ndata " + std::to_string(line.size()) + "\n" + line + "\n";
    ++recorded;
  }
  notes += "done\n";
  options.stdin_data = notes;
  ASSERT_EQ(testing::run_program({"git", "fast-import", "--quiet", "--done"}, options).status, 0);

  const VerifyReport report = verify(repo.box.repo(), {root + "..main"});
  EXPECT_EQ(report.commits.size(), ids.size() - 1);
  EXPECT_EQ(report.failed, 1u);
  for (const CommitCheck& check : report.commits) {
    if (check.failure != Failure::none) {
      EXPECT_EQ(check.commit, ids[500]);
      EXPECT_EQ(check.failure, Failure::no_record);
    }
  }
  EXPECT_EQ(recorded, ids.size() - 2);
}

}  // namespace
}  // namespace velmor::services::commit_verify
