// The text of `velmor log`, as plain text.

#include "velmor/display/history_view.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/display/markup.hpp"
#include "velmor/display/output.hpp"

namespace velmor::display::history_view {
namespace {

using json_shape::HistoryChange;

// Renders each line's markup with styling off and ends every line with a newline, so a whole entry
// compares against one expected string, including a newline after its last line.
std::string plain(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += output::render_markup(line, false) + "\n";
  return out;
}

// Sets only the fields every first line shows. The 40-character id appears as its seven-character
// short form, and the stored time appears to the minute, without seconds or offset. The verdict is
// moved in; every other field stays at its default, so each case adds just what it tests.
HistoryEntry commit(std::string verdict) {
  HistoryEntry entry;
  entry.commit = std::string(40, 'a');
  entry.short_commit = "aaaaaaa";
  entry.date = "2026-01-05T10:12:00+01:00";
  entry.author = "Ada Lovelace";
  entry.subject = "feat: login form";
  entry.verdict = std::move(verdict);
  return entry;
}

// Two of the three required milestones are credited: tests-run and dod-checked are in both lists,
// review-clean is required only and spec-approved is credited only. The text therefore reads
// "milestones 2/3 (missing review-clean)", and 72 * 60 = 4320 seconds reads "1h 12m".
HistoryChange login_form() {
  HistoryChange change;
  change.slug = "login-form";
  change.outcome = "sealed";
  change.required = {"tests-run", "dod-checked", "review-clean"};
  change.credited = {"tests-run", "dod-checked", "spec-approved"};
  change.review_rounds = 2;
  change.test_runs = 1;
  change.bypassed = 0;
  change.duration_seconds = 72 * 60;
  return change;
}

// Each entry sets only the fields of one kind of verdict, and each expected text shows which
// optional parts the view adds for those fields and in what order.
TEST(HistoryView, EntriesOfEachKind) {
  HistoryEntry checked = commit("checked");
  checked.how = "commit";
  checked.agent = "claude-code";
  checked.model = "claude-opus-4-5";
  checked.session_ids = {"7c1f09d2"};
  checked.changes.push_back(login_form());
  // The four token counts print in this order as in, out, cache write and cache read, with comma
  // thousands separators. The cost 1.234 prints rounded to "$1.23".
  checked.changes.back().tokens = json_shape::HistoryTokens{120400, 8200, 3100, 90000};
  checked.changes.back().cost_usd = 1.234;

  // How goes in parentheses after the verdict and the reason after a colon. Bypassed_in becomes
  // "recorded as a bypass in login-form", and records becomes "2 records".
  HistoryEntry refused = commit("refused");
  refused.how = "amend";
  refused.reason = "the staged diff differs from the attested one";
  refused.bypassed_in = {"login-form"};
  refused.records = 2;

  // With required reset no fraction can be formed, so the change line lists the credited
  // milestones instead, and without a duration no span is printed. Tokens and cost were never set,
  // so that line reads unknown for both. No agent is set, so the verdict stands alone.
  HistoryEntry unknown = commit("checked late");
  unknown.changes.push_back(login_form());
  unknown.changes.back().required.reset();
  unknown.changes.back().duration_seconds.reset();

  HistoryEntry disputed = commit("unchecked");
  disputed.records = 3;
  disputed.disagreeing = "checked";
  // The carried commit's 40-character id is shown as its seven-character short form, followed by
  // its verdict in parentheses.
  disputed.carried.push_back({std::string(40, 'b'), "checked"});

  HistoryEntry person = commit("checked");
  person.how = "commit";
  // Agent and model are both "human" and the only session is "default", so the line names "human"
  // once and shows neither a model nor the session.
  person.agent = person.model = "human";
  person.session_ids = {"default"};

  HistoryEntry squash = commit("unchecked");
  squash.how = "squash";
  // The first count is the one printed in "squash of 3". No model or sessions are set, so only the
  // agent follows the reason.
  squash.squash = json_shape::HistorySquash{3, 2};
  squash.reason = "1 of 3 commits not checked";
  squash.agent = "claude-code";
  squash.records = 3;

  // A forge's squash of an agent's commit and a person's: each maker named.
  HistoryEntry makers = commit("checked");
  makers.how = "squash";
  makers.squash = json_shape::HistorySquash{2, 2};
  makers.agent = "codex-cli";
  // Agents lists every maker, printed comma-joined in the given order. The single model prints
  // once, and two session ids print under the plural "sessions" in the given order, "default"
  // included.
  makers.agents = {"codex-cli", "human"};
  makers.model = "gpt-5";
  makers.session_ids = {"default", "01a27d65"};
  makers.records = 2;
  // Each with its own model and sessions, where the records say them.
  HistoryEntry three = makers;
  // Copied from makers, so agent, model and the rest carry over unless set again. Once makers is
  // filled, the line gives each maker's model and sessions after its name, using "session" for one
  // and "sessions" for two. The last maker, whose model is its own name, gets no part. The
  // entry-level model and session_ids are not printed.
  three.squash = json_shape::HistorySquash{3, 3};
  three.agents = {"codex-cli", "claude-code", "human"};
  three.makers = {{"codex-cli", "gpt-5", {"01a27d65"}, {"a"}},
                  {"claude-code", "claude-opus-4-5", {"7c1f09d2", "8d2e1a03"}, {"b"}},
                  {"human", "human", {"default"}, {}}};
  three.session_ids = {"01a27d65", "7c1f09d2", "8d2e1a03", "default"};
  three.records = 3;

  // An entry with no commit, author or subject. Its first line shows "-" in the commit column, the
  // agent in the author column and "change spike ended without a commit" as the subject. The
  // change is renamed so its line names spike.
  HistoryEntry abandoned;
  abandoned.date = "2026-01-06T08:00:00Z";
  abandoned.verdict = "abandoned";
  abandoned.reason = "superseded";
  abandoned.agent = "codex-cli";
  abandoned.changes.push_back(login_form());
  abandoned.changes.back().slug = "spike";

  // Name is passed to the trace, entry is rendered, and text is the whole expected output. The
  // bare commit() cases show that "clean merge" gains an explanation while "no record" stands
  // alone.
  const struct {
    std::string name;
    HistoryEntry entry;
    std::string text;
  } cases[] = {
      {"checked, with its change and cost", checked,
       "aaaaaaa  2026-01-05 10:12  Ada Lovelace        feat: login form\n"
       "         checked \u00b7 claude-code \u00b7 claude-opus-4-5 \u00b7 session 7c1f09d2\n"
       "         change login-form: milestones 2/3 (missing review-clean) \u00b7 2 review rounds "
       "\u00b7 1 test run \u00b7 0 bypassed \u00b7 1h 12m\n"
       "         tokens 120,400 in, 8,200 out, 3,100 cache write, 90,000 cache read \u00b7 "
       "$1.23\n"},
      {"refused by a second record", refused,
       "aaaaaaa  2026-01-05 10:12  Ada Lovelace        feat: login form\n"
       "         refused (amend): the staged diff differs from the attested one \u00b7 recorded "
       "as a bypass in login-form \u00b7 2 records\n"},
      {"beside a record that disagrees, and one of another change carried here", disputed,
       "aaaaaaa  2026-01-05 10:12  Ada Lovelace        feat: login form\n"
       "         unchecked \u00b7 3 records \u00b7 another record disagrees: checked \u00b7 "
       "carried from bbbbbbb (checked)\n"},
      {"a person's, said once", person,
       "aaaaaaa  2026-01-05 10:12  Ada Lovelace        feat: login form\n"
       "         checked \u00b7 human\n"},
      {"a squash holding one commit not checked", squash,
       "aaaaaaa  2026-01-05 10:12  Ada Lovelace        feat: login form\n"
       "         unchecked (squash of 3): 1 of 3 commits not checked \u00b7 claude-code \u00b7 3 "
       "records\n"},
      {"a squash of several makers", makers,
       "aaaaaaa  2026-01-05 10:12  Ada Lovelace        feat: login form\n"
       "         checked (squash of 2) \u00b7 codex-cli, human \u00b7 gpt-5 \u00b7 sessions "
       "default, 01a27d65 \u00b7 2 records\n"},
      {"a squash of three makers, each with its model and sessions", three,
       "aaaaaaa  2026-01-05 10:12  Ada Lovelace        feat: login form\n"
       "         checked (squash of 3) \u00b7 codex-cli, claude-code, human \u00b7 codex-cli: "
       "gpt-5, session 01a27d65 \u00b7 claude-code: claude-opus-4-5, sessions 7c1f09d2, "
       "8d2e1a03 \u00b7 3 records\n"},
      {"a clean merge", commit("clean merge"),
       "aaaaaaa  2026-01-05 10:12  Ada Lovelace        feat: login form\n"
       "         clean merge: its parents answer for it\n"},
      {"no record", commit("no record"),
       "aaaaaaa  2026-01-05 10:12  Ada Lovelace        feat: login form\n"
       "         no record\n"},
      {"tokens and cost unknown", unknown,
       "aaaaaaa  2026-01-05 10:12  Ada Lovelace        feat: login form\n"
       "         checked late\n"
       "         change login-form: credited tests-run, dod-checked, spec-approved \u00b7 2 review "
       "rounds \u00b7 1 test run \u00b7 0 bypassed\n"
       "         tokens unknown \u00b7 cost unknown\n"},
      {"abandoned", abandoned,
       "-        2026-01-06 08:00  codex-cli           change spike ended without a commit\n"
       "         abandoned: superseded\n"
       "         change spike: milestones 2/3 (missing review-clean) \u00b7 2 review rounds \u00b7 "
       "1 test run \u00b7 0 bypassed \u00b7 1h 12m\n"
       "         tokens unknown \u00b7 cost unknown\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No width is passed, so no line is cut and only the wording is checked.
    EXPECT_EQ(plain(entry_lines(c.entry)), c.text);
  }
}

// The author is longer than its column, the subject is 200 characters, the model holds markup
// brackets and an escape byte, and the session id holds a newline.
TEST(HistoryView, LinesFitTheWidthGivenAndOutsideTextStaysOneLiteralLine) {
  HistoryEntry entry = commit("checked");
  entry.author = "A very long author name indeed";
  entry.subject = std::string(200, 's');
  entry.model = "[bold]gpt\x1b[31m";
  entry.session_ids = {"s\n1"};
  entry.changes.push_back(login_form());
  // At each width, every rendered line must take no more columns than that width.
  for (std::size_t width : {40u, 72u, 120u}) {
    SCOPED_TRACE(width);
    for (const std::string& line : entry_lines(entry, width))
      EXPECT_LE(markup::display_width(output::render_markup(line, false)), width) << line;
  }
  // At width 120 the author column is cut to its first 17 characters plus an ellipsis, and the
  // first line also ends in an ellipsis because the long subject is cut.
  const std::string first = output::render_markup(entry_lines(entry, 120).front(), false);
  EXPECT_NE(first.find("A very long autho\u2026"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\u2026")) << first;
  // Without a width nothing is cut.
  const std::string whole = plain(entry_lines(entry));
  EXPECT_NE(whole.find(std::string(200, 's')), std::string::npos);
  EXPECT_NE(whole.find("'[bold]gpt\\x1b[31m' \u00b7 session 's\\n1'"), std::string::npos) << whole;
}

TEST(HistoryView, TotalsSayWhatIsUnknownApart) {
  HistoryTotals totals;
  // Default totals give only the two counts: no share, tokens or cost part.
  EXPECT_EQ(output::render_markup(totals_line(totals), false), "0 commits, 0 changes");
  totals.commits = 4;
  totals.changes = 3;
  totals.abandoned = 1;
  totals.checked = 3;
  totals.share_checked = 0.75;
  totals.tokens = {1000, 200, 30, 4000};
  totals.tokens_unknown = 1;
  totals.cost_usd = 12.345;
  // One of three changes lacks tokens and cost, so the known sums print with "unknown for 1
  // change". The share 0.75 prints as "75%", and 12.345 prints as "$12.35".
  totals.cost_unknown = 1;
  EXPECT_EQ(
      output::render_markup(totals_line(totals), false),
      "4 commits, 3 changes (1 abandoned), 75% checked \u00b7 tokens 1,000 in, 200 out, 30 "
      "cache write, 4,000 cache read (unknown for 1 change) \u00b7 $12.35 (cost unknown for 1 "
      "change)");
  // When the unknown count equals the change count, each part collapses to a plain "unknown" and
  // the sums are dropped.
  totals.tokens_unknown = totals.cost_unknown = 3;
  EXPECT_EQ(
      output::render_markup(totals_line(totals), false),
      "4 commits, 3 changes (1 abandoned), 75% checked \u00b7 tokens unknown \u00b7 cost unknown");
}

// Clean merges are said apart: the share checked is of the other commits.
TEST(HistoryView, TotalsSayTheCleanMergesApart) {
  // Clean merges go in parentheses after the commit count, singular at 1, and are left out at 0. A
  // nullopt share drops the "checked" part: in the second case the only commit is a clean merge,
  // so none is left to count. Tokens and cost are unknown for all three changes, so every line
  // ends with the same suffix.
  const struct {
    std::int64_t commits;
    std::int64_t clean_merges;
    std::optional<double> share;
    std::string line;
  } cases[] = {
      {13, 3, 0.9, "13 commits (3 clean merges), 3 changes, 90% checked"},
      {1, 1, std::nullopt, "1 commit (1 clean merge), 3 changes"},
      {2, 0, 0.5, "2 commits, 3 changes, 50% checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HistoryTotals totals;
    totals.commits = c.commits;
    totals.clean_merges = c.clean_merges;
    totals.share_checked = c.share;
    totals.changes = 3;
    totals.tokens_unknown = totals.cost_unknown = 3;
    EXPECT_EQ(output::render_markup(totals_line(totals), false),
              c.line + " \u00b7 tokens unknown \u00b7 cost unknown");
  }
}

TEST(HistoryView, SpansAndCosts) {
  // Spans under a minute show seconds and spans under an hour show whole minutes (3599 gives
  // "59m"). From an hour on they show hours and minutes (3600 gives "1h 0m"), and from a day on
  // days and hours: 90061 = 86400 + 3600 + 61 gives "1d 1h".
  const std::pair<std::int64_t, std::string> spans[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h 0m"}, {90061, "1d 1h"}};
  for (const auto& [seconds, text] : spans) EXPECT_EQ(span_text(seconds), text);
  // No cost reads "cost unknown", zero reads "$0.00", a positive amount under a cent reads
  // "<$0.01", and anything else gets two decimals.
  EXPECT_EQ(cost_text(std::nullopt), "cost unknown");
  EXPECT_EQ(cost_text(0.0), "$0.00");
  EXPECT_EQ(cost_text(0.004), "<$0.01");
  EXPECT_EQ(cost_text(2.5), "$2.50");
}

}  // namespace
}  // namespace velmor::display::history_view
