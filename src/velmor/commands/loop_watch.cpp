/*
 * Implements `loop watch`. A Run waits with ppoll on an inotify-backed PathWatch, and on standard
 * input when that is a terminal, and takes a new look once a file that matters changes. Each look
 * first re-arms watches on the change places and on the session logs found last time, then asks
 * services::loop_watch::look for the changes in flight, passing cost_so_far to price each. On a
 * live terminal, view_lines builds a table that Screen redraws in place only when it differs.
 * Elsewhere, tell writes a timestamped change_line for each change that is new, changed or gone.
 * The run ends on q, Ctrl-C or another ending signal, and fails once the repository's .git
 * disappears.
 */
#include "velmor/commands/loop_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "velmor/base/path_watch.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/display/output.hpp"
#include "velmor/display/table.hpp"
#include "velmor/services/end/change_cost.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::commands::loop_watch {

namespace fs = std::filesystem;
namespace output = display::output;
namespace table = display::table;
namespace watch = services::loop_watch;
using services::loop_engine::BoundSession;
using Clock = std::chrono::steady_clock;

namespace {

// At most this many looks a second, however fast the files change; and a look waits this long
// after the first change it follows, so that the steps of one command are seen together.
constexpr std::chrono::milliseconds kLookEvery{250};
constexpr std::chrono::milliseconds kSettle{50};

// What happens to the change places and to the session logs that calls for a new look.
constexpr std::uint32_t kPlaceEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY;
// Session logs are watched only for writes; for the places, entries created, deleted or moved also
// count.
constexpr std::uint32_t kLogEvents = IN_MODIFY | IN_CLOSE_WRITE;

// Shown where nothing is known.
constexpr std::string_view kNothing = "\u2013";

std::string loop_text(const watch::WatchedChange& change) { return change.loop.value_or("none"); }

std::string milestones_text(const watch::WatchedChange& change) {
  return change.milestones.empty() ? "none" : base::join(change.milestones, ", ");
}

// One reason is shown, in order of precedence: a capped review, then missing items, then the first
// unmet criterion, else "met". A broken chain is prefixed to whichever applies, e.g. "chain
// broken; met".
std::string gate_text(const watch::WatchedChange& change) {
  std::string text;
  if (change.gate.capped) {
    text = "review capped";
  } else if (!change.gate.missing.empty()) {
    text = "missing " + base::join(change.gate.missing, ", ");
  } else if (!change.gate.unmet.empty()) {
    text = change.gate.unmet.front();
  } else {
    text = "met";
  }
  return change.chain_ok ? text : "chain broken; " + text;
}

// Each bound session is shown as agent and id, with "?" for a part that is unknown.
std::string sessions_text(const std::vector<BoundSession>& sessions) {
  std::vector<std::string> said;
  for (const BoundSession& session : sessions)
    said.push_back(base::one_line(session.agent.value_or("?")) + " " +
                   base::one_line(session.session_id.value_or("?")));
  return said.empty() ? "none" : base::join(said, ", ");
}

// No cost at all shows the dash. A tokens object lacking any of the four counts, or holding a
// non-integer one, shows "unknown" rather than a partial sum.
std::string tokens_text(const std::optional<watch::CostSoFar>& cost) {
  if (!cost) return std::string(kNothing);
  const base::Json* tokens = base::find_member(cost->telemetry, "tokens");
  if (tokens == nullptr || !tokens->is_object()) return "unknown";
  std::int64_t total = 0;
  for (const char* key : {"input", "output", "cache_write", "cache_read"}) {
    const base::Json* count = base::find_member(*tokens, key);
    const std::optional<std::int64_t> value =
        count != nullptr ? base::as_int64(*count) : std::optional<std::int64_t>();
    if (!value) return "unknown";
    // E.g. input 1200, output 300, cache_write 0 and cache_read 500 total 2000.
    total += *value;
  }
  std::string text = base::group_thousands(total);
  // Lines of a log that could not be read are not counted: the sum is of the lines read.
  if (const base::Json* skipped = base::find_member(cost->telemetry, "skipped_lines")) {
    // A non-integer skipped_lines counts as 0 and adds no note.
    const std::int64_t lines = base::as_int64(*skipped).value_or(0);
    if (lines > 0)
      text += " (" + std::to_string(lines) + (lines == 1 ? " log line" : " log lines") +
              " not readable)";
  }
  return text;
}

std::string cost_text(const std::optional<watch::CostSoFar>& cost) {
  if (!cost) return std::string(kNothing);
  const base::Json* usd = base::find_member(cost->telemetry, "cost_usd");
  if (usd == nullptr || !usd->is_number()) return "unknown";
  char text[32];
  // Two decimals: 0.1234 dollars shows as $0.12.
  std::snprintf(text, sizeof text, "$%.2f", usd->get<double>());
  return text;
}

std::string said(std::string_view text) { return base::blank_controls(text); }

// ---- the view -------------------------------------------------------------------------------

// The rows of the terminal on standard output; nullopt when unknown.
std::optional<std::size_t> terminal_rows() {
  // A failing ioctl and a reported 0 rows both mean unknown.
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return std::nullopt;
  return size.ws_row;
}

std::string utc_clock() {
  const std::string now = services::ledger_engine::utc_now();  // %Y-%m-%dT%H:%M:%SZ
  // Characters 11 to 18 of that form are the HH:MM:SS part; a shorter string is shown as it came.
  return now.size() >= 19 ? now.substr(11, 8) + " UTC" : now;
}

// The terminal's view, redrawn in place: each line cleared to its end, then what was below it.
class Screen {
 public:
  explicit Screen(output::Console& console) : console_(console) {
    // Hides the cursor, moves home and clears the screen; the destructor shows the cursor again
    // when the Screen goes out of scope.
    console_.write("\x1b[?25l\x1b[H\x1b[2J");
  }
  ~Screen() { console_.write("\x1b[?25h"); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void draw(const std::vector<std::string>& lines) {
    // Each frame starts at the top left. Clearing every line to its end, and everything below the
    // last line, removes what a longer earlier frame left without blanking the whole screen first.
    std::string frame = "\x1b[H";
    for (const std::string& line : lines) frame += line + "\x1b[K\n";
    frame += "\x1b[J";
    console_.write(frame);
  }

 private:
  output::Console& console_;
};

// ---- one run --------------------------------------------------------------------------------

// The signals the run waits for, let in only while it waits, so that none comes between its
// look at the flags and its wait.
volatile std::sig_atomic_t g_resized = 0;
// Only sets the flag; the run reads and resets it after each wait.
void on_resize(int) { g_resized = 1; }

class WaitSignals {
 public:
  // Installs the resize handler and blocks all five signals for the life of this object, keeping
  // the old mask and handler for the destructor to restore.
  WaitSignals() {
    struct sigaction action {};
    action.sa_handler = on_resize;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, &saved_winch_);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : kSignals) sigaddset(&blocked, signal);
    ::sigprocmask(SIG_BLOCK, &blocked, &saved_);
    // open_ is the saved mask with the five signals removed; it is the mask handed to ppoll.
    open_ = saved_;
    for (int signal : kSignals) sigdelset(&open_, signal);
  }
  ~WaitSignals() {
    ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
    ::sigaction(SIGWINCH, &saved_winch_, nullptr);
  }
  WaitSignals(const WaitSignals&) = delete;
  WaitSignals& operator=(const WaitSignals&) = delete;
  // The mask to wait with: these signals let in.
  const sigset_t* open() const { return &open_; }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH};
  sigset_t saved_{};
  sigset_t open_{};
  struct sigaction saved_winch_ {};
};

class Run {
 public:
  // Output is live only on a terminal whose TERM is not "dumb"; keys are read only when standard
  // input is a terminal.
  Run(fs::path repo_root, std::optional<std::string> only)
      : repo_root_(std::move(repo_root)),
        only_(std::move(only)),
        console_(output::console()),
        live_(::isatty(STDOUT_FILENO) != 0 && base::env_value("TERM") != "dumb"),
        keys_(::isatty(STDIN_FILENO) != 0) {}

  int go() {
    std::optional<base::PathWatch> watcher;
    // A watcher that cannot be set up becomes a command error.
    try {
      watcher.emplace();
    } catch (const std::system_error& e) {
      throw cli::CommandError(std::string("cannot watch for changes: ") + e.what());
    }
    // Destroyed in reverse order of declaration: the screen first, then the key mode, the signal
    // mask and the interrupt scope, and the watcher last.
    const cli::InterruptScope interrupt(true);
    const WaitSignals signals;
    const cli::KeyMode key_mode;
    std::optional<Screen> screen;
    if (live_) screen.emplace(console_);
    // screen_ and watcher_ point at these locals and are valid only while go runs.
    screen_ = screen ? &*screen : nullptr;
    watcher_ = &*watcher;

    // The first look is taken at once, before any event.
    look_or_gone();
    // A look is due once something changed: none is, while nothing does. (A flag beside the
    // time, not an optional: g++ 12 warns of an optional time_point read uninitialised.)
    bool look_due = false;
    Clock::time_point due{};
    Clock::time_point last = Clock::now();
    // A look already due keeps its time, so a burst of events leads to one look. E.g. with the
    // last look 100 ms ago, an event now sets due to the later of now+50 and now+150, i.e. 150 ms
    // from now.
    const auto ask_for_look = [&] {
      if (!look_due) {
        due = std::max(Clock::now() + kSettle, last + kLookEvery);
        look_due = true;
      }
    };
    for (;;) {
      pollfd fds[2] = {{watcher_->fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      const nfds_t count = keys_ ? 2 : 1;
      timespec wait{};
      // With no look due, the wait has no timeout and lasts until a file event, a key or a let-in
      // signal.
      const timespec* timeout = nullptr;
      if (look_due) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(Clock::duration::zero(), due - Clock::now()));
        // E.g. 1.2 s left becomes tv_sec 1 and tv_nsec 200000000.
        wait.tv_sec = static_cast<std::time_t>(left.count() / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        timeout = &wait;
      }
      const int ready = ::ppoll(fds, count, timeout, signals.open());
      // EINTR is expected, since a let-in signal interrupts ppoll and is handled below.
      if (ready < 0 && errno != EINTR) {
        throw cli::CommandError(std::string("cannot wait for changes: ") + std::strerror(errno));
      }
      if (cli::interrupted()) {
        const int signal = cli::interrupt_signal();
        // Ctrl-C ends with 0; any other ending signal with 128 plus its number, e.g. 143 for
        // SIGTERM.
        return signal == SIGINT ? cli::EXIT_OK : 128 + signal;
      }
      if (g_resized != 0) {
        g_resized = 0;
        // Without a screen, a resize changes nothing that is shown.
        if (live_) ask_for_look();
      }
      if (ready > 0 && keys_ && fds[1].revents != 0) {
        char typed[64];
        const ssize_t got = ::read(STDIN_FILENO, typed, sizeof typed);
        if (got <= 0) keys_ = false;  // no more keys: Ctrl-C still ends the run
        // Any q or Q among the bytes read ends the run; other keys are ignored.
        for (ssize_t i = 0; i < got; ++i) {
          if (typed[i] == 'q' || typed[i] == 'Q') return cli::EXIT_OK;
        }
      }
      // Watcher events are taken only when ppoll reported its descriptor ready.
      if (ready > 0 && fds[0].revents != 0 && take_events()) ask_for_look();
      // Checked after every wake-up, so a removed repository ends the run even when no look is
      // due.
      if (repository_gone()) throw gone();
      if (look_due && Clock::now() >= due) {
        look_or_gone();
        look_due = false;
        last = Clock::now();
      }
    }
  }

 private:
  // Whether what the watcher saw calls for a new look.
  bool take_events() {
    bool again = false;
    for (const base::PathWatch::Event& event : watcher_->read()) {
      // An overflowed queue, or a watched path that was itself deleted or moved, calls for a look
      // whatever else the event says.
      if ((event.mask & IN_Q_OVERFLOW) != 0 ||
          (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        again = true;
      } else if (logs_.count(event.watched) != 0) {
        again = true;
      } else if (!event.name.empty() &&
                 watch::concerns_changes(repo_root_, event.watched, event.name)) {
        again = true;
      }
    }
    return again;
  }

  bool repository_gone() const {
    std::error_code ec;
    // symlink_status checks .git itself, not what it points to; an error getting the status also
    // counts as gone.
    return !fs::exists(fs::symlink_status(repo_root_ / ".git", ec));
  }

  cli::CommandError gone() const {
    return cli::CommandError("the repository " + said(repo_root_.string()) +
                             " is gone: nothing left to watch");
  }

  // A look that fails because the repository went away meanwhile says so.
  void look_or_gone() {
    try {
      look();
    } catch (const std::exception&) {
      if (repository_gone()) throw gone();
      // Any other failure is passed on unchanged.
      throw;
    }
  }

  // Watches what the next look reads before it reads it, so that nothing written meanwhile
  // goes unseen.
  void watch_places() {
    for (const fs::path& place : watch::change_places(repo_root_))
      watcher_->watch(place, kPlaceEvents);
    for (const fs::path& log : logs_) watcher_->watch(log, kLogEvents);
  }

  void look() {
    watch_places();
    // cost_so_far is passed in so that the look can price each change.
    const watch::Look found = watch::look(repo_root_, only_, &cost_so_far);
    std::set<fs::path> logs;
    for (const watch::WatchedChange& change : found.changes) {
      if (change.cost) logs.insert(change.cost->logs.begin(), change.cost->logs.end());
    }
    // When the set of session logs changed, the watches are armed again so the new logs are
    // watched too.
    if (logs != logs_) {
      logs_ = std::move(logs);
      watch_places();
    }
    if (screen_ != nullptr) {
      show(found);
    } else {
      tell(found);
    }
  }

  // On the terminal: the view, when it differs from the one shown.
  void show(const watch::Look& found) {
    const std::optional<std::size_t> width = console_.width();
    std::vector<std::string> lines =
        view_lines(found, only_, width, console_.is_decorated(), !output::can_draw_boxes());
    // The header with its clock is not compared, so the clock shown moves only when a redraw
    // happens. The first look always draws.
    if (lines == shown_ && !shown_.empty()) return;
    shown_ = lines;
    const std::size_t n = found.changes.size();
    std::vector<std::string> frame = {
        output::render_command_header("loop watch", console_.is_decorated()),
        output::render_markup("  [dim]" + std::to_string(n) + (n == 1 ? " change" : " changes") +
                                  " in flight \u00b7 " + utc_clock() +
                                  " \u00b7 q or Ctrl-C ends[/dim]",
                              console_.is_decorated()),
        ""};
    frame.insert(frame.end(), lines.begin(), lines.end());
    // A frame that would fill the terminal is cut to rows-2 lines plus a note. E.g. 30 lines on 24
    // rows keeps 22 and notes 8 more, 23 lines in all.
    if (const std::optional<std::size_t> rows = terminal_rows(); rows && frame.size() >= *rows) {
      // At 2 rows or fewer, one line is kept.
      const std::size_t kept = *rows > 2 ? *rows - 2 : 1;
      const std::size_t cut = frame.size() - kept;
      frame.resize(kept);
      frame.push_back(output::render_markup(
          "  [dim]\u2026 " + std::to_string(cut) + " more lines (--slug shows one change)[/dim]",
          console_.is_decorated()));
    }
    screen_->draw(frame);
  }

  // Elsewhere: one line for each change that is new or changed, or left.
  void tell(const watch::Look& found) {
    const std::string now = services::ledger_engine::utc_now();
    std::map<std::string, std::string> lines;
    for (const watch::WatchedChange& change : found.changes) {
      std::string line = change_line(change);
      // A slug not told before, or whose line differs from the one last told, is written with this
      // look's timestamp.
      if (told_.count(change.slug) == 0 || told_[change.slug] != line)
        console_.write_line(now + "  " + line);
      lines.emplace(change.slug, std::move(line));
    }
    // Slugs told before and absent now are reported once, since they drop out of told_ below.
    for (const auto& [slug, line] : told_) {
      if (lines.count(slug) == 0) console_.write_line(now + "  " + slug + "  no longer in flight");
    }
    // The no-change line is written only on the first look; later empty looks only report changes
    // that left.
    if (found.changes.empty() && first_) {
      console_.write_line(
          now + "  " + (only_ ? "change " + *only_ + " is not in flight" : "no change in flight"));
    }
    told_ = std::move(lines);
    first_ = false;
  }

  fs::path repo_root_;
  std::optional<std::string> only_;
  output::Console& console_;
  bool live_;
  bool keys_;
  base::PathWatch* watcher_ = nullptr;
  Screen* screen_ = nullptr;
  // The session logs found by the last look; compared on every look to decide whether the watches
  // must be armed again.
  std::set<fs::path> logs_;
  // The view lines last drawn, header excluded.
  std::vector<std::string> shown_;
  // Each slug's last told line.
  std::map<std::string, std::string> told_;
  bool first_ = true;
};

int watch_body(const std::optional<std::string>& slug) {
  const fs::path repo_root = groundwork::get_repo_root();
  // The slug is checked against the ledger's rule before watching, and an invalid one fails with
  // that rule in the message.
  if (slug && !services::ledger_engine::is_valid_slug(*slug)) {
    throw cli::CommandError("invalid slug: " + base::quoted_form(*slug) + " (" +
                            std::string(services::ledger_engine::SLUG_RULE) + ")");
  }
  return Run(repo_root, slug).go();
}

}  // namespace

// The sessions are not used. The cost is the change's telemetry from its ledger records, from the
// change's start up to now in milliseconds.
std::optional<watch::CostSoFar> cost_so_far(const fs::path& repo_root, const std::string& slug,
                                            const std::vector<BoundSession>& /*sessions*/) {
  try {
    const std::vector<services::ledger_engine::LedgerRecord> records =
        services::ledger_engine::read(repo_root, slug);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 base::clock().now().time_since_epoch())
                                 .count();
    return watch::CostSoFar{
        services::change_cost::change_telemetry(
            repo_root, records, services::change_cost::change_started_ms(repo_root, slug, records),
            now, {.slug = slug}),
        {}};
  } catch (const std::exception&) {
    return std::nullopt;  // a change whose cost cannot be read shows it unknown
  }
}

std::string change_line(const watch::WatchedChange& change) {
  // An unreadable change gives only its slug and the reason.
  if (change.unreadable) return change.slug + "  unreadable: " + said(*change.unreadable);
  return change.slug + "  loop " + said(loop_text(change)) + "  milestones " +
         milestones_text(change) + "  gate " + said(gate_text(change)) + "  sessions " +
         said(sessions_text(change.sessions)) + "  tokens " + tokens_text(change.cost) + "  cost " +
         cost_text(change.cost);
}

std::vector<std::string> view_lines(const watch::Look& look, const std::optional<std::string>& only,
                                    std::optional<std::size_t> width, bool colour, bool ascii) {
  // With no change, one dim line is returned, naming the slug when --slug was given.
  if (look.changes.empty()) {
    const std::string text =
        only ? "change " + *only + " is not in flight" : std::string("No change in flight.");
    return {output::render_markup("  [dim]" + output::escape(text) + "[/dim]", colour)};
  }
  table::Table shown;
  for (const char* header : {"Change", "Loop", "Milestones", "Gate", "Sessions", "Tokens", "Cost"})
    shown.add_column(header);
  for (const watch::WatchedChange& change : look.changes) {
    const std::string slug = "[bold]" + output::escape(change.slug) + "[/bold]";
    if (change.unreadable) {
      // Unreadable rows fill the first four columns, with the reason in the Gate column.
      shown.add_row({slug, "", "",
                     "[red]unreadable: " + output::escape(said(*change.unreadable)) + "[/red]"});
      continue;
    }
    // Green only when the chain holds, nothing is unmet and the review is not capped.
    const bool met = change.chain_ok && change.gate.unmet.empty() && !change.gate.capped;
    shown.add_row({slug, output::escape(said(loop_text(change))),
                   output::escape(milestones_text(change)),
                   std::string(met ? "[green]" : "[yellow]") +
                       output::escape(said(gate_text(change))) + "[/]",
                   output::escape(said(sessions_text(change.sessions))), tokens_text(change.cost),
                   cost_text(change.cost)});
  }
  std::vector<std::string> lines;
  // The table is rendered to one string and split back into lines so that show can compare and cut
  // them line by line.
  const std::string text = table::render(shown, colour, width, ascii);
  for (std::string_view line : base::split_lines(text)) lines.emplace_back(line);
  return lines;
}

cli::Command watch_command() {
  cli::Command cmd("watch",
                   "The changes in flight, live: loop, milestones, gate, sessions, tokens and "
                   "cost, redrawn as they change; q or Ctrl-C ends it.");
  cmd.lasting();
  // Completion offers the slugs in flight, looked up live.
  cmd.option({"--slug"}).offers_live(&groundwork::slugs_in_flight).help("Watch this change alone.");
  cmd.callback([](cli::Context& ctx) {
    const std::optional<std::string> slug = ctx.text("slug");
    return watch_body(slug);
  });
  return cmd;
}

}  // namespace velmor::commands::loop_watch
