// Reading a ledger in one pass: lines from the file a block at a time, records looked at where
// they lie (base::JsonIndex) and made into Json only when asked, the chain verified as they
// come. Lines the index declines take the general reader, so every line reads as read() has
// always read it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>


#include "velmor/base/files.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/base/json_index.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/ledger_engine_internal.hpp"

namespace velmor::services::ledger_engine {

namespace fs = std::filesystem;
using base::JsonIndex;
using detail::find_member;

namespace {

// Bytes that make a line need the full split: VT, FF, U+001C..U+001E, and any non-ASCII
// byte (U+0085, U+2028 and U+2029 are non-ASCII).
bool needs_full_split(std::string_view line) {
  const auto special = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return static_cast<unsigned>(u - 0x0B) < 2 || static_cast<unsigned>(u - 0x1C) < 3 || u >= 0x80;
  };
  // Blocks without an early exit inside, so that the compiler can vectorise the test: every
  // line of a ledger is scanned on each read.
  constexpr std::size_t kBlock = 64;
  std::size_t pos = 0;
  for (; pos + kBlock <= line.size(); pos += kBlock) {
    unsigned found = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const auto u = static_cast<unsigned char>(line[pos + i]);
      found |= static_cast<unsigned>(static_cast<unsigned char>(u - 0x0B) < 2) |
               static_cast<unsigned>(static_cast<unsigned char>(u - 0x1C) < 3) |
               static_cast<unsigned>(u >= 0x80);
    }
    if (found != 0) return true;
  }
  return std::any_of(line.begin() + static_cast<std::ptrdiff_t>(pos), line.end(), special);
}

// The pieces of one line (split at LF, CR LF or CR) that may hold a record when it holds
// further line breaks; a line that is not UTF-8 is skipped whole.
std::vector<std::string_view> pieces_of(std::string_view line) {
  if (!base::is_valid_utf8(line)) return {};
  return base::split_lines(line);
}

std::optional<LedgerRecord> record_of(std::string_view piece) {
  const std::string_view text = base::strip(piece);
  if (text.empty()) return std::nullopt;
  std::optional<Json> value = base::parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The place of the last LF or CR before `end`, or npos.
std::size_t last_break_before(std::string_view text, std::size_t end) {
  while (end > 0) {
    --end;
    if (text[end] == '\n' || text[end] == '\r') return end;
  }
  return std::string_view::npos;
}

// White space as base::strip() takes it, for a line of ASCII without VT, FF and U+001C..E.
bool ascii_space(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x20);
}

std::string_view strip_ascii_line(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && ascii_space(line[begin])) ++begin;
  while (end > begin && ascii_space(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

// The lines of an open file, a block at a time: each line without its break (LF, CR LF or
// CR), the last one also without. A line is valid until the next call.
class LineSource {
 public:
  LineSource(int fd, const fs::path& path, std::uint64_t limit)
      : fd_(fd), path_(path), left_(limit), buffer_(new char[kFirstBlock]), data_(buffer_.get()) {}
  // The lines of a text in memory.
  LineSource(std::string_view text, const fs::path& path)
      : fd_(-1), path_(path), left_(0), data_(text.data()), end_(text.size()) {}

  bool next(std::string_view& line) {
    while (true) {
      if (begin_ == end_) {
        if (!fill()) {
          if (carry_.empty()) return false;
          held_ = std::move(carry_);
          carry_.clear();
          line = held_;
          return true;
        }
        continue;
      }
      if (skip_lf_) {
        skip_lf_ = false;
        if (data_[begin_] == '\n') ++begin_;
        continue;
      }
      const char* start = data_ + begin_;
      const std::size_t size = end_ - begin_;
      const void* lf = std::memchr(start, '\n', size);
      const std::size_t until =
          lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : size;
      const void* cr = std::memchr(start, '\r', until);
      const std::size_t at =
          cr != nullptr ? static_cast<std::size_t>(static_cast<const char*>(cr) - start) : until;
      if (at == size) {
        carry(start, size);
        begin_ = end_;
        continue;
      }
      skip_lf_ = start[at] == '\r';
      begin_ += at + 1;
      if (carry_.empty()) {
        line = std::string_view(start, at);
      } else {
        carry(start, at);
        held_ = std::move(carry_);
        carry_.clear();
        line = held_;
      }
      return true;
    }
  }

  std::uint64_t consumed() const { return consumed_; }

 private:
  // A line that goes on past the record cap is kept no further than one byte past it: enough
  // for the pass to see it is too long, while the rest is dropped as it comes.
  void carry(const char* bytes, std::size_t size) {
    const std::size_t room = RECORD_CAP + 1 - std::min(carry_.size(), RECORD_CAP + 1);
    carry_.append(bytes, std::min(size, room));
  }

  // Small enough to stay in the core's cache, and to come from the heap rather than a mapping
  // of its own (an append reads the ledger too).
  static constexpr std::size_t kBlock = std::size_t{64} << 10;
  // Most ledgers a hook reads are a few records long: the first read takes a block that the
  // heap has room for already, and only a ledger that fills it gets the large one.
  static constexpr std::size_t kFirstBlock = std::size_t{4} << 10;

  bool fill() {
    if (left_ == 0) return false;
    if (size_ < kBlock && consumed_ >= size_) {
      // Every line of the block read has been handed out (fill() runs only then).
      buffer_.reset(new char[kBlock]);
      data_ = buffer_.get();
      size_ = kBlock;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size_));
    ssize_t got = 0;
    while (true) {
      got = ::read(fd_, buffer_.get(), want);
      if (got >= 0) break;
      if (errno == EINTR) continue;
      // A file system that honours O_NONBLOCK on a regular file: read it blocking after all.
      if (errno != EAGAIN || blocking_) break;
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) break;
      blocking_ = true;
    }
    if (got < 0) {
      base::FileRead failure;
      failure.status = base::ReadStatus::failed;
      failure.error = std::strerror(errno);
      base::throw_read_error(path_, failure);
    }
    if (got == 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    left_ -= static_cast<std::uint64_t>(got);
    consumed_ += static_cast<std::uint64_t>(got);
    return true;
  }

  int fd_;
  const fs::path& path_;
  std::uint64_t left_;
  std::uint64_t consumed_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = kFirstBlock;  // of buffer_
  const char* data_ = nullptr;  // the block being read: in buffer_, or the text given
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool skip_lf_ = false;
  bool blocking_ = false;  // O_NONBLOCK taken off after an EAGAIN
  std::string carry_;  // the start of a line that goes on in the next block
  std::string held_;   // the line handed out when it spanned blocks
};

// The members of a record the pass looks at, found in one walk over the line's top level;
// kNone where the record has none (of repeated keys, the last, as the reader keeps it).
struct RecordNodes {
  JsonIndex::Node seq = JsonIndex::kNone;
  JsonIndex::Node ts = JsonIndex::kNone;
  JsonIndex::Node session_id = JsonIndex::kNone;
  JsonIndex::Node event = JsonIndex::kNone;
  JsonIndex::Node data = JsonIndex::kNone;
  JsonIndex::Node provenance = JsonIndex::kNone;
  JsonIndex::Node prev_hash = JsonIndex::kNone;
  JsonIndex::Node hash = JsonIndex::kNone;

  // The slot of a member name, nullptr for names the pass does not look at.
  JsonIndex::Node* slot(std::string_view key) {
    switch (key.size()) {
      case 2: return key == "ts" ? &ts : nullptr;
      case 3: return key == "seq" ? &seq : nullptr;
      case 4: return key == "data" ? &data : key == "hash" ? &hash : nullptr;
      case 5: return key == "event" ? &event : nullptr;
      case 9: return key == "prev_hash" ? &prev_hash : nullptr;
      case 10:
        return key == "session_id" ? &session_id : key == "provenance" ? &provenance : nullptr;
      default: return nullptr;
    }
  }

  void find_in(const JsonIndex& at) {
    *this = RecordNodes{};
    for (JsonIndex::Node member = at.first(JsonIndex::root()); member != JsonIndex::kNone;
         member = at.next(member)) {
      if (JsonIndex::Node* found = slot(at.key(member))) *found = member;
    }
  }
};

bool is_provenance_level(std::string_view text) {
  return std::find(PROVENANCE_LEVELS.begin(), PROVENANCE_LEVELS.end(), text) !=
         PROVENANCE_LEVELS.end();
}

// A stored value inside a message, its length bounded.
std::string shown_value(const Json& value) {
  std::string text = value.is_string() ? base::quoted_form(value.get_ref<const std::string&>())
                                       : base::dump_json(value);
  constexpr std::size_t kMax = 80;
  if (text.size() > kMax) text = std::string(base::cp_cut(text, kMax)) + "\u2026";
  return text;
}

}  // namespace

// ---- the record being visited ---------------------------------------------------------------

struct LedgerEntry::Impl {
  // A record is read either from the index (the line as it lies) or, for lines the index
  // declines, from the general reader's Json.
  const JsonIndex* index = nullptr;
  RecordNodes nodes;  // of the indexed line
  std::optional<LedgerRecord> record;
  bool view_made = false;
  std::optional<Milestone> view;
  std::optional<std::string> why;  // why_uncredited(), once asked
  std::string kind_text;           // a decoded kind
  std::int64_t position = 0;
  bool in_chain = true;
  std::int64_t break_seq = 0;
  // Why `ledger mark` would have refused this record; empty when it would not.
  std::string refusal;

  void reset_to_index(const JsonIndex& line_index) {
    index = &line_index;
    nodes.find_in(line_index);
    record.reset();
    view_made = false;
    view.reset();
    why.reset();
  }
  void reset_to_record(LedgerRecord value) {
    index = nullptr;
    record = std::move(value);
    view_made = false;
    view.reset();
    why.reset();
  }

  const LedgerRecord& full_record() {
    if (!record) record = index->to_json(JsonIndex::root());
    return *record;
  }

  // The record's `seq` for a debug message.
  std::string seq_text() {
    if (index != nullptr) {
      return base::text_form(nodes.seq != JsonIndex::kNone ? index->to_json(nodes.seq)
                                                           : Json(nullptr));
    }
    const Json* seq = find_member(*record, "seq");
    return base::text_form(seq != nullptr ? *seq : Json(nullptr));
  }

  void make_view() {
    view_made = true;
    if (index == nullptr) {
      std::vector<Milestone> views = milestones({*record});
      if (!views.empty()) view = std::move(views.front());
      return;
    }
    const JsonIndex& at = *index;
    if (nodes.event == JsonIndex::kNone || !at.text_is(nodes.event, "milestone")) return;
    const JsonIndex::Node data = nodes.data;
    const bool has_data = data != JsonIndex::kNone && at.kind(data) == JsonIndex::Kind::object;
    if (has_data) {
      const JsonIndex::Node kind = at.find(data, "kind");
      if (kind == JsonIndex::kNone || at.kind(kind) != JsonIndex::Kind::string) {
        detail::log().debug("Ledger record seq={} dropped: non-string kind", seq_text());
        return;
      }
    } else if (data != JsonIndex::kNone && at.kind(data) != JsonIndex::Kind::null) {
      detail::log().debug("Ledger record seq={} dropped: data is not an object", seq_text());
      return;
    }
    // As detail::finish_view() makes it, built in one go: the data's members in order, then
    // evidence, ts, seq, session_id and provenance, each keeping the place of a data member of
    // the same name. Those members' own values are replaced, so they are not converted.
    const auto member = [&](JsonIndex::Node node) {
      return node != JsonIndex::kNone ? at.to_json(node) : Json(nullptr);
    };
    base::JsonObjectBuilder builder;
    JsonIndex::Node evidence = JsonIndex::kNone;
    if (has_data) {
      builder.reserve(static_cast<std::size_t>(at.count(data)) + 5);
      for (JsonIndex::Node item = at.first(data); item != JsonIndex::kNone; item = at.next(item)) {
        const std::string_view key = at.key(item);
        const bool replaced = key == "evidence" || key == "ts" || key == "seq" ||
                              key == "session_id" || key == "provenance";
        if (key == "evidence") evidence = item;
        builder.add(std::string(key), replaced ? Json() : at.to_json(item));
      }
    } else {
      builder.reserve(5);
    }
    builder.add("evidence",
                evidence != JsonIndex::kNone && at.kind(evidence) == JsonIndex::Kind::object
                    ? at.to_json(evidence)
                    : Json::object());
    builder.add("ts", member(nodes.ts));
    builder.add("seq", member(nodes.seq));
    builder.add("session_id", member(nodes.session_id));
    builder.add("provenance", nodes.provenance != JsonIndex::kNone
                                  ? at.to_json(nodes.provenance)
                                  : Json(std::string(DEFAULT_PROVENANCE)));
    view = builder.take();
  }

  // The top-level member `key` (a slot of RecordNodes) as the record holds it; nullopt when the
  // record has none.
  std::optional<Json> top(JsonIndex::Node node, std::string_view key) const {
    if (index != nullptr) {
      if (node == JsonIndex::kNone) return std::nullopt;
      return index->to_json(node);
    }
    const Json* value = find_member(*record, key);
    return value != nullptr ? std::optional<Json>(*value) : std::nullopt;
  }

  // The top-level text `key`; nullopt when it is missing or no text.
  std::optional<std::string> top_text(JsonIndex::Node node, std::string_view key) const {
    if (index != nullptr) {
      if (node == JsonIndex::kNone || index->kind(node) != JsonIndex::Kind::string)
        return std::nullopt;
      if (auto plain = index->plain_text(node)) return std::string(*plain);
      return index->text(node);
    }
    const Json* value = find_member(*record, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }

  // top_text without a copy when the indexed text has no escape; any other text is kept in
  // `copy`, which the view then shows.
  std::optional<std::string_view> top_view(JsonIndex::Node node, std::string_view key,
                                           std::string& copy) const {
    if (index != nullptr && node != JsonIndex::kNone &&
        index->kind(node) == JsonIndex::Kind::string) {
      if (auto plain = index->plain_text(node)) return plain;
    }
    std::optional<std::string> text = top_text(node, key);
    if (!text) return std::nullopt;
    copy = std::move(*text);
    return std::string_view(copy);
  }

  // The member `key` of the record's data mapping; nullopt when there is none.
  std::optional<Json> data_member(std::string_view key) const {
    if (index != nullptr) {
      const JsonIndex::Node data = nodes.data;
      if (data == JsonIndex::kNone || index->kind(data) != JsonIndex::Kind::object)
        return std::nullopt;
      const JsonIndex::Node found = index->find(data, key);
      if (found == JsonIndex::kNone) return std::nullopt;
      return index->to_json(found);
    }
    const Json* data = find_member(*record, "data");
    const Json* value = data != nullptr && data->is_object() ? find_member(*data, key) : nullptr;
    return value != nullptr ? std::optional<Json>(*value) : std::nullopt;
  }

  std::optional<std::string_view> kind() {
    if (index == nullptr) {
      if (!view_made) make_view();
      if (!view) return std::nullopt;
      const Json* value = find_member(*view, "kind");
      if (value == nullptr || !value->is_string()) return std::nullopt;
      return std::string_view(value->get_ref<const std::string&>());
    }
    const JsonIndex& at = *index;
    if (nodes.event == JsonIndex::kNone || !at.text_is(nodes.event, "milestone"))
      return std::nullopt;
    const JsonIndex::Node data = nodes.data;
    if (data == JsonIndex::kNone || at.kind(data) != JsonIndex::Kind::object) return std::nullopt;
    const JsonIndex::Node kind = at.find_string(data, "kind");
    if (kind == JsonIndex::kNone) return std::nullopt;
    if (auto plain = at.plain_text(kind)) return plain;
    kind_text = at.text(kind);
    return std::string_view(kind_text);
  }
};

std::int64_t LedgerEntry::position() const { return impl_.position; }
bool LedgerEntry::in_chain() const { return impl_.in_chain; }
bool LedgerEntry::counts() const { return impl_.in_chain && impl_.refusal.empty(); }
const std::string& LedgerEntry::refusal() const { return impl_.refusal; }
const LedgerRecord& LedgerEntry::record() { return impl_.full_record(); }

const Milestone* LedgerEntry::view() {
  if (!impl_.view_made) impl_.make_view();
  return impl_.view ? &*impl_.view : nullptr;
}

std::optional<std::string_view> LedgerEntry::kind() { return impl_.kind(); }

std::optional<Json> LedgerEntry::value(std::initializer_list<std::string_view> path) {
  if (impl_.index == nullptr) {
    const Json* at = &*impl_.record;
    for (std::string_view key : path) {
      at = find_member(*at, key);
      if (at == nullptr) return std::nullopt;
    }
    return *at;
  }
  const JsonIndex& index = *impl_.index;
  JsonIndex::Node at = JsonIndex::root();
  for (std::string_view key : path) {
    const JsonIndex::Node* known = at == JsonIndex::root() ? impl_.nodes.slot(key) : nullptr;
    at = known != nullptr ? *known : index.find(at, key);
    if (at == JsonIndex::kNone) return std::nullopt;
  }
  return index.to_json(at);
}

bool LedgerEntry::credited() {
  if (!impl_.in_chain || !impl_.refusal.empty()) return false;
  const std::optional<std::string_view> kind = impl_.kind();
  // No view, or one without a text kind: nothing to credit.
  if (!kind || kind->empty()) return false;
  if (*kind != "tests-run") return true;
  const Milestone* milestone = view();
  return milestone != nullptr && is_credited(*milestone);
}

std::string LedgerEntry::why_uncredited() {
  if (!impl_.why) {
    if (!impl_.in_chain) {
      impl_.why = break_reason(impl_.break_seq);
    } else if (!impl_.refusal.empty()) {
      impl_.why = "ledger mark would have refused it: " + impl_.refusal;
    } else if (credited()) {
      impl_.why.emplace();
    } else {
      const Milestone* milestone = view();
      impl_.why = ledger_engine::why_uncredited(milestone != nullptr ? *milestone : Json());
    }
  }
  return *impl_.why;
}

std::string break_reason(std::int64_t first_bad_seq) {
  return "it comes at or after seq " + std::to_string(first_bad_seq) +
         ", where the ledger's hash chain breaks";
}

void CreditTally::add(LedgerEntry& entry) {
  const std::optional<std::string_view> kind = entry.kind();
  if (!kind) return;
  if (entry.credited()) {
    credited.emplace(*kind);
    return;
  }
  auto found = withheld.find(*kind);
  if (found == withheld.end()) found = withheld.emplace(std::string(*kind), Withheld{}).first;
  ++found->second.count;
  found->second.last_reason = entry.why_uncredited();
}

std::string CreditTally::missing_entry(const std::string& kind) const {
  const auto found = withheld.find(kind);
  if (found == withheld.end()) return kind;
  return kind + " (recorded " + std::to_string(found->second.count) +
         "x but not credited: " + found->second.last_reason + ")";
}

// ---- the pass ---------------------------------------------------------------------------------

namespace detail {

base::UniqueFd open_ledger(const fs::path& path, bool blocking) {
  // A ledger git tracks came with a commit: no record of this clone's.
  if (repo::tracked_as_own_state(path)) return {};
  base::FileRead failure;
  base::UniqueFd fd =
      base::open_regular_file(path, true, &failure.status, &failure.error, blocking);
  if (fd) return fd;
  if (failure.status == base::ReadStatus::missing) return fd;
  base::throw_read_error(path, failure);
}

namespace {

// The largest integer round of a review-round record, 0 when it names none; any event and
// provenance count.
std::int64_t review_round_of(const JsonIndex& at) {
  const JsonIndex::Node data = at.find(JsonIndex::root(), "data");
  if (data == JsonIndex::kNone || at.kind(data) != JsonIndex::Kind::object) return 0;
  const JsonIndex::Node kind = at.find(data, "kind");
  if (kind == JsonIndex::kNone || !at.text_is(kind, "review-round")) return 0;
  const JsonIndex::Node round = at.find(data, "round");
  if (round == JsonIndex::kNone) return 0;
  return at.int64(round).value_or(0);
}

std::int64_t review_round_of(const Json& record) {
  const Json* data = find_member(record, "data");
  if (data == nullptr || !data->is_object() || data->empty()) return 0;
  const Json* kind = find_member(*data, "kind");
  if (kind == nullptr || *kind != "review-round") return 0;
  const Json* round = find_member(*data, "round");
  if (round == nullptr) return 0;
  return as_int64(*round).value_or(0);
}

class PassRunner {
 public:
  PassRunner(const PassOptions& options, PassExtras* extras,
             std::function<bool(LedgerEntry&)> visit)
      : options_(options), extras_(extras), visit_(std::move(visit)), expected_prev_(GENESIS) {}

  PassResult run(LineSource& source) {
    std::string_view line;
    while (!result_.stopped && source.next(line)) {
      if (line.size() > RECORD_CAP) {
        oversized();
        continue;
      }
      if (needs_full_split(line)) {
        for (std::string_view piece : pieces_of(line)) {
          if (result_.stopped) break;
          if (auto record = record_of(piece)) from_record(std::move(*record), piece);
        }
        continue;
      }
      const std::string_view text = strip_ascii_line(line);
      if (text.empty()) continue;
      if (index_.assign(text)) {
        if (index_.kind(JsonIndex::root()) == JsonIndex::Kind::object) from_index(text);
      } else if (auto record = record_of(text)) {
        from_record(std::move(*record), text);
      }
    }
    result_.bytes = source.consumed();
    return finish();
  }

  // A line too long to be a record is skipped as one that is no record; said once a pass.
  void oversized() {
    if (result_.oversized++ == 0)
      log().debug("a ledger line of more than {} bytes was skipped: it is credited as nothing",
                  RECORD_CAP);
  }

  PassResult run(const std::vector<LedgerRecord>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Json* event = find_member(records[i], "event");
      const Json* data = find_member(records[i], "data");
      const Json* kind = data != nullptr ? find_member(*data, "kind") : nullptr;
      if (event != nullptr && *event == "milestone" && kind != nullptr && *kind == "sealed")
        last_sealed_position_ = static_cast<std::int64_t>(i) + 1;
    }
    for (const LedgerRecord& record : records) {
      if (result_.stopped) break;
      from_record(record, {});
    }
    if (result_.records > 0) result_.last = records[static_cast<std::size_t>(result_.records) - 1];
    return std::move(result_);
  }

 private:
  PassResult finish() {
    if (!last_text_.empty()) {
      if (last_indexed_ && index_.assign(last_text_)) {
        result_.last = index_.to_json(JsonIndex::root());
      } else {
        result_.last = record_of(last_text_);
      }
    }
    return std::move(result_);
  }

  void from_index(std::string_view text) {
    entry_.reset_to_index(index_);
    if (extras_ != nullptr && extras_->review_rounds) {
      extras_->last_review_round = std::max(extras_->last_review_round, review_round_of(index_));
    }
    if (checking()) {
      if (index_links()) {
        advance(index_.text(entry_.nodes.hash));
      } else {
        const JsonIndex::Node seq = entry_.nodes.seq;
        const std::optional<std::int64_t> seq_int =
            seq != JsonIndex::kNone ? base::as_int64(index_.to_json(seq)) : std::nullopt;
        fail(seq_int ? *seq_int : expected_seq_);
      }
    }
    last_text_.assign(text);
    last_indexed_ = true;
    if (extras_ != nullptr && extras_->collect != nullptr) {
      ++result_.records;
      extras_->collect->push_back(index_.to_json(JsonIndex::root()));
      return;
    }
    visit();
  }

  void from_record(LedgerRecord record, std::string_view text) {
    if (extras_ != nullptr && extras_->review_rounds) {
      extras_->last_review_round = std::max(extras_->last_review_round, review_round_of(record));
    }
    if (checking()) {
      if (!sha_) sha_.emplace();
      if (links(record, expected_seq_, expected_prev_, &*sha_)) {
        advance(find_member(record, "hash")->get<std::string>());
      } else {
        fail(bad_seq(record, expected_seq_));
      }
    }
    last_text_.assign(text);
    last_indexed_ = false;
    if (extras_ != nullptr && extras_->collect != nullptr) {
      ++result_.records;
      extras_->collect->push_back(std::move(record));
      return;
    }
    entry_.reset_to_record(std::move(record));
    visit();
  }

  bool checking() const { return options_.verify && result_.chain.ok; }

  void advance(std::string hash) {
    expected_prev_ = std::move(hash);
    ++expected_seq_;
  }

  void fail(std::int64_t seq) {
    result_.chain = {false, seq};
    result_.break_position = result_.records + 1;
  }

  void visit() {
    ++result_.records;
    entry_.position = result_.records;
    if (options_.verify) {
      entry_.in_chain = result_.chain.ok;
      entry_.break_seq = result_.chain.first_bad_seq.value_or(0);
    } else {
      entry_.in_chain =
          options_.known_break_position == 0 || entry_.position < options_.known_break_position;
      entry_.break_seq = options_.known_break_seq;
      if (!entry_.in_chain && result_.chain.ok) {
        result_.chain = {false, options_.known_break_seq};
        result_.break_position = options_.known_break_position;
      }
    }
    entry_.refusal.clear();
    if (entry_.in_chain) judge();
    LedgerEntry entry(entry_);
    if (!visit_(entry)) result_.stopped = true;
  }

  // What `ledger mark` enforces when it writes a record, asked again of the record as it
  // stands: a provenance of its own three, a time that never runs backwards, review rounds that
  // only go up, and one "sealed". A record that fails is shown and never counts; the records
  // after it are judged against the ones that count.
  void judge() {
    LedgerEntry::Impl& at = entry_;
    if (at.index == nullptr && at.record && !at.record->is_object()) return;
    // Read in place: every record of a ledger is judged on each read.
    std::string copy;
    const std::optional<std::string_view> level =
        at.top_view(at.nodes.provenance, "provenance", copy);
    if (!level || !is_provenance_level(*level)) {
      if (const std::optional<Json> provenance = at.top(at.nodes.provenance, "provenance")) {
        at.refusal = "its provenance " + shown_value(*provenance) +
                     " is none that velmor writes (harness, platform, self)";
        return;
      }
    }
    const std::optional<std::string_view> ts = at.top_view(at.nodes.ts, "ts", copy);
    const std::optional<std::int64_t> seconds =
        ts ? base::parse_utc_seconds(*ts) : std::optional<std::int64_t>();
    if (!seconds) {
      const std::optional<Json> raw = at.top(at.nodes.ts, "ts");
      at.refusal = raw ? "its ts " + shown_value(*raw) + " is not a time" : "it has no ts";
      return;
    }
    if (*seconds < latest_ts_) {
      at.refusal = "its ts " + std::string(*ts) + " runs backwards (a record before it is of " +
                   base::format_utc_seconds(latest_ts_) + ")";
      return;
    }
    const std::optional<std::string_view> kind = at.kind();
    if (kind == "review-round") {
      const std::optional<Json> round = at.data_member("round");
      const std::optional<std::int64_t> value =
          round ? base::as_int64(*round) : std::optional<std::int64_t>();
      if (value) {
        if (*value <= last_round_) {
          at.refusal = "its review round " + std::to_string(*value) +
                       " does not go up (the last was " + std::to_string(last_round_) + ")";
          return;
        }
        last_round_ = *value;
      }
    } else if (kind == "sealed") {
      if (sealed_seen_) {
        at.refusal = "it is a second \"sealed\": a change is sealed once";
        return;
      }
      // Written by no seal: the seal of its commit never began, or (a ledger read whole) a
      // later "sealed" is the seal's.
      const std::optional<Json> commit = LedgerEntry(at).value({"data", "evidence", "commit"});
      const std::string named = commit && commit->is_string() ? commit->get<std::string>() : "";
      if ((options_.seal_began && !options_.seal_began(named)) ||
          at.position < last_sealed_position_) {
        at.refusal = "no seal wrote it: the seal of " +
                     (named.empty() ? std::string("its commit") : named.substr(0, 7)) +
                     " never began here";
        return;
      }
      sealed_seen_ = true;
    }
    latest_ts_ = *seconds;
  }

  // The chain test of detail::links() on the indexed line.
  bool index_links() {
    const JsonIndex::Node root = JsonIndex::root();
    const RecordNodes& nodes = entry_.nodes;
    const JsonIndex::Node seq = nodes.seq;
    if (seq == JsonIndex::kNone) return false;
    if (const auto value = index_.int64(seq)) {
      if (*value != expected_seq_) return false;
    } else {
      const Json number = index_.to_json(seq);
      if (base::as_int64(number) || !number.is_number_float() ||
          number.get<double>() != static_cast<double>(expected_seq_)) {
        return false;
      }
    }
    const JsonIndex::Node prev = nodes.prev_hash;
    if (prev == JsonIndex::kNone || !index_.text_is(prev, expected_prev_)) return false;
    const JsonIndex::Node hash = nodes.hash;
    if (hash == JsonIndex::kNone || index_.kind(hash) != JsonIndex::Kind::string) return false;
    canonical_.clear();
    if (!index_.append_sorted(root, canonical_, "hash"))
      canonical_ = canonical_text(entry_.full_record());
    std::array<char, 64> hex{};
    if (!sha_) sha_.emplace();
    const auto digest = sha_->reset().update(canonical_).digest();
    base::write_hex(digest.data(), digest.size(), hex.data());
    return index_.text_is(hash, std::string_view(hex.data(), hex.size()));
  }

  const PassOptions options_;
  PassExtras* extras_;
  const std::function<bool(LedgerEntry&)> visit_;
  PassResult result_;
  LedgerEntry::Impl entry_;
  JsonIndex index_;
  std::string expected_prev_;
  std::int64_t expected_seq_ = 1;
  std::string canonical_;
  std::optional<base::Sha256> sha_;  // made when the first record is verified
  std::string last_text_;
  bool last_indexed_ = false;
  // Of the records that count so far: the latest time, the last review round, a "sealed".
  std::int64_t latest_ts_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t last_round_ = 0;
  bool sealed_seen_ = false;
  // A ledger read whole: the place of its last "sealed" record (0: none).
  std::int64_t last_sealed_position_ = 0;
};

}  // namespace

PassResult run_pass(int fd, const fs::path& path, const std::function<bool(LedgerEntry&)>& visit,
                    const PassOptions& options, PassExtras* extras) {
  LineSource source(fd, path, options.byte_limit);
  return PassRunner(options, extras, visit).run(source);
}

namespace {

// The last record of an open ledger as last_record finds it: the index over its line (kept in
// `text`) when the index takes the line, else the record parsed. False when there is none.
struct LastFound {
  std::string text;
  JsonIndex index;
  std::optional<LedgerRecord> parsed;
};

// `size` bytes of the open file from `offset` into `into`; a file that fails or shrank throws.
void read_whole_at(int fd, const fs::path& path, char* into, std::size_t size,
                   std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::FileRead failure;
      failure.error = n < 0 ? std::strerror(errno) : "the file shrank while read";
      base::throw_read_error(path, failure);
    }
    got += static_cast<std::size_t>(n);
  }
}

// The place of the last line break (LF or CR) before `before` in the open file; nullopt when
// there is none.
std::optional<std::uint64_t> break_before(int fd, const fs::path& path, std::uint64_t before) {
  constexpr std::size_t kBlock = std::size_t{64} << 10;
  std::string block(kBlock, '\0');
  while (before > 0) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(before, kBlock));
    const std::uint64_t from = before - size;
    read_whole_at(fd, path, block.data(), size, from);
    const std::size_t at = last_break_before(std::string_view(block.data(), size), size);
    if (at != std::string_view::npos) return from + at;
    before = from;
  }
  return std::nullopt;
}

bool find_last(int fd, const fs::path& path, LastFound& found) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    base::FileRead failure;
    failure.error = std::strerror(errno);
    base::throw_read_error(path, failure);
  }
  // `text` holds the bytes from `start` to the end of the file; its lines from `unread` on
  // have been looked at and hold no record.
  constexpr std::size_t kBlock = std::size_t{64} << 10;
  auto start = static_cast<std::uint64_t>(st.st_size);
  std::string& text = found.text;
  JsonIndex& index = found.index;
  std::size_t unread = 0;
  while (true) {
    std::size_t end = unread;
    while (end > 0) {
      const std::size_t brk = last_break_before(text, end);
      // The first line may go on before `start`: it is looked at once that part is read.
      if (brk == std::string::npos && start > 0) break;
      const std::size_t from = brk == std::string::npos ? 0 : brk + 1;
      const std::string_view line = std::string_view(text).substr(from, end - from);
      if (line.size() > RECORD_CAP) {
        // Too long to be a record, as a pass skips it.
      } else if (!needs_full_split(line)) {
        // As the pass reads a line: indexed where it lies, parsed when the index declines it.
        if (index.assign(strip_ascii_line(line))) {
          if (index.kind(JsonIndex::root()) == JsonIndex::Kind::object) return true;
        } else if ((found.parsed = record_of(line))) {
          return true;
        }
      } else {
        const std::vector<std::string_view> pieces = pieces_of(line);
        for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
          if ((found.parsed = record_of(*piece))) return true;
        }
      }
      end = from == 0 ? 0 : brk;
    }
    if (start == 0) return false;
    // A line that goes on past the cap is no record: its start is looked for without keeping it.
    if (end > RECORD_CAP) {
      const std::optional<std::uint64_t> brk = break_before(fd, path, start);
      if (!brk) return false;
      start = *brk + 1;
      text.clear();
      end = 0;
    }
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(start, kBlock));
    start -= size;
    std::string block(size, '\0');
    read_whole_at(fd, path, block.data(), size, start);
    text.erase(end);
    text.insert(0, block);
    unread = end + size;
  }
}

}  // namespace

std::optional<LedgerRecord> last_record(int fd, const fs::path& path) {
  LastFound found;
  if (!find_last(fd, path, found)) return std::nullopt;
  if (found.parsed) return std::move(found.parsed);
  return found.index.to_json(JsonIndex::root());
}

std::optional<std::string> last_record_kind(int fd, const fs::path& path) {
  LastFound found;
  if (!find_last(fd, path, found)) return std::nullopt;
  if (found.parsed) {
    const Json* data = find_member(*found.parsed, "data");
    const Json* kind = data != nullptr ? find_member(*data, "kind") : nullptr;
    if (kind == nullptr || !kind->is_string()) return std::nullopt;
    return kind->get<std::string>();
  }
  const JsonIndex& at = found.index;
  const JsonIndex::Node data = at.find(JsonIndex::root(), "data");
  if (data == JsonIndex::kNone || at.kind(data) != JsonIndex::Kind::object) return std::nullopt;
  const JsonIndex::Node kind = at.find_string(data, "kind");
  if (kind == JsonIndex::kNone) return std::nullopt;
  return at.text(kind);
}

std::vector<LedgerRecord> records_in(std::string_view text, const fs::path& path) {
  std::vector<LedgerRecord> records;
  PassExtras extras;
  extras.collect = &records;
  LineSource source(text, path);
  PassRunner({.verify = false}, &extras, nullptr).run(source);
  return records;
}

}  // namespace detail

PassResult read_pass(const std::vector<LedgerRecord>& records,
                     const std::function<bool(LedgerEntry&)>& visit, const PassOptions& options) {
  return detail::PassRunner(options, nullptr, visit).run(records);
}

PassResult read_pass(const fs::path& repo_root, std::string_view slug,
                     const std::function<bool(LedgerEntry&)>& visit, const PassOptions& options) {
  const std::optional<Slug> checked = Slug::parse(slug);
  if (!checked) return {};
  return read_pass(repo_root, *checked, visit, options);
}

PassResult read_pass(const fs::path& repo_root, const Slug& slug,
                     const std::function<bool(LedgerEntry&)>& visit, const PassOptions& options) {
  const fs::path path = paths::ledger_jsonl(repo_root, slug);
  // Left non-blocking: a regular file reads the same either way, and the pass clears the flag
  // itself should a read ask it to.
  const base::UniqueFd fd = detail::open_ledger(path, false);
  if (!fd) return {};
  if (options.seal_began) return detail::run_pass(fd.get(), path, visit, options);
  PassOptions asking = options;
  asking.seal_began = [&repo_root](std::string_view commit) {
    return seal_began(repo_root, commit);
  };
  return detail::run_pass(fd.get(), path, visit, asking);
}

}  // namespace velmor::services::ledger_engine
