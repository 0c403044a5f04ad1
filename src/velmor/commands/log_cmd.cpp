/*
 * Defines the `log` command. query_of turns its options into a history query, and log_body runs
 * that query through history::walk, which hands each entry to a callback that returns false to
 * stop the walk. With --json, JsonStream writes each entry into one JSON envelope as it arrives
 * and closes it with the totals. Otherwise each entry is printed as text lines, through a pager
 * when one is chosen, followed by a totals line. Before the walk, --fetch runs whatever function
 * fetch_records holds, and without --fetch a note about records never fetched is given instead.
 */
#include "velmor/commands/log_cmd.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include "velmor/agents/registry.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/history_view.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/display/pager.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/record_exchange.hpp"
#include "velmor/utils/duration.hpp"

namespace velmor::commands::log_cmd {

namespace fs = std::filesystem;
namespace history = services::history;
namespace history_view = display::history_view;
namespace json_shape = display::json_shape;
namespace output = display::output;
namespace pager = display::pager;
namespace record_exchange = services::record_exchange;

namespace {

constexpr const char* kHelp =
    "List the commits git picks, newest first, each with what velmor recorded of it: the "
    "verdict, the change it ended, the agent and model, tokens and cost; then the totals.\n"
    "\n"
    "RANGE and the paths after -- are git log's (default: the current branch). A commit's record "
    "is its note in refs/notes/velmor, else the local archive's; a commit judged nowhere shows "
    "\"no record\". Durations for --since and --until: a number and s, m, h, d or w (7d, 24h).\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor log --since 7d\n"
    "    velmor log main..feature --agent claude-code\n"
    "    velmor log -n 20 --json -- src/";

// The point `option`'s duration lies before `now`; Unix seconds.
std::optional<std::int64_t> window_edge(const cli::Context& ctx, std::string_view option,
                                        std::int64_t now) {
  // Strips the two leading dashes, so "--since" is looked up as "since". An option that was not
  // given yields nullopt, so that side of the window has no edge.
  const std::optional<std::string> text = ctx.text(option.substr(2));
  if (!text) return std::nullopt;
  // The span is in the same seconds as now: --since 7d gives a span of 604800, and the edge lies
  // 604800 seconds before now.
  std::int64_t span = 0;
  try {
    // A refused duration becomes a usage error that names the option as typed and carries the
    // parser's message.
    span = utils::duration::parse_duration(*text).count();
  } catch (const utils::duration::DurationError& e) {
    throw cli::UsageError("Invalid value for '" + std::string(option) + "': " + e.what());
  }
  // A span reaching past 1970 means "from the beginning".
  return span >= now ? 0 : now - span;
}

// Prints the JSON envelope entry by entry, the text `emit` would print of the whole record.
class JsonStream {
 public:
  explicit JsonStream(output::Console& console) : console_(console) {}

  // The first entry is preceded by the envelope's head and each later one by a comma, so entries
  // are written as they are walked without being gathered first.
  void add(const json_shape::HistoryEntry& entry) {
    console_.write(std::string(opened_ ? "," : head()) + base::dump_json_strict(entry.to_json()));
    opened_ = true;
  }

  void close(const json_shape::HistoryTotals& totals) {
    // When no entry was added, the head is still written here, so an empty listing prints
    // {"v":…,"data":{"entries":[],"totals":{…}}}.
    std::string tail = opened_ ? "" : head();
    tail += "],\"totals\":" + base::dump_json_strict(totals.to_json()) + "}}\n";
    console_.write(tail);
  }

 private:
  static std::string head() {
    // The envelope's "v" is json_shape::CONTRACT_VERSION.
    return "{\"v\":" + std::to_string(json_shape::CONTRACT_VERSION) + ",\"data\":{\"entries\":[";
  }

  output::Console& console_;
  // Set by the first add. It decides between head and comma, and whether close must write the head
  // itself.
  bool opened_ = false;
};

// `--fetch` merges the remote's records as `velmor sync` does, and words what it did as sync's
// line does.
FetchOutcome fetch_remote_records(const fs::path& repo_root) {
  // Passes no remote (std::nullopt) and uses the report's own remote name. An empty name means
  // there was no remote to fetch from, which is reported as not fetched.
  const record_exchange::FetchReport report =
      record_exchange::fetch_records(repo_root, std::nullopt);
  if (report.remote.empty()) return {false, "no remote to fetch commit records from"};
  const std::string remote = record_exchange::shown_remote(report.remote);
  // What carrying did, after what the fetch did: a copy of another remote's records is said as one.
  std::string carried = report.carried == 0
                            ? std::string()
                            : "; carried records to " + std::to_string(report.carried) +
                                  (report.carried == 1 ? " commit" : " commits") +
                                  " a forge rebased or squashed";
  // Each entry of report.copied adds its own clause, e.g. 3 commits from one remote append ";
  // copied the records of 3 commits from <remote>".
  for (const auto& [from, commits] : report.copied) {
    carried += "; copied the records of " + std::to_string(commits) +
               (commits == 1 ? " commit" : " commits") + " from " +
               record_exchange::shown_remote(from);
  }
  // A problem is reported before any success wording and without the carried clauses. Merged wins
  // over absent, and the remaining case is a fetch that found nothing new.
  if (report.problem)
    return {false, "commit records not fetched from " + remote + ": " + *report.problem};
  if (report.merged) return {true, "merged the commit records of " + remote + carried};
  if (report.absent) return {true, remote + " holds no commit records yet" + carried};
  return {true, "fetched the commit records of " + remote + ": nothing new" + carried};
}

// Prints the fetch's message, escaped: as info when records were fetched, as a warning otherwise.
// An empty message prints nothing.
void say_fetch(const fs::path& repo_root) {
  const FetchRecords& fetch = fetch_records();
  // An empty function object in fetch_records means there is no fetcher: warn and go on with the
  // listing.
  if (!fetch) {
    output::warning(
        "--fetch: fetching the remote's records is not available; listing the records at hand");
    return;
  }
  const FetchOutcome outcome = fetch(repo_root);
  if (outcome.message.empty()) return;
  if (outcome.fetched) {
    output::info(output::escape(outcome.message));
  } else {
    output::warning(output::escape(outcome.message));
  }
}

// Prints nothing when every note was readable; otherwise the count, in the singular for 1.
void say_unreadable(std::size_t notes) {
  if (notes == 0) return;
  output::warning(std::to_string(notes) + (notes == 1 ? " note line" : " note lines") +
                  " of another version (or damaged) read as no record; a newer velmor may read "
                  "them");
}

int log_body(cli::Context& ctx) {
  // now comes from base::clock(). The window edges are derived from it before the repository is
  // looked up, so a bad duration or count fails first.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch())
          .count();
  const history::Query query = query_of(ctx, now);
  const fs::path repo_root = groundwork::get_repo_root();
  // Exactly one of these runs: the fetch, or the note that records were never fetched.
  if (ctx.flag("fetch")) say_fetch(repo_root);
  if (!ctx.flag("fetch")) verb_common::note_records_never_fetched(repo_root);
  // A change whose cost waited for its last call's tokens is shown with them where they came.
  services::commit_record::finish_costs(repo_root);

  // JSON path: entries are written as the walk yields them, and the callback stops the walk once
  // the pager's reader has gone.
  if (ctx.flag("as_json")) {
    output::Console& console = output::console();
    const output::HeldFlush hold(console);
    JsonStream stream(console);
    const history::Summary summary = history::walk(repo_root, query, [&](const auto& entry) {
      stream.add(entry);
      return !pager::reader_gone_lately();
    });
    // close runs even when the walk stopped early, so the envelope written so far is closed with
    // the walk's totals.
    stream.close(summary.totals);
    // The unreadable-note warning is printed after the JSON, not inside it.
    say_unreadable(summary.unreadable_notes);
    return EXIT_SUCCESS;
  }

  // Lines fit the terminal as it is before a pager takes the output over.
  const std::optional<std::size_t> width = output::terminal_width(STDOUT_FILENO);
  // While a pager runs, Ctrl-C ends the listing, not velmor: the user quits the pager as always,
  // and velmor waits for it (the scope outlives the pager).
  std::optional<cli::InterruptScope> scope;
  const pager::Pager paging(pager::choose(ctx.flag("no_pager")));
  if (paging.active()) scope.emplace();
  output::Console& console = output::console();
  // Declared outside the block so that say_unreadable can read it once the block has ended.
  history::Summary summary;
  {
    const output::HeldFlush hold(console);
    // Stays true until an entry is printed. It decides the blank separator line between entries
    // and the wording of the empty-listing messages.
    bool first = true;
    bool interrupted = false;
    summary = history::walk(repo_root, query, [&](const json_shape::HistoryEntry& entry) {
      if (!first) console.print();
      first = false;
      for (const std::string& line : history_view::entry_lines(entry, width)) console.print(line);
      // Ctrl-C is checked after each entry is printed, so the entry in progress is finished before
      // the walk stops.
      interrupted = cli::interrupted();
      return !interrupted && !pager::reader_gone_lately();
    });
    // An interrupted listing ends without the totals line; so does one whose pager reader went
    // away, which still exits 0.
    if (interrupted) return cli::EXIT_INTERRUPTED;
    if (pager::reader_gone()) return EXIT_SUCCESS;
    // When entries were already printed, the no-commits message gets a blank line before it. When
    // there are commits but no entries, the listing says there was nothing to list.
    if (summary.no_commits) {
      console.print(first ? "No commits yet on this branch." : "\nNo commits yet on this branch.");
    } else if (first) {
      console.print("No commits to list.");
    }
    console.print();
    console.print(history_view::totals_line(summary.totals));
  }
  // After the listing, which it may share the pager with.
  say_unreadable(summary.unreadable_notes);
  return EXIT_SUCCESS;
}

}  // namespace

// A function-local static, made once on first use. The returned reference lets a caller replace
// the fetcher for every later --fetch.
FetchRecords& fetch_records() {
  static FetchRecords fetch = fetch_remote_records;
  return fetch;
}

// Copies the parsed options into a Query. limit is set only when -n is given; 0 is accepted and
// any negative count is refused.
history::Query query_of(const cli::Context& ctx, std::int64_t now) {
  history::Query query;
  query.revisions = ctx.texts("range");
  query.paths = ctx.texts("path");
  // Both edges are measured from the same now, so --since 7d --until 1d selects commits between 7
  // and 1 days old.
  query.since = window_edge(ctx, "--since", now);
  query.until = window_edge(ctx, "--until", now);
  query.author = ctx.text("author");
  query.agent = ctx.text("agent");
  query.change = ctx.text("change");
  if (const std::optional<std::int64_t> count = ctx.integer("max_count")) {
    if (*count < 0)
      throw cli::UsageError("Invalid value for '-n' / '--max-count': " + std::to_string(*count) +
                            " is below 0.");
    query.limit = count;
  }
  query.abandoned = ctx.flag("all");
  return query;
}

// log_body and query_of read options back under these keys, so renaming one means changing both
// sides: --json is stored as "as_json", --max-count as "max_count", --no-pager as "no_pager".
cli::Command log() {
  cli::Command command("log", kHelp);
  command.argument("range").required(false).multiple();
  command.argument("path").after_dashes();
  command.option({"--since"})
      .metavar("DURATION")
      .help("Only commits made within this long (7d, 24h).");
  command.option({"--until"}).metavar("DURATION").help("Only commits made at least this long ago.");
  command.option({"--agent"})
      .offers(&agents::registry::adapter_names)
      .help("Only the commits of this agent's changes (claude-code, codex-cli, ...).");
  command.option({"--change"}).metavar("SLUG").help("Only the commits that ended this change.");
  command.option({"--author"})
      .metavar("PATTERN")
      .help("Only commits whose author matches (as git log --author).");
  command.option({"-n", "--max-count"}).integer().metavar("N").help("At most N entries.");
  command.flag({"--all"}).help("Also the changes that ended without a commit (loop abandon).");
  command.flag({"--fetch"}).help("Fetch the remote's records first.");
  command.flag({"--json"}, "as_json")
      .help("Print {\"v\": 1, \"data\": {\"entries\": [...], \"totals\": {...}}}.");
  command.flag({"--no-pager"}).help("Never page the output.");
  command.callback(log_body);
  return command;
}

}  // namespace velmor::commands::log_cmd
