#pragma once
// The versioned JSON output of every `--json` command: the envelope {"v":1,"data":...} and
// the output records it carries. Readers (the desktop front end first) parse `data` back into
// the same record type, so every producer prints through emit() and the shapes live here once.
//
// A record is a plain struct. Build it in code with its members, or from named values with
// from_json(), which fails with a ValidationError naming the field when a required field is
// missing or a value has the wrong type. to_json() writes every field, in declaration order,
// under its JSON name; none is written as null.
//
// Plain records drop names that are not fields. Context items (ContextOwnedItem and the three
// built on it) also take a value under the field's JSON name, and keep names that are not
// fields as extra members, written after the declared ones in the order given.
//
// Members typed Json hold free-form content (a mapping, a list of mappings, ...); to_json
// checks their outer shape too, so a wrong shape fails before anything is printed.

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::display::json_shape {

using base::Json;

// Stays 1 while records only gain members; a change that breaks a reader raises it.
inline constexpr int CONTRACT_VERSION = 1;

// A record that cannot be built: `field` is the dotted path of the offending field
// ("sessions.0.chain_verified"; empty when the value as a whole is not a mapping).
class ValidationError : public std::invalid_argument {
 public:
  ValidationError(std::string record, std::string field, std::string problem);
  const std::string& record() const { return record_; }
  const std::string& field() const { return field_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string record_;
  std::string field_;
  std::string problem_;
};

// ---- sessions, process, impact, projects, context status ------------------------------------

// One in-flight change in `session list`.
struct Session {
  std::string slug;  // required
  std::optional<std::string> agent;
  std::optional<std::string> session_id;
  std::optional<std::string> head;
  bool chain_verified = false;  // required
  std::optional<std::string> updated_at;
  // Whose change it is: "session" (bound to an agent's session: agent and session_id name
  // it), "person" (the repository's default binding), none when nobody holds it.
  std::optional<std::string> owner;

  static Session from_json(const Json& values);
  Json to_json() const;
};

struct SessionListData {
  std::vector<Session> sessions;  // required

  static SessionListData from_json(const Json& values);
  Json to_json() const;
};

// The ledger summary inside the process section.
struct ProcessLedger {
  std::int64_t records = 0;  // required
  std::optional<std::string> head;
  bool chain_verified = false;  // required

  static ProcessLedger from_json(const Json& values);
  Json to_json() const;
};

// `ledger process --json`.
struct ProcessData {
  bool has_ledger = false;  // required
  std::optional<std::string> tier;
  std::optional<std::string> slug;
  std::optional<ProcessLedger> ledger;
  Json milestones = Json::array();  // list of mappings
  std::optional<std::int64_t> review_rounds;
  Json tests = nullptr;  // list of mappings, or none
  Json spec = nullptr;   // mapping or none

  static ProcessData from_json(const Json& values);
  Json to_json() const;
};

// `state impact --json`. The lists of affected_elements are sorted on the way in and out.
struct ImpactData {
  Json affected_elements = Json::object();  // required: text -> list of texts
  Json applicable_rules = Json::object();   // required: text -> mapping
  std::vector<std::string> unmapped_files;  // required, order kept
  bool has_map = false;                     // required

  // A mapping gets every value that is a list of texts sorted by code point (the impact
  // engine gathers them as sets); anything else passes unchanged.
  static Json coerce_sets(Json affected_elements);

  static ImpactData from_json(const Json& values);
  Json to_json() const;
};

// One project of `project list`.
struct ProjectSummary {
  std::int64_t id = 0;  // required
  std::string title;
  std::string description;
  bool active = true;
  std::optional<std::string> github_owner;
  std::optional<std::string> github_repo;
  std::optional<std::string> github_branch;

  static ProjectSummary from_json(const Json& values);
  Json to_json() const;
};

struct ProjectListData {
  std::vector<ProjectSummary> projects;  // required

  static ProjectListData from_json(const Json& values);
  Json to_json() const;
};

// `project metadata --json`. Integer fields also take a text of decimal digits ("42").
struct ProjectMetadataData {
  std::int64_t project_id = 0;  // required
  std::string title;
  bool active = true;
  bool github_connected = false;
  Json team = nullptr;          // mapping or none
  Json subscription = nullptr;  // mapping or none
  Json automations = nullptr;   // mapping or none

  static ProjectMetadataData from_json(const Json& values);
  Json to_json() const;
};

struct PersonalCounts {
  std::int64_t rules = 0;
  std::int64_t memories = 0;
  std::int64_t skills = 0;

  static PersonalCounts from_json(const Json& values);
  Json to_json() const;
};

struct ConnectedInfo {
  std::optional<std::string> team;
  std::optional<std::string> tier;

  static ConnectedInfo from_json(const Json& values);
  Json to_json() const;
};

// `context status --json`.
struct ContextStatusData {
  std::string mode;                // required: "connected" or "local"
  PersonalCounts personal_counts;  // required
  std::optional<ConnectedInfo> connected;

  static ContextStatusData from_json(const Json& values);
  Json to_json() const;
};

// `rules show --json`.
struct RulesShowData {
  std::string mode;      // required: "connected" or "local"
  bool cached = false;   // required: the rules cache holds a mapping
  Json rules = nullptr;  // the cached rules (mapping) or none
  std::optional<std::string> local_rules_path;
  std::optional<std::string> hint;  // what to do when no rules are cached

  static RulesShowData from_json(const Json& values);
  Json to_json() const;
};

// One cache file of `status --json`.
struct StatusCacheFile {
  std::string name;                         // required
  std::optional<std::int64_t> age_seconds;  // none when it is no regular file
  bool regular = true;

  static StatusCacheFile from_json(const Json& values);
  Json to_json() const;
};

// `status --json`. Sources: "environment", "project", "project_env" (the variable that
// api_key_env names), "global", "default". Key checks: "accepted", "rejected",
// "unreachable", "failed" (any other answer), "not_checked".
struct StatusData {
  std::string api_url;         // required, without user:password and query values
  std::string api_url_source;  // required
  bool key_set = false;        // required
  std::optional<std::string> key_source;
  std::string key_check;  // required
  std::optional<std::string> key_check_detail;
  std::optional<std::string> problem;  // a URL the key may not go to
  std::string mode;                    // required: "connected" or "local"
  std::optional<std::string> repo_root;
  std::optional<std::string> project_id;
  std::vector<StatusCacheFile> cache_files;
  // What of ~/.velmor cannot be read or written, one line each; empty when nothing.
  std::vector<std::string> home_problems;

  static StatusData from_json(const Json& values);
  Json to_json() const;
};

// `session show --json`, and what the session pane renders.
struct SessionShowData {
  bool available = false;  // required
  std::optional<std::string> agent;
  std::optional<std::string> session_id;
  std::optional<std::string> session_source;
  Json facts = nullptr;          // mapping or none
  Json process = nullptr;        // mapping or none
  Json shipped = Json::array();  // list of mappings
  Json impact = nullptr;         // mapping or none
  // What the session cost, as change_cost::session_cost gives it; none when the agent's records
  // give no tokens.
  Json cost = nullptr;  // mapping or none
  std::optional<std::string> reason;

  static SessionShowData from_json(const Json& values);
  Json to_json() const;
};

// ---- context items ------------------------------------------------------------------------

// JSON names: id, owningScope, scopeId, status, metadata.
struct ContextOwnedItem {
  std::string id;            // required
  std::string owning_scope;  // required
  Json scope_id = nullptr;   // integer, text or none; keeps its kind
  std::string status = "active";
  Json metadata = Json::object();
  Json extra = Json::object();  // members that are not fields, written last in this order

  static ContextOwnedItem from_json(const Json& values);
  Json to_json() const;
};

// JSON names: ruleType, name, description, rationale, commandPattern, enforcement, appliesAt,
// applicableFilePatterns, checkType.
struct RuleItem : ContextOwnedItem {
  std::string rule_type;  // required
  std::string name;       // required
  std::string description;
  std::optional<std::string> rationale;
  std::optional<std::string> command_pattern;
  std::optional<std::string> enforcement;
  std::vector<std::string> applies_at;
  std::vector<std::string> applicable_file_patterns;
  std::optional<std::string> check_type;

  static RuleItem from_json(const Json& values);
  Json to_json() const;
};

struct MemoryItem : ContextOwnedItem {
  std::string key;  // required
  std::string content;

  static MemoryItem from_json(const Json& values);
  Json to_json() const;
};

struct SkillItem : ContextOwnedItem {
  std::string slug;  // required
  std::string content;
  bool enabled = true;

  static SkillItem from_json(const Json& values);
  Json to_json() const;
};

struct RulesData {
  std::vector<RuleItem> rules;  // required

  static RulesData from_json(const Json& values);
  Json to_json() const;
};

// `memory show --json`.
struct MemoriesData {
  std::vector<MemoryItem> memories;  // required
  Json facets = Json::object();

  static MemoriesData from_json(const Json& values);
  Json to_json() const;
};

// `skills show --json`.
struct SkillsData {
  std::vector<SkillItem> skills;  // required

  static SkillsData from_json(const Json& values);
  Json to_json() const;
};

// A change to a memory or skill, or the personal import.
struct ContextMutationData {
  std::string primitive;       // required: "memory", "skill", "personal-context"
  std::string operation;       // required
  Json item = Json::object();  // required mapping

  static ContextMutationData from_json(const Json& values);
  Json to_json() const;
};

// ---- specs and documents ------------------------------------------------------------------

struct SpecSummary {
  std::string domain;  // required
  std::optional<std::string> updated_at;

  static SpecSummary from_json(const Json& values);
  Json to_json() const;
};

struct SpecListData {
  bool available = false;  // required
  std::vector<SpecSummary> specs;
  std::optional<std::string> reason;

  static SpecListData from_json(const Json& values);
  Json to_json() const;
};

struct CanonicalDocData {
  bool available = false;  // required
  std::string name;        // required
  std::optional<std::string> content;
  std::optional<std::string> updated_at;
  std::optional<std::string> reason;

  static CanonicalDocData from_json(const Json& values);
  Json to_json() const;
};

struct SpecShowData {
  bool available = false;  // required
  std::string domain;      // required
  std::optional<std::string> content;
  std::optional<std::string> updated_at;
  std::optional<std::string> reason;

  static SpecShowData from_json(const Json& values);
  Json to_json() const;
};

// ---- project state and diagrams -----------------------------------------------------------

// `state show -c <category> --json`.
struct StateCategoryData {
  bool available = false;  // required
  std::string category;    // required
  Json data = nullptr;     // mapping, list or none, unchanged
  std::optional<std::string> reason;

  static StateCategoryData from_json(const Json& values);
  Json to_json() const;
};

struct DiagramPosition {
  double x = 0;  // required
  double y = 0;  // required

  static DiagramPosition from_json(const Json& values);
  Json to_json() const;
};

struct DiagramDimensions {
  double width = 0;   // required
  double height = 0;  // required

  static DiagramDimensions from_json(const Json& values);
  Json to_json() const;
};

struct DiagramElement {
  std::string slug;  // required
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<DiagramPosition> position;
  std::optional<DiagramDimensions> dimensions;
  std::optional<std::string> parent;
  bool is_boundary = false;

  static DiagramElement from_json(const Json& values);
  Json to_json() const;
};

struct DiagramConnection {
  std::string source;  // required
  std::string target;  // required
  std::string type;    // required
  std::optional<std::string> protocol;

  static DiagramConnection from_json(const Json& values);
  Json to_json() const;
};

struct DiagramFlowStep {
  std::optional<std::string> element;
  std::optional<std::string> raw_element;
  std::optional<std::string> description;

  static DiagramFlowStep from_json(const Json& values);
  Json to_json() const;
};

struct DiagramFlow {
  std::string name;  // required
  std::vector<DiagramFlowStep> steps;

  static DiagramFlow from_json(const Json& values);
  Json to_json() const;
};

// `diagram show --json`.
struct DiagramData {
  bool available = false;  // required
  std::string mode;        // required: "architecture" or "data-flow"
  bool geometry_available = false;
  std::vector<DiagramElement> elements;
  std::vector<DiagramConnection> connections;
  std::vector<DiagramFlow> flows;
  std::optional<std::string> reason;

  static DiagramData from_json(const Json& values);
  Json to_json() const;
};

// ---- workspaces ---------------------------------------------------------------------------

struct Workspace {
  std::string path;  // required
  std::optional<std::string> project_id;

  static Workspace from_json(const Json& values);
  Json to_json() const;
};

// `workspace show|add --json`; clients take the first entry as their default.
struct WorkspaceListData {
  std::vector<Workspace> workspaces;  // required

  static WorkspaceListData from_json(const Json& values);
  Json to_json() const;
};

// ---- history: `log --json` and the MCP server's get_history --------------------------------

// The tokens of a change's sessions.
struct HistoryTokens {
  std::int64_t input = 0;        // required
  std::int64_t output = 0;       // required
  std::int64_t cache_write = 0;  // required
  std::int64_t cache_read = 0;   // required

  static HistoryTokens from_json(const Json& values);
  Json to_json() const;
};

// A change a commit ended, or one that ended without a commit (outcome "abandoned"). Members a
// record does not carry (an archived attestation's record names only the slug) are none.
struct HistoryChange {
  std::string slug;                                  // required
  std::string outcome;                               // required: "sealed" or "abandoned"
  std::optional<std::vector<std::string>> required;  // milestone kinds its loop required
  std::optional<std::vector<std::string>> credited;  // milestone kinds credited
  std::optional<std::int64_t> review_rounds;
  std::optional<std::int64_t> test_runs;
  std::optional<std::int64_t> bypassed;   // controls bypassed while it was in flight
  std::optional<std::string> started_at;  // UTC, its loop start
  std::optional<std::string> ended_at;    // UTC, its seal or abandon
  std::optional<std::int64_t> duration_seconds;
  std::optional<std::string> reason;    // why it was abandoned
  std::optional<HistoryTokens> tokens;  // none: unknown
  std::optional<double> cost_usd;       // none: cost unknown
  // Lines of its sessions' logs that could not be read: the tokens and cost are those read.
  std::optional<std::int64_t> skipped_lines;

  static HistoryChange from_json(const Json& values);
  Json to_json() const;
};

// A record a rewrite (an amend, a rebase) carried to a commit from another change: it speaks for
// the commit it names, never as this commit's verdict.
struct HistoryCarried {
  std::string commit;   // required: the commit it is the record of
  std::string verdict;  // required

  static HistoryCarried from_json(const Json& values);
  Json to_json() const;
};

// One maker of a commit that combines the work of several: its own model and sessions, and the
// changes its commits ended.
struct HistoryMaker {
  std::string agent;  // required
  std::optional<std::string> model;
  std::vector<std::string> session_ids;
  std::vector<std::string> changes;  // slugs

  static HistoryMaker from_json(const Json& values);
  Json to_json() const;
};

// A squash a forge made, by the records carried to it of the commits it holds.
struct HistorySquash {
  std::int64_t commits = 0;  // required: those it holds
  std::int64_t checked = 0;  // required: of them, those a check passed for

  static HistorySquash from_json(const Json& values);
  Json to_json() const;
};

// One commit as `git log` lists it with its record, or a change that ended without a commit.
// Verdicts: "checked", "checked late", "refused", "unchecked", "no record", "clean merge" (a
// merge git's own merge of its parents, needing none), "abandoned" (no commit). Tokens and cost add
// up the changes; none when one of them is unknown, or none ended.
struct HistoryEntry {
  std::optional<std::string> commit;  // none for an abandoned change
  std::optional<std::string> short_commit;
  std::string date;  // required: the author date (ISO 8601), or the change's end
  std::optional<std::string> author;
  std::optional<std::string> subject;
  std::string verdict;                // required
  std::optional<std::string> how;     // commit, merge, revert, cherry-pick, amend, rebase, am
  std::optional<std::string> reason;  // why refused or unchecked
  std::vector<HistoryChange> changes;
  std::vector<std::string> bypassed_in;  // changes in flight that recorded the commit as a bypass
  std::optional<std::string> agent;
  // Every maker the records name, each once: more than `agent` where the commit combines the
  // work of several (a squash, a fixup).
  std::vector<std::string> agents;
  // Where there are several makers, each with its own model, sessions and changes, in the
  // order of `agents`; none for a commit of one maker.
  std::vector<HistoryMaker> makers;
  std::optional<std::string> model;
  std::vector<std::string> session_ids;
  std::optional<HistoryTokens> tokens;
  std::optional<double> cost_usd;
  std::int64_t records = 0;  // records of the commit's note (two clones may each judge it)
  // The verdict another record that speaks for the commit gives, where it disagrees with this
  // one (a check passed beside none).
  std::optional<std::string> disagreeing;
  std::vector<HistoryCarried> carried;  // records of other changes a rewrite carried here
  std::optional<std::string> reworded_by;  // "human": a person reworded the commit
  std::optional<HistorySquash> squash;     // a squash, judged by the records of what it holds

  static HistoryEntry from_json(const Json& values);
  Json to_json() const;
};

// The last line: the sums over the entries listed. Tokens and cost are those known; the
// changes whose tokens or cost are unknown are counted apart, never guessed.
struct HistoryTotals {
  std::int64_t commits = 0;             // required
  std::int64_t changes = 0;             // required
  std::int64_t checked = 0;             // commits checked or checked late
  std::int64_t clean_merges = 0;        // commits that need no record: git's own merges
  std::optional<double> share_checked;  // checked / (commits - clean_merges); none without those
  std::int64_t abandoned = 0;
  HistoryTokens tokens;
  std::int64_t tokens_unknown = 0;  // changes
  double cost_usd = 0;
  std::int64_t cost_unknown = 0;  // changes

  static HistoryTotals from_json(const Json& values);
  Json to_json() const;
};

// `log --json` (written entry by entry, as this record would write it whole).
struct HistoryData {
  std::vector<HistoryEntry> entries;  // required
  HistoryTotals totals;               // required

  static HistoryData from_json(const Json& values);
  Json to_json() const;
};

// ---- the envelope -------------------------------------------------------------------------

// The envelope text of `data` (a record's to_json()), without a line end.
std::string envelope_text(const Json& data);

template <class Record>
concept OutputRecord = requires(const Record& record) {
  { record.to_json() } -> std::same_as<Json>;
};

// Writes the envelope line of `data`, and a line feed, to `out` and flushes. The text is
// built whole first, so a record that cannot be written prints nothing.
void emit_json(const Json& data, std::ostream& out);

// Prints the envelope of `record` as one line on standard output.
void emit_json(const Json& data);
template <OutputRecord Record>
void emit(const Record& record) {
  emit_json(record.to_json());
}
template <OutputRecord Record>
void emit(const Record& record, std::ostream& out) {
  emit_json(record.to_json(), out);
}

}  // namespace velmor::display::json_shape
