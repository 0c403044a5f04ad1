#pragma once
// The milestone ledger: per change slug one append-only file of JSON lines, each line a
// record, the records linked into a SHA-256 hash chain. Milestones are validated when
// they are marked, judged by one credit rule when they are read, and summed up into the
// `process` section of a commit's attestation.
//
// The chain makes casual edits evident; it proves nothing against someone who rewrites
// the whole file consistently. Readers report whether it verified and claim no more.
//
// Records, milestone views and the process section are plain JSON mappings (Json), so
// that hand-edited ledgers of any shape can be read; nothing that judges milestones
// throws on the shape of stored data.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::services::ledger_engine {

using base::Json;

// One ledger record: seq, ts, session_id, agent, event, data, provenance, prev_hash, hash.
// Records read back are whatever JSON object their line holds.
using LedgerRecord = Json;
// A milestone view of one record (see milestones()).
using Milestone = Json;
// The `process` section of an attestation (see derive_process_section()).
using ProcessSection = Json;

// ---- constants ------------------------------------------------------------------------

// A change slug: the whole text matches this, with nothing after it (no line break), and it
// is at most MAX_SLUG_LENGTH characters long, so that every file named after it fits a file
// name.
inline constexpr std::string_view SLUG_RE = "^[a-z0-9][a-z0-9_-]*$";
inline constexpr std::size_t MAX_SLUG_LENGTH = 128;
bool is_valid_slug(std::string_view slug);
// What a slug may hold, in words, for a user who typed one that is refused.
inline constexpr std::string_view SLUG_RULE =
    "a slug holds lower-case letters, digits, \"-\" and \"_\", starts with a letter or digit, and "
    "has at most 128 characters";
// Why `slug` may not become part of a path, as the engines refuse it ("invalid slug: 'x'",
// naming the length limit when that is the reason); nullopt for a valid slug.
std::optional<std::string> slug_refusal(std::string_view slug);

// A change slug that passed the rule above. Only parse() makes one, where a slug comes in (an
// argument, a payload, a file read), so that what takes a Slug needs no check of its own.
class Slug {
 public:
  static std::optional<Slug> parse(std::string_view text);

  const std::string& text() const { return text_; }
  operator const std::string&() const { return text_; }  // NOLINT: read as the text it is
  operator std::string_view() const { return text_; }    // NOLINT
  friend bool operator==(const Slug&, const Slug&) = default;

 private:
  explicit Slug(std::string_view text) : text_(text) {}
  std::string text_;
};

// Who witnessed a record's event, sorted: "harness" (derived by the hook harness from an
// observed tool event), "platform" (accepted, never written here), "self" (a hand-typed
// claim).
inline constexpr std::array<std::string_view, 3> PROVENANCE_LEVELS = {"harness", "platform",
                                                                      "self"};
inline constexpr std::string_view DEFAULT_PROVENANCE = "self";
// The prev_hash of a ledger's first record.
inline constexpr std::string_view GENESIS = "genesis";

// The largest record a reader takes, in bytes of its line: a longer one is skipped (never
// credited, and the chain breaks after it) rather than read, so that no record a script wrote
// can make a hook slow or large.
inline constexpr std::size_t RECORD_CAP = std::size_t{1} << 20;

// The 14 milestone kinds; the first nine tell how the work went ("sealed" and "abandoned" end
// it, and only velmor writes them), the last five what an auditor asks about the session.
inline constexpr std::array<std::string_view, 14> MILESTONE_KINDS = {
    "spec-approved",  "wave-verified",   "review-round",  "review-clean", "tests-run",
    "dod-checked",    "sealed",          "abandoned",     "released",     "bypassed-control",
    "human-approved", "rules-evaluated", "scope-changed", "gate-yield"};
bool is_milestone_kind(std::string_view kind);
// The kinds a mark may record, in MILESTONE_KINDS's order: every kind but "sealed" and
// "abandoned", which only the seal and the abandon write.
std::vector<std::string> markable_kinds();

// A record failed validation before it was written (bad slug, unknown provenance, unknown
// kind, bad reference, review round not above the last). One-line message.
class LedgerValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- records and the chain ------------------------------------------------------------

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ" (from the replaceable clock).
std::string utc_now();

// The name of the agent the process runs under, from the agent registry; nullopt when
// there is none or the registry fails. Never throws.
std::optional<std::string> detect_agent();

// The text that is hashed: the record without "hash", keys of every mapping sorted by
// code point, compact, pure ASCII.
std::string canonical_text(const LedgerRecord& record);
// SHA-256 of canonical_text(), 64 lowercase hexadecimal digits.
std::string record_hash(const LedgerRecord& record);
// The stored line of a record, keys in their own order, without the line break.
std::string stored_line(const LedgerRecord& record);

// All records of a slug's ledger, oldest first; empty when the ledger does not exist or
// the slug is not a valid slug. Lines that are blank, not UTF-8, not JSON or not a JSON
// object are skipped silently. Errors of the file system (a folder where the ledger
// should be, no permission) throw std::filesystem::filesystem_error.
std::vector<LedgerRecord> read(const std::filesystem::path& repo_root, std::string_view slug);
std::vector<LedgerRecord> read(const std::filesystem::path& repo_root, const Slug& slug);
// The records of a ledger's text, found as read() finds them in a file. For ledgers kept
// elsewhere than the ledger folder (sealed changes).
std::vector<LedgerRecord> parse_records(std::string_view text);

struct ChainCheck {
  bool ok = true;
  // The seq of the first failing record, or its 1-based position when that seq is not an
  // integer; nullopt when the chain holds.
  std::optional<std::int64_t> first_bad_seq;
  friend bool operator==(const ChainCheck&, const ChainCheck&) = default;
};

// Verifies seq numbering from 1, every prev_hash link and every hash. An empty list holds.
ChainCheck verify_chain(const std::vector<LedgerRecord>& records);

// ---- one pass over a ledger ---------------------------------------------------------------
//
// Commands read a ledger in one streaming pass that verifies the chain as it goes and hands
// out each record, its milestone view and whether it may count: only a record before the
// chain's first break can be credited. The record that fails verification and every record
// after it are shown, never credited. A pass holds one record at a time, whatever the
// ledger's size.

// One record of a pass; valid during the visit only.
class LedgerEntry {
 public:
  struct Impl;
  explicit LedgerEntry(Impl& impl) : impl_(impl) {}
  LedgerEntry(const LedgerEntry&) = delete;
  LedgerEntry& operator=(const LedgerEntry&) = delete;

  // 1-based place among the ledger's records (as read() gives them).
  std::int64_t position() const;
  // True when this record and every record before it verify; always true in a pass that
  // does not verify.
  bool in_chain() const;
  // Why `ledger mark` would have refused this record as it stands (a provenance velmor never
  // writes, a ts that is no time or runs backwards, a review round that does not go up, a
  // second "sealed"), judged against the records before it that count; empty when it would
  // not, and past the chain's break (where nothing counts anyway).
  const std::string& refusal() const;
  // Whether the record counts at all: before the chain's break and not refused as above.
  bool counts() const;
  // The record as read() gives it; made on first use.
  const LedgerRecord& record();
  // The value at `path` (keys of nested mappings) of the record, as record() holds it, without
  // making the whole record; nullopt when a step is missing or no mapping.
  std::optional<Json> value(std::initializer_list<std::string_view> path);
  // Its milestone view as milestones() makes it; nullptr when the record gives none.
  const Milestone* view();
  // The view's kind when the record gives a view whose kind is a text; nullopt otherwise.
  // Answered from the line where it can be, without making the view.
  std::optional<std::string_view> kind();
  // Whether the view counts: the record counts (above), and by the credit rule.
  bool credited();
  // Why the view does not count, empty when it does; past the break, the break; for a record
  // `ledger mark` would have refused, that refusal.
  std::string why_uncredited();

 private:
  Impl& impl_;
};

struct PassOptions {
  bool verify = true;
  // Reads no further than this many bytes: a second pass over what a first one saw, though
  // records were appended since.
  std::uint64_t byte_limit = std::numeric_limits<std::uint64_t>::max();
  // A pass that does not verify may take the break a verifying pass found over the same
  // bytes (its break_position and first bad seq): that record and every one after it count
  // as past the break, and the pass reports that chain. 0: none.
  std::int64_t known_break_position = 0;
  std::int64_t known_break_seq = 0;
  // Whether the seal of the commit a "sealed" record names began (seal_began): one that did not
  // counts for nothing. A pass over a repository's ledger in place asks seal_began of that
  // repository unless given this.
  std::function<bool(std::string_view commit)> seal_began{};
};

struct PassResult {
  std::int64_t records = 0;          // as read() counts them
  ChainCheck chain;                  // as verify_chain() over them; else the known break's
  std::int64_t break_position = 0;   // 1-based place of the record the chain breaks at; 0: none
  std::optional<LedgerRecord> last;  // the last record, read to the end or not
  std::uint64_t bytes = 0;           // bytes read
  bool stopped = false;              // the visitor stopped the pass
  std::int64_t oversized = 0;        // lines over RECORD_CAP skipped
};

// Reads the slug's ledger in one pass, calling `visit` for every record in order until it
// returns false. Nothing is visited when the ledger does not exist or the slug is not a valid
// slug; file system errors throw as read() does.
PassResult read_pass(const std::filesystem::path& repo_root, std::string_view slug,
                     const std::function<bool(LedgerEntry&)>& visit,
                     const PassOptions& options = {});
PassResult read_pass(const std::filesystem::path& repo_root, const Slug& slug,
                     const std::function<bool(LedgerEntry&)>& visit,
                     const PassOptions& options = {});
// The same pass over records already read (a sealed change's ledger, kept elsewhere).
PassResult read_pass(const std::vector<LedgerRecord>& records,
                     const std::function<bool(LedgerEntry&)>& visit,
                     const PassOptions& options = {});

// Why a record at or after the chain's first break, the record of `first_bad_seq`, is not
// credited.
std::string break_reason(std::int64_t first_bad_seq);

// The credited kinds of a pass and, per kind, the milestones recorded without credit.
struct CreditTally {
  struct Withheld {
    std::int64_t count = 0;
    std::string last_reason;  // why the last of them is not credited
  };
  std::set<std::string> credited;
  std::map<std::string, Withheld, std::less<>> withheld;

  // Counts the entry's view, if the record gives one with a text kind.
  void add(LedgerEntry& entry);
  // A required kind as a missing-milestone list names it: the kind alone, or
  // "<kind> (recorded <n>x but not credited: <reason of the last>)".
  std::string missing_entry(const std::string& kind) const;
};

// An append (or mark) that waited for the ledger's lock while the seal of its change held it:
// the ledger it meant to write to was moved away with the sealed change, and nothing was
// written. The message names the change.
class LedgerMovedError : public LedgerValidationError {
 public:
  using LedgerValidationError::LedgerValidationError;
};

// Options of append(); pass by name: append(root, slug, "milestone", data, {.agent = "x"}).
struct AppendOptions {
  std::optional<std::string> agent{};       // empty or none: the detected agent
  std::optional<std::string> session_id{};  // stored as given
  std::string provenance = std::string(DEFAULT_PROVENANCE);
  // The caller holds the ledger's lock already (the seal, which holds it from its check
  // through the move of the ledger); the append then takes no lock of its own.
  bool lock_held = false;
};

// Appends one record under the ledger's exclusive lock (going ahead without it when the
// lock is not had in time) and returns it with its nine keys. A ledger that was moved away
// while the append waited for the lock (its change sealed) is not begun anew: LedgerMovedError.
// The ledger folder is made 0700 and the ledger and its lock 0600. A last line left without its
// line break by a killed writer gets one first, so the new record stands on its own line.
// The ledger folder is reached from the repository root without following a link: a link
// on the way, or at the ledger or its lock, is refused (base::UnsafePathError), and a lock
// file that cannot be opened is an error (utils::filelock::LockError); nothing is written.
// Throws LedgerValidationError for a bad slug ("invalid slug: 'x'") or provenance
// ("unknown provenance 'x' (valid: harness, platform, self)") before touching anything;
// file system errors as std::filesystem::filesystem_error.
LedgerRecord append(const std::filesystem::path& repo_root, std::string_view slug,
                    std::string_view event, const Json& data, const AppendOptions& options = {});
// The same append to a ledger kept elsewhere (a sealed change's): the file `name` of the opened
// folder `dir`, `shown` naming it, locked by `<name>.lock` in that folder unless the caller
// holds that lock already.
LedgerRecord append_in(int dir, const std::string& name, const std::filesystem::path& shown,
                       std::string_view event, const Json& data, const AppendOptions& options = {});

// The last record of the slug's ledger, found from its end; nullopt when there is none.
std::optional<LedgerRecord> last_record(const std::filesystem::path& repo_root,
                                        std::string_view slug);
std::optional<LedgerRecord> last_record(const std::filesystem::path& repo_root, const Slug& slug);
// The text of the last record's data.kind, as last_record would show it; nullopt when there is
// no record or its kind is no text.
std::optional<std::string> last_record_kind(const std::filesystem::path& repo_root,
                                            const Slug& slug);

// ---- marking --------------------------------------------------------------------------

// Throws LedgerValidationError ("unknown milestone kind 'x' (valid: ...)", the markable kinds
// sorted) for a kind that is none of MILESTONE_KINDS.
void require_milestone_kind(std::string_view kind);

struct MarkOptions {
  std::optional<std::string> ref{};         // a file inside the repository; its hash is kept
  std::optional<std::int64_t> round{};      // review round (rising for "review-round")
  std::optional<Json> evidence{};           // stored when not empty
  std::optional<std::string> agent{};
  std::optional<std::string> session_id{};
  std::string provenance = std::string(DEFAULT_PROVENANCE);
  // Run under the append's lock with the ledger's last record as read there (none when it
  // has none), after the chain and round tests; throwing refuses the append and nothing is
  // written. For checks against the ledger's head that a concurrent mark must not slip past.
  std::function<void(const std::optional<LedgerRecord>& last)> locked_check{};
};

// Validates and appends one milestone; returns the appended record. Checks run in the
// order kind, reference, round, slug, provenance; the first failure throws
// LedgerValidationError and no record is written. Then, while the lock for its append is
// held (on what was read, when the lock timed out): a ledger whose chain is broken takes no
// new milestone (LedgerValidationError naming the break), and a review round is tested
// against the last one. A reference that exists but cannot be read as a regular file throws
// std::filesystem::filesystem_error.
LedgerRecord mark_milestone(const std::filesystem::path& repo_root, std::string_view slug,
                            std::string_view kind, const MarkOptions& options = {});

// SHA-256 of a regular file's whole content; throws std::filesystem::filesystem_error
// when it cannot be read (also for a folder, a FIFO or a device).
using base::file_sha256;

// ---- crediting ------------------------------------------------------------------------

// One view per record whose event is "milestone": a copy of its data, then "evidence"
// (always a mapping), "ts", "seq", "session_id" and "provenance" ("self" when the record
// has no such key). Records whose data has a non-text kind, or is neither a mapping nor
// null, are dropped with a debug message.
std::vector<Milestone> milestones(const std::vector<LedgerRecord>& records);

// Whether a view counts as process evidence. Anything but a mapping: false.
bool is_credited(const Json& milestone);
// The view's "evidence" when it is a mapping, else an empty mapping.
const Json& evidence_of(const Json& milestone);
// The "exit" of the evidence as stored, nullopt when the key is missing.
std::optional<Json> exit_reported(const Json& milestone);
// False only when the reported exit positively says the run failed.
bool exit_says_passed(const Json& milestone);
// Why a view is not credited, in plain words; empty when it is.
std::string why_uncredited(const Json& milestone);
// The views of `kind` that are not credited, in order.
std::vector<Milestone> uncredited(const std::vector<Milestone>& ms, std::string_view kind);
// The kinds of the credited views.
std::set<std::string> credited_kinds(const std::vector<Milestone>& ms);

// ---- the repository's ledgers -----------------------------------------------------------

// Whether the seal of `commit` began in this repository: its intent is written, or the commit's
// archived attestation is there. Only a seal writes "sealed", and it leaves these first; a
// "sealed" naming a commit whose seal never began (a script chains one as easily) ends nothing.
bool seal_began(const std::filesystem::path& repo_root, std::string_view commit);

// True when the slug's ledger holds a "sealed" or "abandoned" milestone before any break in its
// chain: the change ended, and its ledger waits only to be moved away.
bool is_sealed(const std::filesystem::path& repo_root, std::string_view slug);

// Slugs that have a change folder, a loop state or a ledger file and are not sealed; sorted,
// unique. A
// change folder alone does not count once its change was sealed and moved away, until a new
// change of the slug begins (a loop state or a ledger).
std::vector<std::string> in_flight_slugs(const std::filesystem::path& repo_root);

// The process section derived from the slug's ledger: tier, slug, ledger {records, head,
// chain_verified}, milestones, review_rounds, then tests and spec when there are any.
// Every milestone is listed; the review rounds, tests and spec count only records before
// the chain's break. nullopt when the ledger has no readable record. With `lists` false the
// section leaves out the milestones and tests lists (a summary line needs only the counts).
std::optional<ProcessSection> derive_process_section(const std::filesystem::path& repo_root,
                                                     std::string_view slug, bool lists = true);
// The same of records already read.
std::optional<ProcessSection> derive_process_section(const std::vector<LedgerRecord>& records,
                                                     std::string_view slug, bool lists = true);

// The process section as the output record `ledger process` prints: has_ledger and the members
// of the section, or has_ledger false alone when the ledger has no readable record. A last
// record's hash that is no text shows as none.
display::json_shape::ProcessData derive_process_data(const std::filesystem::path& repo_root,
                                                     std::string_view slug, bool lists = true);
// The same of records already read.
display::json_shape::ProcessData derive_process_data(const std::vector<LedgerRecord>& records,
                                                     std::string_view slug, bool lists = true);

}  // namespace velmor::services::ledger_engine
