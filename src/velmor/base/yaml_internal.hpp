#pragma once
// What the YAML reader and writer share: how a plain scalar resolves (the writer quotes a
// text that would read back as something else) and the fields of a timestamp.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/yaml.hpp"

namespace velmor::base::yaml_detail {

enum class Plain { null, bool_, int_, float_, timestamp, merge, value, str };

// A timestamp split into its fields.
struct Stamp {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0, micro = 0;
  bool has_tz = false;
  int tz_minutes = 0;  // signed offset from UTC
};

enum class StampForm {
  implicit,   // what a plain scalar must look like to be read as a timestamp
  explicit_,  // what !!timestamp accepts (month and day may have one digit without a time)
};

// Parses the timestamp syntax; nullopt when the text does not have the form. Field ranges
// are checked separately (check_stamp), since a form match with a bad day is an error,
// not a text.
std::optional<Stamp> parse_stamp(std::string_view s, StampForm form);
// True when the fields name a day and time that exist.
bool check_stamp(const Stamp& t);
// How a plain (unquoted) scalar's text resolves.
Plain resolve_plain(std::string_view s);
// The value of a plain scalar's text; nullopt where it is a merge key or a timestamp whose
// day or time does not exist.
std::optional<Json> plain_scalar_json(std::string_view text);

// The document read straight from its lines when it keeps to the block forms most files
// use (yaml_block.cpp); nullopt when it leaves them, and the event reader must decide.
std::optional<Json> read_block_document(std::string_view text);
// read_block_document with the mappings `depth` levels below the root holding only the keys
// in `kept`, the others read but not built.
std::optional<Json> read_block_trimmed(std::string_view text, std::size_t depth,
                                       const std::vector<std::string_view>& kept);
// The member `key` of the document's root mapping, read as read_block_document reads the
// whole without building the other members: whether the root is a mapping (or the document
// empty), and the member when it has one; nullopt where read_block_document gives nullopt.
std::optional<std::pair<bool, std::optional<Json>>> read_block_member(std::string_view text,
                                                                      std::string_view key);
// The document as the event reader alone reads it, without the line reader in front.
YamlLoad load_yaml_events(std::string_view text) noexcept;

}  // namespace velmor::base::yaml_detail
