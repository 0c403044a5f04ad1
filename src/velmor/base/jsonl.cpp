#include "velmor/base/jsonl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "velmor/base/byte_scan.hpp"
#include "velmor/base/jsonl_simdjson.hpp"
#include "velmor/base/text.hpp"

namespace velmor::base {

namespace dom = simdjson::dom;

namespace {

// Most lines start and end with a visible ASCII byte ("{" and "}"): then there is no
// white space to strip, and the full Unicode strip (which walks the text) is skipped.
std::string_view strip_line(std::string_view line) {
  const auto plain_edge = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x80;
  };
  if (!line.empty() && plain_edge(line.front()) && plain_edge(line.back())) return line;
  return strip(line);
}

Json to_json_value(dom::element element) {
  switch (element.type()) {
    case dom::element_type::ARRAY: {
      // Held by value: value_unsafe() of a temporary result refers into that temporary.
      const dom::array array = element.get_array().value_unsafe();
      Json::array_t items;
      items.reserve(array.size());
      for (dom::element item : array) items.push_back(to_json_value(item));
      return Json(std::move(items));
    }
    case dom::element_type::OBJECT: {
      const dom::object object = element.get_object().value_unsafe();
      JsonObjectBuilder builder;
      builder.reserve(object.size());
      for (dom::key_value_pair field : object) {
        builder.add(std::string(field.key), to_json_value(field.value));
      }
      return builder.take();
    }
    case dom::element_type::INT64: return Json(element.get_int64().value_unsafe());
    case dom::element_type::UINT64: return Json(element.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return Json(element.get_double().value_unsafe());
    case dom::element_type::STRING: return Json(std::string(element.get_string().value_unsafe()));
    case dom::element_type::BOOL: return Json(element.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE: break;
  }
  return Json(nullptr);
}

JsonKind kind_of(dom::element element) {
  switch (element.type()) {
    case dom::element_type::ARRAY: return JsonKind::array;
    case dom::element_type::OBJECT: return JsonKind::object;
    case dom::element_type::INT64:
    case dom::element_type::UINT64: return JsonKind::integer;
    case dom::element_type::DOUBLE: return JsonKind::float_;
    case dom::element_type::STRING: return JsonKind::string;
    case dom::element_type::BOOL: return JsonKind::bool_;
    case dom::element_type::NULL_VALUE: break;
  }
  return JsonKind::null;
}

JsonKind kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: return JsonKind::array;
    case Json::value_t::object: return JsonKind::object;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return JsonKind::integer;
    case Json::value_t::number_float: return JsonKind::float_;
    case Json::value_t::string: return JsonKind::string;
    case Json::value_t::boolean: return JsonKind::bool_;
    case Json::value_t::null: return JsonKind::null;
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  return JsonKind::missing;
}

}  // namespace

// ---- one line -----------------------------------------------------------------------------

struct JsonlLine::Impl {
  enum class State { unparsed, fast, slow, failed };

  dom::parser parser;
  State state = State::unparsed;
  std::string_view text;
  bool padded = false;    // text.data() + text.size() has SIMDJSON_PADDING readable bytes
  bool too_long = false;
  dom::element root;
  Json slow;
  std::string scratch;    // a padded copy when the text itself is not padded

  bool fast_parser = false;

  // Loading simdjson costs more than parse_json spends on a small source (a ledger of a few
  // records read by a hook), so it is loaded only for sources of some size.
  void choose_parser(std::uint64_t source_bytes, std::uint64_t min_bytes) {
    if (fast_parser || source_bytes < min_bytes) return;
    fast_parser = detail::load_simdjson();
    if (!fast_parser) return;
    // The same depth limit as parse_json, so both paths agree on what parses.
    const auto err = parser.allocate(64 * 1024, static_cast<std::size_t>(kJsonMaxDepth));
    (void)err;  // a failed allocation is retried, and reported, by the first parse
  }

  void reset(std::string_view line_text, bool line_padded, bool line_too_long) {
    state = State::unparsed;
    text = line_text;
    padded = line_padded;
    too_long = line_too_long;
    slow = Json();
  }

  void ensure_parsed() {
    if (state != State::unparsed) return;
    state = State::failed;
    if (too_long) return;
    std::string_view input = text;
    if (fast_parser && !padded) {
      scratch.assign(text);
      scratch.append(simdjson::SIMDJSON_PADDING, ' ');
      input = std::string_view(scratch.data(), text.size());
    }
    if (fast_parser && parser.parse(input.data(), input.size(), false).get(root) == simdjson::SUCCESS) {
      state = State::fast;
      return;
    }
    // Invalid UTF-8, lone surrogates, NaN, numbers beyond 64 bits or no JSON at all.
    if (auto value = parse_json(text)) {
      slow = std::move(*value);
      state = State::slow;
    }
  }

  // Follows `path`; a repeated key takes its last value, as parse_json does.
  bool find_fast(JsonPath path, dom::element& out) const { return find_fast_from(root, path, out); }

  static bool find_fast_from(dom::element from, JsonPath path, dom::element& out) {
    dom::element current = from;
    for (std::string_view key : path) {
      dom::object object;
      if (current.get(object) != simdjson::SUCCESS) return false;
      bool found = false;
      for (dom::key_value_pair field : object) {
        if (field.key == key) {
          current = field.value;
          found = true;
        }
      }
      if (!found) return false;
    }
    out = current;
    return true;
  }

  const Json* find_slow(JsonPath path) const { return find_slow_from(&slow, path); }

  static const Json* find_slow_from(const Json* from, JsonPath path) {
    const Json* current = from;
    for (std::string_view key : path) {
      if (!current->is_object()) return nullptr;
      const auto it = current->find(key);
      if (it == current->end()) return nullptr;
      current = &*it;
    }
    return current;
  }
};

void JsonlLine::reset(std::string_view text, std::uint64_t number, bool too_long) {
  text_ = text;
  number_ = number;
  too_long_ = too_long;
}

bool JsonlLine::parsed() {
  impl_.ensure_parsed();
  return impl_.state == Impl::State::fast || impl_.state == Impl::State::slow;
}

bool JsonlLine::is_object() { return kind() == JsonKind::object; }

JsonKind JsonlLine::kind(JsonPath path) {
  impl_.ensure_parsed();
  if (impl_.state == Impl::State::fast) {
    dom::element element;
    return impl_.find_fast(path, element) ? kind_of(element) : JsonKind::missing;
  }
  if (impl_.state == Impl::State::slow) {
    const Json* value = impl_.find_slow(path);
    return value != nullptr ? kind_of(*value) : JsonKind::missing;
  }
  return JsonKind::missing;
}

std::optional<std::string> JsonlLine::get_string(JsonPath path) {
  impl_.ensure_parsed();
  if (impl_.state == Impl::State::fast) {
    dom::element element;
    std::string_view view;
    if (impl_.find_fast(path, element) && element.get(view) == simdjson::SUCCESS) {
      return std::string(view);
    }
  } else if (impl_.state == Impl::State::slow) {
    const Json* value = impl_.find_slow(path);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::int64_t> JsonlLine::get_int(JsonPath path) {
  impl_.ensure_parsed();
  if (impl_.state == Impl::State::fast) {
    dom::element element;
    // simdjson keeps UINT64 for values above the signed range only.
    if (impl_.find_fast(path, element) && element.type() == dom::element_type::INT64) {
      return element.get_int64().value_unsafe();
    }
  } else if (impl_.state == Impl::State::slow) {
    const Json* value = impl_.find_slow(path);
    if (value != nullptr && value->is_number_integer()) {
      if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
      }
      return value->get<std::int64_t>();
    }
  }
  return std::nullopt;
}

std::optional<double> JsonlLine::get_number(JsonPath path) {
  impl_.ensure_parsed();
  if (impl_.state == Impl::State::fast) {
    dom::element element;
    if (!impl_.find_fast(path, element)) return std::nullopt;
    switch (element.type()) {
      case dom::element_type::INT64: return static_cast<double>(element.get_int64().value_unsafe());
      case dom::element_type::UINT64: return static_cast<double>(element.get_uint64().value_unsafe());
      case dom::element_type::DOUBLE: return element.get_double().value_unsafe();
      default: return std::nullopt;
    }
  }
  if (impl_.state == Impl::State::slow) {
    const Json* value = impl_.find_slow(path);
    if (value != nullptr && value->is_number()) return value->get<double>();
  }
  return std::nullopt;
}

std::optional<bool> JsonlLine::get_bool(JsonPath path) {
  impl_.ensure_parsed();
  if (impl_.state == Impl::State::fast) {
    dom::element element;
    bool flag = false;
    if (impl_.find_fast(path, element) && element.get(flag) == simdjson::SUCCESS) return flag;
  } else if (impl_.state == Impl::State::slow) {
    const Json* value = impl_.find_slow(path);
    if (value != nullptr && value->is_boolean()) return value->get<bool>();
  }
  return std::nullopt;
}

std::optional<Json> JsonlLine::get_json(JsonPath path) {
  impl_.ensure_parsed();
  if (impl_.state == Impl::State::fast) {
    dom::element element;
    if (impl_.find_fast(path, element)) return to_json_value(element);
  } else if (impl_.state == Impl::State::slow) {
    const Json* value = impl_.find_slow(path);
    if (value != nullptr) return *value;
  }
  return std::nullopt;
}

std::optional<std::vector<Json>> JsonlLine::get_objects(JsonPath path,
                                                         std::initializer_list<std::string_view> keys) {
  const auto wanted = [&](std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  impl_.ensure_parsed();
  std::vector<Json> out;
  if (impl_.state == Impl::State::fast) {
    dom::element element;
    dom::array array;
    if (!impl_.find_fast(path, element) || element.get(array) != simdjson::SUCCESS) return std::nullopt;
    out.reserve(array.size());
    for (dom::element item : array) {
      dom::object object;
      if (item.get(object) != simdjson::SUCCESS) {
        out.emplace_back(nullptr);
        continue;
      }
      JsonObjectBuilder builder;
      for (dom::key_value_pair field : object) {
        if (wanted(field.key)) builder.add(std::string(field.key), to_json_value(field.value));
      }
      out.push_back(builder.take());
    }
    return out;
  }
  if (impl_.state == Impl::State::slow) {
    const Json* value = impl_.find_slow(path);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    out.reserve(value->size());
    for (const Json& item : *value) {
      if (!item.is_object()) {
        out.emplace_back(nullptr);
        continue;
      }
      Json object = Json::object();
      for (const auto& [key, member] : item.items()) {
        if (wanted(key)) object[key] = member;
      }
      out.push_back(std::move(object));
    }
    return out;
  }
  return std::nullopt;
}

// ---- elements of an array ----------------------------------------------------------------

struct JsonlElement::Ref {
  dom::element fast;
  const Json* slow = nullptr;  // set on the slow path
};

JsonKind JsonlElement::kind(JsonPath path) const {
  if (ref_.slow != nullptr) {
    const Json* value = JsonlLine::Impl::find_slow_from(ref_.slow, path);
    return value != nullptr ? kind_of(*value) : JsonKind::missing;
  }
  dom::element element;
  return JsonlLine::Impl::find_fast_from(ref_.fast, path, element) ? kind_of(element) : JsonKind::missing;
}

std::optional<std::string_view> JsonlElement::get_text(JsonPath path) const {
  if (ref_.slow != nullptr) {
    const Json* value = JsonlLine::Impl::find_slow_from(ref_.slow, path);
    if (value != nullptr && value->is_string()) return std::string_view(value->get_ref<const std::string&>());
    return std::nullopt;
  }
  dom::element element;
  std::string_view view;
  if (JsonlLine::Impl::find_fast_from(ref_.fast, path, element) && element.get(view) == simdjson::SUCCESS) return view;
  return std::nullopt;
}

std::optional<bool> JsonlElement::get_bool(JsonPath path) const {
  if (ref_.slow != nullptr) {
    const Json* value = JsonlLine::Impl::find_slow_from(ref_.slow, path);
    if (value != nullptr && value->is_boolean()) return value->get<bool>();
    return std::nullopt;
  }
  dom::element element;
  bool flag = false;
  if (JsonlLine::Impl::find_fast_from(ref_.fast, path, element) && element.get(flag) == simdjson::SUCCESS) return flag;
  return std::nullopt;
}

bool JsonlLine::for_each_element(JsonPath path, const std::function<void(const JsonlElement&)>& each) {
  impl_.ensure_parsed();
  JsonlElement::Ref ref;
  const JsonlElement element(ref);
  if (impl_.state == Impl::State::fast) {
    dom::element found;
    dom::array array;
    if (!impl_.find_fast(path, found) || found.get(array) != simdjson::SUCCESS) return false;
    for (dom::element item : array) {
      ref.fast = item;
      each(element);
    }
    return true;
  }
  if (impl_.state == Impl::State::slow) {
    const Json* value = impl_.find_slow(path);
    if (value == nullptr || !value->is_array()) return false;
    for (const Json& item : *value) {
      ref.slow = &item;
      each(element);
    }
    return true;
  }
  return false;
}

// ---- splitting into lines -----------------------------------------------------------------

namespace {

// Reads a file on a second thread into a ring of chunk buffers, a few chunks ahead of the
// lines being parsed: the copy out of the page cache then costs the parse no time, and a
// reading thread that waits a moment for a core does not stall it.
class ReadAhead {
 public:
  struct Chunk {
    ssize_t got = 0;  // bytes read, 0 at the end, -1 on an error
    int error = 0;
  };

  // Chunk i is read into slots[i % n] at offset `room`, `chunk` bytes at most.
  ReadAhead(int fd, std::vector<char>* slots, std::size_t n, std::size_t room, std::size_t chunk)
      : fd_(fd), slots_(slots), n_(n), room_(room), chunk_(chunk), results_(n), thread_([this] { run(); }) {}
  ~ReadAhead() { stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Waits for chunk i (taken in order).
  Chunk take(std::size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return read_ > i; });
    return results_[i % n_];
  }

  // Chunk i is done with: its slot may be read into again.
  void release(std::size_t i) {
    {
      const std::lock_guard lock(mutex_);
      released_ = i + 1;
    }
    changed_.notify_all();
  }

  // Ends the reading (after a read under way); chunks below read_count() stay as read.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::size_t read_count() const { return read_; }  // after stop()
  Chunk result(std::size_t i) const { return results_[i % n_]; }  // after stop()

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0;; ++i) {
      changed_.wait(lock, [&] { return stop_ || i < released_ + n_; });
      if (stop_) return;
      lock.unlock();
      char* const into = slots_[i % n_].data() + room_;
      Chunk c;
      do {
        c.got = ::read(fd_, into, chunk_);
      } while (c.got < 0 && errno == EINTR);
      c.error = c.got < 0 ? errno : 0;
      lock.lock();
      results_[i % n_] = c;
      read_ = i + 1;
      changed_.notify_all();
      if (c.got <= 0) return;  // the end, or an error: nothing more to read
    }
  }

  const int fd_;
  std::vector<char>* const slots_;
  const std::size_t n_;
  const std::size_t room_;
  const std::size_t chunk_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Chunk> results_;
  std::size_t read_ = 0;      // chunks read
  std::size_t released_ = 0;  // chunks done with
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above are set
};

// Files from this size on are read ahead on a second thread; each chunk buffer has room in
// front for the unfinished line the chunk before ended in.
constexpr std::uint64_t kReadAheadMinBytes = std::uint64_t{4} << 20;
constexpr std::size_t kReadAheadSlots = 3;
constexpr std::size_t kReadAheadChunk = std::size_t{1} << 20;
constexpr std::size_t kReadAheadRoom = std::size_t{64} << 10;

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// Opens a file for reading as JSON lines: a regular file within the size cap. The descriptor
// and its status, or -1 with the reason set in `result`.
int open_source(const std::filesystem::path& path, const JsonlOptions& options, struct stat& st,
                JsonlResult& result) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result.status = JsonlStatus::open_failed;
    result.error_number = errno;
    return -1;
  }
  const auto refuse = [&](JsonlStatus status, int error) {
    result.status = status;
    result.error_number = error;
    ::close(fd);
    return -1;
  };
  if (::fstat(fd, &st) != 0) return refuse(JsonlStatus::open_failed, errno);
  if (!S_ISREG(st.st_mode)) return refuse(JsonlStatus::not_regular, 0);
  if (options.max_file_bytes != 0 && static_cast<std::uint64_t>(st.st_size) > options.max_file_bytes) {
    return refuse(JsonlStatus::too_large, 0);
  }
  return fd;
}

}  // namespace

struct JsonlReader::State {
  JsonlOptions options;
  JsonlLine::Impl impl;
  std::vector<char> buffer;  // file data, followed by SIMDJSON_PADDING bytes
  std::vector<char> ahead[kReadAheadSlots];  // the read-ahead chunks: room, chunk, padding

  // Splitter state carried across buffers.
  bool skip_lf = false;     // the last data ended in CR: a LF right after it belongs to it
  bool skipping = false;    // inside a line longer than the limit
  JsonlResult result;

  explicit State(JsonlOptions opts) : options(opts) {}

  void begin() {
    skip_lf = false;
    skipping = false;
    result = JsonlResult{};
  }

  // Hands one line (without its line end) to the callback; false when it asks to stop.
  bool deliver(const char* data, std::size_t size, bool padded, bool too_long,
               const JsonlCallback& on_line) {
    ++result.lines;
    std::string_view text;
    if (too_long || size > options.max_line_bytes) {
      too_long = true;
    } else {
      text = strip_line(std::string_view(data, size));
      if (text.empty()) return true;
    }
    impl.reset(text, padded, too_long);
    JsonlLine line(impl);
    line.reset(text, result.lines, too_long);
    if (!on_line(line)) {
      result.stopped = true;
      return false;
    }
    return true;
  }

  // Delivers the complete lines of data[0, size). `tail_padded` tells whether the bytes
  // after `size` may be read as simdjson padding. Returns the offset of the first byte not
  // consumed (the start of an unfinished line), or npos when the callback stopped.
  std::size_t feed(const char* data, std::size_t size, bool eof, bool tail_padded,
                   const JsonlCallback& on_line) {
    constexpr std::size_t kStop = std::string_view::npos;
    std::size_t pos = 0;
    if (skip_lf && size > 0) {
      if (data[0] == '\n') pos = 1;
      skip_lf = false;
    }
    const auto padded_at = [&](std::size_t end) {
      return tail_padded || end + simdjson::SIMDJSON_PADDING <= size;
    };
    while (pos < size) {
      const std::size_t end = byte_scan::long_line_end(std::string_view(data, size), pos);
      if (end >= size) break;  // no line end in what is left
      std::size_t next = end + 1;
      if (data[end] == '\r') {
        if (next < size) {
          if (data[next] == '\n') ++next;
        } else if (!eof) {
          skip_lf = true;
        }
      }
      const bool too_long = skipping;
      skipping = false;
      if (!deliver(data + pos, end - pos, padded_at(end), too_long, on_line)) return kStop;
      pos = next;
    }
    if (eof) {
      if (pos < size || skipping) {
        const bool too_long = skipping;
        skipping = false;
        if (!deliver(data + pos, size - pos, padded_at(size), too_long, on_line)) return kStop;
      }
      return size;
    }
    return pos;
  }

  // Starts the read-ahead thread for a file large enough to gain from it. It hands over to the
  // reading in this thread with at most all its chunks and one long line in the buffer: the
  // line limit must leave room for those.
  void start_ahead(std::optional<ReadAhead>& reader, int fd, std::uint64_t file_size) {
    constexpr std::size_t kRoom = kReadAheadRoom;
    if (file_size < kReadAheadMinBytes ||
        options.max_line_bytes < (kReadAheadSlots + 2) * (kReadAheadChunk + kRoom))
      return;
    for (std::vector<char>& b : ahead) {
      if (b.size() < kRoom + kReadAheadChunk + simdjson::SIMDJSON_PADDING) {
        b.resize(kRoom + kReadAheadChunk + simdjson::SIMDJSON_PADDING);
      }
    }
    try {
      reader.emplace(fd, ahead, kReadAheadSlots, kRoom, kReadAheadChunk);
    } catch (const std::system_error&) {
      // No thread to be had: read on this one.
    }
  }

  // Where the read-ahead hands the reading over to this thread: the buffer holds `filled` bytes
  // (a long unfinished line and the chunks read after it), which reach the end when `eof`.
  struct Handover {
    std::size_t filled = 0;
    bool eof = false;
  };

  // Takes the file's chunks as the read-ahead thread reads them. Nullopt when the read is over
  // (the result says how); else the handover, the buffer grown to `capacity` at least.
  std::optional<Handover> take_ahead(ReadAhead& reader, const JsonlCallback& on_line,
                                     std::size_t& capacity) {
    constexpr std::size_t kRoom = kReadAheadRoom;
    const auto slot = [&](std::size_t i) { return ahead[i % kReadAheadSlots].data(); };
    std::size_t carry = 0;  // bytes of an unfinished line in front of the current chunk
    for (std::size_t i = 0;; ++i) {
      const ReadAhead::Chunk chunk = reader.take(i);
      if (chunk.got < 0) {
        result.status = JsonlStatus::read_failed;
        result.error_number = chunk.error;
        return std::nullopt;
      }
      const bool eof = chunk.got == 0;
      char* const data = slot(i);
      const std::size_t begin = kRoom - carry;
      const std::size_t end = kRoom + static_cast<std::size_t>(chunk.got);
      const std::size_t used = feed(data + begin, end - begin, eof, true, on_line);
      if (used == std::string_view::npos || eof) return std::nullopt;
      carry = skipping ? 0 : end - begin - used;  // the rest of an over-long line is dropped
      if (carry <= kRoom) {
        // Into the room of the next chunk, which the reading thread does not touch.
        std::memcpy(slot(i + 1) + kRoom - carry, data + begin + used, carry);
        reader.release(i);
        continue;
      }
      // A long unfinished line: it and the chunks read so far move to one growing buffer,
      // and the rest of the file is read here.
      reader.stop();
      std::size_t filled = carry;
      for (std::size_t j = i + 1; j < reader.read_count(); ++j)
        filled += static_cast<std::size_t>(std::max<ssize_t>(reader.result(j).got, 0));
      capacity = std::max(capacity, filled);
      if (buffer.size() < capacity + simdjson::SIMDJSON_PADDING)
        buffer.resize(capacity + simdjson::SIMDJSON_PADDING);
      std::memcpy(buffer.data(), data + begin + used, carry);
      filled = carry;
      bool eof_read = false;
      for (std::size_t j = i + 1; j < reader.read_count(); ++j) {
        const ReadAhead::Chunk later = reader.result(j);
        if (later.got < 0) {
          // Lines before the error are delivered, as when reading here.
          if (feed(buffer.data(), filled, false, true, on_line) != std::string_view::npos) {
            result.status = JsonlStatus::read_failed;
            result.error_number = later.error;
          }
          return std::nullopt;
        }
        if (later.got == 0) eof_read = true;
        std::memcpy(buffer.data() + filled, slot(j) + kRoom, static_cast<std::size_t>(later.got));
        filled += static_cast<std::size_t>(later.got);
      }
      return Handover{filled, eof_read};
    }
  }
};

JsonlReader::JsonlReader(JsonlOptions options) : state_(std::make_unique<State>(options)) {}
JsonlReader::~JsonlReader() = default;

JsonlResult JsonlReader::read_text(std::string_view text, const JsonlCallback& on_line) {
  State& s = *state_;
  s.begin();
  s.impl.choose_parser(text.size(), s.options.fast_parser_min_bytes);
  s.feed(text.data(), text.size(), true, false, on_line);
  return s.result;
}

JsonlResult JsonlReader::read_file(const std::filesystem::path& path,
                                   const JsonlCallback& on_line) {
  State& s = *state_;
  s.begin();
  struct stat st {};
  const int fd = open_source(path, s.options, st, s.result);
  if (fd < 0) return s.result;
  const Closer closer{fd};
  s.impl.choose_parser(static_cast<std::uint64_t>(st.st_size), s.options.fast_parser_min_bytes);

  // The buffer holds at most one unfinished line plus new data; it grows to the line
  // limit (plus one byte, to see that a line is too long) and no further.
  const std::size_t max_line = s.options.max_line_bytes;
  const std::size_t limit =
      max_line == std::numeric_limits<std::size_t>::max() ? max_line : max_line + 1;
  std::size_t capacity =
      std::min<std::size_t>(std::size_t{1} << 20, std::max<std::size_t>(limit, 4096));
  std::vector<char>& buffer = s.buffer;
  std::size_t filled = 0;
  // Data already read and not yet fed (when the read-ahead below hands over).
  bool have_data = false;
  bool data_eof = false;

  std::optional<ReadAhead> ahead;
  s.start_ahead(ahead, fd, static_cast<std::uint64_t>(st.st_size));
  if (ahead) {
    const std::optional<State::Handover> handover = s.take_ahead(*ahead, on_line, capacity);
    if (!handover) return s.result;
    filled = handover->filled;
    data_eof = handover->eof;
    have_data = true;
  }

  if (buffer.size() < capacity + simdjson::SIMDJSON_PADDING) buffer.resize(capacity + simdjson::SIMDJSON_PADDING);
  capacity = buffer.size() - simdjson::SIMDJSON_PADDING;

  while (true) {
    bool eof = data_eof;
    if (!have_data) {
      ssize_t got;
      do {
        got = ::read(fd, buffer.data() + filled, capacity - filled);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        s.result.status = JsonlStatus::read_failed;
        s.result.error_number = errno;
        return s.result;
      }
      eof = got == 0;
      filled += static_cast<std::size_t>(got);
    }
    have_data = false;
    const std::size_t used = s.feed(buffer.data(), filled, eof, true, on_line);
    if (used == std::string_view::npos || eof) return s.result;
    if (s.skipping) {
      filled = 0;  // the rest of an over-long line: dropped as it comes
      continue;
    }
    std::memmove(buffer.data(), buffer.data() + used, filled - used);
    filled -= used;
    if (filled < capacity) continue;
    // One unfinished line fills the buffer.
    if (filled >= limit) {
      s.skipping = true;
      filled = 0;
      continue;
    }
    capacity = std::min(capacity * 2, limit);
    buffer.resize(capacity + simdjson::SIMDJSON_PADDING);
  }
}

JsonlResult read_jsonl_file(const std::filesystem::path& path, const JsonlCallback& on_line,
                            const JsonlOptions& options) {
  JsonlReader reader(options);
  return reader.read_file(path, on_line);
}

JsonlResult read_jsonl_text(std::string_view text, const JsonlCallback& on_line,
                            const JsonlOptions& options) {
  JsonlReader reader(options);
  return reader.read_text(text, on_line);
}


// ---- a file in pieces ---------------------------------------------------------------------

namespace {

// Reads at `offset` until `size` bytes are in or the file ends; false on an error.
bool read_at(int fd, char* into, std::size_t size, std::uint64_t offset, std::size_t& got, int& error) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Piece k of a file as read_line_piece() reads it; the piece's bytes from `from` are in
// `buffer`, `filled` of them, then `padding` bytes.
struct PieceReader {
  int fd;
  std::uint64_t size;  // at opening
  std::size_t count;
  std::size_t padding;
  LinePieceBuffer& buffer;
  std::size_t max_line = std::numeric_limits<std::size_t>::max();
  std::size_t filled = 0;
  // Bytes past index `keep` are read and searched, then dropped: a line that long is cut there.
  std::size_t keep = std::numeric_limits<std::size_t>::max();
  std::uint64_t dropped = 0;

  static constexpr std::size_t kStep = std::size_t{64} << 10;

  std::uint64_t bound(std::size_t k) const {
    // size * k / count, without the product overflowing.
    return size / count * k + size % count * k / count;
  }

  // Reads up to `want` more bytes after those held; false on an error, `eof` when none came.
  bool more(std::uint64_t from, std::size_t want, bool& eof, int& error) {
    const std::size_t needed = filled + want + padding;
    if (buffer.capacity < needed) {
      // Room for the usual run past the piece's end too, so that it rarely grows again.
      const std::size_t grown = std::max(needed + 2 * kStep, buffer.capacity + buffer.capacity / 2);
      std::unique_ptr<char[]> next(new char[grown]);
      if (filled != 0) std::memcpy(next.get(), buffer.data.get(), filled);
      buffer.data = std::move(next);
      buffer.capacity = grown;
    }
    std::size_t got = 0;
    if (!read_at(fd, buffer.data.get() + filled, want, from + filled + dropped, got, error))
      return false;
    filled += got;
    eof = got < want;
    return true;
  }

  // The first LF at or past buffer index `at`, reading on as needed; `filled` at the end of
  // the file.
  bool line_end(std::uint64_t from, std::size_t at, std::size_t& out, int& error) {
    bool eof = false;
    for (;;) {
      if (at < filled) {
        const void* lf = std::memchr(buffer.data.get() + at, '\n', filled - at);
        if (lf != nullptr) {
          out = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.data.get());
          return true;
        }
        at = filled;
      }
      if (eof) {
        out = filled;
        return true;
      }
      if (filled > keep) {
        dropped += filled - keep;
        filled = keep;
      }
      at = filled;
      if (!more(from, kStep, eof, error)) return false;
    }
  }

  // Reads piece k: its text is buffer[begin, end), with padding after it.
  bool read(std::size_t k, std::size_t& begin, std::size_t& end, int& error) {
    filled = 0;
    dropped = 0;
    keep = std::numeric_limits<std::size_t>::max();
    begin = end = 0;
    const std::uint64_t low = bound(k);
    const bool last = k + 1 == count;
    const std::uint64_t high = last ? size : bound(k + 1);
    if (!last && high == 0) return true;  // no bytes at all before its end
    // From the byte before the piece, to see whether a line starts right at its bound.
    const std::uint64_t from = low == 0 ? 0 : low - 1;
    bool eof = false;
    if (!more(from, static_cast<std::size_t>(high - from), eof, error)) return false;
    // The index of the piece's last byte: a line starting past it is the next piece's.
    const auto at = static_cast<std::size_t>(high - 1 - from);
    if (low != 0) {
      if (!last) {
        // A line starts in the piece only after a LF among its bytes: none is looked for past
        // them, so that the pieces inside one long line read only their own bytes.
        const void* lf = std::memchr(buffer.data.get(), '\n', std::min(at, filled));
        if (lf == nullptr) return true;
        begin = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.data.get());
      } else if (!line_end(from, 0, begin, error)) {
        return false;
      }
      if (begin == filled) {  // no line starts in the piece or after it
        end = begin;
        return true;
      }
      ++begin;
    }
    if (last) {
      while (!eof) {
        if (!more(from, kStep, eof, error)) return false;
      }
      end = filled;
    } else {
      // The line the piece ends in is kept up to one byte past the longest line taken, enough to
      // tell it is too long; the rest of it is read only to find its end.
      const void* lf =
          at > begin ? ::memrchr(buffer.data.get() + begin, '\n', at - begin) : nullptr;
      const std::size_t line_start =
          lf == nullptr
              ? begin
              : static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.data.get()) + 1;
      if (max_line < std::numeric_limits<std::size_t>::max() - line_start)
        keep = line_start + max_line + 1;
      if (!line_end(from, at, end, error)) return false;
      if (dropped != 0) {
        end = keep;
      } else if (end < filled) {
        ++end;
      }
    }
    std::memset(buffer.data.get() + filled, 0, padding);
    return true;
  }
};

}  // namespace

bool read_line_piece(int fd, std::uint64_t size, std::size_t count, std::size_t k,
                     std::size_t padding, LinePieceBuffer& buffer, std::string_view& text,
                     int& error, std::size_t max_line) {
  PieceReader reader{fd, size, std::max<std::size_t>(count, 1), padding, buffer, max_line};
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!reader.read(k, begin, end, error)) return false;
  text = buffer.data == nullptr ? std::string_view()
                                : std::string_view(buffer.data.get() + begin, end - begin);
  return true;
}

JsonlResult read_jsonl_file_pieces(const std::filesystem::path& path, std::size_t pieces, std::size_t threads,
                                   const JsonlPieceCallback& on_line, const JsonlPieceDone& on_done,
                                   const JsonlOptions& options) {
  JsonlResult result;
  struct stat st {};
  const int fd = open_source(path, options, st, result);
  if (fd < 0) return result;
  const Closer closer{fd};
  pieces = std::max<std::size_t>(pieces, 1);
  threads = std::clamp<std::size_t>(threads, 1, pieces);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards result and failure
  std::exception_ptr failure;

  const auto work = [&] {
    try {
      JsonlReader::State state(options);
      state.impl.choose_parser(static_cast<std::uint64_t>(st.st_size), options.fast_parser_min_bytes);
      LinePieceBuffer buffer;
      for (std::size_t k = next++; k < pieces && !stop.load(); k = next++) {
        std::string_view text;
        int error = 0;
        if (!read_line_piece(fd, static_cast<std::uint64_t>(st.st_size), pieces, k,
                             simdjson::SIMDJSON_PADDING, buffer, text, error)) {
          const std::lock_guard lock(mutex);
          if (result.status == JsonlStatus::ok) {
            result.status = JsonlStatus::read_failed;
            result.error_number = error;
          }
          stop = true;
          return;
        }
        bool asked = false;  // this piece's callback asked to stop
        const JsonlCallback on_piece_line = [&](JsonlLine& line) {
          if (stop.load(std::memory_order_relaxed)) return false;
          if (on_line(k, line)) return true;
          asked = true;
          return false;
        };
        state.begin();
        state.feed(text.data(), text.size(), true, true, on_piece_line);
        {
          const std::lock_guard lock(mutex);
          result.lines += state.result.lines;
          if (asked) {
            result.stopped = true;
            stop = true;
          }
        }
        if (!state.result.stopped && on_done) on_done(k);
      }
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };

  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer do the work
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace velmor::base
