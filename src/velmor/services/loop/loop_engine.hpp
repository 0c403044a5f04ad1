#pragma once
// The work loop of a change slug: which loop it is in (spec, implement, review, commit),
// its wave tasks, the gates that decide whether work may leave the current loop, and the
// session pointers that bind an agent session to the slug it works on.
//
// Loop state lives in `.velmor/.platform/loop/<slug>.yaml`, session pointers beside it as
// `.active-<key>`; both are replaced atomically (the last writer wins). The loop folder is
// reached from the repository root without following a link: a linked `.velmor`,
// `.velmor/.platform` or loop folder is refused by the writers and holds nothing for the
// readers. The gate counter's
// read-change-write holds the lock `<slug>.yaml.lock` beside the state, so that concurrent
// Stop events of one session count every block.
// Gates read the ledger through the ledger engine's credit rule and decide nothing of
// their own. Readers of stored state never fail on its shape: malformed waves, rounds and
// counters count as absent or 0, while the gate names a state whose loop, waves or counter
// has the wrong type instead of passing it over.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::agents::base {
class AgentAdapter;
}

namespace velmor::services::loop_engine {

using base::Json;
using LoopState = Json;   // slug, loop, waves, review, updated_at[, gate], and any extra keys
using WaveTask = Json;    // id, status ("verified" or "pending"), acceptance

// ---- constants ------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 4> LOOPS = {"spec", "implement", "review",
                                                          "commit"};
// A session pointer counts for six hours after its last write.
inline constexpr std::int64_t POINTER_TTL_SECONDS = 21600;
// Commit-loop milestones when no process rule names any: for ad-hoc changes, and for all
// others.
inline constexpr std::array<std::string_view, 2> DEFAULT_REQUIRED_MILESTONES = {"tests-run",
                                                                                "dod-checked"};
inline constexpr std::array<std::string_view, 3> DEFAULT_REQUIRED_MILESTONES_REVIEWED = {
    "tests-run", "dod-checked", "review-clean"};
// From this review round on, the review gate reports "capped" instead of unmet.
inline constexpr std::int64_t REVIEW_ROUND_CAP = 5;
// Bound on the gate blocks per loop; the stop gate reads it.
inline constexpr std::int64_t GATE_BLOCK_CAP = 3;

// An invalid loop operation; one-line message.
class LoopError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- session binding and slug resolution ------------------------------------------------

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ" (from the replaceable clock).
std::string utc_now();

// The (canonical agent name, session id) of an agent session.
struct SessionIdentity {
  std::string provider;
  std::string session_id;
  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

// Named options: session_identity({.agent = "claude"}).
struct IdentityOptions {
  std::optional<std::string> agent{};
  std::optional<std::string> session_id{};
  // The repository the agent's own session is looked up for (none: the working folder's).
  std::optional<std::filesystem::path> workspace{};
};

// Who runs a command, found once: its agent, its session identity, and how the session id
// was found (a source of session_resolution: "harness", "option", "agent-env",
// "session-start", "transcript"; "none").
struct FoundIdentity {
  std::optional<std::string> agent;  // canonical
  const agents::base::AgentAdapter* adapter = nullptr;  // the agent's, when registered
  std::optional<SessionIdentity> identity;
  std::string source = "none";
};

// The agent is the option, else VELMOR_AGENT, else the agent whose shell runs this process;
// the session id the first non-empty of VELMOR_LOOP_SESSION_ID, the option,
// VELMOR_SESSION_ID, and (with an agent) the agent's own session. No identity unless both
// are found. Environment read at every call.
FoundIdentity find_identity(const IdentityOptions& options = {});
std::optional<SessionIdentity> session_identity(const IdentityOptions& options = {});

// "default" without an identity; else "<provider>-<session id>" when that is at most 128
// characters, each a letter or digit of any script, "-" or "_". Otherwise every other character
// is turned into "-", the key cut to 115 characters and a "-" and 12 hex digits of the
// identity's digest added, so that ids differing only in what was changed stay apart. A key
// still too long for its pointer file's name (255 bytes) is cut to fit, with a digest of it
// after the cut.
std::string pointer_key(const std::optional<SessionIdentity>& identity);
std::string resolve_pointer_key(const IdentityOptions& options = {});

// The pointer's mapping while it is valid (exists, at most POINTER_TTL_SECONDS old, a
// mapping whose slug is a valid slug); else nullopt. Deletes a pointer that is too old.
std::optional<Json> read_pointer(const std::filesystem::path& repo_root, std::string_view key);

// Binds `key` to `slug` (replacing the file atomically). Throws LoopError for an invalid
// slug, std::filesystem::filesystem_error when it cannot be written.
void write_pointer(const std::filesystem::path& repo_root, std::string_view key,
                   std::string_view slug, const std::optional<std::string>& session_id);

// The session ids of the valid session pointers (not the "default" one) bound to `slug`, in
// listing order, each once.
std::vector<std::string> bound_sessions(const std::filesystem::path& repo_root,
                                        std::string_view slug);

// Deletes every pointer bound to `slug`, of any key and age; skips what it cannot read.
void clear_pointers_for_slug(const std::filesystem::path& repo_root, std::string_view slug);

// "adhoc-<UTC YYYYMMDD>-<n>" with the smallest n that is neither in flight nor has a
// ledger file. Creates nothing.
std::string mint_adhoc_slug(const std::filesystem::path& repo_root);

struct ResolveOptions {
  std::optional<std::string> explicit_{};
  std::optional<std::string> session_id{};
  std::optional<std::string> agent{};
  bool allow_mint = true;
  // The caller's identity when already found (find_identity); agent and session_id are then
  // not looked at.
  const FoundIdentity* found = nullptr;
};

// The active slug of an interactive invocation: the explicit slug; the pointer of the
// caller's key; the "default" pointer; the single in-flight slug; else (when allowed) a
// new ad-hoc slug bound to the caller's key. An explicit slug that is not a valid slug
// throws LoopError ("invalid slug: 'x'") rather than being routed elsewhere.
std::optional<std::string> resolve_slug(const std::filesystem::path& repo_root,
                                        const ResolveOptions& options = {});

// What choose_slug() found: the slug, or none with the changes in flight when there are
// several of them.
struct SlugChoice {
  std::optional<std::string> slug;
  std::vector<std::string> in_flight;
};

// As resolve_slug(), with one difference: with several changes in flight no slug is
// minted; they are returned instead. The ledgers are listed once.
SlugChoice choose_slug(const std::filesystem::path& repo_root, const ResolveOptions& options = {});

// A session bound to a change, as its pointer tells it: the agent read from the pointer's key
// (none when no adapter's name begins it) and the session id the pointer records.
struct BoundSession {
  std::optional<std::string> agent;
  std::optional<std::string> session_id;
  std::optional<std::string> bound_at;  // the pointer's `created_at`: when it was bound
};

struct InFlightChange {
  std::string slug;
  std::vector<BoundSession> sessions;  // every valid session pointer to it, by key
  bool person = false;                 // the repository's default binding names it
};

// The given changes with the sessions bound to each, in the order given. The repository's
// default binding is no session: it only marks the change it names as the person's.
std::vector<InFlightChange> bound_sessions(const std::filesystem::path& repo_root,
                                           const std::vector<std::string>& slugs);

struct SessionSlugOptions {
  std::optional<std::string> explicit_{};
  std::optional<std::string> session_id{};
  std::optional<std::string> agent{};
  const FoundIdentity* found = nullptr;  // as in ResolveOptions
};

// The slug bound to exactly this agent session (or the explicit slug, validated as
// above); never the default pointer, the in-flight list or a new slug.
std::optional<std::string> resolve_session_slug(const std::filesystem::path& repo_root,
                                                const SessionSlugOptions& options = {});

// ---- loop state ---------------------------------------------------------------------------

// The slug's state mapping; nullopt when missing, unreadable, malformed, not a mapping, or
// the slug is not a valid slug.
std::optional<LoopState> load(const std::filesystem::path& repo_root, std::string_view slug);

// The slug's state for a change of it: nullopt when there is none (or the file holds YAML
// that is no mapping, as load() reads it); LoopError when what stands there cannot be read
// as YAML at all (a link, a folder, too large, unreadable, not YAML) or the slug is invalid.
std::optional<LoopState> load_existing(const std::filesystem::path& repo_root, std::string_view slug);

// Stamps `updated_at` into `state` and replaces the state file atomically (owner-only
// permissions). Throws LoopError for an invalid slug and for a state larger than its reader
// takes (nothing is written then); file errors as std::filesystem::filesystem_error, leaving
// the old file untouched.
void save(const std::filesystem::path& repo_root, std::string_view slug, LoopState& state);

struct StartOptions {
  std::optional<std::string> session_id{};
  std::optional<std::string> agent{};
  bool* existed{};  // when given, set to whether load_existing() found a state
  const FoundIdentity* found = nullptr;  // as in ResolveOptions
};

// Creates the slug's state in loop "spec" unless it has one, saves it, and binds the
// calling session (or the "default" key) to the slug. A state file that load_existing()
// refuses is left alone (LoopError) and nothing is bound.
LoopState start(const std::filesystem::path& repo_root, std::string_view slug,
                const StartOptions& options = {});
LoopState start(const std::filesystem::path& repo_root, const ledger_engine::Slug& slug,
                const StartOptions& options = {});

// The wave tasks of a tasks markdown file, in file order; empty when it does not exist.
// A file that cannot be read or is not UTF-8 throws std::filesystem::filesystem_error.
std::vector<WaveTask> parse_waves_from_tasks(const std::filesystem::path& tasks_md);

struct AdvanceOptions {
  std::optional<std::string> to{};
  std::optional<std::filesystem::path> waves_from{};
};

// Moves to loop `to` and/or reloads the waves, drops the gate counter, saves and returns
// the state. LoopError: invalid slug, no state, unknown loop, no wave tasks found.
LoopState advance(const std::filesystem::path& repo_root, std::string_view slug,
                  const AdvanceOptions& options = {});

// ---- gates and status summary ---------------------------------------------------------

// What one pass over a change's ledger gives the status summary and the gates. Past the
// chain's first break nothing counts: no credit, no review round, no test run.
struct LedgerFacts {
  std::int64_t records = 0;
  ledger_engine::ChainCheck chain;
  std::int64_t break_position = 0;  // of the record the chain breaks at; 0: none
  std::optional<ledger_engine::LedgerRecord> last;
  ledger_engine::CreditTally credit;
  std::int64_t milestone_count = 0;                   // every milestone view
  std::int64_t review_round = 0;                      // the largest counted round
  std::optional<ledger_engine::Milestone> last_test;  // the last credited tests-run
  std::int64_t test_runs = 0;                         // credited tests-runs
  // The `wave` evidence of every credited wave-verified milestone: a task id, or a group
  // ("W1") that stands for each task whose id begins with it and "-".
  std::set<std::string> waves_marked;
  std::vector<ledger_engine::Milestone> bypasses;     // the bypassed-control milestones that count
  std::vector<ledger_engine::Milestone> milestones;   // every view, when asked for
  std::uint64_t bytes = 0;                            // how far the pass read
};

struct FactsOptions {
  bool with_milestones = false;  // also keep every milestone view
  ledger_engine::PassOptions pass{};
  // Read these records instead of the slug's ledger (a sealed change's, kept elsewhere).
  const std::vector<ledger_engine::LedgerRecord>* records = nullptr;
  // Also shown every record, after the facts have taken it in.
  std::function<void(ledger_engine::LedgerEntry&)> each{};
};

// One pass over the slug's ledger.
LedgerFacts read_ledger_facts(const std::filesystem::path& repo_root, std::string_view slug,
                              const FactsOptions& options = {});
LedgerFacts read_ledger_facts(const std::filesystem::path& repo_root,
                              const ledger_engine::Slug& slug, const FactsOptions& options = {});

// A change's loop state and ledger, read once: the stop gate asks the verdict, the counter and
// the summary of one reading instead of reading the files for each.
struct LoopSnapshot {
  std::string slug;
  std::optional<LoopState> state;  // as load() gives it
  LedgerFacts ledger;
  std::optional<ledger_engine::Slug> checked{};  // `slug`, when it was read as a checked one
};
LoopSnapshot read_snapshot(const std::filesystem::path& repo_root, std::string_view slug,
                           bool with_milestones = false);
LoopSnapshot read_snapshot(const std::filesystem::path& repo_root, const ledger_engine::Slug& slug,
                           bool with_milestones = false);

// Whether a wave task counts as verified: ticked in its tasks file (status "verified"), or
// named by a credited wave-verified milestone, by its id or its group.
bool wave_verified(const Json& wave, const LedgerFacts& ledger);

// The state's waves as the ledger leaves them: each one a milestone verifies gets the status
// "verified". Entries that are no mappings are dropped; an empty list without waves.
Json waves_as_verified(const LoopSnapshot& snapshot);

// The milestone kinds the commit loop requires: the union of the active process rules of
// the rules cache, sorted; else the defaults ("ad-hoc" provenance: the short list).
std::vector<std::string> required_milestones(
    const std::filesystem::path& repo_root,
    const std::optional<std::string>& provenance_type = std::nullopt);

struct GateVerdict {
  std::optional<std::string> loop;
  std::vector<std::string> unmet;  // ready-to-print sentences; empty lets work stop
  bool capped = false;             // review-round cap reached without a clean review
  // What the unmet sentences wait for, each in a word or two ("spec-approved", "wave W1-T2",
  // "review-clean", a missing kind), for views with no room for the sentences.
  std::vector<std::string> missing{};
  Json to_json() const;            // loop, unmet, capped
  friend bool operator==(const GateVerdict&, const GateVerdict&) = default;
};

GateVerdict evaluate_gate(const std::filesystem::path& repo_root, std::string_view slug,
                          const std::optional<std::string>& provenance_type = std::nullopt);
// The same of a snapshot; the repository gives the rules cache of the commit loop.
GateVerdict evaluate_gate(const std::filesystem::path& repo_root, const LoopSnapshot& snapshot,
                          const std::optional<std::string>& provenance_type = std::nullopt);

// The stored gate counter mapping (loop, fired), or {loop: null, fired: 0}.
Json gate_counter(const std::filesystem::path& repo_root, std::string_view slug);

// The blocks already counted for `loop_name`, read as record_gate_block reads them: 0 when
// the counter belongs to another loop or there is none.
std::int64_t gate_blocks_so_far(const LoopSnapshot& snapshot,
                                const std::optional<std::string>& loop_name);

// Under the state's lock, on the state read afresh: counts one gate block in `loop_name`
// unless GATE_BLOCK_CAP blocks are counted there already. The new count, or nullopt when the
// cap was reached (nothing written); 0 when the slug has no loop state. The snapshot's state
// then holds what was read or saved.
std::optional<std::int64_t> record_gate_block_capped(const std::filesystem::path& repo_root,
                                                     LoopSnapshot& snapshot,
                                                     const std::optional<std::string>& loop_name);

// Counts one gate block in `loop_name` (restarting the count when the loop changed) and
// returns the new count; 0, writing nothing, when the slug has no loop state. A stored
// count that is no integer counts as 0.
std::int64_t record_gate_block(const std::filesystem::path& repo_root, std::string_view slug,
                               const std::optional<std::string>& loop_name);
// The same on a snapshot, whose state then holds what was saved.
std::int64_t record_gate_block(const std::filesystem::path& repo_root, LoopSnapshot& snapshot,
                               const std::optional<std::string>& loop_name);

// Removes the gate counter, if any.
void clear_gate_counter(const std::filesystem::path& repo_root, std::string_view slug);
void clear_gate_counter(const std::filesystem::path& repo_root, LoopSnapshot& snapshot);

struct StatusSummary {
  std::string slug;
  std::optional<std::string> loop;
  std::set<std::string> milestone_kinds;       // credited kinds
  std::vector<ledger_engine::Milestone> milestones;  // when the snapshot kept them
  std::int64_t records = 0;
  std::optional<std::string> head;             // of the last record
  std::optional<std::string> last_record_ts;
  std::optional<std::string> last_session_id;
  std::int64_t waves_total = 0;
  std::int64_t waves_verified = 0;
  std::optional<std::string> next_wave;
  std::int64_t review_round = 0;               // review.round
  bool review_clean = false;                   // review.clean
  std::optional<ledger_engine::Milestone> last_test;
  std::int64_t test_runs = 0;
  // Beside the fourteen keys: the bypassed-control milestones that count (a control skipped,
  // a commit no check passed); every milestone view counted, the chain, and per kind what was
  // recorded without credit.
  std::vector<ledger_engine::Milestone> bypasses;
  std::int64_t milestone_count = 0;
  ledger_engine::ChainCheck chain;
  ledger_engine::CreditTally credit;

  // The fourteen keys in order, milestone_kinds as a sorted list, review as
  // {round, clean}, none as null.
  Json to_json() const;
};

// With every milestone view.
StatusSummary status_summary(const std::filesystem::path& repo_root, std::string_view slug);
StatusSummary status_summary(const std::filesystem::path& repo_root,
                             const ledger_engine::Slug& slug);
StatusSummary status_summary(const LoopSnapshot& snapshot);

}  // namespace velmor::services::loop_engine
