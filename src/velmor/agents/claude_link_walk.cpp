// One pass over a Claude Code session log: token sums, the tool tally, the local trace,
// written files and shell commands, all gathered in a single sequential read.

#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "velmor/agents/claude_link.hpp"
#include "velmor/agents/claude_link_internal.hpp"
#include "velmor/base/jsonl.hpp"
#include "velmor/base/saturating.hpp"
#include "velmor/base/text.hpp"

namespace velmor::agents::claude_link {

namespace fs = std::filesystem;
using velmor::base::JsonKind;
using velmor::base::JsonlLine;

namespace {
using velmor::base::find_member;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using velmor::base::add_saturating;

std::int64_t usage_count(const Json& usage, std::string_view key) {
  const Json* value = find_member(usage, key);
  return value != nullptr ? base::safe_int(*value) : 0;
}

std::optional<std::string_view> member_text(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr ? tool_tally::text_of(*value) : std::nullopt;
}

// A count as a whole number when it is one (integer or float, never a boolean); a value
// beyond 64 bits, NaN or an infinity is no number at all.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool is_edit_tool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "NotebookEdit";
}

class Walker {
 public:
  explicit Walker(ClaudeSessionWalk& walk) : walk_(walk) {}

  void line(JsonlLine& line) {
    if (!line.parsed() || line.kind() != JsonKind::object) {
      ++walk_.invalid_entries;
      return;
    }
    ++walk_.valid_entries;
    const auto type = line.get_string({"type"});
    if (!type) return;
    if (*type == "user") {
      user_entry(line);
    } else if (*type == "assistant") {
      assistant_entry(line);
    }
  }

 private:
  // Tool results settle the outcome of shell commands recorded before them.
  void user_entry(JsonlLine& line) {
    // Nothing to settle yet: skip building the (often long) result blocks.
    if (command_index_.empty()) return;
    const auto content = line.get_objects({"message", "content"}, {"type", "tool_use_id", "is_error"});
    if (!content) return;
    for (const Json& block : *content) {
      if (!block.is_object() || member_text(block, "type") != "tool_result") continue;
      const auto id = member_text(block, "tool_use_id");
      if (!id) continue;
      const auto found = command_index_.find(std::string(*id));
      if (found == command_index_.end()) continue;
      const Json* is_error = find_member(block, "is_error");
      if (is_error != nullptr && is_error->is_boolean()) {
        walk_.commands_by_id[found->second].second.failed = is_error->get<bool>();
      }
    }
  }

  void assistant_entry(JsonlLine& line) {
    if (line.kind({"message"}) != JsonKind::object) return;
    if (auto model = line.get_string({"message", "model"})) walk_.latest_model = std::move(model);
    if (line.kind({"message", "usage"}) == JsonKind::object) {
      if (auto usage = line.get_json({"message", "usage"})) add_usage(std::move(*usage));
    }
    // Of the content blocks only what tool_use() reads (no texts of the messages).
    if (const auto content = line.get_objects({"message", "content"}, {"type", "name", "input", "id"})) {
      for (const Json& block : *content) tool_use(block);
    }
  }

  void add_usage(Json usage) {
    WalkTotals& t = walk_.totals;
    const std::int64_t input = usage_count(usage, "input_tokens");
    const std::int64_t creation = usage_count(usage, "cache_creation_input_tokens");
    const std::int64_t read = usage_count(usage, "cache_read_input_tokens");
    const std::int64_t output = usage_count(usage, "output_tokens");
    t.input_uncached = add_saturating(t.input_uncached, input);
    t.cache_creation = add_saturating(t.cache_creation, creation);
    t.cache_read = add_saturating(t.cache_read, read);
    t.output = add_saturating(t.output, output);
    t.api_calls = add_saturating(t.api_calls, 1);
    // The first call that reported any tokens wrote the stable prefix to the cache; an
    // all-zero usage leaves that decision open.
    if (!first_usage_seen_ && (input != 0 || creation != 0 || read != 0 || output != 0)) {
      first_usage_seen_ = true;
      if (const Json* value = find_member(usage, "cache_creation_input_tokens")) {
        walk_.first_stable_tokens = whole_number(*value);
      }
    }
    walk_.latest_usage = std::move(usage);
  }

  void tool_use(const Json& block) {
    if (!block.is_object() || member_text(block, "type") != "tool_use") return;
    const auto name_text = member_text(block, "name");
    if (!name_text) return;
    const std::string_view name = *name_text;
    const Json* input_value = find_member(block, "input");
    const Json& input =
        input_value != nullptr && input_value->is_object() ? *input_value : empty_object_;

    tool_tally::ObserveArgs args;
    if (name == "Bash") args.command = member_text(input, "command");
    if (name == "Skill") args.skill = member_text(input, "skill");
    if (tool_tally::is_velmor_memory_tool(name)) args.memory_key = member_text(input, "key");
    walk_.histogram.observe(name, args);
    session_facts::classify_tool(name, input, walk_.trace_agg);

    if (is_edit_tool(name) && walk_.written.size() < session_facts::MAX_WRITTEN_FILES) {
      const Json* file_path = find_member(input, "file_path");
      std::optional<std::string_view> path;
      if (file_path != nullptr && file_path->is_string()) {
        path = tool_tally::text_of(*file_path);
      } else {
        path = member_text(input, "notebook_path");
      }
      if (path && !path->empty() && written_paths_.insert(std::string(*path)).second) {
        walk_.written.push_back(
            WrittenFile{std::string(*path), session_facts::classify_write(name, *path)});
      }
    }

    if (name == "Bash") {
      const auto id = member_text(block, "id");
      if (!id) return;
      const auto command_text = member_text(input, "command");
      const std::string_view command =
          command_text ? velmor::base::strip(*command_text) : std::string_view{};
      // velmor's own command lines are hook traffic, not the session's work.
      if (command.empty() || command.starts_with("velmor ")) return;
      CommandRecord record{std::string(command), std::nullopt};
      const auto [at, inserted] = command_index_.try_emplace(std::string(*id), walk_.commands_by_id.size());
      if (inserted) {
        walk_.commands_by_id.emplace_back(std::string(*id), std::move(record));
      } else {
        walk_.commands_by_id[at->second].second = std::move(record);
      }
    }
  }

  ClaudeSessionWalk& walk_;
  bool first_usage_seen_ = false;
  std::unordered_set<std::string> written_paths_;
  std::unordered_map<std::string, std::size_t> command_index_;
  const Json empty_object_ = Json::object();
};

}  // namespace

void WalkTotals::add(const WalkTotals& other) {
  input_uncached = add_saturating(input_uncached, other.input_uncached);
  cache_creation = add_saturating(cache_creation, other.cache_creation);
  cache_read = add_saturating(cache_read, other.cache_read);
  output = add_saturating(output, other.output);
  api_calls = add_saturating(api_calls, other.api_calls);
}

Json WalkTotals::to_json() const {
  Json out = Json::object();
  out["input_uncached"] = input_uncached;
  out["cache_creation"] = cache_creation;
  out["cache_read"] = cache_read;
  out["output"] = output;
  out["api_calls"] = api_calls;
  return out;
}

TokenTotals token_totals(const WalkTotals& totals) {
  TokenTotals out;
  out.input = add_saturating(add_saturating(totals.input_uncached, totals.cache_creation),
                             totals.cache_read);
  out.output = totals.output;
  out.cache_read = totals.cache_read;
  out.cache_creation = totals.cache_creation;
  out.input_uncached = totals.input_uncached;
  return out;
}

const CommandRecord* ClaudeSessionWalk::command(std::string_view id) const {
  for (const auto& [key, record] : commands_by_id) {
    if (key == id) return &record;
  }
  return nullptr;
}

std::optional<ClaudeSessionWalk> ClaudeLinkAdapter::walk_session(
    const fs::path& path, const std::optional<KeySet>& memory_keys) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  if (size > MAX_SESSION_BYTES) {
    detail::log().debug("Session JSONL exceeds 50 MB cap: {}", path.filename().string());
    return std::nullopt;
  }

  ClaudeSessionWalk walk;
  walk.histogram = tool_tally::ToolTally(memory_keys);
  Walker walker(walk);
  // The cap again on the open file, in case it grew since the size was read.
  velmor::base::JsonlOptions options;
  options.max_file_bytes = MAX_SESSION_BYTES;
  velmor::base::JsonlReader reader(options);
  const auto result = reader.read_file(path, [&](JsonlLine& line) {
    walker.line(line);
    return true;
  });
  if (result.status != velmor::base::JsonlStatus::ok) {
    detail::log().debug("Session JSONL could not be read: {}", path.filename().string());
    return std::nullopt;
  }
  return walk;
}

}  // namespace velmor::agents::claude_link
