#pragma once
// The terminal side of the command line: the streams of a run, echo, prompts and
// confirmations, and Ctrl-C. Apart from the parser, so that code which only prints, asks or
// watches for Ctrl-C (the bootstrap client) needs nothing of it.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::cli {

// Ends the command with "Aborted!" on standard error, exit status 1 (a prompt that got no
// answer, for example).
class Abort : public std::exception {
 public:
  const char* what() const noexcept override { return "Aborted!"; }
};

// Ctrl-C seen inside an InterruptScope. Not caught by the command: an empty line and "Aborted!"
// on standard error, exit status 130, as for an interrupt anywhere else (a prompt included).
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "Interrupted"; }
};

// Where a run reads its answers, and how wide its help is. It writes through the shared consoles
// of display/output (tests capture those).
struct Io {
  std::FILE* in = stdin;
  int columns = 0;  // help width from this; 0: COLUMNS, then the terminal, then 80
};

// The streams of the run in progress (the process's standard streams outside a run).
const Io& current_io();

// ---- output and prompts ------------------------------------------------------------------------

enum class Stream { out, err };
enum class Color { black, red, green, yellow, blue, magenta, cyan, white };

// Writes the text and a line end (unless `newline` is false) on the console of the stream and
// flushes. Style sequences are removed unless that console takes colour.
void echo(std::string_view text, Stream stream = Stream::out, bool newline = true);
// The text wrapped in terminal style sequences.
std::string style(std::string_view text, std::optional<Color> fg, bool bold = false);

// Asks on the standard output console and reads one line from standard input. An empty reply takes
// the default ("Question [default]: "); without a default the question is asked again. No input
// left (end of file) throws Abort; Ctrl-C ends the run with status 130 (inside an
// InterruptScope: throws Interrupted).
std::string prompt(std::string_view text, std::optional<std::string> default_value = std::nullopt);
// "Question [y/N]: " (or "[Y/n]"); y/yes and n/no in any case, empty takes the default, anything
// else prints "Error: invalid input" and asks again. No input left throws Abort.
bool confirm(std::string_view text, bool default_value = false);
// All of standard input, as text.
std::string read_all_input();
// The first line of standard input without its line end, reading no further than `limit` bytes:
// nullopt when the line is longer. Nothing after it is read.
std::optional<std::string> read_first_line(std::size_t limit);

// ---- Ctrl-C ------------------------------------------------------------------------------------

// Installs the process's Ctrl-C handling (done once by the entry point).
void install_interrupt_handler();

// While a scope lives, Ctrl-C only sets a flag (cleared when the scope starts) that the command
// checks. `interruptible_sleep` and poll() wake up at once; other blocking calls finish first.
// With `termination_signals`, SIGTERM, SIGHUP and SIGQUIT are recorded the same way for the
// scope's life, so a command that must put files back can do so before it ends.
class InterruptScope {
 public:
  explicit InterruptScope(bool termination_signals = false);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  int saved_mode_;
  bool termination_signals_;
  struct sigaction saved_term_ {};
  struct sigaction saved_hup_ {};
  struct sigaction saved_quit_ {};
};

// Whether Ctrl-C (or a recorded SIGTERM, SIGHUP or SIGQUIT) came since the innermost InterruptScope
// started.
bool interrupted();
// The number of the signal recorded since the innermost InterruptScope started; 0 when none.
int interrupt_signal();
// Throws Interrupted when Ctrl-C came.
void check_interrupt();
// Sleeps up to `seconds`; returns false when Ctrl-C cut the sleep short.
bool interruptible_sleep(double seconds);

// ---- keys ---------------------------------------------------------------------------------------

// Puts standard input into single-key mode (no line editing, no echo; Ctrl-C still interrupts)
// while it lives, when it is a terminal; the saved mode is restored (after pending output)
// however the scope ends. For live views that read one key at a time.
class KeyMode {
 public:
  KeyMode();
  ~KeyMode();
  KeyMode(const KeyMode&) = delete;
  KeyMode& operator=(const KeyMode&) = delete;
  bool active() const { return active_; }

 private:
  struct Saved;
  bool active_ = false;
  std::unique_ptr<Saved> saved_;
};

namespace detail {
// Makes `io` the streams of the run in progress (nullptr: the process's own); the previous
// ones are returned.
const Io* set_current_io(const Io* io);
}  // namespace detail

}  // namespace velmor::cli
