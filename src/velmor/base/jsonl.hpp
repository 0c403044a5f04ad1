#pragma once
// A streaming reader for big JSON-lines files (agent session logs, rollouts).
//
// One pass, one line in memory at a time. Lines end at LF, CR LF or CR. Each non-blank
// line is handed to a callback as a JsonlLine, which parses on demand (simdjson) and
// lets the caller look at members without building a Json; a line that the fast parser
// refuses (invalid UTF-8, lone surrogates, NaN, huge numbers) falls back to parse_json,
// so both paths see the same values. A file of several MiB is read ahead, a chunk at a time,
// on a second thread while the lines of the chunk before are handed out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::base {

// A path of object keys from the line's top-level value: {"message", "usage"}.
// An empty path is the top-level value itself. Arrays are reached through get_json.
using JsonPath = std::initializer_list<std::string_view>;

enum class JsonKind { missing, null, bool_, integer, float_, string, array, object };

// One element of an array in a line, looked at where it lies (no Json is built). Lookups
// follow a path of object keys from the element as JsonlLine's do. Valid during the call
// that hands it out only, and so are the texts it gives.
class JsonlElement {
 public:
  JsonlElement(const JsonlElement&) = delete;
  JsonlElement& operator=(const JsonlElement&) = delete;

  JsonKind kind(JsonPath path = {}) const;
  std::optional<std::string_view> get_text(JsonPath path) const;
  std::optional<bool> get_bool(JsonPath path) const;

 private:
  friend class JsonlLine;
  struct Ref;
  explicit JsonlElement(const Ref& ref) : ref_(ref) {}
  const Ref& ref_;
};

class JsonlLine {
 public:
  JsonlLine(const JsonlLine&) = delete;
  JsonlLine& operator=(const JsonlLine&) = delete;

  // The line without its line end and without surrounding white space (Unicode white
  // space included). Raw bytes: may hold invalid UTF-8. Valid during the callback only.
  std::string_view text() const { return text_; }
  // 1-based number of the line in the file (blank lines count).
  std::uint64_t number() const { return number_; }
  // True when the line was longer than the reader's limit; its text is then empty and
  // it does not parse.
  bool too_long() const { return too_long_; }

  // The line is exactly one JSON value.
  bool parsed();
  // The line is one JSON object (what most readers call an entry).
  bool is_object();

  // Lookups below follow `path` through objects; a repeated key takes its last value.
  // Each returns nullopt (or Missing) when the line does not parse, a step is not an
  // object or a key is absent, or the value has another kind.
  JsonKind kind(JsonPath path = {});
  std::optional<std::string> get_string(JsonPath path);
  // Integers only (not floats, not booleans), within the 64-bit signed range.
  std::optional<std::int64_t> get_int(JsonPath path);
  // Integers or floats, not booleans.
  std::optional<double> get_number(JsonPath path);
  std::optional<bool> get_bool(JsonPath path);
  // The value at `path` as a Json (arrays and objects in full).
  std::optional<Json> get_json(JsonPath path);
  // The whole line as a Json; nullopt when it does not parse.
  std::optional<Json> to_json() { return get_json({}); }
  // The elements of the array at `path`, objects with only their members named in `keys`
  // (other elements as null); nullopt when there is no array there. Spares copying the
  // long members a reader does not look at (texts of messages, tool output).
  std::optional<std::vector<Json>> get_objects(JsonPath path, std::initializer_list<std::string_view> keys);
  // Calls `each` with every element of the array at `path`, in order; false when there is
  // no array there. Spares building values at all for readers that look up a few members.
  bool for_each_element(JsonPath path, const std::function<void(const JsonlElement&)>& each);

 private:
  friend class JsonlReader;
  friend class JsonlElement;
  struct Impl;
  explicit JsonlLine(Impl& impl) : impl_(impl) {}
  void reset(std::string_view text, std::uint64_t number, bool too_long);

  Impl& impl_;
  std::string_view text_;
  std::uint64_t number_ = 0;
  bool too_long_ = false;
};

// The callback returns true to go on, false to stop reading.
using JsonlCallback = std::function<bool(JsonlLine&)>;

struct JsonlOptions {
  // Longest line kept (bytes, line end excluded); a longer line reaches the callback
  // with too_long() set. Bounds the reader's memory.
  std::size_t max_line_bytes = std::size_t{64} << 20;
  // read_jsonl_file refuses a file larger than this (checked on the open file before
  // reading); 0 means no cap.
  std::uint64_t max_file_bytes = 0;
  // Sources of at least this size are parsed with simdjson, loaded on first use; smaller ones
  // with parse_json alone, since loading the library costs more than it saves there. Both
  // read every line to the same value.
  std::uint64_t fast_parser_min_bytes = std::uint64_t{128} << 10;
};

enum class JsonlStatus {
  ok,           // read to the end, or the callback stopped
  open_failed,  // missing, no permission, ...
  not_regular,  // a folder, FIFO or device: never read
  too_large,    // larger than max_file_bytes: nothing was read
  read_failed,  // an error while reading; lines before it were delivered
};

struct JsonlResult {
  JsonlStatus status = JsonlStatus::ok;
  int error_number = 0;          // errno of open_failed and read_failed
  std::uint64_t lines = 0;       // lines seen, blank ones included
  bool stopped = false;          // the callback asked to stop
};

// Reads the file at `path` line by line and calls `on_line` for every non-blank line.
// Never throws for the file; exceptions from the callback pass through.
JsonlResult read_jsonl_file(const std::filesystem::path& path, const JsonlCallback& on_line,
                            const JsonlOptions& options = {});

// The same over text already in memory (standard input, tests).
JsonlResult read_jsonl_text(std::string_view text, const JsonlCallback& on_line,
                            const JsonlOptions& options = {});

// The reader behind both functions; one per thread, reusable across files so that the
// parser's buffers are allocated once.
class JsonlReader {
 public:
  explicit JsonlReader(JsonlOptions options = {});
  ~JsonlReader();
  JsonlReader(const JsonlReader&) = delete;
  JsonlReader& operator=(const JsonlReader&) = delete;

  JsonlResult read_file(const std::filesystem::path& path, const JsonlCallback& on_line);
  JsonlResult read_text(std::string_view text, const JsonlCallback& on_line);

 private:
  friend JsonlResult read_jsonl_file_pieces(const std::filesystem::path&, std::size_t, std::size_t,
                                            const std::function<bool(std::size_t, JsonlLine&)>&,
                                            const std::function<void(std::size_t)>&, const JsonlOptions&);
  struct State;
  std::unique_ptr<State> state_;
};

// ---- a file in pieces cut at line ends ----------------------------------------------------
//
// Piece k of `count` runs from the cut at bound k * size / count to the cut at the next bound,
// a cut lying just past the first LF at or after the byte before its bound (so a line that
// starts right at a bound starts its piece). A cut after a LF never falls inside a line end
// (CR LF included), so the pieces split into the same lines as the whole file. The last piece
// runs to the end of the file, as far as it has grown since `size` was taken.

// One thread's room for the pieces it reads, kept from piece to piece.
struct LinePieceBuffer {
  std::unique_ptr<char[]> data;  // left uninitialised: what is read lands there
  std::size_t capacity = 0;
};

// Reads piece `k` of `count` of the open file `fd` (`size` bytes when it was opened) with
// pread, into `buffer`: `text` is its bytes, followed there by `padding` zero bytes. False on a
// read error, `error` then holding its errno. A line that runs on past the piece's end is
// kept up to `max_line` + 1 bytes (so a reader still sees it is too long) and its rest is only
// searched for its end: a piece holds at most its own bytes and that much more.
bool read_line_piece(int fd, std::uint64_t size, std::size_t count, std::size_t k,
                     std::size_t padding, LinePieceBuffer& buffer, std::string_view& text,
                     int& error, std::size_t max_line = std::numeric_limits<std::size_t>::max());

// The lines of piece `piece` (counted from 0 in file order), handed out in order on the one
// thread that reads that piece.
using JsonlPieceCallback = std::function<bool(std::size_t piece, JsonlLine& line)>;
// Called on that thread once every line of the piece has been handed out.
using JsonlPieceDone = std::function<void(std::size_t piece)>;

// Reads a big file as `pieces` parts, cut at line ends, on up to `threads` threads at once
// (the calling thread is one of them). The lines are those read_jsonl_file delivers, with
// the same values; line numbers count from each piece's first line. Pieces run in any order
// and at the same time, so the callbacks must be safe to call from several threads; a
// caller that needs file order keeps a result per piece and joins them in order (as they
// are done, or after). A callback that stops ends every piece early; an exception from
// either callback ends the read and passes through here. Each thread holds the piece it
// reads in memory: use it with max_file_bytes.
JsonlResult read_jsonl_file_pieces(const std::filesystem::path& path, std::size_t pieces, std::size_t threads,
                                   const JsonlPieceCallback& on_line, const JsonlPieceDone& on_done = {},
                                   const JsonlOptions& options = {});

}  // namespace velmor::base
