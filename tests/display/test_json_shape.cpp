/*
 * Checks how display records are read from JSON and printed back. Reading fills defaults, maps
 * member names and keeps or drops unknown members by record type; printing writes every declared
 * field in a fixed order. Emit and envelope_text wrap a record's data as {"v":1,"data":...}, and
 * emit also adds a newline. Bad input raises ValidationError, whose field() gives a dotted path to
 * the offending member and whose message contains that path. Further cases pin down floating-point
 * forms, the order of extra members and the replacement of invalid UTF-8.
 */
#include "velmor/display/json_shape.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>

using namespace velmor::display::json_shape;

namespace {

Json parse(const char* text) { return Json::parse(text); }

// Reads the record from parsed JSON and dumps its to_json result. The text therefore shows both
// what reading did (defaults, names, dropped or kept members) and the order in which printing
// writes fields.
template <class Record>
std::string data_of(const char* values) {
  return velmor::base::dump_json(Record::from_json(parse(values)).to_json());
}

// Expected `data` texts, byte for byte.
TEST(JsonShape, RecordsPrintEveryFieldInOrder) {
  // Print is wrapped in a function so that each record's read and print runs inside the loop's
  // trace and a failure is labeled with its case.
  struct Case {
    const char* what;
    std::function<std::string()> print;
    const char* want;
  };
  const Case cases[] = {
      {"process without ledger", [] { return data_of<ProcessData>(R"({"has_ledger":false})"); },
       R"({"has_ledger":false,"tier":null,"slug":null,"ledger":null,"milestones":[],)"
       R"("review_rounds":null,"tests":null,"spec":null})"},
      {"process with ledger mapping",
       [] {
         // Absent tier prints null. The ledger and spec mappings, and the milestone list, come out
         // exactly as given.
         return data_of<ProcessData>(
             R"({"has_ledger":true,"slug":"feat-a","ledger":{"records":3,"head":"ab","chain_verified":true},)"
             R"("milestones":[{"kind":"spec-approved"}],"review_rounds":2,"tests":[],"spec":{"ok":1}})");
       },
       R"({"has_ledger":true,"tier":null,"slug":"feat-a","ledger":{"records":3,"head":"ab",)"
       R"("chain_verified":true},"milestones":[{"kind":"spec-approved"}],"review_rounds":2,)"
       R"("tests":[],"spec":{"ok":1}})"},
      {"personal counts from nothing", [] { return data_of<PersonalCounts>("{}"); },
       R"({"rules":0,"memories":0,"skills":0})"},
      {"session with slug and verdict, unknown name dropped",
       [] { return data_of<Session>(R"({"slug":"s","chain_verified":true,"bogus":1})"); },
       R"({"slug":"s","agent":null,"session_id":null,"head":null,"chain_verified":true,"updated_at":null,"owner":null})"},
      {"project summary from id", [] { return data_of<ProjectSummary>(R"({"id":5})"); },
       R"({"id":5,"title":"","description":"","active":true,"github_owner":null,"github_repo":null,"github_branch":null})"},
      {"context status without connected",
       [] {
         // The nested counts are completed with zero defaults, and the absent connected member
         // prints null.
         return data_of<ContextStatusData>(R"({"mode":"local","personal_counts":{"rules":2}})");
       },
       R"({"mode":"local","personal_counts":{"rules":2,"memories":0,"skills":0},"connected":null})"},
      {"metadata with the id as text",
       [] { return data_of<ProjectMetadataData>(R"({"project_id":"42"})"); },
       R"({"project_id":42,"title":"","active":true,"github_connected":false,"team":null,"subscription":null,"automations":null})"},
      {"impact lists sorted, other members in given order",
       [] {
         // Each element's list of names comes out sorted, while the element keys and
         // unmapped_files keep the order they were given in.
         return data_of<ImpactData>(
             R"({"affected_elements":{"b.x":["y","x"],"a.y":[]},"applicable_rules":{"r":{}},)"
             R"("unmapped_files":["z","a"],"has_map":true})");
       },
       R"({"affected_elements":{"b.x":["x","y"],"a.y":[]},"applicable_rules":{"r":{}},"unmapped_files":["z","a"],"has_map":true})"},
      {"memory item with an extra member",
       [] {
         // Owning_scope is accepted under its field name and printed as owningScope. The unknown
         // member source is kept and printed after every declared field.
         return data_of<MemoryItem>(
             R"({"id":"m1","owning_scope":"project","key":"k","source":"api"})");
       },
       R"({"id":"m1","owningScope":"project","scopeId":null,"status":"active","metadata":{},"key":"k","content":"","source":"api"})"},
      {"rule item by JSON name",
       [] {
         return data_of<RuleItem>(
             R"({"id":"r","owningScope":"team","ruleType":"deny","name":"n"})");
       },
       R"({"id":"r","owningScope":"team","scopeId":null,"status":"active","metadata":{},"ruleType":"deny",)"
       R"("name":"n","description":"","rationale":null,"commandPattern":null,"enforcement":null,)"
       R"("appliesAt":[],"applicableFilePatterns":[],"checkType":null})"},
      {"rule item by field name",
       [] {
         // The same item read under field names prints exactly like the one read under JSON names.
         return data_of<RuleItem>(
             R"({"id":"r","owning_scope":"team","rule_type":"deny","name":"n"})");
       },
       R"({"id":"r","owningScope":"team","scopeId":null,"status":"active","metadata":{},"ruleType":"deny",)"
       R"("name":"n","description":"","rationale":null,"commandPattern":null,"enforcement":null,)"
       R"("appliesAt":[],"applicableFilePatterns":[],"checkType":null})"},
      {"skill item enabled by default, scope id kept as integer",
       [] {
         return data_of<SkillItem>(R"({"id":"s","owningScope":"project","scopeId":7,"slug":"x"})");
       },
       R"({"id":"s","owningScope":"project","scopeId":7,"status":"active","metadata":{},"slug":"x","content":"","enabled":true})"},
      {"scope id kept as text",
       [] {
         // A scopeId keeps its kind: a number stays a number and a text stays a text.
         return data_of<SkillItem>(
             R"({"id":"s","owningScope":"project","scopeId":"7","slug":"x"})");
       },
       R"({"id":"s","owningScope":"project","scopeId":"7","status":"active","metadata":{},"slug":"x","content":"","enabled":true})"},
      {"diagram element without position",
       [] { return data_of<DiagramElement>(R"({"slug":"api"})"); },
       R"({"slug":"api","name":null,"type":null,"position":null,"dimensions":null,"parent":null,"is_boundary":false})"},
      {"integer position prints as float",
       [] {
         // Integral coordinates print with ".0", and 1e16 switches to exponent form.
         return data_of<DiagramElement>(
             R"({"slug":"api","position":{"x":120,"y":0.5},"dimensions":{"width":10,"height":1e16}})");
       },
       R"({"slug":"api","name":null,"type":null,"position":{"x":120.0,"y":0.5},)"
       R"("dimensions":{"width":10.0,"height":1e+16},"parent":null,"is_boundary":false})"},
      {"diagram without content",
       [] {
         return data_of<DiagramData>(
             R"({"available":false,"mode":"architecture","reason":"no_analysis"})");
       },
       R"({"available":false,"mode":"architecture","geometry_available":false,"elements":[],"connections":[],"flows":[],"reason":"no_analysis"})"},
      {"state category with a list",
       [] {
         return data_of<StateCategoryData>(
             R"({"available":true,"category":"rules","data":[1,{"a":"b"}]})");
       },
       R"({"available":true,"category":"rules","data":[1,{"a":"b"}],"reason":null})"},
      {"empty workspace list", [] { return data_of<WorkspaceListData>(R"({"workspaces":[]})"); },
       R"({"workspaces":[]})"},
      {"session show defaults",
       [] { return data_of<SessionShowData>(R"({"available":false,"reason":"no-agent"})"); },
       R"({"available":false,"agent":null,"session_id":null,"session_source":null,"facts":null,)"
       R"("process":null,"shipped":[],"impact":null,"cost":null,"reason":"no-agent"})"},
      {"status with one cache file",
       [] {
         return data_of<StatusData>(
             R"({"api_url":"https://p","api_url_source":"default","key_set":false,"key_check":"not_checked",)"
             R"("mode":"local","cache_files":[{"name":"a.yaml","age_seconds":5}]})");
       },
       R"({"api_url":"https://p","api_url_source":"default","key_set":false,"key_source":null,)"
       R"("key_check":"not_checked","key_check_detail":null,"problem":null,"mode":"local","repo_root":null,)"
       R"("project_id":null,"cache_files":[{"name":"a.yaml","age_seconds":5,"regular":true}],"home_problems":[]})"},
      {"rules show without a cache",
       [] { return data_of<RulesShowData>(R"({"mode":"local","cached":false,"hint":"h"})"); },
       R"({"mode":"local","cached":false,"rules":null,"local_rules_path":null,"hint":"h"})"},
      {"text escapes",
       [] { return data_of<Workspace>("{\"path\":\"/r/\xc3\xaf\xf0\x9f\x98\x80\\n\\\"q\\\"\"}"); },
       R"({"path":"/r/\u00ef\ud83d\ude00\n\"q\"","project_id":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.print(), c.want);
  }
}

TEST(JsonShape, EnvelopeOfTheWorkspaceExample) {
  // An unset project id prints null.
  WorkspaceListData list{{Workspace{"/r", std::nullopt}}};
  std::ostringstream out;
  emit(list, out);
  EXPECT_EQ(out.str(),
            "{\"v\":1,\"data\":{\"workspaces\":[{\"path\":\"/r\",\"project_id\":null}]}}\n");
}

TEST(JsonShape, RecordsBuiltInCode) {
  // Sets gathered by the impact engine in any order come out sorted.
  ImpactData impact;
  // Lists set in code are sorted on printing too, while an unset applicable_rules prints as {}.
  // Unlike emit, envelope_text adds no trailing newline.
  impact.affected_elements = parse(R"({"k":["y","x"]})");
  impact.unmapped_files = {"b", "a"};
  impact.has_map = true;
  EXPECT_EQ(
      envelope_text(impact.to_json()),
      R"({"v":1,"data":{"affected_elements":{"k":["x","y"]},"applicable_rules":{},"unmapped_files":["b","a"],"has_map":true}})");

  MemoryItem memory;
  memory.id = "project:memory:k";
  memory.owning_scope = "project";
  memory.key = "k";
  memory.extra["source"] = "api";
  // Extra entries are printed after the declared fields. One whose name matches a declared member
  // is dropped, so "key" keeps its declared value.
  memory.extra["key"] = "shadowed";  // a declared member always wins
  EXPECT_EQ(
      velmor::base::dump_json(memory.to_json()),
      R"({"id":"project:memory:k","owningScope":"project","scopeId":null,"status":"active","metadata":{},"key":"k","content":"","source":"api"})");

  // A free-form member of the wrong shape fails before anything is printed.
  SessionShowData show;
  // Facts must be a mapping. Emit validates before it writes, so the error names "facts" and the
  // stream stays empty.
  show.facts = Json::array();
  std::ostringstream out;
  try {
    emit(show, out);
    FAIL() << "expected a validation error";
  } catch (const ValidationError& error) {
    EXPECT_EQ(error.field(), "facts");
  }
  EXPECT_EQ(out.str(), "");
}

// Building from named values fails naming the field (dotted inside nested records).
TEST(JsonShape, ValidationNamesTheField) {
  // Build runs only for its effect. Each case expects a ValidationError whose field() equals the
  // path and whose message contains it.
  struct Case {
    const char* what;
    std::function<void()> build;
    const char* field;
  };
  const Case cases[] = {
      {"session without verdict", [] { Session::from_json(parse(R"({"slug":"s"})")); },
       "chain_verified"},
      {"impact without has_map",
       [] {
         // A required member that is missing is reported by its own name.
         ImpactData::from_json(
             parse(R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[]})"));
       },
       "has_map"},
      {"workspace list without workspaces", [] { WorkspaceListData::from_json(parse("{}")); },
       "workspaces"},
      {"text given a number",
       [] { Session::from_json(parse(R"({"slug":5,"chain_verified":true})")); }, "slug"},
      {"boolean given a text",
       [] { Session::from_json(parse(R"({"slug":"s","chain_verified":"yes"})")); },
       "chain_verified"},
      {"project id not a number",
       [] { ProjectMetadataData::from_json(parse(R"({"project_id":"x42"})")); }, "project_id"},
      {"project id beyond 64 bits",
       [] { ProjectMetadataData::from_json(parse(R"({"project_id":"99999999999999999999"})")); },
       "project_id"},
      {"integer given a fraction", [] { ProjectSummary::from_json(parse(R"({"id":1.5})")); }, "id"},
      {"nested record in a list",
       [] {
         // A list index is written as a path segment counted from zero, so the second session's
         // missing member is reported as "sessions.1.chain_verified".
         SessionListData::from_json(
             parse(R"({"sessions":[{"slug":"a","chain_verified":true},{"slug":"b"}]})"));
       },
       "sessions.1.chain_verified"},
      {"nested mapping field",
       [] { ProcessData::from_json(parse(R"({"has_ledger":true,"ledger":{"records":1}})")); },
       "ledger.chain_verified"},
      {"list of mappings holding a text",
       [] { SessionShowData::from_json(parse(R"({"available":true,"shipped":["x"]})")); },
       "shipped"},
      {"mapping given a list",
       [] {
         // A member of the wrong container kind is reported by its own name.
         ContextMutationData::from_json(
             parse(R"({"primitive":"memory","operation":"created","item":[]})"));
       },
       "item"},
      {"impact lists holding a number",
       [] {
         // A non-text name inside an element's list is reported at the top member, not at the
         // element key.
         ImpactData::from_json(parse(
             R"({"affected_elements":{"k":[1]},"applicable_rules":{},"unmapped_files":[],"has_map":true})"));
       },
       "affected_elements"},
      {"context item without its key",
       [] { MemoryItem::from_json(parse(R"({"id":"m","owningScope":"p"})")); }, "key"},
      {"context item without owner",
       [] { RuleItem::from_json(parse(R"({"id":"r","ruleType":"x","name":"n"})")); },
       "owningScope"},
      {"scope id of another kind",
       [] {
         // A scopeId that is neither a number nor a text is refused.
         SkillItem::from_json(parse(R"({"id":"s","owningScope":"p","scopeId":[7],"slug":"x"})"));
       },
       "scopeId"},
      {"optional text given a list",
       [] { Workspace::from_json(parse(R"({"path":"/r","project_id":[]})")); }, "project_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.build();
      // ADD_FAILURE rather than FAIL, so the loop goes on to the remaining cases.
      ADD_FAILURE() << "built without error";
    } catch (const ValidationError& error) {
      EXPECT_EQ(error.field(), c.field);
      EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
    }
  }
}

TEST(JsonShape, NotAMappingAtAll) {
  // Both an array and a null at the top are refused, because a record is read only from a mapping.
  EXPECT_THROW(Workspace::from_json(Json::array()), ValidationError);
  EXPECT_THROW(Workspace::from_json(nullptr), ValidationError);
}

}  // namespace

namespace {

// Floating-point members print in the shortest form that reads back, always with a point or
// an exponent; not-a-number and the infinities as bare words.
TEST(JsonShape, FloatingPointForms) {
  struct Case {
    double x;
    const char* printed;
  };
  const Case cases[] = {
      {10, "10.0"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {1.5e-05, "1.5e-05"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {-2.5, "-2.5"},
      // Strict readers take no bare words: NaN is null, an infinity a number too large.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "1e400"},
      {-std::numeric_limits<double>::infinity(), "-1e400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    // Only x varies. The cases show integers gaining ".0", 1e15 printed in full and 1e16 in
    // exponent form, 0.0001 kept plain and 1.5e-05 with a two-digit exponent.
    DiagramPosition position{c.x, 0.5};
    EXPECT_EQ(envelope_text(position.to_json()),
              std::string(R"({"v":1,"data":{"x":)") + c.printed + R"(,"y":0.5}})");
  }
}

// Extra members of a context item follow the declared ones in the order they were given,
// whatever name (JSON or field) the declared ones were given under.
TEST(JsonShape, ExtraMembersKeepTheirOrder) {
  // Declared members come out in their fixed order. The extras zeta, alpha and mid follow in the
  // order given, mid's null included, even though owning_scope was given under its field name.
  Json values = Json::parse(
      R"({"zeta":1,"ruleType":"deny","id":"r","alpha":[2],"owning_scope":"team","name":"n","mid":null})");
  EXPECT_EQ(
      velmor::base::dump_json(RuleItem::from_json(values).to_json()),
      R"({"id":"r","owningScope":"team","scopeId":null,"status":"active","metadata":{},)"
      R"("ruleType":"deny","name":"n","description":"","rationale":null,"commandPattern":null,)"
      R"("enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null,)"
      R"("zeta":1,"alpha":[2],"mid":null})");
}

// Text that is not valid UTF-8 never stops a line from printing.
TEST(JsonShape, InvalidUtf8PrintsReplaced) {
  std::ostringstream out;
  emit(Workspace{"/r/\xff", "7"}, out);
  EXPECT_EQ(out.str(), "{\"v\":1,\"data\":{\"path\":\"/r/\\ufffd\",\"project_id\":\"7\"}}\n");
}

}  // namespace
