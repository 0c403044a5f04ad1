#pragma once
// The manual page (roff, section 1) written from a command tree's help texts: the root's help
// and options, then one section per command or group under the root, with every command below
// it, its usage, help, options and the values its arguments are known to take.

#include <string>
#include <vector>

#include "velmor/cli/command_line.hpp"

namespace velmor::cli::manual {

// A section of plain text after the commands ("EXIT STATUS", "FILES"); paragraphs are separated
// by an empty line, and a paragraph whose first line is "\b" is kept as written.
struct Section {
  std::string title;
  std::string text;
};

struct Page {
  std::string program;  // "velmor"
  std::string version;  // shown in the page's footer
  std::string summary;  // after the name under NAME; the root's one-line help when empty
  std::vector<Section> sections;
};

std::string page(const Command& root, const Page& page);

// Text as roff shows it literally: backslashes, hyphens and a leading "." or "'" escaped.
std::string roff_escape(std::string_view text);

}  // namespace velmor::cli::manual
