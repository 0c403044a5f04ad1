/*
 * Builds the console markup lines for one history entry and the line of totals. entry_lines
 * assembles a first line (short commit, date, author, subject), a verdict line and, for each
 * change, a change line and a tokens line. Each is built as a Line of styled Pieces and then
 * passed through render. render escapes each piece's text and, when a width is given, cuts the
 * pieces left to right, so the later ones give way first; cut_to puts the ellipsis where text was
 * cut. totals_line reuses the public formatters span_text, cost_text, tokens_text and
 * skipped_text, but joins plain parts and escapes them once.
 */
#include "velmor/display/history_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/display/markup.hpp"

namespace velmor::display::history_view {

namespace {

using json_shape::HistoryChange;

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kDot = " \u00b7 ";
constexpr std::size_t kDateWidth = 16;    // "2025-06-02 09:14"
constexpr std::size_t kAuthorWidth = 18;  // the most the author column takes
constexpr std::size_t kShortWidth = 7;    // git's shortest abbreviation
// Columns between the fixed columns of the first line; later lines are indented by the commit
// column plus this gap.
constexpr std::size_t kGap = 2;
// The agent and session a person's own attestation names.
constexpr std::string_view kPerson = "human";
constexpr std::string_view kPersonSession = "default";

// A run of text in one style; a line is made of them, escaped when it is rendered.
struct Piece {
  std::string text;
  std::string_view style;
};
using Line = std::vector<Piece>;

std::size_t width_of(std::string_view text) { return markup::display_width(text); }

// The longest start of `text` at most `room` columns wide, with "…" in its last column when
// it had to be cut.
std::string cut_to(std::string_view text, std::size_t room) {
  // Text that already fits comes back unchanged with no ellipsis, and zero room gives an empty
  // string, not even the ellipsis.
  if (width_of(text) <= room) return std::string(text);
  if (room == 0) return {};
  std::string out;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Steps one whole code point at a time, so a multi-byte character is never split.
    base::next_code_point(text, pos);
    const std::string_view glyph = text.substr(start, pos - start);
    const std::size_t wide = width_of(glyph);
    // Stops one column short of room so the ellipsis, taken as one column, still fits: with room 5
    // and used 3, a two-column glyph is dropped, giving 3 columns plus the ellipsis.
    if (used + wide > room - 1) break;
    out.append(glyph);
    used += wide;
  }
  return out + std::string(kEllipsis);
}

std::string padded(std::string text, std::size_t width) {
  const std::size_t wide = width_of(text);
  // Text as wide as the column or wider comes back as it is; padding never cuts.
  if (wide < width) text.append(width - wide, ' ');
  return text;
}

// The line as markup, cut to `width` columns when given.
std::string render(const Line& line, std::optional<std::size_t> width) {
  std::string out;
  std::size_t used = 0;
  for (const Piece& piece : line) {
    std::string text = piece.text;
    if (width) {
      // The columns left after the earlier pieces; once none remain, this piece and all later ones
      // are dropped whole.
      const std::size_t room = *width > used ? *width - used : 0;
      if (room == 0) break;
      text = cut_to(text, room);
    }
    // Counts the width after cutting, so the next piece's room is measured from what was actually
    // kept.
    used += width_of(text);
    if (piece.style.empty()) {
      out += markup::escape(text);
    } else {
      // Only the text is escaped; the style is written into the tag as given.
      out += "[" + std::string(piece.style) + "]" + markup::escape(text) + "[/]";
    }
  }
  return out;
}

std::string plural(std::int64_t count, std::string_view one, std::string_view many) {
  // Only a count of exactly 1 takes the singular, so 0 gives "0 review rounds".
  return base::group_thousands(count) + " " + std::string(count == 1 ? one : many);
}

std::string_view verdict_style(std::string_view verdict) {
  if (verdict == "checked" || verdict == "checked late" || verdict == "clean merge") return "green";
  if (verdict == "refused") return "red bold";
  if (verdict == "unchecked") return "yellow";
  if (verdict == "abandoned") return "magenta";
  // Any verdict not named above, such as "no record", is dimmed.
  return "dim";
}

// "2025-06-02T09:14:05+02:00" as "2025-06-02 09:14".
std::string date_text(std::string_view iso) {
  // Keeps the first kDateWidth columns and turns the 'T' at index 10 into a space; text without a
  // 'T' there stays as cut.
  std::string out(base::cp_cut(base::blank_controls(iso), kDateWidth));
  if (out.size() > 10 && out[10] == 'T') out[10] = ' ';
  return out;
}

Line first_line(const HistoryEntry& entry, std::size_t short_width,
                std::optional<std::size_t> width) {
  // Columns that the commit, the date and their two gaps take whatever the width; with short_width
  // 7 that is 7+2+16+2 = 27.
  const std::size_t fixed = short_width + kGap + kDateWidth + kGap;
  std::size_t author_width = kAuthorWidth;
  if (width) {
    const std::size_t rest = *width > fixed ? *width - fixed : 0;
    // The author gets a quarter of the remaining columns, held between 6 and 18: width 100 leaves
    // 73, giving 18; width 60 leaves 33, giving 8.
    author_width = std::clamp<std::size_t>(rest / 4, 6, kAuthorWidth);
  }
  std::string who;
  std::string what;
  // An entry without a commit is an abandoned change. The agent takes the author column, and the
  // subject names the first change's slug, left empty when there is no change.
  if (entry.commit) {
    who = base::blank_controls(entry.author.value_or(""));
    what = base::blank_controls(entry.subject.value_or(""));
  } else {
    who = base::one_line(entry.agent.value_or(""));
    const std::string slug = entry.changes.empty() ? "" : entry.changes.front().slug;
    what = "change " + slug + " ended without a commit";
  }
  // Only the author is cut here, so the subject after it stays aligned; render later cuts the
  // subject to what is left.
  if (width) who = cut_to(who, author_width);
  Line line;
  // "-" stands in for a missing short commit, padded like the rest so the date column stays
  // aligned.
  line.push_back({padded(entry.short_commit.value_or("-"), short_width) + "  ", "yellow"});
  line.push_back({padded(date_text(entry.date), kDateWidth) + "  ", "dim"});
  line.push_back({padded(who, author_width) + "  ", "cyan"});
  // Commit subjects are unstyled; the text of an abandoned change is magenta.
  line.push_back({what, entry.commit ? std::string_view() : std::string_view("magenta")});
  return line;
}

// "session a" or "sessions a, b"; none for a person's default session, said once.
std::string sessions_text(const std::vector<std::string>& session_ids, bool person) {
  // Nothing is said for an empty list, or for a person whose only session is the default one; a
  // person with any other session has the list shown.
  if (session_ids.empty() ||
      (person && session_ids == std::vector<std::string>{std::string(kPersonSession)}))
    return {};
  std::vector<std::string> ids;
  for (const std::string& id : session_ids) ids.push_back(base::one_line(id));
  return (ids.size() == 1 ? "session " : "sessions ") + base::join(ids, ", ");
}

// "codex-cli: gpt-5, session a"; none where the maker's records say neither (a person's).
std::string maker_text(const json_shape::HistoryMaker& maker) {
  const bool person = maker.agent == kPerson;
  std::vector<std::string> about;
  // A person's model "human" adds nothing to the agent "human", so it is left out.
  if (maker.model && !(person && maker.model == kPerson))
    about.push_back(base::one_line(*maker.model));
  if (std::string sessions = sessions_text(maker.session_ids, person); !sessions.empty())
    about.push_back(std::move(sessions));
  // With neither a model nor sessions, the maker is already named in the list of makers, so it
  // gets no item of its own.
  if (about.empty()) return {};
  return base::one_line(maker.agent) + ": " + base::join(about, ", ");
}

Line verdict_line(const HistoryEntry& entry, const std::string& indent) {
  Line line{{indent, ""}};
  std::string verdict = entry.verdict;
  // The squash count takes the place of how, and how is shown only when it is something other than
  // a plain "commit".
  if (entry.squash) {
    verdict += " (squash of " + std::to_string(entry.squash->commits) + ")";
  } else if (entry.how && *entry.how != "commit") {
    verdict += " (" + *entry.how + ")";
  }
  // The style follows the bare verdict, not the text with its suffix, so "checked (amend)" is
  // still green.
  line.push_back({verdict, verdict_style(entry.verdict)});
  if (entry.reason) line.push_back({": " + base::blank_controls(*entry.reason), ""});
  if (entry.verdict == "clean merge") line.push_back({": its parents answer for it", ""});
  std::vector<std::string> about;
  // A person at a terminal is written as the agent "human" of model "human" in the default
  // session: said once.
  const bool person = entry.agent == kPerson;
  // Every maker of a commit that combines the work of several, each with its own model and
  // sessions where the records say them.
  if (entry.commit && !entry.makers.empty()) {
    std::vector<std::string> makers;
    for (const json_shape::HistoryMaker& maker : entry.makers)
      makers.push_back(base::one_line(maker.agent));
    about.push_back(base::join(makers, ", "));
    // After the joined names comes one item per maker that has a model or sessions to tell.
    for (const json_shape::HistoryMaker& maker : entry.makers) {
      if (std::string text = maker_text(maker); !text.empty()) about.push_back(std::move(text));
    }
  } else if (entry.commit && entry.agents.size() > 1) {
    std::vector<std::string> makers;
    for (const std::string& maker : entry.agents) makers.push_back(base::one_line(maker));
    about.push_back(base::join(makers, ", "));
  } else if (entry.agent && entry.commit) {
    about.push_back(base::one_line(*entry.agent));
  }
  // The entry's own model and sessions are shown unless per-maker items already gave them;
  // abandoned entries always show them.
  if (entry.makers.empty() || !entry.commit) {
    if (entry.model && !(person && entry.model == kPerson))
      about.push_back(base::one_line(*entry.model));
    if (std::string sessions = sessions_text(entry.session_ids, person); !sessions.empty())
      about.push_back(std::move(sessions));
  }
  if (entry.reworded_by)
    about.push_back(*entry.reworded_by == "human"
                        ? std::string("reworded by a person")
                        : "reworded by " + base::one_line(*entry.reworded_by));
  if (!entry.bypassed_in.empty())
    about.push_back("recorded as a bypass in " + base::join(entry.bypassed_in, ", "));
  // A single record is the usual case, so the count appears only from two upward.
  if (entry.records > 1) about.push_back(std::to_string(entry.records) + " records");
  // Each item, the first included, starts with the dot separator, because the verdict comes before
  // it.
  for (std::string& item : about) line.push_back({std::string(kDot) + item, ""});
  if (entry.disagreeing) {
    line.push_back({std::string(kDot) +
                        "another record disagrees: " + base::blank_controls(*entry.disagreeing),
                    "red"});
  }
  for (const json_shape::HistoryCarried& carried : entry.carried) {
    // The carried commit is cut to seven characters, whatever width the entry's own commit column
    // has.
    line.push_back({std::string(kDot) + "carried from " +
                        base::blank_controls(carried.commit.substr(0, kShortWidth)) + " (" +
                        base::blank_controls(carried.verdict) + ")",
                    "dim"});
  }
  return line;
}

std::string milestones_text(const HistoryChange& change) {
  // Counts the required kinds that were credited: required {spec, review, test} with credited
  // {spec, test} gives "milestones 2/3 (missing review)". Credited kinds that are not required are
  // ignored.
  if (change.required && change.credited) {
    const std::set<std::string> credited(change.credited->begin(), change.credited->end());
    std::vector<std::string> missing;
    std::size_t met = 0;
    for (const std::string& kind : *change.required) {
      if (credited.count(kind) != 0) {
        ++met;
      } else {
        missing.push_back(kind);
      }
    }
    std::string text =
        "milestones " + std::to_string(met) + "/" + std::to_string(change.required->size());
    if (!missing.empty()) text += " (missing " + base::join(missing, ", ") + ")";
    return text;
  }
  // Without a required list, the credited kinds are listed as they are.
  if (change.credited) {
    return change.credited->empty() ? "no milestone credited"
                                    : "credited " + base::join(*change.credited, ", ");
  }
  return {};
}

Line change_line(const HistoryChange& change, const std::string& indent) {
  Line line{{indent + "change ", ""}, {base::blank_controls(change.slug), "bold"}};
  std::vector<std::string> about;
  if (std::string milestones = milestones_text(change); !milestones.empty())
    about.push_back(std::move(milestones));
  if (change.review_rounds)
    about.push_back(plural(*change.review_rounds, "review round", "review rounds"));
  if (change.test_runs) about.push_back(plural(*change.test_runs, "test run", "test runs"));
  if (change.bypassed) about.push_back(base::group_thousands(*change.bypassed) + " bypassed");
  if (change.duration_seconds) about.push_back(span_text(*change.duration_seconds));
  // The first item follows a colon and the rest follow the dot, as in "change x: milestones 3/3 ·
  // 2 review rounds".
  for (std::size_t i = 0; i < about.size(); ++i)
    line.push_back({(i == 0 ? ": " : std::string(kDot)) + about[i], ""});
  return line;
}

Line tokens_line(const HistoryChange& change, const std::string& indent) {
  Line line{{indent, ""}};
  // Tokens and cost always appear, as "unknown" when absent, so a missing value shows instead of a
  // gap.
  line.push_back({change.tokens ? "tokens " + tokens_text(*change.tokens) : "tokens unknown", ""});
  line.push_back(
      {std::string(kDot) + cost_text(change.cost_usd), change.cost_usd ? "green" : "dim"});
  if (change.skipped_lines)
    line.push_back({std::string(kDot) + skipped_text(*change.skipped_lines), "yellow"});
  return line;
}

}  // namespace

std::string span_text(std::int64_t seconds) {
  // Negative counts show as "0s". Each step keeps two truncated units: 4320 s is 72 minutes, shown
  // as "1h 12m", and 273600 s is 76 hours, shown as "3d 4h".
  if (seconds < 60) return std::to_string(std::max<std::int64_t>(seconds, 0)) + "s";
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + "m";
  const std::int64_t hours = minutes / 60;
  if (hours < 24) return std::to_string(hours) + "h " + std::to_string(minutes % 60) + "m";
  return std::to_string(hours / 24) + "d " + std::to_string(hours % 24) + "h";
}

std::string cost_text(std::optional<double> usd) {
  if (!usd) return "cost unknown";
  // A positive cost that would round to $0.00 shows as under a cent, while zero itself prints
  // "$0.00".
  if (*usd > 0 && *usd < 0.005) return "<$0.01";
  char text[64];
  std::snprintf(text, sizeof text, "$%.2f", *usd);
  return text;
}

std::string skipped_text(std::int64_t lines) {
  return "of the lines read (" + plural(lines, "log line", "log lines") + " not readable)";
}

std::string tokens_text(const HistoryTokens& tokens) {
  return base::group_thousands(tokens.input) + " in, " + base::group_thousands(tokens.output) +
         " out, " + base::group_thousands(tokens.cache_write) + " cache write, " +
         base::group_thousands(tokens.cache_read) + " cache read";
}

std::vector<std::string> entry_lines(const HistoryEntry& entry, std::optional<std::size_t> width) {
  // The commit column is at least seven wide and grows to fit a longer short commit, and every
  // line of the entry uses the indent derived from it.
  const std::size_t short_width =
      std::max(kShortWidth, entry.short_commit ? entry.short_commit->size() : 0);
  const std::string indent(short_width + kGap, ' ');
  std::vector<std::string> lines;
  // Lines come in a fixed order: first line, verdict, then a change line and a tokens line for
  // each change.
  lines.push_back(render(first_line(entry, short_width, width), width));
  lines.push_back(render(verdict_line(entry, indent), width));
  for (const HistoryChange& change : entry.changes) {
    lines.push_back(render(change_line(change, indent), width));
    lines.push_back(render(tokens_line(change, indent), width));
  }
  return lines;
}

std::string totals_line(const HistoryTotals& totals) {
  std::vector<std::string> parts;
  std::string counts = plural(totals.commits, "commit", "commits");
  if (totals.clean_merges > 0)
    counts += " (" + plural(totals.clean_merges, "clean merge", "clean merges") + ")";
  counts += ", " + plural(totals.changes, "change", "changes");
  if (totals.abandoned > 0)
    counts += " (" + base::group_thousands(totals.abandoned) + " abandoned)";
  // The share is shown only when it is present, which is not the case without commits that need a
  // record.
  if (totals.share_checked) {
    counts += ", " + base::whole_percent(*totals.share_checked, 1.0) + " checked";
  }
  parts.push_back(std::move(counts));
  // Tokens and cost are said only when there are changes. When every change's value is unknown,
  // the part reads "unknown" instead of a sum of zeros.
  if (totals.changes > 0) {
    if (totals.tokens_unknown == totals.changes) {
      parts.emplace_back("tokens unknown");
    } else {
      std::string tokens = "tokens " + tokens_text(totals.tokens);
      if (totals.tokens_unknown > 0)
        tokens += " (unknown for " + plural(totals.tokens_unknown, "change", "changes") + ")";
      parts.push_back(std::move(tokens));
    }
    if (totals.cost_unknown == totals.changes) {
      parts.emplace_back("cost unknown");
    } else {
      std::string cost = cost_text(totals.cost_usd);
      if (totals.cost_unknown > 0)
        cost += " (cost unknown for " + plural(totals.cost_unknown, "change", "changes") + ")";
      parts.push_back(std::move(cost));
    }
  }
  // Escaped once as a whole and unstyled, unlike entry lines, whose pieces are escaped one by one.
  return markup::escape(base::join(parts, kDot));
}

}  // namespace velmor::display::history_view
