// Ledger records, the hash chain, appending under the lock, and milestone marking.

#include "velmor/services/loop/ledger_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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
#include "velmor/base/log.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine_internal.hpp"
#include "velmor/tools/io_utils.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::services::ledger_engine {

namespace fs = std::filesystem;

using detail::as_int64;
using detail::find_member;

namespace {

bool is_provenance(std::string_view provenance) {
  return std::find(PROVENANCE_LEVELS.begin(), PROVENANCE_LEVELS.end(), provenance) !=
         PROVENANCE_LEVELS.end();
}

// The kinds a refusal offers: those a mark may record ("sealed" would only be refused).
std::string sorted_kinds_text() {
  std::vector<std::string> kinds = markable_kinds();
  std::sort(kinds.begin(), kinds.end());
  return base::join(kinds, ", ");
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

std::optional<Slug> Slug::parse(std::string_view text) {
  if (!is_valid_slug(text)) return std::nullopt;
  return Slug(text);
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

std::vector<std::string> markable_kinds() {
  std::vector<std::string> kinds;
  for (std::string_view kind : MILESTONE_KINDS) {
    if (kind != "sealed" && kind != "abandoned") kinds.emplace_back(kind);
  }
  return kinds;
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
    const std::string& key = item->first;
    // A key of printable ASCII without quote or backslash is written as it stands.
    if (std::all_of(key.begin(), key.end(),
                    [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; })) {
      out.push_back('"');
      out += key;
      out.push_back('"');
    } else {
      out += base::dump_json(Json(key));
    }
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
  const std::optional<Slug> checked = Slug::parse(slug);
  if (!checked) return {};
  return read(repo_root, *checked);
}

std::vector<LedgerRecord> read(const fs::path& repo_root, const Slug& slug) {
  std::vector<LedgerRecord> records;
  const fs::path path = paths::ledger_jsonl(repo_root, slug);
  const base::UniqueFd fd = detail::open_ledger(path);
  if (!fd) return records;
  // The records are all kept, so a big ledger is parsed on several threads: up to one per
  // 4 MiB and core. They take small pieces in turn rather than one equal part each, so that
  // a thread slowed by other work on its core takes fewer and holds up no one.
  constexpr std::size_t kPartBytes = std::size_t{4} << 20;
  constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
  constexpr std::size_t kMaxThreads = 8;
  struct stat st {};
  const std::size_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  const std::size_t threads = std::min<std::size_t>(
      {kMaxThreads, std::max(1u, std::thread::hardware_concurrency()), size / kPartBytes + 1});
  if (threads <= 1) {
    detail::PassExtras extras;
    extras.collect = &records;
    detail::run_pass(fd.get(), path, nullptr, {.verify = false}, &extras);
    return records;
  }
  return detail::read_in_pieces(fd.get(), path, size, kPieceBytes, threads);
}

std::vector<LedgerRecord> parse_records(std::string_view text) {
  return detail::records_in(text, fs::path());
}

namespace detail {

bool links(const Json& record, std::int64_t expected_seq, std::string_view expected_prev,
           base::Sha256* sha) {
  const Json* seq = find_member(record, "seq");
  const std::optional<std::int64_t> seq_int = seq != nullptr ? as_int64(*seq) : std::nullopt;
  bool seq_ok = false;
  if (seq_int) {
    seq_ok = *seq_int == expected_seq;
  } else if (seq != nullptr && seq->is_number_float()) {
    seq_ok = seq->get<double>() == static_cast<double>(expected_seq);
  }
  if (!seq_ok) return false;
  const Json* prev = find_member(record, "prev_hash");
  if (prev == nullptr || !prev->is_string() || prev->get_ref<const std::string&>() != expected_prev)
    return false;
  const Json* hash = find_member(record, "hash");
  if (hash == nullptr || !hash->is_string()) return false;
  if (sha == nullptr) return hash->get_ref<const std::string&>() == record_hash(record);
  return hash->get_ref<const std::string&>() == sha->reset().update(canonical_text(record)).hex();
}

std::int64_t bad_seq(const Json& record, std::int64_t expected_seq) {
  const Json* seq = find_member(record, "seq");
  const std::optional<std::int64_t> seq_int = seq != nullptr ? as_int64(*seq) : std::nullopt;
  return seq_int ? *seq_int : expected_seq;
}

std::uint64_t piece_count(std::uint64_t size, std::uint64_t piece_bytes) {
  return size / piece_bytes + (size % piece_bytes != 0 ? 1 : 0);
}

std::vector<LedgerRecord> join_pieces(std::size_t count, std::size_t threads,
                                      const PieceReader& piece) {
  std::vector<std::vector<LedgerRecord>> results(count);
  std::vector<std::exception_ptr> errors(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{count};
  const auto work = [&] {
    base::LinePieceBuffer buffer;
    while (true) {
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      // Pieces are taken in order, so none after this one is wanted either.
      if (k >= first_failed.load(std::memory_order_relaxed)) return;
      try {
        results[k] = piece(k, buffer);
      } catch (...) {
        errors[k] = std::current_exception();
        std::size_t seen = first_failed.load(std::memory_order_relaxed);
        while (k < seen &&
               !first_failed.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
        }
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads there are take every piece
      }
    }
    work();
  }
  if (const std::size_t failed = first_failed.load(); failed < count) {
    std::rethrow_exception(errors[failed]);
  }
  std::size_t total = 0;
  for (const auto& part : results) total += part.size();
  std::vector<LedgerRecord> records;
  records.reserve(total);
  for (auto& part : results) std::move(part.begin(), part.end(), std::back_inserter(records));
  return records;
}

std::vector<LedgerRecord> read_in_pieces(int fd, const fs::path& path, std::uint64_t size,
                                         std::uint64_t piece_bytes, std::size_t threads) {
  const auto count = static_cast<std::size_t>(piece_count(size, piece_bytes));
  return join_pieces(count, threads, [&](std::size_t k, base::LinePieceBuffer& buffer) {
    std::string_view text;
    base::FileRead failure;
    int error = 0;
    // A line past the record cap is skipped as one that is no record: no piece holds it whole.
    if (!base::read_line_piece(fd, size, count, k, 0, buffer, text, error, RECORD_CAP)) {
      failure.error = std::strerror(error);
      base::throw_read_error(path, failure);
    }
    return records_in(text, path);
  });
}

}  // namespace detail

ChainCheck verify_chain(const std::vector<LedgerRecord>& records) {
  std::string expected_prev(GENESIS);
  std::int64_t expected_seq = 1;
  base::Sha256 sha;
  for (const Json& record : records) {
    if (!detail::links(record, expected_seq, expected_prev, &sha)) {
      return {false, detail::bad_seq(record, expected_seq)};
    }
    expected_prev = find_member(record, "hash")->get<std::string>();
    ++expected_seq;
  }
  return {true, std::nullopt};
}

namespace {

// What a mark tests under the lock, on the ledger as read there; throwing refuses the append.
struct LockedTests {
  std::string_view slug;
  std::optional<std::int64_t> round;  // a review round, to be above the last one recorded
  std::function<void(const std::optional<LedgerRecord>& last)> extra;
};

std::string chain_refusal(std::string_view slug, std::int64_t first_bad_seq) {
  return "chain BROKEN at seq " + std::to_string(first_bad_seq) + " in the ledger of " +
         std::string(slug) +
         ": a milestone marked after the break would never count (see `velmor ledger show --slug " +
         std::string(slug) + " --verify`)";
}

const std::function<bool(LedgerEntry&)> kVisitNothing = [](LedgerEntry&) { return true; };

// Reads the tail of the ledger `name` in the folder `dir` (and runs a mark's tests on it) and
// appends the record; the caller holds the lock or has given up on it.
LedgerRecord append_to(int dir, const std::string& name, const fs::path& path,
                       std::string_view slug, std::string_view event, const Json& data,
                       const AppendOptions& options, const LockedTests* tests) {
  base::UniqueFd file = base::open_file_at(dir, name, O_RDWR | O_APPEND | O_CREAT, path, 0600);
  if (struct stat st{}; ::fstat(file.get(), &st) == 0 && (st.st_mode & 077) != 0) {
    (void)::fchmod(file.get(), 0600);
  }
  // The tail decides seq and prev_hash. A mark reads the whole ledger to verify its chain; a
  // plain append finds the tail from the end, and counts the records only when the tail has
  // no integer seq.
  std::optional<LedgerRecord> tail;
  std::int64_t records = -1;
  if (tests != nullptr) {
    detail::PassExtras extras;
    extras.review_rounds = tests->round.has_value();
    PassResult ledger =
        detail::run_pass(file.get(), path, kVisitNothing, {.verify = true}, &extras);
    if (!ledger.chain.ok)
      throw LedgerValidationError(chain_refusal(slug, ledger.chain.first_bad_seq.value_or(0)));
    if (tests->round) require_round_above(*tests->round, extras.last_review_round);
    if (tests->extra) tests->extra(ledger.last);
    tail = std::move(ledger.last);
    records = ledger.records;
  } else {
    tail = detail::last_record(file.get(), path);
  }

  std::optional<std::int64_t> seq;
  if (tail) {
    const Json* tail_seq = find_member(*tail, "seq");
    if (auto value = tail_seq != nullptr ? as_int64(*tail_seq) : std::nullopt;
        value && *value < std::numeric_limits<std::int64_t>::max()) {
      seq = *value + 1;
    }
  }
  if (!seq) {
    if (records < 0)
      records = detail::run_pass(file.get(), path, kVisitNothing, {.verify = false}).records;
    seq = records + 1;
  }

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

  std::string line = stored_line(record);
  // What a reader would skip is not written.
  if (line.size() > RECORD_CAP) {
    throw LedgerValidationError("a ledger record is at most " + std::to_string(RECORD_CAP >> 20) +
                                " MiB; this one is " + std::to_string(line.size()) +
                                " bytes: nothing recorded");
  }
  base::append_line(std::move(file), std::move(line), path, "cannot open ledger",
                    "cannot append to ledger");
  return record;
}

LedgerRecord append_checked(const fs::path& repo_root, std::string_view slug,
                            std::string_view event, const Json& data, const AppendOptions& options,
                            const LockedTests* tests) {
  if (auto refusal = slug_refusal(slug)) throw LedgerValidationError(*refusal);
  if (!is_provenance(options.provenance)) {
    throw LedgerValidationError("unknown provenance " + base::quoted_form(options.provenance) +
                                " (valid: harness, platform, self)");
  }
  const fs::path path = paths::ledger_jsonl(repo_root, slug);
  // The ledger folder is reached from the root without following any link, so a planted
  // link can neither take the ledger nor its lock out of the repository. Ledgers carry session
  // ids: the folder and its files are the user's alone.
  const base::UniqueFd dir =
      base::open_private_dir_beneath(paths::records_root(repo_root), paths::ledger_dir(fs::path()));
  const std::string name = path.filename().string();
  const fs::path lock_path = utils::filelock::lock_file_for(path);
  // The ledger as it stood before waiting for the lock: a seal that held the lock meanwhile
  // moves it away, and a mark that waited must not begin a new ledger in its place.
  struct stat before {};
  const bool existed = ::fstatat(dir.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
  // Reading the ledger, the tests and writing the new line form one unit under the lock (the
  // seal holds it already when it appends).
  utils::filelock::Lock guard;
  if (!options.lock_held) {
    guard =
        utils::filelock::lock_opened(base::open_file_at(dir.get(), lock_path.filename().string(),
                                                        O_RDWR | O_CREAT, lock_path, 0600),
                                     lock_path);
    struct stat now {};
    if (existed && guard.held() &&
        (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
         now.st_ino != before.st_ino || now.st_dev != before.st_dev)) {
      throw LedgerMovedError("change " + std::string(slug) +
                             " was sealed while this waited for its ledger; nothing recorded");
    }
  }

  return append_to(dir.get(), name, path, slug, event, data, options, tests);
}

// The largest integer round of the review-round records already in the ledger, read without
// the lock; 0 when there is none.
std::int64_t last_review_round(const fs::path& repo_root, std::string_view slug) {
  if (!is_valid_slug(slug)) return 0;
  const fs::path path = paths::ledger_jsonl(repo_root, slug);
  const base::UniqueFd fd = detail::open_ledger(path);
  if (!fd) return 0;
  detail::PassExtras extras;
  extras.review_rounds = true;
  detail::run_pass(fd.get(), path, kVisitNothing, {.verify = false}, &extras);
  return extras.last_review_round;
}

}  // namespace

LedgerRecord append(const fs::path& repo_root, std::string_view slug, std::string_view event,
                    const Json& data, const AppendOptions& options) {
  return append_checked(repo_root, slug, event, data, options, nullptr);
}

LedgerRecord append_in(int dir, const std::string& name, const fs::path& shown,
                       std::string_view event, const Json& data, const AppendOptions& options) {
  if (!is_provenance(options.provenance)) {
    throw LedgerValidationError("unknown provenance " + base::quoted_form(options.provenance) +
                                " (valid: harness, platform, self)");
  }
  utils::filelock::Lock guard;
  if (!options.lock_held) {
    const fs::path lock_path = utils::filelock::lock_file_for(shown);
    guard = utils::filelock::lock_opened(
        base::open_file_at(dir, lock_path.filename().string(), O_RDWR | O_CREAT, lock_path, 0600),
        lock_path);
  }
  return append_to(dir, name, shown, shown.filename().string(), event, data, options, nullptr);
}

std::optional<LedgerRecord> last_record(const fs::path& repo_root, std::string_view slug) {
  const std::optional<Slug> checked = Slug::parse(slug);
  if (!checked) return std::nullopt;
  return last_record(repo_root, *checked);
}

std::optional<LedgerRecord> last_record(const fs::path& repo_root, const Slug& slug) {
  const fs::path path = paths::ledger_jsonl(repo_root, slug);
  const base::UniqueFd fd = detail::open_ledger(path);
  if (!fd) return std::nullopt;
  return detail::last_record(fd.get(), path);
}

std::optional<std::string> last_record_kind(const fs::path& repo_root, const Slug& slug) {
  const fs::path path = paths::ledger_jsonl(repo_root, slug);
  const base::UniqueFd fd = detail::open_ledger(path);
  if (!fd) return std::nullopt;
  return detail::last_record_kind(fd.get(), path);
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

  // The chain, and a review round against the last one, are tested under the same hold of the
  // lock as the append, so that a concurrent mark cannot slip past either test.
  LockedTests tests{.slug = slug, .round = std::nullopt, .extra = options.locked_check};
  if (options.round) {
    if (kind == "review-round") {
      const std::int64_t round = *options.round;
      if (round <= 0 || !is_valid_slug(slug) || !is_provenance(options.provenance)) {
        // Refused whatever the ledger holds, or refused by the append before the lock is
        // taken: judged on a plain read, so that nothing is created for it.
        require_round_above(round, last_review_round(repo_root, slug));
      } else {
        tests.round = round;
      }
    }
    data["round"] = *options.round;
  }

  if (options.evidence && base::truthy(*options.evidence)) data["evidence"] = *options.evidence;

  return append_checked(
      repo_root, slug, "milestone", data,
      {.agent = options.agent, .session_id = options.session_id, .provenance = options.provenance},
      &tests);
}

}  // namespace velmor::services::ledger_engine
