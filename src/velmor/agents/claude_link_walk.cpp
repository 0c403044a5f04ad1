// One pass over a Claude Code session log: token sums, the tool tally, the local trace,
// written files and shell commands, all gathered in a single read on the calling thread.
// A log within the cap is read through one small buffer (a larger one is mapped), and each
// line is checked and picked apart where it lies (claude_link_entry.hpp); what a line brings
// goes straight into running sums.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velmor/agents/claude_link.hpp"
#include "velmor/agents/claude_link_entry.hpp"
#include "velmor/agents/claude_link_internal.hpp"
#include "velmor/base/byte_scan.hpp"
#include "velmor/base/jsonl.hpp"
#include "velmor/base/mapped_file.hpp"
#include "velmor/base/saturating.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"

namespace velmor::agents::claude_link {

namespace fs = std::filesystem;
using detail::Entry;
using detail::EntryBlock;
using detail::EntryRead;
using detail::Raw;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using velmor::base::add_saturating;

// Sums that cannot overflow on the way; cut to 64 bits at the end.
__extension__ typedef __int128 Wide;

// A count written as a plain integer that surely fits 64 bits: its value.
std::optional<std::int64_t> plain_integer(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// A usage count as safe_int reads its value.
std::int64_t count_of(const Raw& raw) {
  if (!raw) return 0;
  if (const auto plain = plain_integer(raw.text)) return *plain;
  const auto value = velmor::base::parse_json(raw.text);
  return value ? base::safe_int(*value) : 0;
}

// A count as a whole number when it is one (integer or float, never a boolean); a value
// beyond 64 bits, NaN or an infinity is no number at all.
std::optional<std::int64_t> whole_number(const Raw& raw) {
  if (const auto plain = plain_integer(raw.text)) return plain;
  const auto parsed = velmor::base::parse_json(raw.text);
  if (!parsed) return std::nullopt;
  const Json& value = *parsed;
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

std::int64_t clamp64(Wide value) {
  if (value > kMax) return kMax;
  if (value < kMin) return kMin;
  return static_cast<std::int64_t>(value);
}

bool is_edit_tool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "NotebookEdit";
}

// The line without its surrounding white space. Most lines start and end with a visible
// ASCII byte ("{" and "}"); only the others are walked for Unicode white space.
std::string_view strip_line(std::string_view line) {
  const auto plain_edge = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x80;
  };
  if (!line.empty() && plain_edge(line.front()) && plain_edge(line.back())) return line;
  return velmor::base::strip(line);
}

// What a walk gathers: the facts, the facts and the API calls, or the calls alone.
enum class Gather : unsigned char { facts, facts_and_usage, usage };

// Takes the entries in file order into the walk record.
class Walker {
  // What a message counted so far, and its place among the calls.
  struct Counted {
    std::array<std::int64_t, detail::kUsageCount> counts{};
    std::size_t call = 0;
  };

 public:
  Walker(ClaudeSessionWalk& walk, Gather gather)
      : walk_(walk),
        parts_(gather == Gather::usage ? detail::EntryParts::usage : detail::EntryParts::all) {
    if (gather != Gather::facts) usage_ = &walk_.usage.emplace();
  }

  // One non-blank line, its white space stripped.
  void line(std::string_view text) {
    // A walk for the calls alone passes over what cannot be one, whatever else it is.
    if (parts_ == detail::EntryParts::usage && !detail::may_hold_call(text)) return;
    if (text.size() > MAX_ENTRY_BYTES) {
      unreadable(text);
      return;
    }
    const char* after = nullptr;
    const char* end = text.data() + text.size();
    const EntryRead read = detail::read_entry(text.data(), end, after, entry_, parts_);
    if (read == EntryRead::entry && after == end) {
      take(entry_);
      return;
    }
    if (read == EntryRead::declined) {
      // What the shortcut leaves, parse_json reads.
      const auto parsed = velmor::base::parse_json(text);
      if (parsed && parsed->is_object()) {
        detail::entry_of(*parsed, entry_);
        take(entry_);
        return;
      }
      if (parsed) {
        ++walk_.invalid_entries;
        return;
      }
    } else if (read == EntryRead::invalid && text.front() != '{' &&
               velmor::base::parse_json(text)) {
      // JSON that is no object (a list, a number) holds no entry, and no message.
      ++walk_.invalid_entries;
      return;
    }
    unreadable(text);
  }

  // A line that is no JSON (or too long to read): a model call may be lost with it.
  void unreadable(std::string_view text) {
    ++walk_.invalid_entries;
    if (detail::may_hold_call(text)) ++walk_.unreadable_lines;
  }

  // All of a log's bytes: lines end at LF, CR LF or CR.
  void text(std::string_view bytes) {
    if (parts_ == detail::EntryParts::usage) {
      // Each line is first looked at whole: most hold no call and are not read at all.
      for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = velmor::base::byte_scan::long_line_end(bytes, at);
        const std::string_view stripped = strip_line(bytes.substr(at, end - at));
        if (!stripped.empty()) line(stripped);
        at = end + 1;
      }
      return;
    }
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
      if (*p == '\n') {
        ++p;
        continue;
      }
      if (*p == '\r') {
        ++p;
        if (p < end && *p == '\n') ++p;
        continue;
      }
      // Most lines are one object and nothing else: read in place, where they lie.
      const char* after = nullptr;
      if (*p == '{' && detail::read_entry(p, end, after, entry_, parts_) == EntryRead::entry &&
          (after == end || *after == '\n' || *after == '\r')) {
        if (static_cast<std::uintmax_t>(after - p) > MAX_ENTRY_BYTES) {
          unreadable(std::string_view(p, static_cast<std::size_t>(after - p)));
        } else {
          take(entry_);
        }
        p = after;
        continue;
      }
      const char* line_end = p;
      while (line_end < end && *line_end != '\n' && *line_end != '\r') ++line_end;
      const std::string_view stripped =
          strip_line(std::string_view(p, static_cast<std::size_t>(line_end - p)));
      if (!stripped.empty()) line(stripped);
      p = line_end;
    }
  }

  // Once every line is in.
  void finish() {
    WalkTotals& t = walk_.totals;
    t.input_uncached = clamp64(sums_[0]);
    t.cache_creation = clamp64(sums_[1]);
    t.cache_read = clamp64(sums_[2]);
    t.output = clamp64(sums_[3]);
    t.api_calls = calls_;
    if (have_latest_usage_) walk_.latest_usage = velmor::base::parse_json(latest_usage_);
    if (usage_ != nullptr) {
      // A call of no tokens (a synthetic answer) costs nothing, whatever its model.
      std::erase_if(usage_->messages,
                    [](const session_facts::MessageUsage& call) { return call.tokens.empty(); });
      usage_->skipped_lines = walk_.unreadable_lines;
    }
  }

 private:
  void take(const Entry& entry) {
    ++walk_.valid_entries;
    if (!entry.type) return;
    const std::string_view type = detail::text_of(entry.type, scratch_);
    if (type == "user") {
      if (parts_ == detail::EntryParts::all) user_entry(entry);
    } else if (type == "assistant") {
      assistant_entry(entry);
    }
  }

  // Tool results, which settle the outcome of shell commands recorded before them.
  void user_entry(const Entry& entry) {
    if (!entry.message_object || !entry.content_array || command_index_.empty()) return;
    for (const EntryBlock& block : entry.blocks) {
      if (!block.type || !block.tool_use_id || !block.is_error) continue;
      if (detail::text_of(block.type, scratch_) != "tool_result") continue;
      const auto found = command_index_.find(detail::text_of(block.tool_use_id, scratch_));
      if (found != command_index_.end())
        walk_.commands_by_id[found->second].second.failed = block.is_error;
    }
  }

  void assistant_entry(const Entry& entry) {
    if (!entry.message_object) return;
    if (entry.model) {
      const std::string_view model = detail::text_of(entry.model, scratch_);
      if (walk_.latest_model) {
        walk_.latest_model->assign(model);
      } else {
        walk_.latest_model.emplace(model);
      }
    }
    if (entry.usage_object) add_usage(entry);
    if (!entry.content_array || parts_ != detail::EntryParts::all) return;
    for (const EntryBlock& block : entry.blocks) tool_use(block);
  }

  // Claude Code writes one entry per content block of a message, each repeating the whole
  // message's usage: a message counts once, with the usage of its last entry. Entries without
  // a message id count each.
  void add_usage(const Entry& entry) {
    std::int64_t counts[detail::kUsageCount];
    for (int i = 0; i < detail::kUsageCount; ++i) counts[i] = count_of(entry.counts[i]);

    Counted* counted = nullptr;  // what this entry's message counted so far, if anything
    bool repeated = false;
    if (entry.message_id) {
      key_.clear();
      const std::string_view id = detail::text_of(entry.message_id, scratch_);
      key_ += std::to_string(id.size());
      key_ += ':';
      key_ += id;
      if (entry.request_id) {
        key_ += '\n';
        key_ += detail::text_of(entry.request_id, scratch_);
      }
      if (last_counted_ != nullptr && key_ == last_key_) {
        counted = last_counted_;
        repeated = true;
      } else {
        const auto [at, inserted] = counted_.try_emplace(std::pmr::string(key_, &arena_));
        counted = &at->second;
        repeated = !inserted;
        last_key_ = key_;
        last_counted_ = counted;
      }
    }
    for (int i = 0; i < detail::kUsageCount; ++i) {
      sums_[i] += counts[i];
      if (repeated) sums_[i] -= counted->counts[i];
      if (counted != nullptr) counted->counts[i] = counts[i];
    }
    if (!repeated) calls_ = add_saturating(calls_, 1);
    if (usage_ != nullptr) record_call(entry, counts, counted, repeated);

    latest_usage_.assign(entry.usage);
    have_latest_usage_ = true;
    // The first call that reported any tokens wrote the stable prefix to the cache; an
    // all-zero usage leaves that decision open.
    if (!first_usage_seen_ &&
        (counts[0] != 0 || counts[1] != 0 || counts[2] != 0 || counts[3] != 0)) {
      first_usage_seen_ = true;
      if (entry.counts[1]) walk_.first_stable_tokens = whole_number(entry.counts[1]);
    }
  }

  // The call of this entry's message, as its latest entry has it: its time, model and usage.
  void record_call(const Entry& entry, const std::int64_t (&counts)[detail::kUsageCount],
                   Counted* counted, bool repeated) {
    const auto positive = [](std::int64_t n) { return n > 0 ? n : 0; };
    session_facts::MessageUsage call;
    call.tokens = {positive(counts[0]), positive(counts[3]), positive(counts[1]),
                   positive(counts[2])};
    if (entry.timestamp)
      call.at_ms = velmor::base::parse_iso_millis(detail::text_of(entry.timestamp, time_scratch_));
    call.model = model_of(entry);
    // The calls go straight into the record; those of no tokens leave it at the end.
    std::vector<session_facts::MessageUsage>& calls = usage_->messages;
    if (repeated) {
      calls[counted->call] = call;
      return;
    }
    if (counted != nullptr) counted->call = calls.size();
    calls.push_back(call);
  }

  // The place of an entry's model among the usage's models; a log names few, mostly the last.
  std::uint32_t model_of(const Entry& entry) {
    const std::string_view model =
        entry.model ? detail::text_of(entry.model, model_scratch_) : std::string_view();
    if (last_model_ && usage_->models[*last_model_] == model) return *last_model_;
    last_model_ = usage_->model_id(model);
    return *last_model_;
  }

  void tool_use(const EntryBlock& block) {
    if (!block.type || !block.name || detail::text_of(block.type, scratch_) != "tool_use") return;
    const std::string_view name = detail::text_of(block.name, name_);
    std::optional<std::string_view> inputs[detail::kInputCount];
    if (block.input_object) {
      for (int i = 0; i < detail::kInputCount; ++i) {
        if (block.inputs[i]) inputs[i] = detail::text_of(block.inputs[i], input_scratch_[i]);
      }
    }
    const auto input = [&](detail::Input which) { return inputs[which]; };

    tool_tally::ObserveArgs args;
    if (name == "Bash") args.command = input(detail::kCommand);
    if (name == "Skill") args.skill = input(detail::kSkill);
    if (tool_tally::is_velmor_memory_tool(name)) args.memory_key = input(detail::kKey);
    walk_.histogram.observe(name, args);
    session_facts::classify_tool_with(
        name,
        [&](std::string_view key) {
          for (int i = 0; i < detail::kInputCount; ++i) {
            if (detail::kInputNames[i] == key) return inputs[i].value_or(std::string_view{});
          }
          return std::string_view{};
        },
        walk_.trace_agg);

    if (is_edit_tool(name) && walk_.written.size() < session_facts::MAX_WRITTEN_FILES) {
      std::optional<std::string_view> path = input(detail::kFilePath);
      if (!path) path = input(detail::kNotebookPath);
      if (path && !path->empty() && written_paths_.insert(std::string(*path)).second) {
        walk_.written.push_back(
            WrittenFile{std::string(*path), session_facts::classify_write(name, *path)});
      }
    }

    if (name == "Bash") {
      if (!block.id) return;
      const auto command_text = input(detail::kCommand);
      const std::string_view command =
          command_text ? velmor::base::strip(*command_text) : std::string_view{};
      // velmor run by the agent is a shell command like any other (hook rows leave no tool
      // call in the transcript).
      if (command.empty()) return;
      const std::string_view id = detail::text_of(block.id, scratch_);
      CommandRecord record{std::string(command), std::nullopt};
      const auto [at, inserted] =
          command_index_.try_emplace(std::string(id), walk_.commands_by_id.size());
      if (inserted) {
        walk_.commands_by_id.emplace_back(std::string(id), std::move(record));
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
  detail::EntryParts parts_;
  SessionUsage* usage_ = nullptr;
  std::optional<std::uint32_t> last_model_;
  std::string time_scratch_;
  std::string model_scratch_;
  Entry entry_;
  std::string scratch_;
  std::string name_;
  std::string input_scratch_[detail::kInputCount];

  // Token sums, wide enough that a later entry of a message can take back what an earlier
  // one added; cut to 64 bits at the end.
  Wide sums_[detail::kUsageCount] = {};
  std::int64_t calls_ = 0;
  std::pmr::monotonic_buffer_resource arena_;
  std::pmr::unordered_map<std::pmr::string, Counted> counted_{&arena_};
  std::string key_;
  std::string last_key_;
  Counted* last_counted_ = nullptr;
  std::string latest_usage_;
  bool have_latest_usage_ = false;
  bool first_usage_seen_ = false;

  std::unordered_set<std::string> written_paths_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> command_index_;
};

// A mapped log, a piece of whole lines at a time: each piece's pages come in at once and go
// once it is read, so that a log of the cap never is resident whole.
void walk_in_pieces(const velmor::base::MappedFile& mapped, Walker& walker) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  const std::string_view bytes = mapped.bytes();
  std::size_t from = 0;
  while (from < bytes.size()) {
    std::size_t to = bytes.size();
    if (bytes.size() - from > kPiece) {
      const std::size_t line_end = bytes.find('\n', from + kPiece);
      if (line_end != std::string_view::npos) to = line_end + 1;
    }
    mapped.read_ahead(from, to);
    walker.text(bytes.substr(from, to - from));
    mapped.let_go(to);
    from = to;
  }
}

constexpr const char* kOverCap = "Session JSONL exceeds 50 MB cap: {}";
constexpr const char* kUnreadable = "Session JSONL could not be read: {}";

// Where the last line end of `bytes` stands (LF or CR), or npos.
std::size_t last_line_end(std::string_view bytes) {
  // memrchr: the standard library looks backwards a byte at a time.
  const void* lf = ::memrchr(bytes.data(), '\n', bytes.size());
  const std::size_t from =
      lf == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1;
  // A CR that ends a line stands after the last LF, if anywhere.
  const void* cr = ::memrchr(bytes.data() + from, '\r', bytes.size() - from);
  if (cr != nullptr) return static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data());
  return lf == nullptr ? std::string_view::npos : from - 1;
}

enum class Buffered { walked, failed, line_too_long };

// The first `size` bytes of the open file, whole lines at a time through one buffer that stays
// in the processor's cache: copying the page cache out costs less than mapping it, page by
// page in and out. Lines longer than the buffer grow it, up to the longest entry: a longer
// line is left to the mapped walk, which skips it without holding it.
Buffered walk_by_buffer(int fd, std::uintmax_t size, Walker& walker) {
  std::vector<char> buffer(std::size_t{64} << 10);
  std::size_t held = 0;  // an unfinished line at the buffer's front
  while (size > 0) {
    if (held == buffer.size()) {
      if (held >= MAX_ENTRY_BYTES) return Buffered::line_too_long;
      buffer.resize(buffer.size() * 2);
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size() - held, size));
    const ssize_t got = ::read(fd, buffer.data() + held, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Buffered::failed;
    if (got == 0) break;  // cut shorter since: what was read is the log
    size -= static_cast<std::uintmax_t>(got);
    const std::string_view filled(buffer.data(), held + static_cast<std::size_t>(got));
    const std::size_t end = size == 0 ? filled.size() - 1 : last_line_end(filled);
    if (end == std::string_view::npos) {
      held = filled.size();
      continue;
    }
    walker.text(filled.substr(0, end + 1));
    held = filled.size() - end - 1;
    std::memmove(buffer.data(), filled.data() + end + 1, held);
  }
  if (held > 0) walker.text(std::string_view(buffer.data(), held));
  return Buffered::walked;
}

// The bytes of a log the walk reads: all but the lines longer than MAX_ENTRY_BYTES.
std::uintmax_t walked_bytes(std::string_view bytes) {
  std::uintmax_t skipped = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = bytes.size();
    if (end - start > MAX_ENTRY_BYTES) skipped += end - start;
    start = end + 1;
  }
  return bytes.size() - skipped;
}

// The walk over the log read in chunks, for a log that cannot be mapped.
std::optional<ClaudeSessionWalk> walk_by_reading(const fs::path& path,
                                                 const std::optional<KeySet>& memory_keys,
                                                 Gather gather) {
  ClaudeSessionWalk walk;
  walk.histogram = tool_tally::ToolTally(memory_keys);
  Walker walker(walk, gather);
  velmor::base::JsonlOptions options;
  options.max_file_bytes = MAX_LOG_FILE_BYTES;
  options.max_line_bytes = MAX_ENTRY_BYTES;
  // The lines are checked here; the reader's own parser is never asked.
  options.fast_parser_min_bytes = std::numeric_limits<std::uint64_t>::max();
  // Past the cap only what the walk reads counts (each line's text; the reader gives no more).
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  std::uintmax_t kept = 0;
  bool over_cap = false;
  const velmor::base::JsonlResult result = velmor::base::read_jsonl_file(
      path,
      [&](velmor::base::JsonlLine& line) {
        if (line.too_long()) {
          // Its text is not at hand: it may have been anything.
          walker.unreadable("{");
          return true;
        }
        kept += line.text().size();
        if (!ec && size > MAX_SESSION_BYTES && kept > MAX_SESSION_BYTES) {
          over_cap = true;
          return false;
        }
        walker.line(line.text());
        return true;
      },
      options);
  if (over_cap) {
    detail::log().debug(kOverCap, path.filename().string());
    return std::nullopt;
  }
  if (result.status != velmor::base::JsonlStatus::ok) {
    detail::log().debug(kUnreadable, path.filename().string());
    return std::nullopt;
  }
  walker.finish();
  return walk;
}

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

namespace {

std::optional<ClaudeSessionWalk> walk_log(const fs::path& path,
                                          const std::optional<KeySet>& memory_keys, Gather gather) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  if (size > MAX_LOG_FILE_BYTES) {
    detail::log().debug(kOverCap, path.filename().string());
    return std::nullopt;
  }
  if (size <= MAX_SESSION_BYTES) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; only a regular file is
    // read here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) <= MAX_SESSION_BYTES) {
      ClaudeSessionWalk walk;
      walk.histogram = tool_tally::ToolTally(memory_keys);
      Walker walker(walk, gather);
      const Buffered read = walk_by_buffer(fd, static_cast<std::uintmax_t>(st.st_size), walker);
      ::close(fd);
      if (read == Buffered::failed) {
        detail::log().debug(kUnreadable, path.filename().string());
        return std::nullopt;
      }
      if (read == Buffered::walked) {
        walker.finish();
        return walk;
      }
    } else if (fd >= 0) {
      // Grown past the cap since, or no regular file: the ways below tell.
      ::close(fd);
    }
  }
  // The cap again on the open file, in case it grew since the size was read.
  velmor::base::MappedFile::Status status = velmor::base::MappedFile::Status::ok;
  const velmor::base::MappedFile mapped = velmor::base::MappedFile::open(
      path, MAX_LOG_FILE_BYTES, status, velmor::base::MappedFile::Pages::as_read);
  if (status == velmor::base::MappedFile::Status::ok) {
    // Only a log past the cap has lines worth measuring: those too long to read do not count.
    if (mapped.bytes().size() > MAX_SESSION_BYTES &&
        walked_bytes(mapped.bytes()) > MAX_SESSION_BYTES) {
      detail::log().debug(kOverCap, path.filename().string());
      return std::nullopt;
    }
    ClaudeSessionWalk walk;
    walk.histogram = tool_tally::ToolTally(memory_keys);
    Walker walker(walk, gather);
    walk_in_pieces(mapped, walker);
    walker.finish();
    if (!mapped.changed()) return walk;
    // Cut shorter while it was read: what was read from there on is no log.
  } else if (status != velmor::base::MappedFile::Status::map_failed) {
    detail::log().debug(kUnreadable, path.filename().string());
    return std::nullopt;
  }
  return walk_by_reading(path, memory_keys, gather);
}

}  // namespace

std::optional<ClaudeSessionWalk> ClaudeLinkAdapter::walk_session(
    const fs::path& path, const std::optional<KeySet>& memory_keys, bool with_usage) {
  return walk_log(path, memory_keys, with_usage ? Gather::facts_and_usage : Gather::facts);
}

std::optional<SessionUsage> ClaudeLinkAdapter::walk_usage(const fs::path& path) {
  std::optional<ClaudeSessionWalk> walk = walk_log(path, std::nullopt, Gather::usage);
  if (!walk) return std::nullopt;
  return std::move(walk->usage);
}

std::vector<fs::path> ClaudeLinkAdapter::subagent_logs(const fs::path& log) {
  std::vector<fs::path> logs;
  const fs::path subagents = log.parent_path() / log.stem() / "subagents";
  std::error_code ec;
  const auto folder = fs::symlink_status(subagents, ec);
  if (ec || !fs::is_directory(folder)) return logs;
  fs::directory_iterator it(subagents, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("agent-") || !name.ends_with(".jsonl")) continue;
    const auto status = it->symlink_status(ec);
    if (ec) break;  // trouble here ends the list quietly
    if (fs::is_regular_file(status)) logs.push_back(it->path());  // links are not followed
  }
  return logs;
}

std::optional<ClaudeSessionWalk> ClaudeLinkAdapter::walk_session_read(
    const fs::path& path, const std::optional<KeySet>& memory_keys) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > MAX_LOG_FILE_BYTES) return std::nullopt;
  return walk_by_reading(path, memory_keys, Gather::facts);
}

}  // namespace velmor::agents::claude_link
