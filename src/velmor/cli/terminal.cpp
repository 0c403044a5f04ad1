#include "velmor/cli/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/cli/help_text.hpp"
#include "velmor/display/output.hpp"

namespace velmor::cli {

// ---- output and prompts ------------------------------------------------------------------------

namespace {

const Io& default_io() {
  static const Io io;
  return io;
}
const Io* g_io = nullptr;

volatile std::sig_atomic_t g_interrupt_mode = 0;  // 0: abort, 1: abort at a prompt, 2: record
volatile std::sig_atomic_t g_interrupted = 0;
constexpr std::sig_atomic_t kAbort = 0;
constexpr std::sig_atomic_t kAbortAtPrompt = 1;
constexpr std::sig_atomic_t kRecord = 2;

void on_interrupt(int signal) {
  if (g_interrupt_mode == kRecord) {
    g_interrupted = signal;
    return;
  }
  // At a prompt the cursor already sits after the question; elsewhere start a fresh line.
  static const char kMessage[] = "\nAborted!\n";
  const char* text = g_interrupt_mode == kAbortAtPrompt ? kMessage + 1 : kMessage;
  const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)written;
  // 128 + SIGINT, as a shell reports a command Ctrl-C ended.
  ::_exit(128 + SIGINT);
}

// SIGTERM, SIGHUP and SIGQUIT inside a scope that records them; outside one they end the
// process as they would have.
void on_termination(int signal) {
  if (g_interrupt_mode == kRecord) {
    g_interrupted = signal;
    return;
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Prompt mode for the duration of a read, unless a scope records Ctrl-C.
class PromptMode {
 public:
  PromptMode() : saved_(g_interrupt_mode) {
    if (saved_ == kAbort) g_interrupt_mode = kAbortAtPrompt;
  }
  ~PromptMode() { g_interrupt_mode = saved_; }
  PromptMode(const PromptMode&) = delete;
  PromptMode& operator=(const PromptMode&) = delete;

 private:
  std::sig_atomic_t saved_;
};

// Writes the question, reads one line without its line end; no line at all throws Abort.
std::string ask(std::string_view question) {
  const Io& io = current_io();
  std::string shown(question);
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  shown += ' ';
  display::output::console().write(shown);
  PromptMode mode;
  std::string line;
  bool got_any = false;
  while (true) {
    const int c = std::fgetc(io.in);
    if (c == EOF) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (g_interrupt_mode == kRecord && g_interrupted != 0) throw Interrupted();
  if (!got_any) throw Abort();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

void echo(std::string_view text, Stream stream, bool newline) {
  display::output::Console& target =
      stream == Stream::out ? display::output::console() : display::output::err_console();
  std::string out(text);
  if (newline) out += '\n';
  if (!target.is_decorated()) out = help_text::strip_ansi(out);
  target.write(out);
}

std::string style(std::string_view text, std::optional<Color> fg, bool bold) {
  std::string out;
  if (fg) out += "\x1b[" + std::to_string(30 + static_cast<int>(*fg)) + "m";
  if (bold) out += "\x1b[1m";
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string prompt(std::string_view text, std::optional<std::string> default_value) {
  std::string question(text);
  if (default_value) question += " [" + *default_value + "]";
  question += ": ";
  while (true) {
    std::string reply = ask(question);
    if (!reply.empty()) return reply;
    if (default_value) return *default_value;
  }
}

bool confirm(std::string_view text, bool default_value) {
  const std::string question = std::string(text) + (default_value ? " [Y/n]: " : " [y/N]: ");
  while (true) {
    const std::string reply = base::lower(base::strip(ask(question)));
    if (reply == "y" || reply == "yes") return true;
    if (reply == "n" || reply == "no") return false;
    if (reply.empty()) return default_value;
    echo("Error: invalid input");
  }
}

std::string read_all_input() {
  std::string out;
  char buffer[8192];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, current_io().in)) > 0) out.append(buffer, n);
  return out;
}

std::optional<std::string> read_first_line(std::size_t limit) {
  std::string line;
  while (true) {
    const int c = std::fgetc(current_io().in);
    if (c == EOF || c == '\n') break;
    if (line.size() == limit) return std::nullopt;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---- Ctrl-C ------------------------------------------------------------------------------------

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
}

InterruptScope::InterruptScope(bool termination_signals)
    : saved_mode_(g_interrupt_mode), termination_signals_(termination_signals) {
  g_interrupted = 0;
  g_interrupt_mode = kRecord;
  if (termination_signals_) {
    struct sigaction action {};
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &saved_term_);
    ::sigaction(SIGHUP, &action, &saved_hup_);
    ::sigaction(SIGQUIT, &action, &saved_quit_);
  }
}

InterruptScope::~InterruptScope() {
  if (termination_signals_) {
    ::sigaction(SIGTERM, &saved_term_, nullptr);
    ::sigaction(SIGHUP, &saved_hup_, nullptr);
    ::sigaction(SIGQUIT, &saved_quit_, nullptr);
  }
  g_interrupt_mode = static_cast<std::sig_atomic_t>(saved_mode_);
}

bool interrupted() { return g_interrupted != 0; }

int interrupt_signal() { return static_cast<int>(g_interrupted); }

void check_interrupt() {
  if (interrupted()) throw Interrupted();
}

bool interruptible_sleep(double seconds) {
  if (seconds <= 0 || interrupted()) return !interrupted();
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(seconds);
  remaining.tv_nsec = static_cast<long>((seconds - static_cast<double>(remaining.tv_sec)) * 1e9);
  while (::nanosleep(&remaining, &remaining) != 0) {
    if (errno != EINTR || interrupted()) break;
  }
  return !interrupted();
}

const Io& current_io() { return g_io != nullptr ? *g_io : default_io(); }

const Io* detail::set_current_io(const Io* io) { return std::exchange(g_io, io); }

// ---- keys ---------------------------------------------------------------------------------------

struct KeyMode::Saved {
  termios attrs{};
};

KeyMode::KeyMode() {
  if (::isatty(STDIN_FILENO) == 0) return;
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(STDIN_FILENO, &saved->attrs) != 0) return;
  termios cbreak = saved->attrs;
  cbreak.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  cbreak.c_cc[VMIN] = 1;
  cbreak.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &cbreak) != 0) return;
  saved_ = std::move(saved);
  active_ = true;
}

KeyMode::~KeyMode() {
  if (active_ && saved_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_->attrs);
}

}  // namespace velmor::cli
