/*
 * Fills an Entry with the members of one log line that the session walk reads, in two ways that
 * yield the same shape. EntryReader walks the raw bytes with JsonSkim and records where each
 * wanted member lies. EntryFromJson takes a line already parsed into Json and writes each wanted
 * member back out as JSON text, stored in entry.owned. read_entry and entry_of both clear the
 * entry before filling it, and read_entry says whether the line was read, rejected or declined.
 * may_hold_call is a byte scan that rules out lines that cannot contain a usage member.
 */
#include "velmor/agents/claude_link_entry.hpp"

#include "velmor/base/byte_scan.hpp"

namespace velmor::agents::claude_link::detail {

namespace {

using velmor::base::Json;
using velmor::base::JsonSkim;

// `name` is the literal `word`; its length is known when compiled, so the test unrolls into a
// few byte compares instead of a call.
template <std::size_t N>
bool is(std::string_view name, const char (&word)[N]) {
  // N counts the literal's closing NUL, so "type" (N = 5) matches only a four-byte name.
  if (name.size() != N - 1) return false;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (name[i] != word[i]) return false;
  }
  return true;
}

// The member of a usage object that `name` is, or -1.
int count_index(std::string_view name) {
  // The indexes follow kCountNames, so counts[i] names the same member whichever reader filled it.
  if (is(name, "input_tokens")) return 0;
  if (is(name, "cache_creation_input_tokens")) return 1;
  if (is(name, "cache_read_input_tokens")) return 2;
  if (is(name, "output_tokens")) return 3;
  return -1;
}

constexpr std::string_view kCountNames[kUsageCount] = {
    "input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"};

// The member of a tool input that `name` is, or -1.
int input_index(std::string_view name) {
  // Switching on length first means most names fail without any byte compare; a five-byte name
  // such as "query" is tried only against "skill" and "query".
  switch (name.size()) {
    case 3: return is(name, "key") ? kKey : -1;
    case 4: return is(name, "path") ? kPath : -1;
    case 5: return is(name, "skill") ? kSkill : is(name, "query") ? kQuery : -1;
    case 7: return is(name, "command") ? kCommand : is(name, "pattern") ? kPattern : -1;
    case 9: return is(name, "file_path") ? kFilePath : -1;
    case 11: return is(name, "description") ? kDescription : -1;
    case 13:
      return is(name, "notebook_path")   ? kNotebookPath
             : is(name, "subagent_type") ? kSubagentType
                                         : -1;
    default: return -1;
  }
}

// The walk's members picked out of a line as it is read; a member named twice keeps its last
// value, as parse_json does.
class EntryReader {
 public:
  EntryReader(const char* begin, const char* end, Entry& entry, EntryParts parts)
      : json_(begin, end), entry_(entry), parts_(parts) {}

  bool read() {
    // Unknown members are still passed over with skip, so the whole line is checked even where
    // nothing is kept.
    return json_.object([&](std::string_view name) {
      if (is(name, "type")) return json_.take_string(entry_.type);
      if (is(name, "message")) return message();
      if (is(name, "requestId")) return json_.take_string(entry_.request_id);
      if (is(name, "timestamp")) return json_.take_string(entry_.timestamp);
      return json_.skip();
    });
  }

  const JsonSkim& json() const { return json_; }

 private:
  // Every message-derived field is reset before reading, so a second "message" member fully
  // replaces the first. A non-object message leaves message_object false.
  bool message() {
    entry_.message_object = false;
    entry_.message_id = {};
    entry_.model = {};
    clear_usage();
    entry_.content_array = false;
    entry_.blocks.clear();
    if (json_.next() != '{') return json_.skip();
    entry_.message_object = true;
    return json_.object([&](std::string_view name) {
      if (is(name, "id")) return json_.take_string(entry_.message_id);
      if (is(name, "model")) return json_.take_string(entry_.model);
      if (is(name, "usage")) return usage();
      // With EntryParts::usage the content is skipped rather than split into blocks, which keeps
      // blocks empty and content_array false.
      if (is(name, "content") && parts_ == EntryParts::all) return content();
      return json_.skip();
    });
  }

  void clear_usage() {
    entry_.usage_object = false;
    entry_.usage = {};
    for (Raw& count : entry_.counts) count = {};
  }

  bool usage() {
    clear_usage();
    if (json_.next() != '{') return json_.skip();
    // Taken before the object is read, so usage spans from its "{" to just past its "}".
    const char* at = json_.at();
    if (!json_.object([&](std::string_view name) {
          const int i = count_index(name);
          // A count keeps its raw text whatever its JSON type; deciding what it means is left to
          // the caller.
          return i < 0 ? json_.skip() : json_.take(entry_.counts[i]);
        })) {
      return false;
    }
    // usage_object is set only after the whole object read succeeded, so a failed read leaves it
    // false.
    entry_.usage_object = true;
    entry_.usage = std::string_view(at, static_cast<std::size_t>(json_.at() - at));
    return true;
  }

  bool content() {
    entry_.content_array = false;
    entry_.blocks.clear();
    if (json_.next() != '[') return json_.skip();
    entry_.content_array = true;
    return json_.array([&] {
      // Elements that are not objects are checked but produce no block, matching EntryFromJson's
      // skipping of them.
      if (json_.next() != '{') return json_.skip();
      // Nothing inside a block adds blocks, so the reference holds.
      return block(entry_.blocks.emplace_back());
    });
  }

  bool block(EntryBlock& b) {
    return json_.object([&](std::string_view name) {
      if (is(name, "type")) return json_.take_string(b.type);
      if (is(name, "name")) return json_.take_string(b.name);
      if (is(name, "id")) return json_.take_string(b.id);
      if (is(name, "input")) return input(b);
      if (is(name, "tool_use_id")) return json_.take_string(b.tool_use_id);
      if (is(name, "is_error")) return json_.take_flag(b.is_error);
      return json_.skip();
    });
  }

  bool input(EntryBlock& b) {
    // Reset first, so a repeated "input" member keeps only its last object's values.
    b.input_object = false;
    for (Raw& text : b.inputs) text = {};
    if (json_.next() != '{') return json_.skip();
    b.input_object = true;
    return json_.object([&](std::string_view name) {
      const int i = input_index(name);
      return i >= 0 ? json_.take_string(b.inputs[i]) : json_.skip();
    });
  }

  JsonSkim json_;
  Entry& entry_;
  EntryParts parts_;
};

// The same members out of the line parse_json read, each written out as JSON text.
class EntryFromJson {
 public:
  explicit EntryFromJson(Entry& entry) : entry_(entry) {}

  // No field is reset here. Correct results rely on entry_of having cleared the entry, because
  // only true flags and present members are written.
  void read(const Json& line) {
    entry_.type = text(line, "type");
    entry_.request_id = text(line, "requestId");
    entry_.timestamp = text(line, "timestamp");
    const Json* message = velmor::base::find_member(line, "message");
    if (message == nullptr || !message->is_object()) return;
    entry_.message_object = true;
    entry_.message_id = text(*message, "id");
    entry_.model = text(*message, "model");
    if (const Json* usage = velmor::base::find_member(*message, "usage");
        usage != nullptr && usage->is_object()) {
      entry_.usage_object = true;
      // own appends to a deque, which never moves its earlier strings, so views taken from
      // previous members stay valid.
      entry_.usage = own(*usage).text;
      for (int i = 0; i < kUsageCount; ++i) {
        // Only the four named counts are copied. A missing count stays empty rather than zero.
        if (const Json* count = velmor::base::find_member(*usage, kCountNames[i]))
          entry_.counts[i] = own(*count);
      }
    }
    const Json* content = velmor::base::find_member(*message, "content");
    if (content == nullptr || !content->is_array()) return;
    entry_.content_array = true;
    for (const Json& item : *content) {
      if (!item.is_object()) continue;
      EntryBlock& b = entry_.blocks.emplace_back();
      b.type = text(item, "type");
      b.name = text(item, "name");
      b.id = text(item, "id");
      b.tool_use_id = text(item, "tool_use_id");
      if (const Json* flag = velmor::base::find_member(item, "is_error");
          flag != nullptr && flag->is_boolean()) {
        b.is_error = flag->get<bool>();
      }
      const Json* input = velmor::base::find_member(item, "input");
      if (input == nullptr || !input->is_object()) continue;
      b.input_object = true;
      // Each input is filled through text, so a non-string value leaves that slot empty, as the
      // skim reader does.
      for (int i = 0; i < kInputCount; ++i) b.inputs[i] = text(*input, kInputNames[i]);
    }
  }

 private:
  Raw own(const Json& value) {
    return Raw{entry_.owned.emplace_back(velmor::base::dump_json(value)), false};
  }

  Raw text(const Json& object, std::string_view key) {
    const Json* value = velmor::base::find_member(object, key);
    // A present member of any other type yields an empty Raw, just like an absent one.
    return value != nullptr && value->is_string() ? own(*value) : Raw{};
  }

  Entry& entry_;
};

}  // namespace

void Entry::clear() {
  type = {};
  request_id = {};
  timestamp = {};
  message_object = false;
  message_id = {};
  model = {};
  usage_object = false;
  usage = {};
  for (Raw& count : counts) count = {};
  content_array = false;
  blocks.clear();
  // Cleared last, after every Raw that might view its strings has been reset.
  if (!owned.empty()) owned.clear();
}

EntryRead read_entry(const char* begin, const char* end, const char*& after, Entry& entry,
                     EntryParts parts) {
  entry.clear();
  // An empty range or one not starting at "{" is invalid without any reading.
  if (begin >= end || *begin != '{') return EntryRead::invalid;
  EntryReader reader(begin, end, entry, parts);
  // When the read fails, the reader's declined state separates a line only parse_json can judge
  // from one it would refuse. In that case `after` is left untouched.
  if (!reader.read()) return reader.json().declined() ? EntryRead::declined : EntryRead::invalid;
  after = reader.json().at();
  return EntryRead::entry;
}

void entry_of(const Json& line, Entry& entry) {
  // Clearing first is required because EntryFromJson only sets members and never resets them.
  entry.clear();
  EntryFromJson(entry).read(line);
}

bool may_hold_call(std::string_view line) {
  namespace scan = velmor::base::byte_scan;
  // Anything that is not one whole object gets true, since it may be a damaged line that held a
  // call.
  if (line.empty() || line.front() != '{' || line.back() != '}') return true;
  return scan::find(line, "\"usage\"") != scan::npos || scan::find(line, "\\u") != scan::npos;
}

}  // namespace velmor::agents::claude_link::detail
