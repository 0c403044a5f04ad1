#pragma once
// One entry of a Claude Code session log, checked and picked apart in a single pass over its
// bytes: no tree of the line is built, and the long texts (messages, tool output) are only
// looked through. Shared by the source files of the Claude Code adapter only.
//
// The line is accepted exactly when parse_json reads it as an object: the same grammar (NaN
// and the infinities included, bad UTF-8 inside strings allowed, the same depth limit). The
// members the walk reads are kept as their text in the line; a repeated key takes its last
// value, as parse_json does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::agents::claude_link::detail {

// A value's text as it stands in the line (a string with its quotes); empty when absent.
struct Raw {
  std::string_view text;
  bool escaped = false;  // a string holding a backslash
  explicit operator bool() const { return !text.empty(); }
};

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
struct SkimBlock {
  Raw type;
  Raw name;
  Raw id;
  Raw tool_use_id;
  std::optional<bool> is_error;
  bool input_object = false;
  Raw inputs[kInputCount];
};

struct SkimEntry {
  Raw type;        // a string
  Raw request_id;  // a string
  bool message_object = false;
  Raw message_id;  // a string
  Raw model;       // a string
  bool usage_object = false;
  std::string_view usage;   // the usage object's text
  Raw counts[kUsageCount];  // the four members of usage, any value, when present
  bool content_array = false;
  std::vector<SkimBlock> blocks;  // the objects of `content`, in order; others are left out

  void clear();
};

// Reads the JSON object that starts at `begin` (its "{"), reading no further than `end`.
// True when it is well formed, with `after` just past its closing "}" and `entry` filled.
// What follows the object is not looked at. A line ends at LF or CR, so neither is white space
// here (inside a string it is a raw control character): the object ends with its line.
bool skim_object(const char* begin, const char* end, const char*& after, SkimEntry& entry);

// The text of a string value as parse_json decodes it: the bytes between the quotes when
// they hold no escape and are valid UTF-8, else the decoded text, kept in `scratch`.
std::string_view text_of(const Raw& raw, std::string& scratch);

}  // namespace velmor::agents::claude_link::detail
