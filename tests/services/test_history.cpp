/*
 * Tests the history service. The unit tests cover how a commit's note lines become a HistoryEntry
 * (verdict, changes, tokens, cost, makers, carried lines), how entries add up in HistoryTotals,
 * how LogReader splits git's log stream, and which arguments git_log_args hands to git. The unit
 * tests build records with the fixture helpers, pass them through commit_record::records_of and
 * read_commit, then call commit_entry, exactly as entry_of does. The HistoryWalk tests make real
 * commits, notes and files in a sandbox repository, then call walk through the fixture's list,
 * which collects every entry and keeps the Summary for the checks that follow. Two walk tests
 * install a ScopedProcessRunner to count or slow the git runs that carry --remerge-diff before
 * handing each request on to spawn_process.
 */
#include "velmor/services/record/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "support/history_fixture.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"

namespace velmor::services::history {
namespace {

namespace fixture = testing::history;
using commit_record::Record;
using commit_record::Verdict;

// Only the sha varies between tests. Time, date, author and subject are fixed, and the default sha
// of forty 'a' is the id that most records below are made for.
CommitLine a_commit(const std::string& sha = std::string(40, 'a')) {
  return {sha,          "", sha.substr(0, 7), 1767600000, "2026-01-05T10:12:00+01:00", "Ada",
          "feat: form", ""};
}

// The entry of a commit whose note holds `records`, no carried line speaking.
HistoryEntry entry_of(CommitLine commit, std::vector<Record> records) {
  // Records placed in the NoteRead stand for the parsed lines of the commit's note.
  commit_record::NoteRead read;
  read.records = std::move(records);
  // The count is taken from read.records because `records` has just been moved from. It becomes
  // entry.records, the number of note lines.
  const std::size_t lines = read.records.size();
  // records_of is given the commit's own id, so lines written for this commit can be told from
  // lines carried over from other commits.
  const commit_record::CommitRecords noted = commit_record::records_of(commit.commit, read);
  // The patch-id matcher is empty here. The squash tests instead pass one that accepts only
  // "p-squash", which is what lets a forge squash's carried lines count.
  return commit_entry(std::move(commit), commit_record::read_commit(noted, {}), lines);
}

// Every verdict is tried with and without a sealed change, and with full, partial, null or absent
// telemetry. Tokens and cost come only from a change's telemetry, and each stays unknown on its
// own. For example, the checked-late row has 7 input tokens but a null cost, so cost is nullopt
// while tokens are known.
TEST(HistoryEntry, EachVerdictWithAndWithoutAChangeAndItsTelemetry) {
  const struct {
    std::optional<Verdict> verdict;  // none: no record
    bool change;
    Json telemetry;
    std::string verdict_text;
    std::optional<std::int64_t> input;  // the entry's tokens
    std::optional<double> cost;
  } cases[] = {
      {Verdict::checked, true, fixture::telemetry(100, 5, 0.25), "checked", 100, 0.25},
      {Verdict::checked, true, nullptr, "checked", std::nullopt, std::nullopt},
      {Verdict::checked, false, nullptr, "checked", std::nullopt, std::nullopt},
      {Verdict::checked_late, true, fixture::telemetry(7, 1, nullptr), "checked late", 7,
       std::nullopt},
      {Verdict::checked_late, false, nullptr, "checked late", std::nullopt, std::nullopt},
      {Verdict::refused, true, fixture::telemetry(3, 1, 0.5), "refused", 3, 0.5},
      {Verdict::refused, false, nullptr, "refused", std::nullopt, std::nullopt},
      {Verdict::unchecked, true, Json{{"tokens", nullptr}, {"cost_usd", nullptr}}, "unchecked",
       std::nullopt, std::nullopt},
      {Verdict::unchecked, false, nullptr, "unchecked", std::nullopt, std::nullopt},
      {std::nullopt, false, nullptr, "no record", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The telemetry dump is part of the trace because several rows share the same verdict text.
    SCOPED_TRACE(c.verdict_text + (c.change ? " with a change" : "") + " " + c.telemetry.dump());
    std::vector<Record> records;
    if (c.verdict) {
      // With no change the record is built with JSON null, and the entry is then expected to hold
      // no changes.
      const Json change =
          c.change ? fixture::sealed_change("login-form", {"tests-run", "dod-checked"}, c.telemetry)
                   : Json(nullptr);
      // The record names the same sha as a_commit's default, so it speaks for the commit itself
      // rather than being carried.
      records.push_back(fixture::record_of(std::string(40, 'a'), *c.verdict, change));
    }
    const HistoryEntry entry = entry_of(a_commit(), records);
    EXPECT_EQ(entry.verdict, c.verdict_text);
    EXPECT_EQ(entry.commit, std::string(40, 'a'));
    // records counts the note lines entry_of was given: one here, or zero for the no-record row.
    EXPECT_EQ(entry.records, c.verdict ? 1 : 0);
    // ASSERT rather than EXPECT, because front() is read below whenever a change is expected.
    ASSERT_EQ(entry.changes.size(), c.change ? 1u : 0u);
    EXPECT_EQ(entry.tokens ? std::optional<std::int64_t>(entry.tokens->input) : std::nullopt,
              c.input);
    EXPECT_EQ(entry.cost_usd, c.cost);
    // The agent is the fixture record's default agent string. With no record there is no agent at
    // all.
    EXPECT_EQ(entry.agent, c.verdict ? std::optional<std::string>("claude-code") : std::nullopt);
    if (!c.change) continue;
    const HistoryChange& change = entry.changes.front();
    EXPECT_EQ(change.slug, "login-form");
    // The fixture's sealed change is expected to span 72 × 60 = 4320 seconds and to hold two
    // review rounds and no bypass.
    EXPECT_EQ(change.duration_seconds, 72 * 60);
    EXPECT_EQ(change.review_rounds, 2);
    EXPECT_EQ(change.bypassed, 0);
  }
}

// A change's start is kept to the millisecond, its end to the second: a commit in the second
// the change began took no time, it is not of unknown length.
TEST(HistoryEntry, AChangeEndedInTheSecondItBeganTookNoTime) {
  // Row one ends 0.7 s before its start but within the same whole second, so it gives 0 rather
  // than unknown. Row two spans 1.3 s and gives 1. In row three the end lies two whole seconds
  // before the start, so the duration is unknown, never negative.
  const struct {
    const char* started;
    const char* ended;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2026-01-05T09:00:00.700Z", "2026-01-05T09:00:00Z", 0},
      {"2026-01-05T09:00:00.700Z", "2026-01-05T09:00:02Z", 1},
      {"2026-01-05T09:00:02.000Z", "2026-01-05T09:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.started) + " to " + c.ended);
    // The change is built without telemetry. Its start and end are then overwritten with the row's
    // times.
    Json change = fixture::sealed_change("login-form", {"tests-run"}, nullptr);
    change["started_at"] = c.started;
    change["ended_at"] = c.ended;
    const HistoryEntry entry =
        entry_of(a_commit(), {fixture::record_of(std::string(40, 'a'), Verdict::checked, change)});
    ASSERT_EQ(entry.changes.size(), 1u);
    EXPECT_EQ(entry.changes.front().duration_seconds, c.seconds);
  }
}

// Both records are for commit 'b' and both are checked verdicts. The later one is passed first, so
// the winner is chosen by judged_at and not by its place in the note.
TEST(HistoryEntry, OfTwoRecordsThatAgreeTheLastJudgedSpeaksAndAnUnknownTokenCountStaysUnknown) {
  Record early = fixture::record_of(std::string(40, 'b'), Verdict::checked, nullptr);
  early.judged_at = "2026-01-05T10:00:00Z";
  Record late = fixture::record_of(std::string(40, 'b'), Verdict::checked_late,
                                   fixture::sealed_change("a", {}, fixture::telemetry(1, 1, 0.1)));
  // This second change has a null token count but a known cost, so the two sums behave
  // differently.
  late.changes.push_back(
      fixture::sealed_change("b", {}, Json{{"tokens", nullptr}, {"cost_usd", 0.2}}));
  late.judged_at = "2026-01-05T11:00:00Z";
  const HistoryEntry entry = entry_of(a_commit(std::string(40, 'b')), {late, early});
  EXPECT_EQ(entry.verdict, "checked late");
  EXPECT_EQ(entry.records, 2);
  EXPECT_FALSE(entry.tokens);  // one of the two changes has none: never a partial sum
  // Cost is summed because both costs are known: 0.1 + 0.2 = 0.3.
  EXPECT_DOUBLE_EQ(*entry.cost_usd, 0.3);

  // The totals get this entry and an entry with no record, so 2 commits and 2 changes.
  HistoryTotals totals;
  add_to_totals(totals, entry);
  add_to_totals(totals, entry_of(a_commit(), {}));
  // share_checked is read only after finish_totals has run over all the added entries.
  finish_totals(totals);
  EXPECT_EQ(totals.commits, 2);
  EXPECT_EQ(totals.changes, 2);
  // "checked late" counts as checked, so one of the two commits is checked and the share is 1 / 2
  // = 0.5.
  EXPECT_EQ(totals.checked, 1);
  EXPECT_DOUBLE_EQ(*totals.share_checked, 0.5);
  // Unlike the entry, the totals add the known part, 1 token from change a, and count change b as
  // unknown.
  EXPECT_EQ(totals.tokens.input, 1);
  EXPECT_EQ(totals.tokens_unknown, 1);
  EXPECT_DOUBLE_EQ(totals.cost_usd, 0.3);
  // No cost was unknown, since both changes carried one.
  EXPECT_EQ(totals.cost_unknown, 0);
}

// A clean merge needs no record: the share checked is of the commits that need one.
TEST(HistoryTotals, CleanMergesAreCountedApartFromTheShareChecked) {
  // First row: 13 commits, 3 of them clean merges, leave 10 that need a record. Nine of those are
  // checked or checked late, so the share is 9 / 10 = 0.9. With nothing needing a record, whether
  // a lone clean merge or no commit at all, the share is absent rather than 0 or 1. Beside one
  // unchecked commit it is 0 / 1 = 0.0.
  const struct {
    const char* name;
    std::vector<std::string> verdicts;  // of the commits listed
    std::int64_t clean_merges;
    std::optional<double> share;
  } cases[] = {
      {"a main whose every commit after set-up is vouched for",
       {"no record", "checked", "checked", "checked late", "checked", "checked", "checked",
        "checked", "checked", "checked", "clean merge", "clean merge", "clean merge"},
       3,
       0.9},
      {"a lone clean merge", {"clean merge"}, 1, std::nullopt},
      {"a clean merge beside an unchecked commit", {"clean merge", "unchecked"}, 1, 0.0},
      {"no clean merge", {"checked", "no record"}, 0, 0.5},
      {"no commit", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryTotals totals;
    for (const std::string& verdict : c.verdicts) {
      // These bare entries hold only a commit and a verdict string, so the totals are expected to
      // key off the verdict text alone.
      HistoryEntry entry;
      entry.commit = std::string(40, 'c');
      entry.verdict = verdict;
      add_to_totals(totals, entry);
    }
    finish_totals(totals);
    EXPECT_EQ(totals.commits, static_cast<std::int64_t>(c.verdicts.size()));
    EXPECT_EQ(totals.clean_merges, c.clean_merges);
    // Presence is compared first so that an absent share is never dereferenced.
    EXPECT_EQ(totals.share_checked.has_value(), c.share.has_value());
    if (c.share && totals.share_checked) {
      EXPECT_DOUBLE_EQ(*totals.share_checked, *c.share);
    }
    // The clean-merge count also appears in the JSON form of the totals.
    EXPECT_EQ(totals.to_json()["clean_merges"], c.clean_merges);
  }
}

// A commit that combines the work of several makers names each, and the agent filter finds it
// under each: a forge's squash by the lines it carried, a fixup or squash by the makers its own
// record lists.
TEST(HistoryEntry, ACommitOfSeveralMakersNamesEachAndIsFoundUnderEach) {
  const std::string squash(40, 's');
  // carried builds the line of another commit and marks it as rewritten into a two-commit squash
  // under patch id "p-squash". The matcher below accepts that patch id.
  const auto carried = [&](const std::string& original, const Json& agent) {
    Record line = fixture::record_of(original, Verdict::checked, nullptr);
    line.agent = agent;
    line.rewrites = Json::array(
        {{{"from", original}, {"how", "squash"}, {"patch_id", "p-squash"}, {"commits", 2}}});
    return line;
  };
  Record combined = fixture::record_of(squash, Verdict::checked, nullptr);
  // A commit's own record can name several makers through its "makers" list, without any carried
  // lines.
  combined.agent = Json{{"agent", "claude-code"}, {"makers", {"claude-code", "human"}}};
  const struct {
    const char* name;
    std::vector<Record> lines;
    std::vector<std::string> agents;
  } cases[] = {
      {"a forge's squash of a Codex commit and a person's",
       {carried(std::string(40, 'c'), {{"agent", "codex-cli"}, {"model", "gpt-5"}}),
        carried(std::string(40, 'h'), {{"agent", "human"}, {"session_ids", {"default"}}})},
       {"codex-cli", "human"}},
      {"a forge's squash of one agent's two commits",
       {carried(std::string(40, 'c'), {{"agent", "codex-cli"}}),
        carried(std::string(40, 'd'), {{"agent", "codex-cli"}})},
       {"codex-cli"}},
      {"a person's fixup squashed into Claude Code's commit", {combined}, {"claude-code", "human"}},
      {"one agent's commit",
       {fixture::record_of(squash, Verdict::checked, nullptr)},
       {"claude-code"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commit_record::NoteRead read;
    read.records = c.lines;
    // Every case reads its lines against the squash's id. Lines of other commits speak only as
    // carried lines.
    const commit_record::CommitRecords noted = commit_record::records_of(squash, read);
    const HistoryEntry entry =
        commit_entry(a_commit(squash),
                     commit_record::read_commit(
                         noted, [](const std::string& id, bool) { return id == "p-squash"; }),
                     c.lines.size());
    // Makers are listed once each. Two carried lines from the same agent give one name.
    EXPECT_EQ(entry.agents, c.agents);
    // entry.agent is the first of the makers, or none when there are none.
    EXPECT_EQ(entry.agent,
              c.agents.empty() ? std::nullopt : std::optional<std::string>(c.agents.front()));
    // The agent filter matches by prefix of a maker's name. One of the filter words is a prefix of
    // no maker, so matches must be false for it in every case.
    for (const char* agent : {"codex", "claude", "human", "gemini"}) {
      const bool made = std::any_of(c.agents.begin(), c.agents.end(),
                                    [&](const std::string& one) { return one.starts_with(agent); });
      EXPECT_EQ(matches(entry, {.agent = agent}), made) << agent;
    }
  }
}

// A commit that combines three makers' commits shows each maker with its own model, sessions and
// changes, in the order of the commits, and a maker's totals hold its own changes alone: a
// forge's squash by the lines it carried, a person's `rebase -i` squash by its own record and the
// records git copied onto it.
TEST(HistoryEntry, EachMakerOfACombinedCommitHasItsOwnModelSessionsAndChanges) {
  const std::string made(40, 's');
  const std::string codex(40, 'c');
  const std::string claude(40, 'd');
  const std::string person(40, 'e');
  // line makes a checked record for `commit` with one sealed change `slug`, 10 input tokens and
  // the given cost. Its agent is replaced by `agent`.
  const auto line = [&](const std::string& commit, const Json& agent, const std::string& slug,
                        double cost) {
    Record record = fixture::record_of(
        commit, Verdict::checked,
        fixture::sealed_change(slug, {"tests-run"}, fixture::telemetry(10, 1, cost)));
    record.agent = agent;
    return record;
  };
  const Json codex_agent = {{"agent", "codex-cli"}, {"model", "gpt-5"}, {"session_ids", {"c-1"}}};
  const Json claude_agent = {
      {"agent", "claude-code"}, {"model", "claude-opus-4-5"}, {"session_ids", {"s-1", "s-2"}}};
  const Json person_agent = {{"agent", "human"}, {"session_ids", {"default"}}};
  // forge_squash marks a record as rewritten by a three-commit squash under the patch id the
  // matcher accepts.
  const auto forge_squash = [&](Record record) {
    record.rewrites = Json::array(
        {{{"from", record.commit}, {"how", "squash"}, {"patch_id", "p-squash"}, {"commits", 3}}});
    return record;
  };
  // The person's squash step: its own record names the three commits and their makers, and
  // holds their changes.
  Record own = line(made,
                    {{"agent", "human"},
                     {"session_ids", {"default"}},
                     {"makers", {"codex-cli", "claude-code", "human"}}},
                    "a", 1.0);
  // The person's own record holds all three changes, costing 1.0, 2.0 and 4.0, the same slugs and
  // costs as the three copied lines.
  own.changes = {fixture::sealed_change("a", {}, fixture::telemetry(10, 1, 1.0)),
                 fixture::sealed_change("b", {}, fixture::telemetry(10, 1, 2.0)),
                 fixture::sealed_change("c", {}, fixture::telemetry(10, 1, 4.0))};
  // The first id names no line in any case's note, and the expected makers stay three.
  for (const std::string& from : {std::string(40, '1'), codex, claude, person})
    own.rewrites.push_back({{"from", from}, {"how", "rebase"}});
  // The forge case gives three carried lines. The rebase case gives the commit's own record plus
  // the three lines git copied, so a, b and c each appear twice.
  const struct {
    const char* name;
    std::vector<Record> lines;
  } cases[] = {
      {"a forge's squash",
       {forge_squash(line(codex, codex_agent, "a", 1.0)),
        forge_squash(line(claude, claude_agent, "b", 2.0)),
        forge_squash(line(person, person_agent, "c", 4.0))}},
      {"a person's squash in rebase -i",
       {own, line(codex, codex_agent, "a", 1.0), line(claude, claude_agent, "b", 2.0),
        line(person, person_agent, "c", 4.0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commit_record::NoteRead read;
    read.records = c.lines;
    const commit_record::CommitRecords noted = commit_record::records_of(made, read);
    const HistoryEntry entry =
        commit_entry(a_commit(made),
                     commit_record::read_commit(
                         noted, [](const std::string& id, bool) { return id == "p-squash"; }),
                     c.lines.size());
    // Makers come in the order of the combined commits, and each has its own model, sessions and
    // the slugs of its own changes.
    EXPECT_EQ(entry.agents, (std::vector<std::string>{"codex-cli", "claude-code", "human"}));
    ASSERT_EQ(entry.makers.size(), 3u);
    EXPECT_EQ(entry.makers[0].model, "gpt-5");
    EXPECT_EQ(entry.makers[0].session_ids, std::vector<std::string>{"c-1"});
    EXPECT_EQ(entry.makers[0].changes, std::vector<std::string>{"a"});
    EXPECT_EQ(entry.makers[1].model, "claude-opus-4-5");
    EXPECT_EQ(entry.makers[1].session_ids, (std::vector<std::string>{"s-1", "s-2"}));
    EXPECT_EQ(entry.makers[1].changes, std::vector<std::string>{"b"});
    // The person's agent names no model, so this maker has none.
    EXPECT_EQ(entry.makers[2].model, std::nullopt);
    EXPECT_EQ(entry.makers[2].changes, std::vector<std::string>{"c"});
    if (c.lines.size() == 3) {  // a person's squash keeps its own record's agent
      // Sessions follow maker order, and the entry's model is the first maker's.
      EXPECT_EQ(entry.session_ids, (std::vector<std::string>{"c-1", "s-1", "s-2", "default"}));
      EXPECT_EQ(entry.model, "gpt-5");
    }
    // 1.0 + 2.0 + 4.0 = 7.0. In the rebase case each change is counted once, even though both the
    // own record and the copied lines hold it.
    EXPECT_DOUBLE_EQ(entry.cost_usd.value_or(0), 7.0);
    const struct {
      std::optional<std::string> agent;
      std::int64_t changes;
      double cost;
    } totals_cases[] = {
        {std::nullopt, 3, 7.0}, {"codex", 1, 1.0}, {"claude-code", 1, 2.0}, {"human", 1, 4.0}};
    for (const auto& t : totals_cases) {
      SCOPED_TRACE(t.agent.value_or("all"));
      HistoryTotals totals;
      add_to_totals(totals, entry, t.agent);
      EXPECT_EQ(totals.commits, 1);
      EXPECT_EQ(totals.changes, t.changes);
      EXPECT_DOUBLE_EQ(totals.cost_usd, t.cost);
    }
  }
}

// After a person's `rebase -i` squashes three commits (pick, squash, squash), git has copied
// onto the commit the records of what it combined along the way: the pick of the first commit
// onto the new base, and the combination of the first two. Only the commits the branch held are
// carried, in the order of the commits.
TEST(HistoryEntry, ASquashInRebaseCarriesOnlyTheCommitsTheBranchHeld) {
  const std::string made(40, 'f');
  const std::string first(40, 'a');
  const std::string second(40, 'b');
  const std::string third(40, 'c');
  const std::string picked(40, '1');    // the first, picked onto the new base
  const std::string combined(40, '2');  // the first two, squashed
  // record makes a checked line for `commit` whose rewrites name each id in `from` as a rebase.
  const auto record = [](const std::string& commit, const std::vector<std::string>& from) {
    Record line = fixture::record_of(commit, Verdict::checked, nullptr);
    for (const std::string& one : from) line.rewrites.push_back({{"from", one}, {"how", "rebase"}});
    return line;
  };
  // An amend's and a plain rebase's carried line stays.
  const std::string older(40, '9');
  // In the squash case `made` names combined and all three originals. combined and picked are
  // steps git passed through and must drop out, leaving first, second and third in commit order.
  // In the amend case first is carried even though its own line was rewritten from `older`.
  const struct {
    const char* name;
    std::vector<Record> lines;
    std::vector<std::string> carried;
  } cases[] = {
      {"a squash of three",
       {record(made, {combined, first, second, third}), record(combined, {picked, first, second}),
        record(picked, {first}), record(second, {}), record(first, {}), record(third, {})},
       {first, second, third}},
      {"an amend of a rebased commit", {record(made, {first}), record(first, {older})}, {first}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HistoryEntry entry = entry_of(a_commit(made), c.lines);
    std::vector<std::string> carried;
    // Only the carried commits' ids and their order are compared.
    for (const auto& one : entry.carried) carried.push_back(one.commit);
    EXPECT_EQ(carried, c.carried);
    // The verdict comes from the commit's own line in both cases.
    EXPECT_EQ(entry.verdict, "checked");
  }
}

// Each commit gives its id, then a line with parent and merged ids, the short id, time, date,
// author and subject, then its note. Commits are split by a NUL, while the first note holds a NUL
// of its own.
TEST(LogReader, SplitsCommitsAtAnyPieceBoundaryAndKeepsANulInsideANote) {
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  const std::string with_nul = std::string("note") + '\0' + "half\n";
  // The first commit's second line is "b a", so parent b and merged a. The second commit has an
  // empty second line and an empty note.
  const std::string stream =
      a + "\n" + b + " " + a + "\naaaaaaa\n100\n2026-01-01T00:00:00Z\nAda\nfirst\n" + with_nul +
      std::string(1, '\0') + b + "\n\nbbbbbbb\n99\n2026-01-01T00:00:00Z\nBo\nsecond\n";
  // Feeding pieces of 1 byte, 7 bytes and the whole stream moves the piece boundaries to every
  // kind of place. The result must not depend on them.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    std::vector<std::pair<CommitLine, std::string>> seen;
    LogReader reader([&](CommitLine&& commit, std::string_view note) {
      seen.emplace_back(std::move(commit), std::string(note));
    });
    for (std::size_t at = 0; at < stream.size(); at += piece)
      reader.feed(std::string_view(stream).substr(at, piece));
    // The second commit ends without a NUL, so it is delivered only by finish.
    reader.finish();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first.commit, a);
    EXPECT_EQ(seen[0].first.parent, b);
    EXPECT_EQ(seen[0].first.merged, a);
    // An empty parent line leaves both parent and merged empty.
    EXPECT_EQ(seen[1].first.parent, "");
    EXPECT_EQ(seen[1].first.merged, "");
    EXPECT_EQ(seen[0].first.time, 100);
    EXPECT_EQ(seen[0].first.subject, "first");
    EXPECT_EQ(seen[0].second, with_nul);
    EXPECT_EQ(seen[1].first.author, "Bo");
    EXPECT_EQ(seen[1].second, "");
  }
}

TEST(GitLogArgs, WhatAUserNamesIsNeverAnOptionOfGits) {
  Query query;
  // One revision is spelled like one of git's options.
  query.revisions = {"--output=/tmp/x", "main"};
  query.paths = {"src"};
  query.author = "Ada";
  query.since = 100;
  query.limit = 5;
  const std::vector<std::string> args = git_log_args(query);
  const auto at = [&](const std::string& arg) {
    return std::find(args.begin(), args.end(), arg) - args.begin();
  };
  // User-named revisions follow --end-of-options, so git reads "--output=/tmp/x" as a revision,
  // not as an option. Paths follow "--" and end the list.
  EXPECT_LT(at("--end-of-options"), at("--output=/tmp/x"));
  EXPECT_LT(at("main"), at("--"));
  EXPECT_EQ(args.back(), "src");
  // The options built from the query's count, time and author all come before --end-of-options.
  EXPECT_LT(at("--max-count=5"), at("--end-of-options"));
  EXPECT_LT(at("--since=@100"), at("--end-of-options"));
  EXPECT_LT(at("--author=Ada"), at("--end-of-options"));
  // Matched here, the agent makes git's own count wrong.
  query.agent = "codex";
  const std::vector<std::string> filtered = git_log_args(query);
  // With an agent filter no --max-count is passed to git, since the count must apply after
  // filtering, as "agent with a count" checks in the walk test.
  EXPECT_EQ(std::find(filtered.begin(), filtered.end(), "--max-count=5"), filtered.end());
}

// ---- walks over a repository -------------------------------------------------------------------

class HistoryWalk : public ::testing::Test {
 protected:
  // list points the query at the sandbox repository, runs walk, and collects every entry. The
  // callback returns true each time. The walk's Summary is kept in summary_ for the checks that
  // follow.
  std::vector<HistoryEntry> list(Query query = {}) {
    query.cwd = box_.repo();
    std::vector<HistoryEntry> entries;
    summary_ = walk(box_.repo(), query, [&](const HistoryEntry& entry) {
      entries.push_back(entry);
      return true;
    });
    return entries;
  }

  // An entry without a subject shows as its verdict in brackets, as abandoned changes do.
  static std::vector<std::string> subjects(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const HistoryEntry& entry : entries)
      out.push_back(entry.subject.value_or("(" + entry.verdict + ")"));
    return out;
  }

  testing::Sandbox box_;
  Summary summary_;
};

// third has a note, second only an attestation file in the platform folder, and first has nothing
// at all.
TEST_F(HistoryWalk, EachCommitWithItsNoteElseTheArchiveElseNoRecord) {
  const std::string first = fixture::commit_at(box_, "first", 1767600000);
  const std::string second = fixture::commit_at(box_, "second", 1767603600);
  const std::string third = fixture::commit_at(box_, "third", 1767607200);
  // The note has two lines: a readable record and a version-9 line. The second is expected to be
  // counted as unreadable rather than to fail the walk.
  fixture::note(box_, third,
                fixture::record_of(third, Verdict::checked,
                                   fixture::sealed_change("login-form", {"tests-run"},
                                                          fixture::telemetry(100, 10, 1.5)))
                        .to_line() +
                    "\n" + R"({"v":9,"data":{"commit":"x"}})");
  // The attestation's YAML supplies the verdict and agent for a commit that has no note.
  box_.write(".velmor/.platform/attestations/" + second + ".yaml",
             "summary: s\nagent: codex-cli\nvelmor_commit:\n  check: checked late\n");
  (void)first;

  const std::vector<HistoryEntry> entries = list();
  // Entries come newest first.
  ASSERT_EQ(subjects(entries), (std::vector<std::string>{"third", "second", "first"}));
  EXPECT_EQ(entries[0].verdict, "checked");
  EXPECT_EQ(entries[0].changes.at(0).tokens->input, 100);
  EXPECT_EQ(entries[1].verdict, "checked late");
  EXPECT_EQ(entries[1].agent, "codex-cli");
  EXPECT_EQ(entries[2].verdict, "no record");
  EXPECT_EQ(summary_.unreadable_notes, 1u);  // the line of version 9
  EXPECT_EQ(summary_.totals.commits, 3);
  // third is checked and second is checked late, and both count: 2 of 3.
  EXPECT_EQ(summary_.totals.checked, 2);
  // Only third's change carries a cost.
  EXPECT_DOUBLE_EQ(summary_.totals.cost_usd, 1.5);
}

// Authors alternate, only four touches src, and one to three hold notes naming two different
// agents.
TEST_F(HistoryWalk, FiltersNarrowTheListingAndTheCountIsOfWhatIsShown) {
  const std::string one = fixture::commit_at(box_, "one", 1767600000, "Ada");
  const std::string two = fixture::commit_at(box_, "two", 1767603600, "Bo");
  const std::string three = fixture::commit_at(box_, "three", 1767607200, "Ada");
  box_.write("src/a.txt", "a\n");
  box_.git({"add", "src/a.txt"});
  const std::string four = fixture::commit_at(box_, "four", 1767610800, "Bo");
  fixture::note(
      box_, one,
      fixture::record_of(one, Verdict::checked, fixture::sealed_change("a", {}), "claude-code")
          .to_line());
  fixture::note(
      box_, two,
      fixture::record_of(two, Verdict::checked, fixture::sealed_change("b", {}), "codex-cli")
          .to_line());
  fixture::note(
      box_, three,
      fixture::record_of(three, Verdict::checked, fixture::sealed_change("c", {}), "codex-cli")
          .to_line());
  (void)four;

  // The agent filter ignores case, so "Codex" finds both codex-cli commits. since and until
  // include a commit at the bound itself: since 1767603600 keeps two, and until 1767603600 keeps
  // two as well. A count with an agent keeps the first match, three. A count of 0 lists nothing.
  const struct {
    std::string name;
    Query query;
    std::vector<std::string> subjects;
  } cases[] = {
      {"all", {}, {"four", "three", "two", "one"}},
      {"agent by any spelling", {.agent = "Codex"}, {"three", "two"}},
      {"agent with a count", {.agent = "codex-cli", .limit = 1}, {"three"}},
      {"change", {.change = "a"}, {"one"}},
      {"author", {.author = "Bo"}, {"four", "two"}},
      {"paths", {.paths = {"src"}}, {"four"}},
      {"since", {.since = 1767603600}, {"four", "three", "two"}},
      {"until", {.until = 1767603600}, {"two", "one"}},
      {"range", {.revisions = {"HEAD~2..HEAD~1"}}, {"three"}},
      {"count", {.limit = 2}, {"four", "three"}},
      {"none", {.limit = 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subjects(list(c.query)), c.subjects);
    // The totals count only what the listing showed.
    EXPECT_EQ(summary_.totals.commits, static_cast<std::int64_t>(c.subjects.size()));
  }
}

TEST_F(HistoryWalk, ARangeGitRefusesIsGitsOwnMessageAndABranchWithoutCommitsListsNothing) {
  // Before any commit the branch has no commits, and the walk reports that instead of failing.
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(summary_.no_commits);
  fixture::commit_at(box_, "one", 1767600000);
  try {
    list({.revisions = {"nope"}});
    FAIL() << "no error";
  } catch (const HistoryError& e) {
    // The error text is git's own message for the unknown revision.
    EXPECT_EQ(std::string(e.what()), "bad revision 'nope'");
  }
  // An option-shaped revision must fail as a revision, and git must not have written the file it
  // names.
  EXPECT_THROW(list({.revisions = {"--output=x"}}), HistoryError);
  EXPECT_FALSE(std::filesystem::exists(box_.repo() / "x"));
}

TEST_F(HistoryWalk, ChangesThatEndedWithoutACommitComeInByTimeWithTheirReason) {
  fixture::commit_at(box_, "one", 1767600000);
  fixture::commit_at(box_, "two", 1767607200);
  // spike ends between one and two with telemetry. late-idea ends after two, with none.
  fixture::abandon(box_, "spike", "superseded by two", 1767603600, fixture::telemetry(40, 4, 0.04));
  fixture::abandon(box_, "late-idea", "not needed", 1767610800);
  // A ledger file under sealed/ adds no abandoned entry to the listings below.
  box_.write(".velmor/.platform/sealed/sealed-one/1/ledger.jsonl", "{}\n");

  // Abandoned changes are listed only when the query asks for them.
  EXPECT_EQ(subjects(list()), (std::vector<std::string>{"two", "one"}));
  const std::vector<HistoryEntry> all = list({.abandoned = true});
  // They are placed among the commits by their end time, newest first.
  ASSERT_EQ(subjects(all), (std::vector<std::string>{"(abandoned)", "two", "(abandoned)", "one"}));
  EXPECT_EQ(all[0].changes.at(0).slug, "late-idea");
  EXPECT_FALSE(all[0].changes.at(0).tokens);  // no telemetry: unknown
  const HistoryChange& spike = all[2].changes.at(0);
  EXPECT_EQ(spike.slug, "spike");
  EXPECT_EQ(spike.reason, "superseded by two");
  EXPECT_EQ(all[2].reason, "superseded by two");
  // The fixture's telemetry is expected to give this change exactly one test run.
  EXPECT_EQ(spike.test_runs, 1);
  EXPECT_EQ(spike.tokens->input, 40);
  // The agent and session come from the fixture's abandonment of spike.
  EXPECT_EQ(all[2].agent, "codex-cli");
  EXPECT_EQ(all[2].session_ids, (std::vector<std::string>{"t-9"}));
  // Abandoned changes are counted apart, not as commits.
  EXPECT_EQ(summary_.totals.commits, 2);
  EXPECT_EQ(summary_.totals.abandoned, 2);
  // A range holds those that ended within it; an author or paths, none.
  EXPECT_EQ(subjects(list({.revisions = {"HEAD~1..HEAD"}, .abandoned = true})),
            (std::vector<std::string>{"two"}));
  // With HEAD alone, spike, which ended between one and two, is included, while late-idea, which
  // ended after the last commit, is not.
  EXPECT_EQ(subjects(list({.revisions = {"HEAD"}, .abandoned = true})),
            (std::vector<std::string>{"two", "(abandoned)", "one"}));
  // The author filter drops every abandoned entry and keeps only the commits.
  EXPECT_EQ(subjects(list({.author = "Test", .abandoned = true})),
            (std::vector<std::string>{"two", "one"}));
}

TEST_F(HistoryWalk, ACleanMergeIsCountedApartFromTheCommitsThatNeedARecord) {
  const std::string base = fixture::commit_at(box_, "base", 1767600000);
  box_.git({"checkout", "-q", "-b", "side"});
  const std::string side = fixture::commit_at(box_, "side", 1767603600);
  box_.git({"checkout", "-q", "main"});
  const std::string main = fixture::commit_at(box_, "main", 1767607200);
  // --no-ff forces a merge commit even though main could fast-forward. The merge has no conflicts
  // and adds no edit of its own.
  box_.git({"merge", "-q", "--no-ff", "-m", "merge", "side"});
  for (const std::string& commit : {base, side, main})
    fixture::note(box_, commit, fixture::record_of(commit, Verdict::checked, nullptr).to_line());
  const std::vector<HistoryEntry> entries = list();
  ASSERT_EQ(entries.size(), 4u);
  // The merge is the newest entry, and with no note it is judged a clean merge.
  EXPECT_EQ(entries[0].verdict, "clean merge");
  EXPECT_EQ(summary_.totals.commits, 4);
  EXPECT_EQ(summary_.totals.clean_merges, 1);
  EXPECT_EQ(summary_.totals.checked, 3);
  // All three commits that need a record are checked: 3 / 3 = 1.0.
  EXPECT_DOUBLE_EQ(summary_.totals.share_checked.value_or(0), 1.0);
  // HEAD^! selects only the merge. It still counts as a clean merge, but no listed commit needs a
  // record, so there is no share.
  list({.revisions = {"HEAD^!"}});
  EXPECT_EQ(summary_.totals.clean_merges, 1);
  EXPECT_FALSE(summary_.totals.share_checked);
}

// git is asked about the merges of a page at once, not merge by merge, and says the same: of
// the merges no check judged, those that are git's own merge of their parents are clean; one
// with an edit of its own and one a check passed are not.
TEST_F(HistoryWalk, ThePagesMergesAreAskedAboutInOneRunOfGit) {
  fixture::commit_at(box_, "base", 1767600000);
  std::vector<std::string> clean;
  std::int64_t at = 1767600000;
  // Each call makes three commits: a side commit adding its own file, a main commit, and the
  // merge. --no-commit leaves room to stage an edit before the merge is committed.
  const auto merge_of_side = [&](int i, bool edited) {
    box_.git({"checkout", "-q", "-b", "side" + std::to_string(i)});
    box_.write("side" + std::to_string(i) + ".txt", "side\n");
    box_.git({"add", "-A"});
    fixture::commit_at(box_, "side " + std::to_string(i), at += 60);
    box_.git({"checkout", "-q", "main"});
    fixture::commit_at(box_, "main " + std::to_string(i), at += 60);
    box_.git({"merge", "-q", "--no-ff", "--no-commit", "side" + std::to_string(i)});
    if (edited) {
      box_.write("side" + std::to_string(i) + ".txt", "edited in the merge\n");
      box_.git({"add", "-A"});
    }
    return fixture::commit_at(box_, "merge " + std::to_string(i), at += 60);
  };
  // Five clean merges, then one edited during the merge, then one that a checked note will judge.
  for (int i = 0; i < 5; ++i) clean.push_back(merge_of_side(i, false));
  const std::string edited = merge_of_side(5, true);
  const std::string checked = merge_of_side(6, false);
  fixture::note(box_, checked, fixture::record_of(checked, Verdict::checked, nullptr).to_line());

  std::vector<std::string> asked;
  int remerges = 0;
  // The runner passes every process on unchanged. A run carrying --remerge-diff is counted, and
  // the ids on its stdin are collected.
  const base::ScopedProcessRunner counting([&](const base::ProcessRequest& request) {
    if (std::find(request.argv.begin(), request.argv.end(), "--remerge-diff") !=
        request.argv.end()) {
      ++remerges;
      const std::string input = request.stdin_data.value_or("");
      for (std::string_view id : base::split_whitespace(input)) asked.emplace_back(id);
    }
    return base::spawn_process(request);
  });
  const std::vector<HistoryEntry> entries = list();
  // All the merges of the page go to git in a single run.
  EXPECT_EQ(remerges, 1);
  std::vector<std::string> unjudged = clean;
  unjudged.push_back(edited);
  std::sort(asked.begin(), asked.end());
  std::sort(unjudged.begin(), unjudged.end());
  // Only the merges no note judged are asked about: the five clean ones and the edited one, but
  // not the checked one.
  EXPECT_EQ(asked, unjudged);
  std::map<std::string, std::string> verdicts;
  for (const HistoryEntry& entry : entries) verdicts[*entry.commit] = entry.verdict;
  for (const std::string& merge : clean) EXPECT_EQ(verdicts[merge], "clean merge") << merge;
  // The merge carrying its own edit is not git's own merge of its parents, so it stays without a
  // record.
  EXPECT_EQ(verdicts[edited], "no record");
  EXPECT_EQ(verdicts[checked], "checked");
  // One base commit plus seven merges of three commits each: 1 + 21 = 22.
  EXPECT_EQ(entries.size(), 1u + 7u * 3u);
  EXPECT_EQ(summary_.totals.clean_merges, 5);
  // In git's order, entry by entry, and a count ends the listing where it says.
  EXPECT_EQ(entries.front().commit, checked);
  // A count of 2 stops at the two newest commits.
  EXPECT_EQ(subjects(list({.limit = 2})), (std::vector<std::string>{"merge 6", "main 6"}));
}

// A long history's pages: what is read while git is still busy with one page joins the next,
// and every entry still comes in git's order, each merge judged by its own page's answer.
TEST_F(HistoryWalk, EntriesReadWhileGitIsBusyComeInGitsOrder) {
  // 600 commits in groups of twenty: eighteen on main, one on a side branch adding a file, and
  // git's own merge of it.
  std::string script;
  // mark numbers the commits for fast-import, and last holds main's tip.
  int mark = 0;
  int last = 0;
  // commit appends one commit. Its time grows by 60 seconds per mark, and a "from" line is added
  // when a parent mark is given, so the very first commit has none.
  const auto commit = [&](const std::string& ref, const std::string& message, int from) {
    ++mark;
    script += "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter T <t@e> " +
              std::to_string(1767600000 + 60 * mark) + " +0000\ndata " +
              std::to_string(message.size()) + "\n" + message + "\n" +
              (from != 0 ? "from :" + std::to_string(from) + "\n" : std::string());
  };
  // In each group of twenty, places 1 to 18 are main commits, 19 is a side commit, and 20 merges
  // it. That makes 600 / 20 = 30 merges.
  for (int i = 1; i <= 600; ++i) {
    const std::string file = "side-" + std::to_string(i - 1) + ".txt";
    if (i % 20 == 19) {
      // The side branch restarts from main's tip each time and adds side-i.txt.
      commit("refs/heads/side", "side " + std::to_string(i), last);
      script += "M 100644 inline side-" + std::to_string(i) + ".txt\ndata 5\nside\n\n";
    } else if (i % 20 == 0) {
      // Captured before commit bumps mark, so this is the side commit's mark.
      const int side = mark;
      commit("refs/heads/main", "merge " + std::to_string(i), last);
      // The merge writes the same file with the same content the side commit added, making it
      // git's own merge of its parents.
      script +=
          "merge :" + std::to_string(side) + "\nM 100644 inline " + file + "\ndata 5\nside\n\n";
      // Side commits leave last alone, so main's next commit follows the merge.
      last = mark;
    } else {
      commit("refs/heads/main", "main " + std::to_string(i), last);
      // Main commits change no file. The blank line ends the commit.
      script += "\n";
      last = mark;
    }
  }
  testing::RunOptions options;
  options.cwd = box_.repo();
  options.stdin_data = script;
  ASSERT_EQ(testing::run_program({"git", "fast-import", "--quiet"}, options).status, 0);
  // fast-import only writes refs, so main is checked out for the walk.
  box_.git({"reset", "-q", "--hard", "main"});

  int remerges = 0;
  // Each remerge run is slowed by 40 ms, so git is still busy while more log is read.
  const base::ScopedProcessRunner slow([&](const base::ProcessRequest& request) {
    if (std::find(request.argv.begin(), request.argv.end(), "--remerge-diff") !=
        request.argv.end()) {
      ++remerges;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return base::spawn_process(request);
  });
  const std::vector<HistoryEntry> entries = list();
  const std::string logged = box_.git({"log", "--format=%s", "main"});
  std::vector<std::string> in_order;
  for (std::string_view line : base::split_lines_basic(logged)) in_order.emplace_back(line);
  // Subjects must match git's own log order of main, one for one.
  EXPECT_EQ(subjects(entries), in_order);
  for (const HistoryEntry& entry : entries) {
    // Every merge here is clean, and every other commit has no note.
    EXPECT_EQ(entry.verdict, entry.subject->starts_with("merge") ? "clean merge" : "no record")
        << *entry.subject;
  }
  EXPECT_EQ(summary_.totals.clean_merges, 30);
  EXPECT_GT(remerges, 1);
  // More than one run means the 600 commits were paged. Fewer than 30 means merges were not asked
  // about one at a time.
  EXPECT_LT(remerges, 30);
}

TEST_F(HistoryWalk, OddNamesAndIdsComeThroughAsTheyAre) {
  const std::string sha = fixture::commit_at(box_, "odd [bold]subject[/]", 1767600000);
  Record record = fixture::record_of(sha, Verdict::checked, nullptr);
  // The model holds characters outside plain text, and the session ids hold a newline and a space.
  // All are expected back byte for byte.
  record.agent = Json{{"agent", "claude-code"},
                      {"model", "gpt-5\u200b[x]\x1b[31m"},
                      {"session_ids", {"s\n1", "s 2"}}};
  fixture::note(box_, sha, record.to_line());
  const std::vector<HistoryEntry> entries = list();
  ASSERT_EQ(entries.size(), 1u);
  // The subject's bracketed markup is kept as it is.
  EXPECT_EQ(entries[0].subject, "odd [bold]subject[/]");
  EXPECT_EQ(entries[0].model, "gpt-5\u200b[x]\x1b[31m");
  EXPECT_EQ(entries[0].session_ids, (std::vector<std::string>{"s\n1", "s 2"}));
}

}  // namespace
}  // namespace velmor::services::history
