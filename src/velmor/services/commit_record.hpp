#pragma once
// The record of a commit: what velmor found when it judged the commit, kept as a git note in
// `refs/notes/velmor` so that it travels with the commit (pushed and fetched with the branch,
// read by `log`, `verify`, the MCP server and the platform upload). It is built once, here, and
// read back here; nothing else writes or parses a note.
//
// A note holds one line per record: `{"v":1,"data":{...}}`. Two clones may each have judged the
// same commit; merging their notes keeps both lines, and a reader gets both records. A line of
// another version, or one that is no JSON, is skipped (said once by the caller).
//
// What a record holds, and nothing else (it leaves the machine): the commit, the verdict and how
// the commit was made; the attestation's own fields as they were checked; the change it ended
// (slug, ledger pin, milestones, review rounds, test runs, bypassed controls, start and end
// times); agent, model and session ids; and the change's token counts and cost. Never a message,
// a prompt, a command's text or a file's content.
//
// data members, in this order (absent ones are left out, never written as null unless said):
//   "commit"      the commit's full id
//   "verdict"     "checked" | "checked late" | "refused" | "unchecked"
//   "how"         "commit" | "merge" | "revert" | "cherry-pick" | "amend" | "rebase" | "am"
//   "late"        true when it was judged after it was made (git ran no pre-commit check for it)
//   "reason"      why it was refused, or why no check passed (refused / unchecked only)
//   "judged_at"   UTC "%Y-%m-%dT%H:%M:%SZ"
//   "attestation" the attestation as checked, its known fields only (the fields the check
//                 reads: staged_diff_hash, agent, agent_id, agent_provider, agent_model,
//                 agent_session_id, timestamp, summary, task_type, provenance, rules, changes,
//                 process); absent when the commit had none
//   "changes"     the changes the commit ended, each:
//                   "slug", "outcome" ("sealed" | "abandoned"),
//                   "ledger" {"head", "records"}, "required" [kinds], "credited" [kinds],
//                   "review_rounds", "test_runs", "bypassed" [{"commit", "how"}],
//                   "started_at", "ended_at", "reason" (abandoned only),
//                   "telemetry" (below; absent when not computed)
//   "bypassed_in" the slugs of the changes in flight that recorded this commit as
//                 "bypassed-control" (unchecked / refused only)
//   "agent"       {"agent", "model", "session_ids" [..]}
//   "rewrites"    [{"from": the commit it replaced, "how": "amend" | "rebase", "at": UTC}],
//                 the newest last: an amend or rebase carried the note here
//
// A change's telemetry (computed once, at its seal or abandon):
//   {"sessions": [{"agent", "session_id"}], "from": UTC, "to": UTC,
//    "tokens": {"input", "output", "cache_write", "cache_read"} | null (unknown: a session's
//              log missing or cut short; never zero for unknown),
//    "cost_usd": number | null ("cost unknown": a model the price table lacks),
//    "models": [{"model", "input", "output", "cache_write", "cache_read",
//                "cost_usd": number | null, "price_date": "YYYY-MM-DD" | null}],
//    "complete": bool}

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::services::commit_record {

using base::Json;

inline constexpr std::int64_t RECORD_VERSION = 1;
inline constexpr std::string_view NOTES_REF = "refs/notes/velmor";

// The verdicts a record may carry, as their text says them.
enum class Verdict { checked, checked_late, refused, unchecked };
std::string_view verdict_text(Verdict verdict);
std::optional<Verdict> parse_verdict(std::string_view text);

// How git made the commit.
enum class Road { commit, merge, revert, cherry_pick, amend, rebase, am };
std::string_view road_text(Road road);
std::optional<Road> parse_road(std::string_view text);

// One record, as the note's `data` member holds it. Members other than `commit`, `verdict` and
// `how` are kept as JSON: they are carried and shown, not judged, by the readers.
struct Record {
  std::string commit;
  Verdict verdict = Verdict::unchecked;
  Road how = Road::commit;
  bool late = false;
  std::optional<std::string> reason;
  std::string judged_at;
  std::optional<Json> attestation;
  Json changes = Json::array();
  std::vector<std::string> bypassed_in;
  std::optional<Json> agent;
  Json rewrites = Json::array();

  // The note's line, without the line break: {"v":1,"data":{...}}.
  std::string to_line() const;
};

// The records of a note's text, one per line of version 1; lines of another version or that are
// no record are counted in `skipped`.
struct NoteRead {
  std::vector<Record> records;
  std::size_t skipped = 0;
};
NoteRead parse_note(std::string_view text);

// A record from a note line's `data` member; nullopt when it lacks the commit, or its verdict or
// road is none of the above.
std::optional<Record> from_data(const Json& data);

// The attestation's fields a record keeps (those the check reads), in the attestation's order;
// everything else a writer put into the file stays home.
Json known_attestation_fields(const Json& attestation);

// The record the local archive of attestations gives for a commit (`<commit>.yaml` and what the
// end of the commit wrote into it), for a commit judged before notes were written or whose note
// is missing; nullopt when the archive has none or it cannot be read.
std::optional<Record> from_archive(const std::filesystem::path& repo_root, std::string_view commit);

}  // namespace velmor::services::commit_record
