// One pass over a Claude Code session log: token sums, the tool tally, the local trace,
// written files and shell commands, all gathered in a single read. A big log is parsed in
// pieces on several threads; what each line brings is then taken in file order.

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velmor/agents/claude_link.hpp"
#include "velmor/agents/claude_link_internal.hpp"
#include "velmor/base/jsonl.hpp"
#include "velmor/base/saturating.hpp"
#include "velmor/base/text.hpp"

namespace velmor::agents::claude_link {

namespace fs = std::filesystem;
using velmor::base::JsonKind;
using velmor::base::JsonlElement;
using velmor::base::JsonlLine;

namespace {
using velmor::base::find_member;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Logs from this size on are read in pieces of about kPieceBytes, on up to kMaxThreads cores.
constexpr std::uintmax_t kPiecesMinBytes = std::uintmax_t{2} << 20;
constexpr std::uintmax_t kPieceBytes = std::uintmax_t{256} << 10;
constexpr std::size_t kMaxThreads = 8;

// The cores this process may run on.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

using velmor::base::add_saturating;

std::int64_t usage_count(const Json& usage, std::string_view key) {
  const Json* value = find_member(usage, key);
  return value != nullptr ? base::safe_int(*value) : 0;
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
constexpr std::string_view kInputNames[kInputCount] = {
    "command", "skill", "key", "file_path", "notebook_path", "path", "pattern", "subagent_type", "description", "query"};

// Text kept in a piece's pool; absent (not there, or not text) by default.
struct Text {
  std::uint32_t at = 0;
  std::uint32_t size = kAbsent;
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
};

// What a line of the log brings to the walk, in the order the walk takes it in.
struct Event {
  enum class Kind : unsigned char { usage, tool, result };
  Kind kind = Kind::usage;
  // usage: the four counts; whether it has a cache-creation member, and that member's value
  // as a whole number.
  std::int64_t counts[4] = {0, 0, 0, 0};
  bool has_creation = false;
  std::optional<std::int64_t> creation;
  // tool: its name and id; result: the tool-use id it answers and whether it failed.
  Text name;
  Text id;
  std::optional<bool> is_error;
  Text inputs[kInputCount];
};

// What a stretch of lines brings: entry counts, events, and the latest model and usage
// among them. Filled on the thread that parses those lines; its texts sit in one pool.
class Piece {
 public:
  void line(JsonlLine& line) {
    if (!line.parsed() || line.kind() != JsonKind::object) {
      ++invalid;
      return;
    }
    ++valid;
    const auto type = line.get_string({"type"});
    if (!type) return;
    if (*type == "user") {
      user_entry(line);
    } else if (*type == "assistant") {
      assistant_entry(line);
    }
  }

  std::optional<std::string_view> maybe(Text t) const {
    if (t.size == Text::kAbsent) return std::nullopt;
    return std::string_view(pool_).substr(t.at, t.size);
  }
  std::string_view text(Text t) const { return maybe(t).value_or(std::string_view{}); }

  std::int64_t valid = 0;
  std::int64_t invalid = 0;
  std::optional<std::string> latest_model;
  std::optional<Json> latest_usage;
  std::vector<Event> events;

 private:
  Text keep(std::optional<std::string_view> value) {
    if (!value || value->size() >= Text::kAbsent || pool_.size() >= Text::kAbsent - value->size()) return {};
    const Text t{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(value->size())};
    pool_.append(*value);
    return t;
  }

  // Tool results, which settle the outcome of shell commands recorded before them.
  void user_entry(JsonlLine& line) {
    line.for_each_element({"message", "content"}, [&](const JsonlElement& block) {
      if (block.kind() != JsonKind::object || block.get_text({"type"}) != "tool_result") return;
      const auto id = block.get_text({"tool_use_id"});
      if (!id) return;
      Event& event = events.emplace_back();
      event.kind = Event::Kind::result;
      event.id = keep(id);
      event.is_error = block.get_bool({"is_error"});
    });
  }

  void assistant_entry(JsonlLine& line) {
    if (line.kind({"message"}) != JsonKind::object) return;
    if (auto model = line.get_string({"message", "model"})) latest_model = std::move(model);
    if (line.kind({"message", "usage"}) == JsonKind::object) {
      if (auto usage = line.get_json({"message", "usage"})) add_usage(std::move(*usage));
    }
    line.for_each_element({"message", "content"}, [&](const JsonlElement& block) { tool_use(block); });
  }

  void add_usage(Json usage) {
    Event& event = events.emplace_back();
    event.kind = Event::Kind::usage;
    for (std::size_t i = 0; i < USAGE_TOKEN_KEYS.size(); ++i) event.counts[i] = usage_count(usage, USAGE_TOKEN_KEYS[i]);
    if (const Json* value = find_member(usage, "cache_creation_input_tokens")) {
      event.has_creation = true;
      event.creation = whole_number(*value);
    }
    latest_usage = std::move(usage);
  }

  void tool_use(const JsonlElement& block) {
    if (block.kind() != JsonKind::object || block.get_text({"type"}) != "tool_use") return;
    const auto name = block.get_text({"name"});
    if (!name) return;
    Event& event = events.emplace_back();
    event.kind = Event::Kind::tool;
    event.name = keep(name);
    event.id = keep(block.get_text({"id"}));
    if (block.kind({"input"}) != JsonKind::object) return;
    for (std::size_t i = 0; i < kInputCount; ++i) event.inputs[i] = keep(block.get_text({"input", kInputNames[i]}));
  }

  std::string pool_;
};

// Takes the pieces in file order.
class Walker {
 public:
  explicit Walker(ClaudeSessionWalk& walk) : walk_(walk) {}

  void take(Piece& piece) {
    walk_.valid_entries += piece.valid;
    walk_.invalid_entries += piece.invalid;
    if (piece.latest_model) walk_.latest_model = std::move(piece.latest_model);
    if (piece.latest_usage) walk_.latest_usage = std::move(piece.latest_usage);
    for (const Event& event : piece.events) {
      switch (event.kind) {
        case Event::Kind::usage: add_usage(event); break;
        case Event::Kind::tool: tool_use(piece, event); break;
        case Event::Kind::result: settle(piece, event); break;
      }
    }
  }

 private:
  void settle(const Piece& piece, const Event& event) {
    if (!event.is_error || command_index_.empty()) return;
    const auto found = command_index_.find(piece.text(event.id));
    if (found != command_index_.end()) walk_.commands_by_id[found->second].second.failed = event.is_error;
  }

  void add_usage(const Event& event) {
    WalkTotals& t = walk_.totals;
    const auto [input, creation, read, output] = event.counts;
    t.input_uncached = add_saturating(t.input_uncached, input);
    t.cache_creation = add_saturating(t.cache_creation, creation);
    t.cache_read = add_saturating(t.cache_read, read);
    t.output = add_saturating(t.output, output);
    t.api_calls = add_saturating(t.api_calls, 1);
    // The first call that reported any tokens wrote the stable prefix to the cache; an
    // all-zero usage leaves that decision open.
    if (!first_usage_seen_ && (input != 0 || creation != 0 || read != 0 || output != 0)) {
      first_usage_seen_ = true;
      if (event.has_creation) walk_.first_stable_tokens = event.creation;
    }
  }

  void tool_use(const Piece& piece, const Event& event) {
    const std::string_view name = piece.text(event.name);
    const auto input = [&](Input which) { return piece.maybe(event.inputs[which]); };

    tool_tally::ObserveArgs args;
    if (name == "Bash") args.command = input(kCommand);
    if (name == "Skill") args.skill = input(kSkill);
    if (tool_tally::is_velmor_memory_tool(name)) args.memory_key = input(kKey);
    walk_.histogram.observe(name, args);
    session_facts::classify_tool_with(
        name,
        [&](std::string_view key) {
          for (std::size_t i = 0; i < kInputCount; ++i) {
            if (kInputNames[i] == key) return piece.maybe(event.inputs[i]).value_or(std::string_view{});
          }
          return std::string_view{};
        },
        walk_.trace_agg);

    if (is_edit_tool(name) && walk_.written.size() < session_facts::MAX_WRITTEN_FILES) {
      std::optional<std::string_view> path = input(kFilePath);
      if (!path) path = input(kNotebookPath);
      if (path && !path->empty() && written_paths_.insert(std::string(*path)).second) {
        walk_.written.push_back(
            WrittenFile{std::string(*path), session_facts::classify_write(name, *path)});
      }
    }

    if (name == "Bash") {
      const auto id = piece.maybe(event.id);
      if (!id) return;
      const auto command_text = input(kCommand);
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

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  ClaudeSessionWalk& walk_;
  bool first_usage_seen_ = false;
  std::unordered_set<std::string> written_paths_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> command_index_;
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
  // A big log is parsed on several cores at once; a small one is not worth the threads.
  std::size_t pieces = 1;
  std::size_t threads = 1;
  if (size >= kPiecesMinBytes && size <= MAX_SESSION_BYTES) {
    pieces = static_cast<std::size_t>((size + kPieceBytes - 1) / kPieceBytes);
    threads = std::min({usable_cores(), kMaxThreads, pieces});
  }
  return walk_session_pieces(path, memory_keys, pieces, threads);
}

std::optional<ClaudeSessionWalk> ClaudeLinkAdapter::walk_session_pieces(
    const fs::path& path, const std::optional<KeySet>& memory_keys, std::size_t pieces, std::size_t threads) {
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
  velmor::base::JsonlResult result;
  std::vector<Piece> parts(std::max<std::size_t>(pieces, 1));
  std::size_t first_left = 0;  // the first piece not yet joined into the walk
  if (parts.size() == 1) {
    velmor::base::JsonlReader reader(options);
    result = reader.read_file(path, [&](JsonlLine& line) {
      parts[0].line(line);
      return true;
    });
  } else {
    // Whichever thread completes the run of pieces done so far joins them into the walk,
    // one thread at a time, while the others parse on.
    std::mutex mutex;
    std::vector<bool> done(parts.size());
    std::size_t taken = 0;  // pieces joined
    bool taking = false;    // a thread is joining pieces
    const auto on_done = [&](std::size_t piece) {
      std::unique_lock lock(mutex);
      done[piece] = true;
      if (taking) return;
      taking = true;
      while (taken < parts.size() && done[taken]) {
        const std::size_t next = taken;
        lock.unlock();
        walker.take(parts[next]);
        parts[next] = Piece();
        lock.lock();
        ++taken;
      }
      taking = false;
    };
    result = velmor::base::read_jsonl_file_pieces(
        path, parts.size(), threads,
        [&](std::size_t piece, JsonlLine& line) {
          parts[piece].line(line);
          return true;
        },
        on_done, options);
    first_left = taken;
  }
  if (result.status == velmor::base::JsonlStatus::ok) {
    for (std::size_t i = first_left; i < parts.size(); ++i) walker.take(parts[i]);
  }

  if (result.status != velmor::base::JsonlStatus::ok) {
    detail::log().debug("Session JSONL could not be read: {}", path.filename().string());
    return std::nullopt;
  }
  return walk;
}

}  // namespace velmor::agents::claude_link
