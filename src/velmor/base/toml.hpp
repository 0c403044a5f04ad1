#pragma once
// A TOML document read as its statements, for editing it as text: each table header and each
// key/value with the bytes it spans, so that a caller can take some out or put some in and leave
// every other byte as it was (comments, spacing, the order of everything).
//
// The reader takes TOML 1.0: tables, arrays of tables, bare, quoted and dotted keys, every
// string form, numbers, booleans, dates and times, arrays over several lines, inline tables;
// and it checks that no key or table is defined twice. Whatever it does not take it refuses
// with the reason, so that a caller never rewrites a file it cannot read back.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::base::toml {

using KeyPath = std::vector<std::string>;

struct Statement {
  enum class Kind { table, array_table, key_value };
  Kind kind = Kind::key_value;
  std::size_t begin = 0;   // the start of its first line
  std::size_t end = 0;     // past the line break ending its last line (or the text's end)
  KeyPath key;             // the header's path, or the key as written (dotted parts split)
  KeyPath table;           // for a key/value: the header it stands under ({} at the top)
  std::string_view value;  // for a key/value: its value's text as written
  // A key/value's value when it is a plain string (basic or literal, one line), decoded.
  std::optional<std::string> string_value;
  // A key/value's value when it is an inline table: its members that are plain strings.
  std::vector<std::pair<KeyPath, std::string>> inline_strings;

  // table + key for a key/value, key for a header.
  KeyPath path() const;
};

struct Document {
  std::vector<Statement> statements;  // in text order; blank and comment lines are in none
};

struct Parsed {
  std::optional<Document> document;
  std::string error;  // why it is not TOML as read here, with the line number
};

Parsed parse(std::string_view text);

// A basic string holding `text`, every character it needs escaped.
std::string quoted(std::string_view text);

// A key part as TOML writes it: bare when it can be, else quoted.
std::string key_part(std::string_view part);

}  // namespace velmor::base::toml
