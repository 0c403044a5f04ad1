// Ledger records, the hash chain, appending under the lock, and milestone marking.

#include "velmor/services/ledger_engine.hpp"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/jsonl.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/ledger_engine_internal.hpp"
#include "velmor/tools/io_utils.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::ledger_engine {

namespace fs = std::filesystem;

using detail::as_int64;
using detail::find_member;

namespace {

// The whole file; nullopt when nothing is there. Only regular files are read.
std::optional<std::string> read_existing(const fs::path& path) {
  base::FileRead result =
      base::read_regular_file(path, std::numeric_limits<std::uintmax_t>::max());
  if (result.status == base::ReadStatus::missing) return std::nullopt;
  if (!result) base::throw_read_error(path, result);
  return std::move(result.data);
}

bool is_provenance(std::string_view provenance) {
  return std::find(PROVENANCE_LEVELS.begin(), PROVENANCE_LEVELS.end(), provenance) !=
         PROVENANCE_LEVELS.end();
}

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

// The pieces of one line (split at LF, CR LF or CR) that may hold a record: the line
// itself, or, when it holds further line breaks, its parts. A line that is not UTF-8 is
// skipped alone.
std::vector<std::string_view> pieces_of(std::string_view line) {
  if (!needs_full_split(line)) return {line};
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

// Lines are split and parsed by the JSON-lines reader (LF, CR LF and CR ends, the same
// strip); only a line that may hold further line breaks takes the full split.
void append_records_of(std::string_view text, std::vector<LedgerRecord>& records) {
  base::JsonlOptions options;
  options.max_line_bytes = std::numeric_limits<std::size_t>::max();
  base::read_jsonl_text(
      text,
      [&](base::JsonlLine& line) {
        if (needs_full_split(line.text())) {
          for (std::string_view piece : pieces_of(line.text())) {
            if (auto record = record_of(piece)) records.push_back(std::move(*record));
          }
        } else if (line.is_object()) {
          if (auto record = line.to_json()) records.push_back(std::move(*record));
        }
        return true;
      },
      options);
}

// A big ledger is parsed in parts, one thread per part and core, a part being at least
// 4 MiB. The parts are cut right after a LF, where no line (and no CR LF pair) is split,
// and joined in order.
std::vector<LedgerRecord> records_of(std::string_view text) {
  constexpr std::size_t kPartBytes = std::size_t{4} << 20;
  constexpr std::size_t kMaxThreads = 8;
  const std::size_t threads =
      std::min<std::size_t>({kMaxThreads, std::max(1u, std::thread::hardware_concurrency()),
                             text.size() / kPartBytes + 1});
  std::vector<LedgerRecord> records;
  if (threads <= 1) {
    append_records_of(text, records);
    return records;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 1; i < threads && start < text.size(); ++i) {
    const std::size_t cut = text.find('\n', std::max(start, text.size() * i / threads));
    if (cut == std::string_view::npos) break;
    parts.push_back(text.substr(start, cut + 1 - start));
    start = cut + 1;
  }
  parts.push_back(text.substr(start));

  std::vector<std::vector<LedgerRecord>> results(parts.size());
  std::vector<std::exception_ptr> errors(parts.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      workers.emplace_back([&, i] {
        try {
          append_records_of(parts[i], results[i]);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    }
    append_records_of(parts[0], results[0]);
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  std::size_t total = 0;
  for (const auto& part : results) total += part.size();
  records = std::move(results[0]);
  records.reserve(total);
  for (std::size_t i = 1; i < results.size(); ++i) {
    std::move(results[i].begin(), results[i].end(), std::back_inserter(records));
  }
  return records;
}

// The last record of a ledger text, found line by line from the end without splitting or
// parsing the rest.
std::optional<LedgerRecord> last_record_of(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t brk = text.find_last_of("\r\n", end - 1);
    const std::size_t start = brk == std::string_view::npos ? 0 : brk + 1;
    const std::vector<std::string_view> pieces = pieces_of(text.substr(start, end - start));
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
      if (auto record = record_of(*piece)) return record;
    }
    if (brk == std::string_view::npos) break;
    end = brk;
  }
  return std::nullopt;
}

std::string sorted_kinds_text() {
  std::vector<std::string_view> kinds(MILESTONE_KINDS.begin(), MILESTONE_KINDS.end());
  std::sort(kinds.begin(), kinds.end());
  std::string text;
  for (std::string_view kind : kinds) {
    if (!text.empty()) text += ", ";
    text += kind;
  }
  return text;
}

// The largest integer round of the review-round milestones already recorded, 0 if none.
std::int64_t last_review_round(const std::vector<LedgerRecord>& records) {
  std::int64_t last = 0;
  for (const Json& record : records) {
    const Json* data = find_member(record, "data");
    if (data == nullptr || !data->is_object() || data->empty()) continue;
    const Json* kind = find_member(*data, "kind");
    if (kind == nullptr || *kind != "review-round") continue;
    const Json* round = find_member(*data, "round");
    if (round == nullptr) continue;
    if (auto value = as_int64(*round)) last = std::max(last, *value);
  }
  return last;
}

void require_round_above(std::int64_t round, std::int64_t last) {
  if (round <= last) {
    throw LedgerValidationError("review round must be monotonic: got " + std::to_string(round) +
                                ", last was " + std::to_string(last));
  }
}

}  // namespace

bool is_valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > MAX_SLUG_LENGTH) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(slug.front())) return false;
  return std::all_of(slug.begin() + 1, slug.end(),
                     [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

std::optional<std::string> slug_refusal(std::string_view slug) {
  if (is_valid_slug(slug)) return std::nullopt;
  std::string refusal = "invalid slug: " + base::quoted_form(slug);
  if (slug.size() > MAX_SLUG_LENGTH) {
    refusal += " (longer than " + std::to_string(MAX_SLUG_LENGTH) + " characters)";
  }
  return refusal;
}

bool is_milestone_kind(std::string_view kind) {
  return std::find(MILESTONE_KINDS.begin(), MILESTONE_KINDS.end(), kind) != MILESTONE_KINDS.end();
}

std::string utc_now() { return base::format_utc(base::clock().now()); }

std::optional<std::string> detect_agent() {
  try {
    const agents::registry::AgentAdapter* adapter = agents::registry::detect_active_agent();
    if (adapter == nullptr) return std::nullopt;
    return std::string(adapter->name());
  } catch (...) {
    // The agent is metadata only; it never stops an append.
    detail::log().debug("agent detection failed");
    return std::nullopt;
  }
}

std::string canonical_text(const LedgerRecord& record) {
  if (!record.is_object()) return base::dump_json_sorted(record);
  std::vector<const Json::object_t::value_type*> members;
  members.reserve(record.size());
  for (const auto& item : record.get_ref<const Json::object_t&>()) {
    if (item.first != "hash") members.push_back(&item);
  }
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (const auto* item : members) {
    if (out.size() > 1) out.push_back(',');
    out += base::dump_json(Json(item->first));
    out.push_back(':');
    out += base::dump_json_sorted(item->second);
  }
  out.push_back('}');
  return out;
}

std::string record_hash(const LedgerRecord& record) {
  return base::sha256_hex(canonical_text(record));
}

std::string stored_line(const LedgerRecord& record) { return base::dump_json(record); }

std::vector<LedgerRecord> read(const fs::path& repo_root, std::string_view slug) {
  if (!is_valid_slug(slug)) return {};
  std::optional<std::string> text = read_existing(paths::ledger_jsonl(repo_root, slug));
  if (!text) return {};
  return records_of(*text);
}

std::vector<LedgerRecord> parse_records(std::string_view text) { return records_of(text); }

ChainCheck verify_chain(const std::vector<LedgerRecord>& records) {
  std::string expected_prev(GENESIS);
  std::int64_t expected_seq = 1;
  for (const Json& record : records) {
    const Json* seq = find_member(record, "seq");
    const std::optional<std::int64_t> seq_int = seq != nullptr ? as_int64(*seq) : std::nullopt;
    bool seq_ok = false;
    if (seq_int) {
      seq_ok = *seq_int == expected_seq;
    } else if (seq != nullptr && seq->is_number_float()) {
      seq_ok = seq->get<double>() == static_cast<double>(expected_seq);
    }
    const Json* prev = find_member(record, "prev_hash");
    const bool prev_ok = prev != nullptr && prev->is_string() &&
                         prev->get_ref<const std::string&>() == expected_prev;
    const Json* hash = find_member(record, "hash");
    const bool hash_ok = seq_ok && prev_ok && hash != nullptr && hash->is_string() &&
                         hash->get_ref<const std::string&>() == record_hash(record);
    if (!hash_ok) return {false, seq_int ? *seq_int : expected_seq};
    expected_prev = hash->get<std::string>();
    ++expected_seq;
  }
  return {true, std::nullopt};
}

namespace {

// A test of the ledger's records as read under the lock, run before the record is made; it
// refuses the append by throwing.
using LockedCheck = std::function<void(const std::vector<LedgerRecord>& records)>;

LedgerRecord append_checked(const fs::path& repo_root, std::string_view slug, std::string_view event,
                            const Json& data, const AppendOptions& options, const LockedCheck& check) {
  if (auto refusal = slug_refusal(slug)) throw LedgerValidationError(*refusal);
  if (!is_provenance(options.provenance)) {
    throw LedgerValidationError("unknown provenance " + base::quoted_form(options.provenance) +
                                " (valid: harness, platform, self)");
  }
  const fs::path path = paths::ledger_jsonl(repo_root, slug);
  // The ledger folder is reached from the root without following any link, so a planted
  // link can neither take the ledger nor its lock out of the repository.
  const base::UniqueFd dir = base::open_dir_beneath(
      repo_root, paths::ledger_dir(fs::path()), true);
  const std::string name = path.filename().string();
  const fs::path lock_path = utils::filelock::lock_file_for(path);
  // Reading the tail, the check and writing the new line form one unit under the lock.
  const auto guard = utils::filelock::lock_opened(
      base::open_file_at(dir.get(), lock_path.filename().string(), O_RDWR | O_CREAT, lock_path),
      lock_path);

  base::UniqueFd file = base::open_file_at(dir.get(), name, O_RDWR | O_APPEND | O_CREAT, path);
  base::FileRead existing = base::read_open_file(file.get(), std::numeric_limits<std::uintmax_t>::max());
  if (!existing) base::throw_read_error(path, existing);
  const std::string text = std::move(existing.data);
  // The whole ledger is parsed at most once, and only when the check or the count below
  // needs it.
  std::optional<std::vector<LedgerRecord>> parsed;
  const auto all_records = [&]() -> const std::vector<LedgerRecord>& {
    if (!parsed) parsed = records_of(text);
    return *parsed;
  };
  if (check) check(all_records());

  // The tail decides seq and prev_hash. It is found from the end of the file, so an
  // append does not parse the whole ledger; only a tail without an integer seq needs the
  // count of all records.
  const std::optional<LedgerRecord> tail = last_record_of(text);

  std::optional<std::int64_t> seq;
  if (tail) {
    const Json* tail_seq = find_member(*tail, "seq");
    if (auto value = tail_seq != nullptr ? as_int64(*tail_seq) : std::nullopt;
        value && *value < std::numeric_limits<std::int64_t>::max()) {
      seq = *value + 1;
    }
  }
  if (!seq) seq = static_cast<std::int64_t>(all_records().size()) + 1;

  LedgerRecord record = Json::object();
  record["seq"] = *seq;
  record["ts"] = utc_now();
  record["session_id"] = options.session_id ? Json(*options.session_id) : Json(nullptr);
  if (options.agent && !options.agent->empty()) {
    record["agent"] = *options.agent;
  } else if (auto agent = detect_agent()) {
    record["agent"] = *agent;
  } else {
    record["agent"] = nullptr;
  }
  record["event"] = std::string(event);
  record["data"] = data;
  record["provenance"] = options.provenance;
  const Json* tail_hash = tail ? find_member(*tail, "hash") : nullptr;
  record["prev_hash"] =
      tail_hash != nullptr && base::truthy(*tail_hash) ? *tail_hash : Json(std::string(GENESIS));
  record["hash"] = record_hash(record);

  base::append_line(std::move(file), stored_line(record), path, "cannot open ledger",
                    "cannot append to ledger");
  return record;
}

}  // namespace

LedgerRecord append(const fs::path& repo_root, std::string_view slug, std::string_view event,
                    const Json& data, const AppendOptions& options) {
  return append_checked(repo_root, slug, event, data, options, nullptr);
}

void require_milestone_kind(std::string_view kind) {
  if (!is_milestone_kind(kind)) {
    throw LedgerValidationError("unknown milestone kind " + base::quoted_form(kind) +
                                " (valid: " + sorted_kinds_text() + ")");
  }
}

LedgerRecord mark_milestone(const fs::path& repo_root, std::string_view slug,
                            std::string_view kind, const MarkOptions& options) {
  require_milestone_kind(kind);
  Json data = Json::object();
  data["kind"] = std::string(kind);

  if (options.ref) {
    auto resolved = tools::io_utils::resolve_safe_path(*options.ref, repo_root);
    if (const auto* refusal = std::get_if<std::string>(&resolved)) {
      throw LedgerValidationError("invalid ref: " + *refusal);
    }
    const fs::path& target = std::get<fs::path>(resolved);
    std::error_code ec;
    if (!fs::exists(target, ec)) throw LedgerValidationError("ref does not exist: " + *options.ref);
    data["ref"] = *options.ref;
    data["ref_hash"] = file_sha256(target);
  }

  // A review round is tested against the last one under the same hold of the lock as its
  // append, so that two marks of one moment cannot both pass against the same last round.
  LockedCheck check;
  if (options.round) {
    if (kind == "review-round") {
      const std::int64_t round = *options.round;
      if (round <= 0 || !is_valid_slug(slug) || !is_provenance(options.provenance)) {
        // Refused whatever the ledger holds, or refused by the append before the lock is
        // taken: judged on a plain read, so that nothing is created for it.
        require_round_above(round, last_review_round(read(repo_root, slug)));
      } else {
        check = [round](const std::vector<LedgerRecord>& records) {
          require_round_above(round, last_review_round(records));
        };
      }
    }
    data["round"] = *options.round;
  }

  if (options.evidence && base::truthy(*options.evidence)) data["evidence"] = *options.evidence;

  if (options.locked_check) {
    check = [round_check = std::move(check), extra = options.locked_check](const std::vector<LedgerRecord>& records) {
      if (round_check) round_check(records);
      extra(records);
    };
  }

  return append_checked(repo_root, slug, "milestone", data,
                        {.agent = options.agent, .session_id = options.session_id,
                         .provenance = options.provenance},
                        check);
}

}  // namespace velmor::services::ledger_engine
