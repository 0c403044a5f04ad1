// libFuzzer target for the in-place reading of Claude Code log entries.
//
// Besides crashes and sanitizer reports it checks that a line is an entry exactly when
// parse_json reads it as an object, and that the texts taken from it (type, message id and
// model, request id, the blocks' names, tool-use ids and inputs) are what parse_json gives.
// The input is one line as the walk hands it over: no line break in it, white space stripped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmor/agents/claude_link_skim.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace skim = velmor::agents::claude_link::detail;
using velmor::base::Json;

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "property broken: %s\nline: %.*s\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

// The member `key` of `object` when it is a string, as parse_json read it.
const Json* text_member(const Json& object, const char* key) {
  const Json* value = velmor::base::find_member(object, key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

void same_text(const skim::Raw& raw, const Json* expected, const char* what,
               std::string_view line) {
  if (static_cast<bool>(raw) != (expected != nullptr)) fail(what, line);
  if (expected == nullptr) return;
  std::string scratch;
  if (skim::text_of(raw, scratch) != expected->get_ref<const std::string&>()) fail(what, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find_first_of("\n\r") != std::string_view::npos) return 0;
  if (line.empty() || line.front() != '{' || line.back() != '}') return 0;
  skim::SkimEntry entry;
  const char* after = nullptr;
  const bool read = skim::skim_object(line.data(), line.data() + line.size(), after, entry) &&
                    after == line.data() + line.size();
  const auto parsed = velmor::base::parse_json(line);
  const bool object = parsed && parsed->is_object();
  if (read != object) fail("acceptance differs from parse_json", line);
  if (!read) return 0;

  same_text(entry.type, text_member(*parsed, "type"), "type", line);
  same_text(entry.request_id, text_member(*parsed, "requestId"), "requestId", line);
  const Json* message = velmor::base::find_member(*parsed, "message");
  if (entry.message_object != (message != nullptr && message->is_object()))
    fail("message kind", line);
  if (!entry.message_object) return 0;
  same_text(entry.message_id, text_member(*message, "id"), "message id", line);
  same_text(entry.model, text_member(*message, "model"), "model", line);
  const Json* usage = velmor::base::find_member(*message, "usage");
  if (entry.usage_object != (usage != nullptr && usage->is_object())) fail("usage kind", line);
  if (entry.usage_object) {
    const auto again = velmor::base::parse_json(entry.usage);
    if (!again || velmor::base::dump_json(*again) != velmor::base::dump_json(*usage))
      fail("usage text", line);
  }
  const Json* content = velmor::base::find_member(*message, "content");
  if (entry.content_array != (content != nullptr && content->is_array()))
    fail("content kind", line);
  if (!entry.content_array) return 0;
  std::size_t at = 0;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    if (at >= entry.blocks.size()) fail("fewer blocks", line);
    const skim::SkimBlock& b = entry.blocks[at++];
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
    for (int i = 0; i < skim::kInputCount; ++i) {
      same_text(b.inputs[i], text_member(*input, std::string(skim::kInputNames[i]).c_str()),
                "input", line);
    }
  }
  if (at != entry.blocks.size()) fail("more blocks", line);
  return 0;
}
