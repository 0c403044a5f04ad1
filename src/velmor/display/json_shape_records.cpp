// The field tables of the output records. The order of a table is the order of the members in
// the printed JSON; leaf records come before the records that hold them.

#include <algorithm>
#include <string>
#include <tuple>

#include "velmor/display/json_shape.hpp"
#include "velmor/display/json_shape_codec.hpp"

namespace velmor::display::json_shape {

namespace codec {

using S = Shape;

// ---- sessions, process, impact, projects, context status ------------------------------------

template <>
struct RecordTable<Session> {
  // The presence of this name is what the generic decode and encode overloads test for in their
  // requires clause, so a member whose type is Session, or a list or optional of it, is read and
  // written as a nested record through this table.
  static constexpr const char* name = "Session";
  // Built on each call. The tuple's element order is the member order of the printed JSON, and
  // decode_record walks the same order, so the first failing field is the one reported.
  static auto fields() {
    using R = Session;
    // A missing slug or chain_verified stops decoding with "field required" at that key. A missing
    // optional key leaves the member as Session{} made it. Keys not in this table are ignored,
    // because Session is not a context item.
    return std::make_tuple(req<R>("slug", &R::slug), opt<R>("agent", &R::agent),
                           opt<R>("session_id", &R::session_id), opt<R>("head", &R::head),
                           req<R>("chain_verified", &R::chain_verified),
                           opt<R>("updated_at", &R::updated_at), opt<R>("owner", &R::owner));
  }
};

// SessionListData has one required list. decode for vectors extends the path with each index, so a
// bad entry is reported at its index inside sessions.
template <>
struct RecordTable<SessionListData> {
  static constexpr const char* name = "SessionListData";
  static auto fields() {
    using R = SessionListData;
    // A list is required, and an empty list is accepted. A JSON null or a mapping here fails with
    // "expected a list".
    return std::make_tuple(req<R>("sessions", &R::sessions));
  }
};

// The same table is used when this record sits inside ProcessData as the ledger member and when it
// is read on its own through ProcessLedger::from_json.
template <>
struct RecordTable<ProcessLedger> {
  static constexpr const char* name = "ProcessLedger";
  static auto fields() {
    using R = ProcessLedger;
    // chain_verified is required here, as it is in Session. head may be left out and then keeps
    // its initial value.
    return std::make_tuple(req<R>("records", &R::records), opt<R>("head", &R::head),
                           req<R>("chain_verified", &R::chain_verified));
  }
};

// The shapes given here matter only where the member is free-form Json, whose value is checked
// against the named outer shape.
template <>
struct RecordTable<ProcessData> {
  static constexpr const char* name = "ProcessData";
  static auto fields() {
    using R = ProcessData;
    // milestones uses list_of_mappings with no "or none", so a JSON null there is outside its
    // shape. tests and spec also accept null.
    return std::make_tuple(req<R>("has_ledger", &R::has_ledger), opt<R>("tier", &R::tier),
                           opt<R>("slug", &R::slug), opt<R>("ledger", &R::ledger),
                           opt<R>("milestones", &R::milestones, S::list_of_mappings),
                           opt<R>("review_rounds", &R::review_rounds),
                           opt<R>("tests", &R::tests, S::list_of_mappings_or_none),
                           opt<R>("spec", &R::spec, S::mapping_or_none));
  }
};

// The generic macro is not used for ImpactData. Its own from_json and to_json at the end of this
// file sort the file lists of affected_elements before decoding and encoding through this table.
template <>
struct RecordTable<ImpactData> {
  static constexpr const char* name = "ImpactData";
  static auto fields() {
    using R = ImpactData;
    // All four fields are required. affected_elements is a mapping of element names to lists of
    // texts, and those lists are what coerce_sets sorts.
    return std::make_tuple(
        req<R>("affected_elements", &R::affected_elements, S::text_to_text_lists),
        req<R>("applicable_rules", &R::applicable_rules, S::text_to_mappings),
        req<R>("unmapped_files", &R::unmapped_files), req<R>("has_map", &R::has_map));
  }
};

// Only id is required. The three github fields are plain optional members, with no shape, that are
// printed one after another.
template <>
struct RecordTable<ProjectSummary> {
  static constexpr const char* name = "ProjectSummary";
  static auto fields() {
    using R = ProjectSummary;
    return std::make_tuple(
        req<R>("id", &R::id), opt<R>("title", &R::title), opt<R>("description", &R::description),
        opt<R>("active", &R::active), opt<R>("github_owner", &R::github_owner),
        opt<R>("github_repo", &R::github_repo), opt<R>("github_branch", &R::github_branch));
  }
};

// Like SessionListData, this wraps a single required list of ProjectSummary records.
template <>
struct RecordTable<ProjectListData> {
  static constexpr const char* name = "ProjectListData";
  static auto fields() {
    using R = ProjectListData;
    return std::make_tuple(req<R>("projects", &R::projects));
  }
};

// team, subscription and automations are free-form Json members. Each is either a mapping or none,
// so a list or a scalar given for any of them is outside its shape.
template <>
struct RecordTable<ProjectMetadataData> {
  static constexpr const char* name = "ProjectMetadataData";
  static auto fields() {
    using R = ProjectMetadataData;
    return std::make_tuple(req<R>("project_id", &R::project_id), opt<R>("title", &R::title),
                           opt<R>("active", &R::active),
                           opt<R>("github_connected", &R::github_connected),
                           opt<R>("team", &R::team, S::mapping_or_none),
                           opt<R>("subscription", &R::subscription, S::mapping_or_none),
                           opt<R>("automations", &R::automations, S::mapping_or_none));
  }
};

// Every field is optional, so an empty mapping decodes to PersonalCounts{}. A non-mapping still
// fails with "expected a mapping".
template <>
struct RecordTable<PersonalCounts> {
  static constexpr const char* name = "PersonalCounts";
  static auto fields() {
    using R = PersonalCounts;
    return std::make_tuple(opt<R>("rules", &R::rules), opt<R>("memories", &R::memories),
                           opt<R>("skills", &R::skills));
  }
};

// Both fields are optional.
template <>
struct RecordTable<ConnectedInfo> {
  static constexpr const char* name = "ConnectedInfo";
  static auto fields() {
    using R = ConnectedInfo;
    return std::make_tuple(opt<R>("team", &R::team), opt<R>("tier", &R::tier));
  }
};

// personal_counts is required even though all of its own fields are optional. The key must be
// present, but its mapping may be empty.
template <>
struct RecordTable<ContextStatusData> {
  static constexpr const char* name = "ContextStatusData";
  static auto fields() {
    using R = ContextStatusData;
    // mode is required. connected may be left out and then keeps its initial value.
    return std::make_tuple(req<R>("mode", &R::mode), req<R>("personal_counts", &R::personal_counts),
                           opt<R>("connected", &R::connected));
  }
};

// rules is a free-form mapping or none here. It does not use the RuleItem records that RulesData
// holds.
template <>
struct RecordTable<RulesShowData> {
  static constexpr const char* name = "RulesShowData";
  static auto fields() {
    using R = RulesShowData;
    return std::make_tuple(req<R>("mode", &R::mode), req<R>("cached", &R::cached),
                           opt<R>("rules", &R::rules, S::mapping_or_none),
                           opt<R>("local_rules_path", &R::local_rules_path),
                           opt<R>("hint", &R::hint));
  }
};

// Only name is required. age_seconds and regular are optional.
template <>
struct RecordTable<StatusCacheFile> {
  static constexpr const char* name = "StatusCacheFile";
  static auto fields() {
    using R = StatusCacheFile;
    return std::make_tuple(req<R>("name", &R::name), opt<R>("age_seconds", &R::age_seconds),
                           opt<R>("regular", &R::regular));
  }
};

// The printed order interleaves each value with its source and check detail, for example api_url
// then api_url_source, because the tuple order is the output order.
template <>
struct RecordTable<StatusData> {
  static constexpr const char* name = "StatusData";
  static auto fields() {
    using R = StatusData;
    return std::make_tuple(
        req<R>("api_url", &R::api_url), req<R>("api_url_source", &R::api_url_source),
        req<R>("key_set", &R::key_set), opt<R>("key_source", &R::key_source),
        req<R>("key_check", &R::key_check), opt<R>("key_check_detail", &R::key_check_detail),
        opt<R>("problem", &R::problem), req<R>("mode", &R::mode),
        opt<R>("repo_root", &R::repo_root), opt<R>("project_id", &R::project_id),
        opt<R>("cache_files", &R::cache_files), opt<R>("home_problems", &R::home_problems));
  }
};

// available is the only required field. reason and the optional sections sit beside it. shipped
// must be a list of mappings when given. facts, process, impact and cost may each be a mapping or
// none.
template <>
struct RecordTable<SessionShowData> {
  static constexpr const char* name = "SessionShowData";
  static auto fields() {
    using R = SessionShowData;
    return std::make_tuple(
        req<R>("available", &R::available), opt<R>("agent", &R::agent),
        opt<R>("session_id", &R::session_id), opt<R>("session_source", &R::session_source),
        opt<R>("facts", &R::facts, S::mapping_or_none),
        opt<R>("process", &R::process, S::mapping_or_none),
        opt<R>("shipped", &R::shipped, S::list_of_mappings),
        opt<R>("impact", &R::impact, S::mapping_or_none),
        opt<R>("cost", &R::cost, S::mapping_or_none), opt<R>("reason", &R::reason));
  }
};

// ---- context items ------------------------------------------------------------------------

template <class R>
auto owned_item_fields() {
  // The five base fields are shared by all three item kinds. R is passed through so that field
  // casts each ContextOwnedItem member pointer to R, and its static_assert rejects an R not
  // derived from ContextOwnedItem. Decoding accepts either the camelCase JSON name or the field
  // name, so {"owningScope":"team"} and {"owning_scope":"team"} both fill owning_scope. Encoding
  // always writes "owningScope".
  return std::make_tuple(
      req_as<R>("id", "id", &ContextOwnedItem::id),
      req_as<R>("owning_scope", "owningScope", &ContextOwnedItem::owning_scope),
      opt_as<R>("scope_id", "scopeId", &ContextOwnedItem::scope_id, S::int_text_or_none),
      opt_as<R>("status", "status", &ContextOwnedItem::status),
      opt_as<R>("metadata", "metadata", &ContextOwnedItem::metadata, S::mapping));
}

// ContextOwnedItem counts as its own base under is_base_of_v, so a bare item also keeps unknown
// keys in extra and writes them back.
template <>
struct RecordTable<ContextOwnedItem> {
  static constexpr const char* name = "ContextOwnedItem";
  // The field list is the same shared list the derived items start with.
  static auto fields() { return owned_item_fields<ContextOwnedItem>(); }
};

// tuple_cat places the five shared fields ahead of the rule fields, so a printed rule begins with
// id, owningScope, scopeId, status and metadata.
template <>
struct RecordTable<RuleItem> {
  static constexpr const char* name = "RuleItem";
  static auto fields() {
    using R = RuleItem;
    // A key is kept in extra only if it matches neither the field name nor the JSON name of any
    // entry here. On encoding, an extra key that has the same name as a written field is skipped,
    // so the table's value wins.
    return std::tuple_cat(
        owned_item_fields<R>(),
        std::make_tuple(req_as<R>("rule_type", "ruleType", &R::rule_type),
                        req_as<R>("name", "name", &R::name),
                        opt_as<R>("description", "description", &R::description),
                        opt_as<R>("rationale", "rationale", &R::rationale),
                        opt_as<R>("command_pattern", "commandPattern", &R::command_pattern),
                        opt_as<R>("enforcement", "enforcement", &R::enforcement),
                        opt_as<R>("applies_at", "appliesAt", &R::applies_at),
                        opt_as<R>("applicable_file_patterns", "applicableFilePatterns",
                                  &R::applicable_file_patterns),
                        opt_as<R>("check_type", "checkType", &R::check_type)));
  }
};

// A memory item adds a required key and optional content to the shared fields.
template <>
struct RecordTable<MemoryItem> {
  static constexpr const char* name = "MemoryItem";
  static auto fields() {
    using R = MemoryItem;
    // A missing "key" fails only after the shared fields have decoded, because the fold visits the
    // fields in tuple order.
    return std::tuple_cat(owned_item_fields<R>(),
                          std::make_tuple(req_as<R>("key", "key", &R::key),
                                          opt_as<R>("content", "content", &R::content)));
  }
};

// enabled is optional. When it is absent it keeps the initial value from SkillItem{}.
template <>
struct RecordTable<SkillItem> {
  static constexpr const char* name = "SkillItem";
  static auto fields() {
    using R = SkillItem;
    // For slug, content and enabled the JSON name equals the field name, so only one spelling of
    // each is recognised.
    return std::tuple_cat(owned_item_fields<R>(),
                          std::make_tuple(req_as<R>("slug", "slug", &R::slug),
                                          opt_as<R>("content", "content", &R::content),
                                          opt_as<R>("enabled", "enabled", &R::enabled)));
  }
};

// Each element of rules is decoded through RecordTable<RuleItem>, so extra keys survive per rule.
template <>
struct RecordTable<RulesData> {
  static constexpr const char* name = "RulesData";
  static auto fields() {
    using R = RulesData;
    return std::make_tuple(req<R>("rules", &R::rules));
  }
};

// facets is optional, but when given its shape is a plain mapping with no "or none". A JSON null
// for it is outside that shape.
template <>
struct RecordTable<MemoriesData> {
  static constexpr const char* name = "MemoriesData";
  static auto fields() {
    using R = MemoriesData;
    return std::make_tuple(req<R>("memories", &R::memories),
                           opt<R>("facets", &R::facets, S::mapping));
  }
};

template <>
struct RecordTable<SkillsData> {
  static constexpr const char* name = "SkillsData";
  static auto fields() {
    using R = SkillsData;
    return std::make_tuple(req<R>("skills", &R::skills));
  }
};

// item is a free-form mapping rather than a typed context item, so any object is carried through
// as given.
template <>
struct RecordTable<ContextMutationData> {
  static constexpr const char* name = "ContextMutationData";
  static auto fields() {
    using R = ContextMutationData;
    // All three fields are required.
    return std::make_tuple(req<R>("primitive", &R::primitive), req<R>("operation", &R::operation),
                           req<R>("item", &R::item, S::mapping));
  }
};

// ---- specs and documents ------------------------------------------------------------------

template <>
struct RecordTable<SpecSummary> {
  // domain is required and updated_at is optional.
  static constexpr const char* name = "SpecSummary";
  static auto fields() {
    using R = SpecSummary;
    return std::make_tuple(req<R>("domain", &R::domain), opt<R>("updated_at", &R::updated_at));
  }
};

// available is required, and specs and reason are optional. One shape serves both a listing and a
// response that has only a reason.
template <>
struct RecordTable<SpecListData> {
  static constexpr const char* name = "SpecListData";
  static auto fields() {
    using R = SpecListData;
    return std::make_tuple(req<R>("available", &R::available), opt<R>("specs", &R::specs),
                           opt<R>("reason", &R::reason));
  }
};

// name is required alongside available. content, updated_at and reason are optional.
template <>
struct RecordTable<CanonicalDocData> {
  static constexpr const char* name = "CanonicalDocData";
  static auto fields() {
    using R = CanonicalDocData;
    return std::make_tuple(req<R>("available", &R::available), req<R>("name", &R::name),
                           opt<R>("content", &R::content), opt<R>("updated_at", &R::updated_at),
                           opt<R>("reason", &R::reason));
  }
};

// This has the same layout as CanonicalDocData, with domain in place of name.
template <>
struct RecordTable<SpecShowData> {
  static constexpr const char* name = "SpecShowData";
  static auto fields() {
    using R = SpecShowData;
    return std::make_tuple(req<R>("available", &R::available), req<R>("domain", &R::domain),
                           opt<R>("content", &R::content), opt<R>("updated_at", &R::updated_at),
                           opt<R>("reason", &R::reason));
  }
};

// ---- project state and diagrams -----------------------------------------------------------

template <>
struct RecordTable<StateCategoryData> {
  // data is checked as a mapping, a list, or none, so one field can carry whichever form a
  // category holds.
  static constexpr const char* name = "StateCategoryData";
  static auto fields() {
    using R = StateCategoryData;
    return std::make_tuple(req<R>("available", &R::available), req<R>("category", &R::category),
                           opt<R>("data", &R::data, S::mapping_list_or_none),
                           opt<R>("reason", &R::reason));
  }
};

// Both coordinates are required. A position missing x fails at the path of the enclosing element's
// position.
template <>
struct RecordTable<DiagramPosition> {
  static constexpr const char* name = "DiagramPosition";
  static auto fields() {
    using R = DiagramPosition;
    return std::make_tuple(req<R>("x", &R::x), req<R>("y", &R::y));
  }
};

// Both width and height are required.
template <>
struct RecordTable<DiagramDimensions> {
  static constexpr const char* name = "DiagramDimensions";
  static auto fields() {
    using R = DiagramDimensions;
    return std::make_tuple(req<R>("width", &R::width), req<R>("height", &R::height));
  }
};

// position and dimensions decode through the two tables above when present. Only slug must be
// given.
template <>
struct RecordTable<DiagramElement> {
  static constexpr const char* name = "DiagramElement";
  static auto fields() {
    using R = DiagramElement;
    return std::make_tuple(req<R>("slug", &R::slug), opt<R>("name", &R::name),
                           opt<R>("type", &R::type), opt<R>("position", &R::position),
                           opt<R>("dimensions", &R::dimensions), opt<R>("parent", &R::parent),
                           opt<R>("is_boundary", &R::is_boundary));
  }
};

// protocol is the only optional member.
template <>
struct RecordTable<DiagramConnection> {
  static constexpr const char* name = "DiagramConnection";
  static auto fields() {
    using R = DiagramConnection;
    return std::make_tuple(req<R>("source", &R::source), req<R>("target", &R::target),
                           req<R>("type", &R::type), opt<R>("protocol", &R::protocol));
  }
};

// With no required field, an empty mapping is a valid step.
template <>
struct RecordTable<DiagramFlowStep> {
  static constexpr const char* name = "DiagramFlowStep";
  static auto fields() {
    using R = DiagramFlowStep;
    return std::make_tuple(opt<R>("element", &R::element), opt<R>("raw_element", &R::raw_element),
                           opt<R>("description", &R::description));
  }
};

// steps decodes each DiagramFlowStep with its index added to the error path.
template <>
struct RecordTable<DiagramFlow> {
  static constexpr const char* name = "DiagramFlow";
  static auto fields() {
    using R = DiagramFlow;
    return std::make_tuple(req<R>("name", &R::name), opt<R>("steps", &R::steps));
  }
};

// Everything beyond available and mode is optional.
template <>
struct RecordTable<DiagramData> {
  static constexpr const char* name = "DiagramData";
  static auto fields() {
    using R = DiagramData;
    // The members appear in this order in the printed JSON.
    return std::make_tuple(req<R>("available", &R::available), req<R>("mode", &R::mode),
                           opt<R>("geometry_available", &R::geometry_available),
                           opt<R>("elements", &R::elements), opt<R>("connections", &R::connections),
                           opt<R>("flows", &R::flows), opt<R>("reason", &R::reason));
  }
};

// ---- workspaces ---------------------------------------------------------------------------

template <>
struct RecordTable<Workspace> {
  // This is the table shown as the example in the codec header.
  static constexpr const char* name = "Workspace";
  static auto fields() {
    using R = Workspace;
    return std::make_tuple(req<R>("path", &R::path), opt<R>("project_id", &R::project_id));
  }
};

// A single required list of Workspace records.
template <>
struct RecordTable<WorkspaceListData> {
  static constexpr const char* name = "WorkspaceListData";
  static auto fields() {
    using R = WorkspaceListData;
    return std::make_tuple(req<R>("workspaces", &R::workspaces));
  }
};

// ---- history ------------------------------------------------------------------------------

template <>
struct RecordTable<HistoryTokens> {
  // All four counters are required, so a partial token record fails to decode.
  static constexpr const char* name = "HistoryTokens";
  static auto fields() {
    using R = HistoryTokens;
    return std::make_tuple(req<R>("input", &R::input), req<R>("output", &R::output),
                           req<R>("cache_write", &R::cache_write),
                           req<R>("cache_read", &R::cache_read));
  }
};

// The many optional fields keep their initial values when omitted. slug and outcome must be
// present.
template <>
struct RecordTable<HistoryChange> {
  static constexpr const char* name = "HistoryChange";
  static auto fields() {
    using R = HistoryChange;
    return std::make_tuple(
        req<R>("slug", &R::slug), req<R>("outcome", &R::outcome), opt<R>("required", &R::required),
        opt<R>("credited", &R::credited), opt<R>("review_rounds", &R::review_rounds),
        opt<R>("test_runs", &R::test_runs), opt<R>("bypassed", &R::bypassed),
        opt<R>("started_at", &R::started_at), opt<R>("ended_at", &R::ended_at),
        opt<R>("duration_seconds", &R::duration_seconds), opt<R>("reason", &R::reason),
        opt<R>("tokens", &R::tokens), opt<R>("cost_usd", &R::cost_usd),
        opt<R>("skipped_lines", &R::skipped_lines));
  }
};

// Both commit and verdict are required.
template <>
struct RecordTable<HistoryCarried> {
  static constexpr const char* name = "HistoryCarried";
  static auto fields() {
    using R = HistoryCarried;
    return std::make_tuple(req<R>("commit", &R::commit), req<R>("verdict", &R::verdict));
  }
};

// Only agent is required.
template <>
struct RecordTable<HistoryMaker> {
  static constexpr const char* name = "HistoryMaker";
  static auto fields() {
    using R = HistoryMaker;
    return std::make_tuple(req<R>("agent", &R::agent), opt<R>("model", &R::model),
                           opt<R>("session_ids", &R::session_ids), opt<R>("changes", &R::changes));
  }
};

// commits and checked are both required.
template <>
struct RecordTable<HistorySquash> {
  static constexpr const char* name = "HistorySquash";
  static auto fields() {
    using R = HistorySquash;
    return std::make_tuple(req<R>("commits", &R::commits), req<R>("checked", &R::checked));
  }
};

// opt_as gives short_commit the JSON name "short". HistoryEntry is not a context item, so decoding
// looks only for "short". A key spelled "short_commit" is ignored as unknown, and encoding writes
// "short".
template <>
struct RecordTable<HistoryEntry> {
  static constexpr const char* name = "HistoryEntry";
  static auto fields() {
    using R = HistoryEntry;
    return std::make_tuple(
        opt<R>("commit", &R::commit), opt_as<R>("short_commit", "short", &R::short_commit),
        req<R>("date", &R::date), opt<R>("author", &R::author), opt<R>("subject", &R::subject),
        req<R>("verdict", &R::verdict), opt<R>("how", &R::how), opt<R>("reason", &R::reason),
        opt<R>("changes", &R::changes), opt<R>("bypassed_in", &R::bypassed_in),
        opt<R>("agent", &R::agent), opt<R>("agents", &R::agents), opt<R>("makers", &R::makers),
        opt<R>("model", &R::model), opt<R>("session_ids", &R::session_ids),
        opt<R>("tokens", &R::tokens), opt<R>("cost_usd", &R::cost_usd),
        opt<R>("records", &R::records), opt<R>("disagreeing", &R::disagreeing),
        opt<R>("carried", &R::carried), opt<R>("reworded_by", &R::reworded_by),
        opt<R>("squash", &R::squash));
  }
};

// commits and changes are required. The rest of the totals are optional.
template <>
struct RecordTable<HistoryTotals> {
  static constexpr const char* name = "HistoryTotals";
  static auto fields() {
    using R = HistoryTotals;
    return std::make_tuple(
        req<R>("commits", &R::commits), req<R>("changes", &R::changes),
        opt<R>("checked", &R::checked), opt<R>("clean_merges", &R::clean_merges),
        opt<R>("share_checked", &R::share_checked), opt<R>("abandoned", &R::abandoned),
        opt<R>("tokens", &R::tokens), opt<R>("tokens_unknown", &R::tokens_unknown),
        opt<R>("cost_usd", &R::cost_usd), opt<R>("cost_unknown", &R::cost_unknown));
  }
};

// Both entries and totals are required.
template <>
struct RecordTable<HistoryData> {
  static constexpr const char* name = "HistoryData";
  static auto fields() {
    using R = HistoryData;
    return std::make_tuple(req<R>("entries", &R::entries), req<R>("totals", &R::totals));
  }
};

}  // namespace codec

// This generates from_json and to_json for a record with a table. #Type gives the record name as
// Where.record with an empty path, so messages start at the top-level record.
#define VELMOR_RECORD_FUNCTIONS(Type)                                   \
  Type Type::from_json(const Json& values) {                            \
    return codec::decode_record<Type>(values, codec::Where{#Type, ""}); \
  }                                                                     \
  Json Type::to_json() const { return codec::encode_record(*this, codec::Where{#Type, ""}); }

// Every type listed needs a RecordTable specialisation above it. RecordTable itself is only
// declared, so a missing table fails to compile at fields(). ImpactData is left out because it
// defines both functions itself.
VELMOR_RECORD_FUNCTIONS(Session)
VELMOR_RECORD_FUNCTIONS(SessionListData)
VELMOR_RECORD_FUNCTIONS(ProcessLedger)
VELMOR_RECORD_FUNCTIONS(ProcessData)
VELMOR_RECORD_FUNCTIONS(ProjectSummary)
VELMOR_RECORD_FUNCTIONS(ProjectListData)
VELMOR_RECORD_FUNCTIONS(ProjectMetadataData)
VELMOR_RECORD_FUNCTIONS(PersonalCounts)
VELMOR_RECORD_FUNCTIONS(ConnectedInfo)
VELMOR_RECORD_FUNCTIONS(ContextStatusData)
VELMOR_RECORD_FUNCTIONS(RulesShowData)
VELMOR_RECORD_FUNCTIONS(StatusCacheFile)
VELMOR_RECORD_FUNCTIONS(StatusData)
VELMOR_RECORD_FUNCTIONS(SessionShowData)
VELMOR_RECORD_FUNCTIONS(ContextOwnedItem)
VELMOR_RECORD_FUNCTIONS(RuleItem)
VELMOR_RECORD_FUNCTIONS(MemoryItem)
VELMOR_RECORD_FUNCTIONS(SkillItem)
VELMOR_RECORD_FUNCTIONS(RulesData)
VELMOR_RECORD_FUNCTIONS(MemoriesData)
VELMOR_RECORD_FUNCTIONS(SkillsData)
VELMOR_RECORD_FUNCTIONS(ContextMutationData)
VELMOR_RECORD_FUNCTIONS(SpecSummary)
VELMOR_RECORD_FUNCTIONS(SpecListData)
VELMOR_RECORD_FUNCTIONS(CanonicalDocData)
VELMOR_RECORD_FUNCTIONS(SpecShowData)
VELMOR_RECORD_FUNCTIONS(StateCategoryData)
VELMOR_RECORD_FUNCTIONS(DiagramPosition)
VELMOR_RECORD_FUNCTIONS(DiagramDimensions)
VELMOR_RECORD_FUNCTIONS(DiagramElement)
VELMOR_RECORD_FUNCTIONS(DiagramConnection)
VELMOR_RECORD_FUNCTIONS(DiagramFlowStep)
VELMOR_RECORD_FUNCTIONS(DiagramFlow)
VELMOR_RECORD_FUNCTIONS(DiagramData)
VELMOR_RECORD_FUNCTIONS(Workspace)
VELMOR_RECORD_FUNCTIONS(WorkspaceListData)
VELMOR_RECORD_FUNCTIONS(HistoryTokens)
VELMOR_RECORD_FUNCTIONS(HistoryChange)
VELMOR_RECORD_FUNCTIONS(HistoryCarried)
VELMOR_RECORD_FUNCTIONS(HistoryMaker)
VELMOR_RECORD_FUNCTIONS(HistorySquash)
VELMOR_RECORD_FUNCTIONS(HistoryEntry)
VELMOR_RECORD_FUNCTIONS(HistoryTotals)
VELMOR_RECORD_FUNCTIONS(HistoryData)

#undef VELMOR_RECORD_FUNCTIONS

// The impact engine gathers the files of each element as a set; lists come out sorted.
Json ImpactData::coerce_sets(Json affected_elements) {
  // A value that is not a mapping is returned untouched, for the decoder to handle by its shape.
  if (!affected_elements.is_object()) return affected_elements;
  // item.value() is a reference into the local copy, so each list is sorted in place inside the
  // returned value.
  for (auto& item : affected_elements.items()) {
    Json& files = item.value();
    // A non-list entry is left as it is.
    if (!files.is_array()) continue;
    // A list holding any non-text, such as ["b", 1], is left unsorted, because a text ordering
    // cannot compare it.
    bool all_text =
        std::all_of(files.begin(), files.end(), [](const Json& file) { return file.is_string(); });
    // An empty list passes all_of and stays empty.
    if (!all_text) continue;
    // UTF-8 byte order is code point order.
    std::sort(files.begin(), files.end(), [](const Json& a, const Json& b) {
      // get_ref needs an element that is a string, which the all_text check has established for
      // every element here. For example, ["src/b.cc", "src/a.cc"] becomes ["src/a.cc", "src/b.cc"]
      // by byte comparison.
      return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    });
  }
  // The parameter is taken by value, so the caller's Json is never reordered.
  return affected_elements;
}

// Sorting runs before decoding, so the stored affected_elements lists are already ordered.
ImpactData ImpactData::from_json(const Json& values) {
  // The path is empty, as the macro uses, so errors read from the top of ImpactData.
  codec::Where where{"ImpactData", ""};
  // The input is copied only when there is something to sort. Otherwise it is decoded directly,
  // and decode_record reports a non-mapping or the missing required field.
  if (values.is_object() && values.contains("affected_elements")) {
    Json coerced = values;
    // The moved-out value is sorted by coerce_sets and written back under the same key of the
    // copy.
    coerced["affected_elements"] = coerce_sets(std::move(coerced["affected_elements"]));
    return codec::decode_record<ImpactData>(coerced, where);
  }
  return codec::decode_record<ImpactData>(values, where);
}

Json ImpactData::to_json() const {
  // Sorting a copy leaves to_json const and this record unchanged, while the printed lists are
  // sorted however the record was filled.
  ImpactData sorted = *this;
  sorted.affected_elements = coerce_sets(affected_elements);
  return codec::encode_record(sorted, codec::Where{"ImpactData", ""});
}

}  // namespace velmor::display::json_shape
