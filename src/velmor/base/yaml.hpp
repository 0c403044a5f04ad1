#pragma once
// YAML reading and writing over the one ordered value type.
//
// Reading types plain scalars by YAML 1.1 rules: yes/no/on/off/true/false in three
// casings, null as ~/null/empty, integers with 0x, 0b, leading-zero octal, "_" and
// base 60 (1:30), floats with a dot, .inf/.nan, and timestamps. Quoted and block
// scalars stay text. A duplicate key keeps the last value in the first position;
// merge keys (<<) apply. Only the standard tags are understood.
//
// Writing gives block style, indent 2, width 80, list items at their key's column,
// empty containers inline ("[]", "{}"), non-ASCII escaped inside double quotes, and
// every text quoted whenever reading it back would give anything but that text.
// The bytes are those other tools write for the same data (PyYAML's safe_dump with
// default_flow_style=False and allow_unicode=False), so the files can be shared with
// them: the same folding of long texts, the same choice of quotes, "? key" for keys of
// 123 characters or more and for the empty key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmor/base/json.hpp"

namespace velmor::base {

// The same alias json.hpp gives; repeated so this header stands on its own.
using Json = nlohmann::ordered_json;

enum class YamlStatus {
  ok,
  syntax_error,        // not YAML, bad UTF-8, a value its tag cannot hold (2024-02-30)
  multiple_documents,  // a second document follows the first
  unknown_tag,         // a tag outside the standard plain-data set (!foo, !!python/...)
};

struct YamlLoad {
  Json value;                           // null unless status is ok
  YamlStatus status = YamlStatus::ok;
  std::string message;                  // one line naming the fault and where; empty when ok
  bool ok() const noexcept { return status == YamlStatus::ok; }
  // The document as a mapping: an empty document is an empty one; nullopt when the load
  // failed or the document is no mapping.
  std::optional<Json> mapping() && {
    if (!ok()) return std::nullopt;
    if (value.is_null()) return Json::object();
    if (value.is_object()) return std::move(value);
    return std::nullopt;
  }
};

// Parses one document. Never throws (running out of memory included: that becomes a
// syntax_error). An empty stream, or one with only comments or "---", gives null.
//
// Value mapping:
//   null, bool, text as the plain types; integers that fit in int64 as integers,
//   larger ones as a number text of their exact decimal digits (see json.hpp), which
//   shows and writes back every digit; floats as double.
//   Mapping keys are always text: a key that reads as another type takes its text
//   form (null -> "null", true -> "true", 0x10 -> "16", 1.5 -> "1.5", a date as
//   written). A key that is a list or a mapping makes the document a syntax_error.
//   Timestamps: see below. A plain "<<" that is not a mapping key, and a plain "=",
//   stay text. !!binary, !!set, !!omap and !!pairs count as unknown tags.
//   An alias to a node that contains it, a repeated anchor, nesting deeper than 512
//   levels, and aliases or merges that expand beyond 250,000 extra values or 64 MiB
//   of extra text are SyntaxErrors.
YamlLoad load_yaml(std::string_view text) noexcept;

// The first key a mapping of the text holds twice, worded with its line ("found duplicate key
// 'summary' (line 4)"); nullopt when none is, or the text is no YAML. load_yaml keeps the last
// value of such a key: a reader for whom the file decides something refuses it instead.
std::optional<std::string> first_repeated_key(std::string_view text) noexcept;

// The member `key` of the mapping a YAML text holds, as load_yaml gives it, without building
// the other members where it can; nullopt when the text is no valid document, holds no
// mapping, or the mapping lacks the key. Never throws.
std::optional<Json> load_yaml_member(std::string_view text, std::string_view key) noexcept;

// load_yaml's value, save that the mappings `depth` levels below the root (the root is 0)
// may lack the keys not in `kept`: where it can, the reader leaves those unbuilt.
YamlLoad load_yaml_trimmed(std::string_view text, std::size_t depth,
                           const std::vector<std::string_view>& kept) noexcept;

// The mapping a YAML file holds, for readers of cached data that fail open: an empty
// mapping when the document is empty (no content, only comments, a lone "---", or null);
// nullopt when the file is missing, not a regular file, larger than `cap`, unreadable, not
// UTF-8, not one valid document, or holds anything but a mapping. Never throws.
inline constexpr std::uintmax_t kYamlFileCap = 256ull * 1024 * 1024;
std::optional<Json> load_yaml_mapping_file(const std::filesystem::path& path,
                                           std::uintmax_t cap = kYamlFileCap) noexcept;

enum class YamlKeyOrder { sorted, insertion };

// Writes one document ending in a line break, LF only. A plain scalar at the top
// level is followed by a "..." line, as other writers do. Text that is not valid
// UTF-8 is written with U+FFFD in place of the bad bytes; a binary value that is not
// a timestamp is written as null. Floats: 1.0, 1.0e+20, 1.5e-05, .inf, -.inf, .nan.
// Throws only std::bad_alloc.
std::string dump_yaml(const Json& value, YamlKeyOrder order);

// Dates and timestamps.
//
// A timestamp is a Json binary value whose subtype says date or datetime and whose
// bytes hold the scalar's text as it was written ("2024-01-01",
// "2024-01-01T10:00:00Z"). So is_string() is false for it, as it is in other YAML
// readers, while its text stays at hand for messages, ordering and JSON output.
// dump_yaml writes a date unquoted as "2024-01-01" and a datetime unquoted in the
// form "2024-01-01 10:00:00[.ffffff][+hh:mm]" that reads back as the same instant.
inline constexpr std::uint64_t kYamlDateSubtype = 0x64;      // 'd'
inline constexpr std::uint64_t kYamlDateTimeSubtype = 0x74;  // 't'

// A timestamp value from its text; nullopt when the text is not a valid YAML
// timestamp (wrong form, or a day or time that does not exist).
std::optional<Json> make_yaml_timestamp(std::string_view text);

bool is_yaml_timestamp(const Json& value) noexcept;
bool is_yaml_date(const Json& value) noexcept;      // "2024-01-01"
bool is_yaml_datetime(const Json& value) noexcept;  // with a time of day

// The text a timestamp was read or made from; empty for any other value.
std::string yaml_timestamp_text(const Json& value);

// A value of a loaded document as a line of text shows it: a date or time as it was written,
// anything else as text_form gives it (a text as itself, 42, True, None, ['a']).
std::string yaml_text_form(const Json& value);

// The word for a value's type as YAML-reading tools name it: "NoneType", "bool",
// "int", "float", "str", "list", "dict", "date", "datetime" ("bytes" for other
// binary values).
std::string yaml_kind_name(const Json& value);

}  // namespace velmor::base
