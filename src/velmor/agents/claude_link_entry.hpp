#pragma once
// The members of a Claude Code log entry that the session walk reads, and nothing else. An entry
// is read where it lies (base/json_skim.hpp); one the shortcut declines is read with parse_json
// and its members written out anew as JSON text, so that the walk sees one form either way.
// Shared by the source files of the Claude Code adapter only.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/json_skim.hpp"

namespace velmor::agents::claude_link::detail {

// A member's JSON text (a string with its quotes); empty when absent.
using Raw = velmor::base::JsonSpan;

// The members of a tool call's input that the walk reads (tally, trace, written files).
enum Input : unsigned char {
  kCommand,
  kSkill,
  kKey,
  kFilePath,
  kNotebookPath,
  kPath,
  kPattern,
  kSubagentType,
  kDescription,
  kQuery,
  kInputCount
};
inline constexpr std::string_view kInputNames[kInputCount] = {
    "command", "skill",   "key",           "file_path",   "notebook_path",
    "path",    "pattern", "subagent_type", "description", "query"};

// The four usage counts, in the order of USAGE_TOKEN_KEYS.
inline constexpr int kUsageCount = 4;

// One object of a message's `content`. Texts are kept only when they are strings.
struct EntryBlock {
  Raw type;
  Raw name;
  Raw id;
  Raw tool_use_id;
  std::optional<bool> is_error;
  bool input_object = false;
  Raw inputs[kInputCount];
};

struct Entry {
  Raw type;        // a string
  Raw request_id;  // a string
  Raw timestamp;   // a string
  bool message_object = false;
  Raw message_id;  // a string
  Raw model;       // a string
  bool usage_object = false;
  std::string_view usage;   // the usage object's text
  Raw counts[kUsageCount];  // the four members of usage, any value, when present
  bool content_array = false;
  std::vector<EntryBlock> blocks;  // the objects of `content`, in order; others are left out
  std::deque<std::string> owned;   // the texts of an entry read with parse_json

  void clear();
};

enum class EntryRead : unsigned char { entry, invalid, declined };

// What of an entry is wanted: all the walk reads, or only what counts the tokens of its message
// (the content's blocks are then passed over, still checked).
enum class EntryParts : unsigned char { all, usage };

// Reads the JSON object that starts at `begin` (its "{"), reading no further than `end`.
// entry when it is well formed, with `after` just past its closing "}" and `entry` filled;
// invalid when parse_json would refuse it; declined when only parse_json can tell. What follows
// the object is not looked at, and a line break where white space may stand is declined.
EntryRead read_entry(const char* begin, const char* end, const char*& after, Entry& entry,
                     EntryParts parts = EntryParts::all);

// The entry of a line parse_json read as an object.
void entry_of(const velmor::base::Json& line, Entry& entry);

// Whether a line (white space stripped) may hold a model call, without reading it: false only
// when it is one object, "{" to "}", whose text names no "usage", neither as such nor through
// an escape ("\u0075sage"), so that no member of it, read or not, is a usage. A line that is
// no whole object (cut short, damaged) may have been one.
bool may_hold_call(std::string_view line);

// The text of a string member as parse_json decodes it.
inline std::string_view text_of(const Raw& raw, std::string& scratch) {
  return velmor::base::json_span_text(raw, scratch);
}

}  // namespace velmor::agents::claude_link::detail
