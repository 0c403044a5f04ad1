#include "velmor/display/output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>

#include "velmor/base/text.hpp"
#include "velmor/display/markdown.hpp"
#include "velmor/display/markup.hpp"

namespace velmor::display::output {

namespace {

using markup::Line;
using markup::Span;
using markup::Style;

// One lock for every console: the live watcher prints from more than one thread.
std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

Style style(std::string_view words) {
  if (words.empty()) return {};
  return markup::parse_style(words).value_or(Style{});
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

bool& data_run() {
  static bool on = false;
  return on;
}

void status(Status kind, std::string_view message) {
  const bool result = kind == Status::info || kind == Status::success;
  Console& target = result && !data_run() ? console() : err_console();
  target.write_line(render_status(kind, message, target.is_decorated()));
}

}  // namespace

bool wants_colour(const TerminalFacts& facts) {
  if (is_set(facts.no_color)) return false;
  if (is_set(facts.force_color)) return true;
  if (facts.term != nullptr && std::string_view(facts.term) == "dumb") return false;
  return facts.is_tty;
}

bool wants_colour_for_fd(int fd) {
  return wants_colour(TerminalFacts{::isatty(fd) == 1, std::getenv("NO_COLOR"), std::getenv("FORCE_COLOR"),
                                    std::getenv("TERM")});
}

std::optional<std::size_t> terminal_width(int fd) {
  if (const char* env = std::getenv("COLUMNS")) {
    if (auto parsed = base::parse_int(env); parsed && *parsed > 0)
      return static_cast<std::size_t>(*parsed);
  }
  winsize size{};
  if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return std::nullopt;
}

bool can_draw_boxes(const LocaleFacts& facts) {
  if (facts.term != nullptr && std::string_view(facts.term) == "dumb") return false;
  const char* locale = nullptr;
  for (const char* value : {facts.lc_all, facts.lc_ctype, facts.lang}) {
    if (is_set(value)) {
      locale = value;
      break;
    }
  }
  if (locale == nullptr) return false;
  const std::string lowered = base::lower(locale);
  return lowered.find("utf-8") != std::string::npos || lowered.find("utf8") != std::string::npos;
}

bool can_draw_boxes() {
  return can_draw_boxes(LocaleFacts{std::getenv("TERM"), std::getenv("LC_ALL"),
                                    std::getenv("LC_CTYPE"), std::getenv("LANG")});
}

Console::Console()
    : file_(stdout), colour_(wants_colour_for_fd(STDOUT_FILENO)), ascii_(!can_draw_boxes()) {}

Console::Console(std::FILE* file, bool colour) : file_(file), colour_(colour) {}

Console::Console(std::ostream& out, bool colour) : out_(&out), colour_(colour) {}

void Console::print() { write_line({}); }

void Console::print(std::string_view text) { write_line(render_markup(text, colour_)); }

void Console::print(const Table& table) {
  if (table.columns().empty()) return;
  write_line(table::render(table, colour_, width(), ascii_));
}

std::optional<std::size_t> Console::width() const {
  if (file_ == nullptr) return std::nullopt;
  return terminal_width(::fileno(file_));
}

void Console::write(std::string_view raw) {
  std::lock_guard<std::mutex> lock(output_mutex());
  put(raw);
  flush();
}

void Console::write_line(std::string_view rendered) {
  std::lock_guard<std::mutex> lock(output_mutex());
  put(rendered);
  put("\n");
  flush();
}

void Console::put(std::string_view bytes) {
  if (bytes.empty()) return;  // an empty view may hold no pointer at all
  if (out_ != nullptr) {
    out_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  } else {
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
  }
}

void Console::flush() {
  if (held_) return;
  if (out_ != nullptr) {
    out_->flush();
  } else {
    std::fflush(file_);
  }
}

HeldFlush::HeldFlush(Console& target) : target_(target), was_held_(target.held_) {
  target_.held_ = true;
}

HeldFlush::~HeldFlush() {
  target_.held_ = was_held_;
  std::lock_guard<std::mutex> lock(output_mutex());
  target_.flush();
}

Console& console() {
  static Console shared;
  return shared;
}

Console& err_console() {
  static Console shared = [] {
    Console made(stderr, wants_colour_for_fd(STDERR_FILENO));
    made.set_ascii(!can_draw_boxes());
    return made;
  }();
  return shared;
}

Console make_console() { return console(); }

bool is_decorated(const Console& target) { return target.is_decorated(); }

std::string escape(std::string_view text) { return markup::escape(text); }

std::string render_markup(std::string_view text, bool colour) { return markup::render(text, colour); }

std::string render_status(Status kind, std::string_view message, bool colour) {
  std::string_view mark = "•";
  Style mark_style = style("cyan");
  Style text_style;
  switch (kind) {
    case Status::info:
      break;
    case Status::success:
      mark = "✓";
      mark_style = style("green bold");
      break;
    case Status::warning:
      mark = "!";
      mark_style = style("yellow bold");
      text_style = style("yellow");
      break;
    case Status::error:
      mark = "✗";
      mark_style = style("red bold");
      text_style = style("red");
      break;
  }
  std::vector<Line> lines = markup::parse(message, text_style);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      lines[i].insert(lines[i].begin(), {Span{std::string(mark), mark_style}, Span{" ", {}}});
    } else {
      lines[i].insert(lines[i].begin(), Span{"  ", {}});
    }
  }
  return markup::render_lines(lines, colour);
}

void info(std::string_view message) { status(Status::info, message); }
void success(std::string_view message) { status(Status::success, message); }
void warning(std::string_view message) { status(Status::warning, message); }
void error(std::string_view message) { status(Status::error, message); }

DataRun::DataRun(bool on) : was_(data_run()) { data_run() = was_ || on; }
DataRun::~DataRun() { data_run() = was_; }
bool in_data_run() { return data_run(); }

std::string render_command_header(std::string_view title, bool colour) {
  Line line{Span{std::string(SPARK), style("cyan")}, Span{" ", {}}};
  for (const auto& piece : markup::literal(title, style("bold"))) {
    for (const auto& span : piece) line.push_back(span);
  }
  return markup::render_line(line, colour);
}

void command_header(std::string_view title) { command_header(title, console()); }

void command_header(std::string_view title, Console& target) {
  target.write_line(render_command_header(title, target.is_decorated()));
}

std::string render_panel(std::string_view text, std::string_view title, bool colour) {
  // A tab has no fixed width, and the right border must line up.
  std::string cleaned(text);
  std::replace(cleaned.begin(), cleaned.end(), '\t', ' ');
  std::vector<Line> body = markup::parse(cleaned);
  std::size_t content = 0;
  for (const auto& line : body) content = std::max(content, markup::line_width(line));

  // The title sits on the top border, so it must stay on one line.
  std::string one_line(title);
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  Line heading;
  for (const auto& piece : markup::parse(one_line)) heading.insert(heading.end(), piece.begin(), piece.end());
  std::size_t title_width = markup::line_width(heading);

  std::size_t inner = content + 2;
  if (title_width > 0) inner = std::max(inner, title_width + 4);

  std::vector<std::string> lines;
  if (title_width > 0) {
    std::size_t left = (inner - title_width - 2) / 2;
    std::size_t right = inner - title_width - 2 - left;
    lines.push_back("╭" + repeat("─", left) + " " + markup::render_line(heading, colour) + " " +
                    repeat("─", right) + "╮");
  } else {
    lines.push_back("╭" + repeat("─", inner) + "╮");
  }
  for (const auto& line : body) {
    std::size_t fill = inner - 2 - markup::line_width(line);
    lines.push_back("│ " + markup::render_line(line, colour) + std::string(fill, ' ') + " │");
  }
  lines.push_back("╰" + repeat("─", inner) + "╯");
  return base::join(lines, "\n");
}

void panel(std::string_view text, std::string_view title) {
  Console& target = console();
  target.write_line(render_panel(text, title, target.is_decorated()));
}

std::string render_section(std::string_view title, std::string_view body, const SectionOptions& options,
                           bool colour) {
  Style colour_style = style(options.color);
  std::vector<Line> heading = markup::literal(title, style("bold").combined(colour_style));
  std::size_t width = 0;
  for (const auto& line : heading) width = std::max(width, markup::line_width(line));
  heading.push_back(Line{Span{repeat("─", std::max<std::size_t>(width, 1)), colour_style}});

  std::string out = markup::render_lines(heading, colour);
  if (body.empty()) return out;
  out += '\n';
  if (options.is_markdown) {
    out += display::markdown::render(body, colour, options.markup);
  } else if (options.markup) {
    out += markup::render(body, colour);
  } else {
    out += markup::render_lines(markup::literal(body), colour);
  }
  return out;
}

void section_display(std::string_view title, std::string_view body, const SectionOptions& options) {
  Console& target = console();
  target.write_line(render_section(title, body, options, target.is_decorated()));
}

void section_display(std::string_view title, std::string_view body, std::string_view color, bool is_markdown,
                     bool markup) {
  section_display(title, body, SectionOptions{color, is_markdown, markup});
}

void markdown(std::string_view text) {
  Console& target = console();
  target.write_line(display::markdown::render(text, target.is_decorated()));
}

ScopedCapture::ScopedCapture(std::ostream& out, std::ostream& err, bool colour, bool ascii)
    : saved_out_(console()), saved_err_(err_console()) {
  console() = Console(out, colour);
  err_console() = Console(err, colour);
  console().set_ascii(ascii);
  err_console().set_ascii(ascii);
}

ScopedCapture::~ScopedCapture() {
  console() = saved_out_;
  err_console() = saved_err_;
}

}  // namespace velmor::display::output
