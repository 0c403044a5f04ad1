#pragma once
// The console every command prints through.
//
// Texts handed to it carry inline markup: "[bold]x[/bold]", "[dim]", "[red]", "[green bold]",
// "[/]" closes the last open tag, "\[" is a literal bracket and "\\" a literal backslash. A
// bracketed text that is not a style ("[disabled]", "[1, 2]") prints as written; a closer with
// nothing to close prints nothing. Outside values go through `escape` before they are placed
// in a markup line.
//
// Colour: only when the stream is a terminal; never when NO_COLOR is set and non-empty or
// TERM=dumb; always when FORCE_COLOR is set and non-empty (NO_COLOR wins over FORCE_COLOR).
// Plain output is the text with the tags removed. Text never wraps; tables fit the width of
// the terminal they print to (see `terminal_width`), and off a terminal print whole.
//
// Streams: this module owns standard output and standard error; nothing else in velmor writes
// to them. Results go to standard output, diagnostics to standard error, in every command:
// `console()` and `make_console()` print to standard output, `err_console()` to standard error;
// the status lines of `info` and `success` say what a command did and go to standard output,
// those of `warning` and `error` to standard error, as do the command line's usage errors. In a
// run that prints data for programs (--json, see `DataRun`) standard output carries that data
// alone, and `info` and `success` go to standard error as well.

#include <cstddef>
#include <cstdio>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/display/table.hpp"

namespace velmor::display::output {

using table::Column;
using table::Justify;
using table::Padding;
using table::Table;

inline constexpr std::string_view GLINT = "◆";
inline constexpr std::string_view SPARK = "✦";

// What the colour decision looks at; a null pointer is an unset variable.
struct TerminalFacts {
  bool is_tty = false;
  const char* no_color = nullptr;
  const char* force_color = nullptr;
  const char* term = nullptr;
};
bool wants_colour(const TerminalFacts& facts);
// The decision for a file descriptor, from isatty and the process environment.
bool wants_colour_for_fd(int fd);

// The width output on `fd` should fit: COLUMNS when it is a positive number, else the size of
// the terminal `fd` is; nullopt for a pipe or a file without COLUMNS.
std::optional<std::size_t> terminal_width(int fd);

// Whether the terminal can draw box characters: not under TERM=dumb, and only in a UTF-8 locale
// (the first set of LC_ALL, LC_CTYPE and LANG names UTF-8; none set is the C locale). A null
// pointer is an unset variable.
struct LocaleFacts {
  const char* term = nullptr;
  const char* lc_all = nullptr;
  const char* lc_ctype = nullptr;
  const char* lang = nullptr;
};
bool can_draw_boxes(const LocaleFacts& facts);
// The decision from the process environment.
bool can_draw_boxes();

// Prints through stdio (standard output and error), or into a caller's stream in tests;
// iostreams are never built for the process's own streams, which keeps them out of start-up.
class Console {
 public:
  // Standard output, colour decided from fd 1.
  Console();
  // A stdio stream or any std::ostream; `colour` fixed by the caller.
  Console(std::FILE* file, bool colour);
  Console(std::ostream& out, bool colour);
  // Tables drawn in ASCII alone (see can_draw_boxes); the process's own consoles decide it
  // from the environment.
  void set_ascii(bool ascii) { ascii_ = ascii; }
  bool ascii() const { return ascii_; }

  void print();                       // one empty line
  void print(std::string_view text);  // markup rendered, line ended
  void print(const char* text) { print(std::string_view(text)); }
  void print(const std::string& text) { print(std::string_view(text)); }
  void print(const Table& table);
  // Text already rendered for this console (see the render_ functions); the line is ended.
  void write_line(std::string_view rendered);
  // Bytes as they are: no markup, no line end added. Flushed, like every write.
  void write(std::string_view raw);

  bool is_decorated() const { return colour_; }
  // The width tables fit on this console: none for a caller's std::ostream.
  std::optional<std::size_t> width() const;

 private:
  friend class HeldFlush;
  void put(std::string_view bytes);
  void flush();

  std::FILE* file_ = nullptr;    // the process's stream, or
  std::ostream* out_ = nullptr;  // a caller's
  bool colour_;
  bool ascii_ = false;
  bool held_ = false;  // see HeldFlush
};

// While one lives, what `target` prints stays in its stream's buffer until the buffer is full
// or the hold ends, instead of being flushed line by line: for a command that prints a line
// per record of a long ledger. Flushes when it ends.
class HeldFlush {
 public:
  explicit HeldFlush(Console& target);
  ~HeldFlush();
  HeldFlush(const HeldFlush&) = delete;
  HeldFlush& operator=(const HeldFlush&) = delete;

 private:
  Console& target_;
  bool was_held_;
};

// The shared console on standard output, made on first use.
Console& console();
// The shared console for status lines (standard error).
Console& err_console();
// A new console bound like the shared one (standard output, or a test's buffer).
Console make_console();

// True when the console renders styles, false for plain output.
bool is_decorated(const Console& target);
inline bool is_decorated() { return console().is_decorated(); }

// The text with every markup bracket escaped, so that it prints literally.
std::string escape(std::string_view text);

// Status lines: a mark, one space, the message (markup allowed). `info` and `success` on
// standard output (standard error during a data run), `warning` and `error` on standard error.
void info(std::string_view message);
void success(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);

// While one lives, the run prints data for programs on standard output (a --json run), so the
// status lines of `info` and `success` go to standard error.
class DataRun {
 public:
  explicit DataRun(bool on = true);
  ~DataRun();
  DataRun(const DataRun&) = delete;
  DataRun& operator=(const DataRun&) = delete;

 private:
  bool was_;
};
// Whether a data run is on.
bool in_data_run();

// The header line of a command view, e.g. "state impact".
void command_header(std::string_view title);
void command_header(std::string_view title, Console& target);

// The text (markup allowed, lines joined by '\n') in a rounded box carrying the title.
void panel(std::string_view text, std::string_view title = {});

// A titled section. `markup` renders the body's tags (otherwise they print literally);
// `is_markdown` reads the body as markdown, with tags in its text rendered when `markup`.
struct SectionOptions {
  std::string_view color = "cyan";
  bool is_markdown = false;
  bool markup = true;
};
void section_display(std::string_view title, std::string_view body, const SectionOptions& options);
void section_display(std::string_view title, std::string_view body, std::string_view color = "cyan",
                     bool is_markdown = false, bool markup = true);

// Markdown rendered on the shared console.
void markdown(std::string_view text);

// Renderers behind the printers, so tests compare text. No final line break.
std::string render_markup(std::string_view text, bool colour);
enum class Status { info, success, warning, error };
std::string render_status(Status kind, std::string_view message, bool colour);
std::string render_command_header(std::string_view title, bool colour);
std::string render_panel(std::string_view text, std::string_view title, bool colour);
std::string render_section(std::string_view title, std::string_view body, const SectionOptions& options,
                           bool colour);

// Tests: point the shared consoles at buffers with colour fixed; restores them when it ends.
class ScopedCapture {
 public:
  ScopedCapture(std::ostream& out, std::ostream& err, bool colour, bool ascii = false);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

 private:
  Console saved_out_;
  Console saved_err_;
};

}  // namespace velmor::display::output
