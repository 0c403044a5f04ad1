// libFuzzer target for the reading of Claude Code log entries where they lie.
//
// Besides crashes and sanitizer reports it checks that the shortcut reads a line as an entry
// only when parse_json reads it as an object, calls it invalid only when parse_json refuses it,
// and that the texts taken from it (type, time, message id and model, request id, usage, the
// blocks' names, tool-use ids and inputs) are what parse_json gives; the same of the line read
// for its call alone (its content passed over), and that no line with a usage is one the walk
// for calls passes over unread; and the same of the entry made from parse_json's value, for the
// lines the shortcut declines. The input is one line as the
// walk hands it over: no line break in it, white space stripped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmor/agents/claude_link_entry.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace claude = velmor::agents::claude_link::detail;
using velmor::base::Json;

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "property broken: %s\nline: %.*s\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

// The member `key` of `object` when it is a string, as parse_json read it.
const Json* text_member(const Json& object, std::string_view key) {
  const Json* value = velmor::base::find_member(object, key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

void same_text(const claude::Raw& raw, const Json* expected, const char* what,
               std::string_view line) {
  if (static_cast<bool>(raw) != (expected != nullptr)) fail(what, line);
  if (expected == nullptr) return;
  std::string scratch;
  if (claude::text_of(raw, scratch) != expected->get_ref<const std::string&>()) fail(what, line);
}

// Any value as parse_json reads it again from the text kept.
void same_value(std::string_view text, const Json& expected, const char* what,
                std::string_view line) {
  const auto again = velmor::base::parse_json(text);
  if (!again || velmor::base::dump_json(*again) != velmor::base::dump_json(expected))
    fail(what, line);
}

constexpr const char* kCountNames[claude::kUsageCount] = {
    "input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"};

// What `entry` holds is what the walk would read from `parsed`; without its content when it was
// read for its call alone.
void check(const claude::Entry& entry, const Json& parsed, std::string_view line,
           bool with_content = true) {
  same_text(entry.type, text_member(parsed, "type"), "type", line);
  same_text(entry.request_id, text_member(parsed, "requestId"), "requestId", line);
  same_text(entry.timestamp, text_member(parsed, "timestamp"), "timestamp", line);
  const Json* message = velmor::base::find_member(parsed, "message");
  if (entry.message_object != (message != nullptr && message->is_object()))
    fail("message kind", line);
  if (!entry.message_object) return;
  same_text(entry.message_id, text_member(*message, "id"), "message id", line);
  same_text(entry.model, text_member(*message, "model"), "model", line);
  const Json* usage = velmor::base::find_member(*message, "usage");
  if (entry.usage_object != (usage != nullptr && usage->is_object())) fail("usage kind", line);
  if (entry.usage_object) {
    same_value(entry.usage, *usage, "usage text", line);
    for (int i = 0; i < claude::kUsageCount; ++i) {
      const Json* count = velmor::base::find_member(*usage, kCountNames[i]);
      if (static_cast<bool>(entry.counts[i]) != (count != nullptr)) fail("usage count", line);
      if (count != nullptr) same_value(entry.counts[i].text, *count, "usage count", line);
    }
  }
  if (usage != nullptr && usage->is_object() && !claude::may_hold_call(line))
    fail("a call passed over", line);
  if (!with_content) {
    if (entry.content_array) fail("content read for the calls alone", line);
    return;
  }
  const Json* content = velmor::base::find_member(*message, "content");
  if (entry.content_array != (content != nullptr && content->is_array()))
    fail("content kind", line);
  if (!entry.content_array) return;
  std::size_t at = 0;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    if (at >= entry.blocks.size()) fail("fewer blocks", line);
    const claude::EntryBlock& b = entry.blocks[at++];
    same_text(b.type, text_member(block, "type"), "block type", line);
    same_text(b.name, text_member(block, "name"), "block name", line);
    same_text(b.id, text_member(block, "id"), "block id", line);
    same_text(b.tool_use_id, text_member(block, "tool_use_id"), "tool_use_id", line);
    const Json* is_error = velmor::base::find_member(block, "is_error");
    const bool flag = is_error != nullptr && is_error->is_boolean();
    if (b.is_error.has_value() != flag || (flag && *b.is_error != is_error->get<bool>()))
      fail("is_error", line);
    const Json* input = velmor::base::find_member(block, "input");
    if (b.input_object != (input != nullptr && input->is_object())) fail("input kind", line);
    if (!b.input_object) continue;
    for (int i = 0; i < claude::kInputCount; ++i) {
      same_text(b.inputs[i], text_member(*input, claude::kInputNames[i]), "input", line);
    }
  }
  if (at != entry.blocks.size()) fail("more blocks", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find_first_of("\n\r") != std::string_view::npos) return 0;
  if (line.empty() || line.front() != '{' || line.back() != '}') return 0;
  claude::Entry entry;
  const char* after = nullptr;
  const char* const end = line.data() + line.size();
  claude::EntryRead read = claude::read_entry(line.data(), end, after, entry);
  if (read == claude::EntryRead::entry && after != end) read = claude::EntryRead::invalid;
  const auto parsed = velmor::base::parse_json(line);
  const bool object = parsed && parsed->is_object();
  if (read == claude::EntryRead::entry && !object) fail("an entry parse_json refuses", line);
  if (read == claude::EntryRead::invalid && object) fail("an object called invalid", line);
  // Read for its call alone, the same line is no other line.
  claude::Entry call;
  const char* call_after = nullptr;
  claude::EntryRead call_read =
      claude::read_entry(line.data(), end, call_after, call, claude::EntryParts::usage);
  if (call_read == claude::EntryRead::entry && call_after != end)
    call_read = claude::EntryRead::invalid;
  if (call_read == claude::EntryRead::entry && !object) fail("a call parse_json refuses", line);
  if (call_read == claude::EntryRead::invalid && object) fail("a call called invalid", line);
  if (!object) return 0;
  if (read == claude::EntryRead::entry) check(entry, *parsed, line);
  if (call_read == claude::EntryRead::entry) check(call, *parsed, line, false);
  claude::entry_of(*parsed, entry);
  check(entry, *parsed, line);
  return 0;
}
