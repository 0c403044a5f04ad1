#include "velmor/cli/manual.hpp"

#include <cstdio>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/cli/help_text.hpp"

namespace velmor::cli::manual {

namespace {

using base::join;

// Long enough for a command's first sentence.
constexpr std::size_t kSentence = 240;

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A help text as its help page shows it: cleaned, its markup rendered, cut at a form feed.
std::string shown_help(std::string_view help) {
  std::string text = help_text::render_doc_markup(help_text::clean_doc(help));
  if (const std::size_t ff = text.find('\f'); ff != std::string::npos) text.resize(ff);
  return text;
}

// Paragraphs as roff: filled text, or kept as written after a "\b" line.
std::string paragraphs(std::string_view text) {
  std::string out;
  std::vector<std::vector<std::string_view>> blocks(1);
  for (std::string_view line : base::split_lines(text)) {
    if (base::is_blank(line)) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    blocks.back().push_back(line);
  }
  for (const auto& block : blocks) {
    if (block.empty()) continue;
    if (base::strip(block.front()) == "\b") {
      out += ".PP\n.nf\n";
      for (std::size_t i = 1; i < block.size(); ++i) out += roff_escape(block[i]) + "\n";
      out += ".fi\n";
      continue;
    }
    out += ".PP\n";
    for (std::string_view line : block) out += roff_escape(base::strip(line)) + "\n";
  }
  return out;
}

std::string bold(std::string_view text) { return "\\fB" + roff_escape(text) + "\\fR"; }

// The options of a command, one tagged paragraph each, and the values its arguments take.
std::string options_of(const Command& command, bool with_help) {
  std::string out;
  for (const Param* param : help_params(command)) {
    if (param->is_hidden()) continue;
    // Every command takes --help; the root's entry says so once.
    if (!with_help && param->is_help()) continue;
    if (param->kind() == Param::Kind::argument) {
      const std::vector<std::string> values = param->known_values();
      if (values.empty()) continue;
      out += ".TP\n" + bold(value_name(*param)) + "\n" +
             roff_escape("One of: " + join(values, ", ") + ".") + "\n";
      continue;
    }
    const auto row = option_help(*param);
    if (!row) continue;
    // A long list of choices ("[a|b|...]") may break after each "|": unbroken it overruns a line
    // of 80 columns, and troff warns.
    std::string name = bold(row->first);
    for (std::size_t at = name.find('|'); at != std::string::npos; at = name.find('|', at + 3))
      name.insert(at + 1, "\\:");
    out += ".TP\n" + name + "\n";
    std::string help = row->second;
    const std::vector<std::string> values = param->known_values();
    if (!values.empty() && param->value_type() != ValueType::choice) {
      help += (help.empty() ? "" : " ") + std::string("Known values: ") + join(values, ", ") + ".";
    }
    if (!help.empty()) out += roff_escape(base::strip(help)) + "\n";
  }
  return out;
}

void command_entry(std::string& out, const Command& command, const std::string& path,
                   bool heading) {
  if (heading) {
    out += ".SS \"" + roff_escape(path) + "\"\n";
  }
  out += ".PP\n" + bold(path) + " " + roff_escape(usage_arguments(command)) + "\n";
  const std::string help = shown_help(command.help_text());
  if (!help.empty()) out += paragraphs(help);
  out += options_of(command, false);
  for (const std::string& name : command.list_commands()) {
    const Command* sub = command.get_command(name);
    if (sub == nullptr || sub->is_hidden()) continue;
    command_entry(out, *sub, path + " " + name, true);
  }
}

}  // namespace

std::string roff_escape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char32_t cp : base::to_code_points(base::decode_utf8_lossy(text))) {
    // A control character at the start of a line would make it a request.
    if (line_start && (cp == U'.' || cp == U'\'')) out += "\\&";
    line_start = cp == U'\n';
    if (cp == U'\\') {
      out += "\\e";
    } else if (cp == U'-') {
      out += "\\-";
    } else if (cp >= 0x80) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out += static_cast<char>(cp);
    }
  }
  return out;
}

std::string page(const Command& root, const Page& page) {
  const std::string& prog = page.program;
  std::string out;
  out +=
      ".\\\" Written by `" + roff_escape(prog) + " manual`; edit the help texts, not this file.\n";
  out += ".TH " + upper_ascii(prog) + " 1 \"\" \"" + roff_escape(prog + " " + page.version) +
         "\" \"User Commands\"\n";
  // Command names and values are never split at the end of a line, and lines are not stretched
  // to the right margin (a long option row broken in its list of choices would be spread apart).
  out += ".nh\n.ad l\n";
  const std::string summary = page.summary.empty() ? short_help(root, kSentence) : page.summary;
  out += ".SH NAME\n" + roff_escape(prog) + " \\- " + roff_escape(summary) + "\n";
  out += ".SH SYNOPSIS\n" + bold(prog) + " " + roff_escape(usage_arguments(root)) + "\n";
  out += ".SH DESCRIPTION\n" + paragraphs(shown_help(root.help_text()));
  out += ".SH OPTIONS\n" + options_of(root, true);

  std::vector<std::pair<std::string, const Command*>> entries;
  for (const std::string& name : root.list_commands()) {
    const Command* sub = root.get_command(name);
    if (sub != nullptr && !sub->is_hidden()) entries.emplace_back(name, sub);
  }
  out += ".SH COMMANDS\n";
  for (const auto& [name, sub] : entries) {
    out +=
        ".TP\n" + bold(prog + " " + name) + "\n" + roff_escape(short_help(*sub, kSentence)) + "\n";
  }
  for (const auto& [name, sub] : entries) {
    out += ".SH \"" + roff_escape(upper_ascii(prog + " " + name)) + "\"\n";
    command_entry(out, *sub, prog + " " + name, false);
  }
  for (const Section& section : page.sections) {
    out += ".SH \"" + roff_escape(upper_ascii(section.title)) + "\"\n" + paragraphs(section.text);
  }
  return out;
}

}  // namespace velmor::cli::manual
