#pragma once
// Helpers shared by the ledger engine's source files; not part of its interface.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/jsonl.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::ledger_engine::detail {

using base::Json;

// The ledger engine's logger.
inline constexpr auto& log = base::log<"velmor_precommit.services.ledger_engine">;

using velmor::base::find_member;

// A JSON integer within 64 bits (booleans and floats are not integers); an integer beyond
// that range counts as no number.
using velmor::base::as_int64;

using velmor::base::text_form;

// One step of the chain check on a record: whether its seq is `expected_seq` (by value), its
// prev_hash `expected_prev` and its hash that of its canonical text.
// `sha`, when given, is used for the hash (one context for many records).
bool links(const Json& record, std::int64_t expected_seq, std::string_view expected_prev,
           base::Sha256* sha = nullptr);
// The seq a failing record is named by: its own when that is an integer, else its place.
std::int64_t bad_seq(const Json& record, std::int64_t expected_seq);

// Makes a milestone view from a copy of a record's data (null when it has none) and the
// record's members, as milestones() does. `provenance` is null when the record lacks the key.
Milestone finish_view(Json view, Json ts, Json seq, Json session_id, const Json* provenance);

// What a pass learns besides what it hands out: the largest review round recorded, as the
// round test of a mark counts it.
struct PassExtras {
  bool review_rounds = false;  // look for them at all
  std::int64_t last_review_round = 0;
  // Every record is moved here as read() gives it (the visitor is then not called).
  std::vector<LedgerRecord>* collect = nullptr;
};

// A pass over a ledger already opened (`fd`, shown as `path` in errors), from its start.
PassResult run_pass(int fd, const std::filesystem::path& path,
                    const std::function<bool(LedgerEntry&)>& visit, const PassOptions& options,
                    PassExtras* extras = nullptr);

// The last record of an open ledger, found from its end as a pass would find it: what lies
// before is read only while the lines after it hold no record.
std::optional<LedgerRecord> last_record(int fd, const std::filesystem::path& path);
// The text of that record's data.kind, read without making the record; nullopt when there is no
// record or its kind is no text.
std::optional<std::string> last_record_kind(int fd, const std::filesystem::path& path);

// The records of a ledger's text (or a part of it cut after a line break), as read() gives
// them; `path` names it in errors.
std::vector<LedgerRecord> records_in(std::string_view text, const std::filesystem::path& path);

// Opens a slug's ledger for a pass: an empty handle when there is none. Only regular files are
// read; other failures throw as read() does. `blocking` as for base::open_regular_file().
base::UniqueFd open_ledger(const std::filesystem::path& path, bool blocking = true);

// ---- a whole ledger read on several threads -----------------------------------------------

// The pieces of about `piece_bytes` a ledger of `size` bytes is read in, cut at line ends as
// base::read_line_piece() cuts them.
std::uint64_t piece_count(std::uint64_t size, std::uint64_t piece_bytes);

// Runs `piece` for pieces 0 to count - 1 on up to `threads` threads (this one among them), each
// taking the next piece not yet taken, and joins their records in piece order. The error
// thrown is that of the first piece that failed, as a reading in order would meet it. `buffer`
// is the thread's own, kept from piece to piece.
using PieceReader =
    std::function<std::vector<LedgerRecord>(std::size_t k, base::LinePieceBuffer& buffer)>;
std::vector<LedgerRecord> join_pieces(std::size_t count, std::size_t threads,
                                      const PieceReader& piece);

// The records of an open ledger of `size` bytes, as read() gives them, read in pieces of
// `piece_bytes` on up to `threads` threads.
std::vector<LedgerRecord> read_in_pieces(int fd, const std::filesystem::path& path,
                                         std::uint64_t size, std::uint64_t piece_bytes,
                                         std::size_t threads);

}  // namespace velmor::services::ledger_engine::detail
