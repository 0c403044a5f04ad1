#pragma once
// Text rules of the help pages and messages: wrapping (the classic "textwrap" rules: break at
// white space and after hyphens inside words, over-long words cut), paragraphs that a line
// holding only "\b" keeps unwrapped, docstring clean-up, the one-line short help of a command,
// and "did you mean" suggestions. Lengths are code points.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::cli::help_text {

// The text with ESC [ ... letter sequences removed.
std::string strip_ansi(std::string_view text);
// Display length used for layout: code points of the text without ANSI sequences.
std::size_t term_len(std::string_view text);

// Tabs expanded to the next multiple of 8 columns (column reset at CR and LF).
std::string expand_tabs(std::string_view text);

// The pieces that wrapping may break between: runs of white space, words, and word parts
// ending in a hyphen ("dot-" of "dot-notation"), em-dashes ("--") between words.
std::vector<std::string> split_chunks(std::string_view text);

// Wraps `text` (its tabs expanded) into lines of at most `width` code points, indents included;
// white space at line ends is dropped, a word longer than a line is cut. With
// `preserve_paragraphs`, empty lines separate paragraphs; a paragraph keeps the indentation of its
// first line, and one whose first line is "\b" is printed as written (without the marker line).
std::string wrap_text(std::string_view text, long width, std::string_view initial_indent = {},
                      std::string_view subsequent_indent = {}, bool preserve_paragraphs = false);

// A help text as a docstring is cleaned: tabs expanded, the first line's leading white space
// and the common indentation of the other lines removed, blank lines at both ends dropped.
std::string clean_doc(std::string_view doc);

// A help text's own markup as the console shows it: a ".. deprecated::" directive becomes
// "Deprecated:", a ``literal`` loses its double backquotes.
std::string render_doc_markup(std::string_view text);

// The first paragraph condensed to at most `max_length` code points: cut after the first
// sentence that ends with "." in time (a "." inside parentheses, as in "(incl. x)", ends
// none), else words dropped and "..." added.
std::string make_short_help(std::string_view help, std::size_t max_length = 45);

// Up to `n` of `possibilities` that resemble `word` (similarity ratio at least `cutoff`),
// best first; ties in score go to the larger text.
std::vector<std::string> close_matches(std::string_view word,
                                       const std::vector<std::string>& possibilities,
                                       std::size_t n = 3, double cutoff = 0.6);

}  // namespace velmor::cli::help_text
