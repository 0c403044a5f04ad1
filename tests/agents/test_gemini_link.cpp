// The Gemini CLI adapter: identity, hook rows, detection, skills, and the session id read
// from the telemetry outfile.
#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agents/gemini_fixture.hpp"
#include "agents/hook_rows_check.hpp"
#include "agents/logger_capture.hpp"
#include "velmor/agents/gemini_link.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::gemini_link::GeminiLinkAdapter;
using velmor::agents::gemini_link::json_value_end;
using velmor::agents::gemini_link::MAX_FILE_BYTES;
using velmor::agents::gemini_link::parse_json_objects;
using velmor::base::dump_json;
using velmor::base::Json;
using velmor::testing::CwdGuard;
using velmor::testing::GeminiHome;
using velmor::testing::LoggerCapture;

// Logger that the skill, outfile and size-cap tests capture.
constexpr const char* kLogger = "velmor_precommit.agents.gemini_link";

// Identity: no environment variable names the session, and the capability flags report everything
// except context makeup.
TEST(GeminiLinkIdentity, ClassAttributes) {
  const GeminiLinkAdapter adapter;
  EXPECT_EQ(adapter.name(), "gemini-cli");
  EXPECT_EQ(adapter.provider(), "google");
  EXPECT_TRUE(adapter.session_id_env_vars().empty());
  EXPECT_EQ(dump_json(velmor::agents::base::capabilities_to_json(adapter.session_context_capabilities())),
            R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":false})");
  // No uploaded telemetry and no row of its own beside the two below.
  EXPECT_FALSE(adapter.get_session_start_config().has_value());
  // This adapter has no uploaded telemetry, even for a path that does not exist.
  EXPECT_FALSE(adapter.get_telemetry_for_session("/nowhere").has_value());
  EXPECT_FALSE(adapter.npx_covers_skills("/nowhere"));
}

// Exactly two SessionStart rows with an empty matcher, one per phase, and each command carries
// --agent gemini-cli. expect_hook_rows checks them against the repository's settings path.
TEST(GeminiLinkHookRows, TwoSessionStartRows) {
  const GeminiLinkAdapter adapter;
  const std::vector<std::string> expected = {
      R"({"type":"gemini-hook","event":"SessionStart","matcher":"","command":"velmor rules context --phase session_start --event SessionStart --agent gemini-cli","phase":"session_start"})",
      R"({"type":"gemini-hook","event":"SessionStart","matcher":"","command":"velmor loop status --brief --from-hook --agent gemini-cli","phase":"loop_status"})",
  };
  velmor::testing::expect_hook_rows(adapter, expected, "/r/.gemini/settings.json");
}

// ---- detection --------------------------------------------------------------------------

struct DetectCase {
  // Also serves as the test's suffix, through the name generator given to
  // INSTANTIATE_TEST_SUITE_P.
  const char* name;
  std::optional<std::string> api_key;
  std::optional<std::string> outfile;
  const char* settings;  // a file below the temporary root, or nullptr
  // When true, a folder is created at the settings path instead of a file.
  bool settings_is_folder;
  // The result detect() must return.
  bool expected;
};
// Printed by its name, so the test lists read the same from run to run.
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

// Parameterised over DetectCase; env_, root_, repo_, home_ and adapter_ come from GeminiHome.
class GeminiDetect : public GeminiHome, public ::testing::WithParamInterface<DetectCase> {};

// Variables are set only when the case has a value, so std::nullopt leaves them unset while ""
// sets them empty.
TEST_P(GeminiDetect, Detects) {
  const DetectCase& c = GetParam();
  if (c.api_key) env_.set("GEMINI_API_KEY", *c.api_key);
  if (c.outfile) env_.set("GEMINI_TELEMETRY_OUTFILE", *c.outfile);
  if (c.settings != nullptr) {
    if (c.settings_is_folder) {
      fs::create_directories(root_ / c.settings);
    } else {
      write(root_ / c.settings, "{}");
    }
  }
  fs::create_directories(repo_ / "src");
  // Runs detect() from a folder below the repository, so the settings search must climb upward.
  // CwdGuard restores the folder afterwards.
  const CwdGuard cwd(repo_ / "src");
  EXPECT_EQ(adapter_.detect(), c.expected);
}

// Either variable alone is enough, even with an outfile path that does not exist. Empty values
// count as unset. A settings file is found in the working folder, the repository, the home folder
// or above it. A folder at that path does not count. The empty key in SettingsInTheRepository
// shows that an empty key does not block settings detection.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiDetect,
    ::testing::Values(
        DetectCase{"ApiKey", "k", std::nullopt, nullptr, false, true},
        DetectCase{"Outfile", std::nullopt, "/nowhere/at/all", nullptr, false, true},
        DetectCase{"EmptyVariablesCountAsUnset", "", "", nullptr, false, false},
        DetectCase{"NothingAnywhere", std::nullopt, std::nullopt, nullptr, false, false},
        DetectCase{"SettingsInTheHomeFolder", std::nullopt, std::nullopt, "home/.gemini/settings.json", false, true},
        DetectCase{"SettingsInTheRepository", "", std::nullopt, "home/work/repo/.gemini/settings.json", false, true},
        DetectCase{"SettingsInTheWorkingFolder", std::nullopt, std::nullopt,
                   "home/work/repo/src/.gemini/settings.json", false, true},
        DetectCase{"SettingsAboveTheHomeFolder", std::nullopt, std::nullopt, ".gemini/settings.json", false, true},
        DetectCase{"SettingsThatIsAFolder", std::nullopt, std::nullopt, "home/.gemini/settings.json", true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The working folder is a link to repo/src. Resolving it first means the climb passes repo/src and
// then repo, so the repository's settings win over those in the home folder.
TEST_F(GeminiHome, SettingsSearchTakesTheNearestFromTheResolvedWorkingFolder) {
  write(home_ / ".gemini" / "settings.json", "{}");
  write(repo_ / ".gemini" / "settings.json", "{}");
  fs::create_directories(repo_ / "src");
  // Started through a link: the search climbs the real folders, not the link's.
  fs::create_directory_symlink(repo_ / "src", root_ / "link");
  const CwdGuard cwd(root_ / "link");
  EXPECT_EQ(GeminiLinkAdapter::find_settings(), repo_ / ".gemini" / "settings.json");
}

// ---- skills -----------------------------------------------------------------------------

TEST_F(GeminiHome, SkillsGoIntoTheirOwnFolder) {
  // Even an empty list creates the skills folder.
  adapter_.write_skills(repo_, {});
  EXPECT_TRUE(fs::is_directory(repo_ / ".gemini" / "skills"));

  // Slug "review" becomes folder velmor-review holding SKILL.md with the content.
  adapter_.write_skills(repo_, {Json{{"slug", "review"}, {"content", "Do the review."}}});
  const fs::path skill = repo_ / ".gemini" / "skills" / "velmor-review" / "SKILL.md";
  ASSERT_TRUE(fs::is_regular_file(skill));
  EXPECT_NE(tmp_.read(fs::relative(skill, tmp_.path()).string()).find("Do the review."), std::string::npos);
  // Never the cross-agent folder.
  EXPECT_FALSE(fs::exists(repo_ / ".agents"));
}

// root/file is a plain file, so nothing can be created below it. write_skills catches the failure
// and logs it, while write_skills_impl lets it propagate.
TEST_F(GeminiHome, SkillFailuresStayBestEffort) {
  const std::vector<Json> list = {Json{{"slug", "review"}, {"content", "x"}}};
  LoggerCapture log(kLogger);
  write(root_ / "file", "a plain file");
  EXPECT_NO_THROW(adapter_.write_skills(root_ / "file" / "repo", list));  // cannot be created
  EXPECT_TRUE(log.contains("Skill distribution to Gemini CLI failed (best-effort)"));
  EXPECT_THROW(adapter_.write_skills_impl(root_ / "file" / "repo", list), std::exception);
}

// A link placed first at .gemini and then at .gemini/skills both point outside, and neither leads
// to a write there.
TEST_F(GeminiHome, SkillsNeverWriteThroughALink) {
  const std::vector<Json> list = {Json{{"slug", "review"}, {"content", "x"}}};
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, repo_ / ".gemini");
  adapter_.write_skills(repo_, list);
  EXPECT_TRUE(fs::is_empty(outside));
  // The first link is replaced by a real folder so that the link one level deeper is tested.
  fs::remove(repo_ / ".gemini");
  fs::create_directories(repo_ / ".gemini");
  fs::create_directory_symlink(outside, repo_ / ".gemini" / "skills");
  adapter_.write_skills(repo_, list);
  EXPECT_TRUE(fs::is_empty(outside));
}

// ---- JSON values of the outfile ---------------------------------------------------------

struct EndCase {
  const char* text;
  // Offset just past the value, or std::nullopt when no complete value starts at 0.
  std::optional<std::size_t> end;
};

// Numbers end where their grammar ends. "012" stops at 1 after the leading zero, "1." and "1e"
// stop at 1 because the fraction or exponent is incomplete, and "1E+5x" stops at 4. -Infinity and
// NaN are accepted, while a lone "-" is not. Trailing commas, missing colons, keys that are not
// strings and bad escapes all fail.
TEST(GeminiOutfileScan, EndOfOneValue) {
  const std::vector<EndCase> cases = {
      {R"({"a": [1, 2.5e3, -0, true, false, null, "x\u00e9\n"]} tail)", 53},
      {"{ \"a\" :\t{ } ,\r\n \"b\" : [ ] }", 27},
      {"012", 1},  // a number ends where its grammar ends
      {"1.", 1},
      {"1e", 1},
      {"1E+5x", 4},
      {"-Infinity", 9},
      {"NaN]", 3},
      {R"("a\/b")", 6},
      {"-", std::nullopt},
      {"tru", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {"[1,]", std::nullopt},
      {R"({"a" 1})", std::nullopt},
      {R"({1:2})", std::nullopt},
      {"\"a\x01\"", std::nullopt},  // a raw control character in a text
      {R"("\q")", std::nullopt},
      {R"("\u12g4")", std::nullopt},
      {R"({"a":"unterminated)", std::nullopt},
      {"\v1", std::nullopt},  // only four blanks are blanks
      {"", std::nullopt},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_value_end(c.text, 0), c.end);
  }
  // Nesting beyond the reader's depth ends the whole parse instead of a retry per character.
  EXPECT_EQ(json_value_end(std::string(1000, '[') + std::string(1000, ']'), 0), 2000u);
  EXPECT_THROW((void)json_value_end(std::string(2000, '[') + std::string(2000, ']'), 0), std::length_error);
}

// Only complete top-level objects are returned. From the start: "{}" is kept, "x" is skipped, the
// array and the quoted text are each skipped whole, "5" and the two bytes of é are passed over,
// then {"a":1} and {"b":{...}} are kept. The unfinished {"tail": yields nothing.
TEST(GeminiOutfileScan, ObjectsAmongOtherText) {
  // An array is one value (its objects are not records); a text holding braces is one
  // value; garbage is stepped over one character at a time, also inside a multi-byte
  // character.
  const std::string text =
      "{}x[{\"in\":1}] \"{\\\"s\\\":1}\" 5 \xC3\xA9{\"a\":1}\n\n {\"b\":{\"c\":2}}{\"tail\":";
  const auto objects = parse_json_objects(text);
  std::vector<std::string> dumped;
  for (const Json& object : objects) dumped.push_back(dump_json(object));
  EXPECT_EQ(dumped, (std::vector<std::string>{"{}", R"({"a":1})", R"({"b":{"c":2}})"}));
}

// ---- session id -------------------------------------------------------------------------

struct IdCase {
  const char* name;
  // Raw outfile content, written as-is.
  std::string content;
  // The id get_session_id must return, or std::nullopt.
  std::optional<std::string> expected;
};
// Printed by its name, so the test lists read the same from run to run.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class GeminiSessionId : public GeminiHome, public ::testing::WithParamInterface<IdCase> {};

// With a valid outfile the repository argument plays no part, hence "/not/used".
TEST_P(GeminiSessionId, FromTheOutfile) {
  const fs::path outfile = write(home_ / ".gemini" / "telemetry.log", GetParam().content);
  env_.set("GEMINI_TELEMETRY_OUTFILE", outfile.string());
  EXPECT_EQ(adapter_.get_session_id("/not/used"), GetParam().expected);
}

// The first record with a truthy id wins, and resource attributes are checked before the record's
// own. Empty, 0 and null ids are skipped. Non-string ids become text: 42 gives "42", 1.5 gives
// "1.5" and true gives "True". In the still-being-written case, the outer object fails, so the
// scan steps forward and reads the complete inner object as a record. A resource that is no
// mapping, or nesting too deep for the reader, ends the lookup with nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiSessionId,
    ::testing::Values(
        IdCase{"EarlierRecordWins",
               "{\n  \"resource\": {\n    \"attributes\": {\n      \"session.id\": \"first\"\n    }\n  }\n}\n"
               "{\n  \"attributes\": {\n    \"session.id\": \"second\"\n  }\n}\n",
               "first"},
        IdCase{"OwnAttributesWhenTheResourceIdIsEmpty",
               R"({"resource":{"attributes":{"session.id":""}},"attributes":{"session.id":"own"}})", "own"},
        IdCase{"FalsyIdsAreSkipped",
               R"({"attributes":{"session.id":0}}{"attributes":{"session.id":null}}{"attributes":{"session.id":"z"}})",
               "z"},
        IdCase{"NoSeparator", R"({"attributes":{}}{"attributes":{"session.id":"b"}})", "b"},
        IdCase{"GarbageAndBlankLines", "garbage ] } {not json\n\n\n{\"attributes\":{\"session.id\":\"c\"}}", "c"},
        IdCase{"NumericId", R"({"attributes":{"session.id":42}})", "42"},
        IdCase{"FloatId", R"({"attributes":{"session.id":1.5}})", "1.5"},
        IdCase{"BooleanId", R"({"attributes":{"session.id":true}})", "True"},
        IdCase{"NaNElsewhereInTheRecord", R"({"attributes":{"n":NaN,"session.id":"nan-ok"}})", "nan-ok"},
        IdCase{"ObjectTextInsideAStringIsNoRecord",
               R"("{\"attributes\":{\"session.id\":\"hidden\"}}" {"attributes":{"session.id":"seen"}})", "seen"},
        IdCase{"RecordsInsideAnArrayAreNotRecords", R"([{"attributes":{"session.id":"in-array"}}])", std::nullopt},
        IdCase{"CompleteResourceOfARecordStillBeingWritten",
               R"({"resource":{"attributes":{"session.id":"partial"}},"attri)", "partial"},
        IdCase{"AttributesThatAreNoMapping", R"({"resource":{"attributes":[1]},"attributes":"x"})", std::nullopt},
        IdCase{"ResourceThatIsNoMappingFailsTheLookup",
               R"({"resource":"x","attributes":{"session.id":"a"}})", std::nullopt},
        IdCase{"NoIdAnywhere", R"({"attributes":{"other":1}})", std::nullopt},
        IdCase{"NestingTooDeepFailsTheLookup",
               std::string(5000, '[') + R"({"attributes":{"session.id":"deep"}})", std::nullopt},
        IdCase{"EmptyFile", "", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The outfile must be an existing regular file whose resolved path lies inside the home folder.
// Unset, empty, folder and missing paths all give std::nullopt without a log line. A file outside
// the home folder is refused and logged.
TEST_F(GeminiHome, SessionIdNeedsAnOutfileInTheHomeFolder) {
  const std::string record = R"({"attributes":{"session.id":"s"}})";
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);  // unset
  env_.set("GEMINI_TELEMETRY_OUTFILE", "");
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  env_.set("GEMINI_TELEMETRY_OUTFILE", home_.string());  // a folder
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  env_.set("GEMINI_TELEMETRY_OUTFILE", (home_ / "missing.log").string());
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);

  const fs::path outside = write(root_ / "outside.log", record);
  {
    LoggerCapture log(kLogger);
    env_.set("GEMINI_TELEMETRY_OUTFILE", outside.string());
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
    EXPECT_TRUE(log.contains("Gemini telemetry outfile outside home directory: " + outside.string()));
  }
  {
    // A link inside the home folder that leads out counts as outside.
    LoggerCapture log(kLogger);
    fs::create_symlink(outside, home_ / "link.log");
    env_.set("GEMINI_TELEMETRY_OUTFILE", (home_ / "link.log").string());
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
    EXPECT_TRUE(log.contains("Gemini telemetry outfile outside home directory"));
  }
  // A link outside that leads into the home folder is inside.
  write(home_ / "real.log", record);
  fs::create_symlink(home_ / "real.log", root_ / "in.log");
  env_.set("GEMINI_TELEMETRY_OUTFILE", (root_ / "in.log").string());
  EXPECT_EQ(adapter_.get_session_id(repo_), "s");
}

// Gemini CLI's shell names no session: without an outfile the newest chat of a project that
// records this repository (or a folder above it) stands for it. Chats as 0.61.0 writes them:
// JSON lines that open with the session's metadata.
TEST_F(GeminiHome, WithoutAnOutfileTheNewestChatOfTheWorkspaceNamesTheSession) {
  // Builds a chat in JSON-lines form: a metadata line carrying sessionId, then a line of messages.
  const auto lines_chat = [](const std::string& id) {
    return R"({"sessionId":")" + id +
           R"(","projectHash":"ef71663a76c907e77fddc73dbb59057a","startTime":"2026-12-13T13:00:12.886Z",)"
           R"("lastUpdated":"2026-12-13T13:00:12.886Z","kind":"main"})"
           "\n"
           R"({"$set":{"messages":[{"id":"d04923d3","type":"user","content":[{"text":"hi"}]}]}})"
           "\n";
  };
  // Ages are set through modification times, in minutes before now.
  const auto written = [](const fs::path& file, int minutes_ago) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
  };
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);  // no store yet

  // project() records the workspace path that its chats belong to.
  const fs::path own = project("repo", repo_.string() + "\n");
  written(chat(own, "session-2026-12-13T12-00-11111111.jsonl",
               lines_chat("11111111-0000-4000-8000-000000000001")),
          30);
  written(chat(own, "session-2026-12-13T13-00-22222222.jsonl",
               lines_chat("22222222-0000-4000-8000-000000000002")),
          10);
  // Newer, but another project's, or naming no session.
  written(chat(project("other", (home_ / "work" / "other").string()),
               "session-2026-12-13T13-40-33333333.jsonl",
               lines_chat("33333333-0000-4000-8000-000000000003")),
          1);
  written(chat(own, "session-2026-12-13T13-30-44444444.jsonl", "not json\n"), 2);
  // Within the repository's project, the 10-minute chat beats the 30-minute one. The 2-minute file
  // has no session line, and the 1-minute chat belongs to a sibling project, so both are passed
  // over.
  EXPECT_EQ(adapter_.get_session_id(repo_), "22222222-0000-4000-8000-000000000002");

  // A session started in a folder above the repository is one of its sessions too.
  written(chat(project("work", (home_ / "work").string()), "session-55555555.json",
               chat_json("55555555-0000-4000-8000-000000000005")),
          5);
  EXPECT_EQ(adapter_.get_session_id(repo_), "55555555-0000-4000-8000-000000000005");

  // The outfile names the process's own session and comes first.
  env_.set("GEMINI_TELEMETRY_OUTFILE",
           write(home_ / "otel.log", R"({"attributes":{"session.id":"own"}})").string());
  EXPECT_EQ(adapter_.get_session_id(repo_), "own");
}

// The cap is inclusive: a record padded with spaces to exactly MAX_FILE_BYTES is still read, and
// one byte more rejects the file with a log line.
TEST_F(GeminiHome, OutfileSizeCap) {
  const std::string record = R"({"attributes":{"session.id":"big"}})";
  const fs::path outfile = write(home_ / "otel.log", record + std::string(MAX_FILE_BYTES - record.size(), ' '));
  env_.set("GEMINI_TELEMETRY_OUTFILE", outfile.string());
  EXPECT_EQ(adapter_.get_session_id(repo_), "big");

  LoggerCapture log(kLogger);
  fs::resize_file(outfile, MAX_FILE_BYTES + 1);
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_TRUE(log.contains("Gemini telemetry outfile exceeds 50 MB ceiling"));
}

// A resource that is an array makes extraction fail; the failure is logged and returned as
// std::nullopt rather than thrown.
TEST_F(GeminiHome, MalformedRecordIsLogged) {
  LoggerCapture log(kLogger);
  env_.set("GEMINI_TELEMETRY_OUTFILE", write(home_ / "o.log", R"({"resource":[]})").string());
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_TRUE(log.contains("Failed to extract Gemini CLI session ID"));
}

// Paths are judged after normalisation and by whole components. The home folder itself and a
// missing file below it count as inside. A ".." path leading out, a sibling folder whose name only
// extends home's name, and root_ count as outside.
TEST_F(GeminiHome, OutfileInsideTheHomeFolder) {
  struct Case {
    fs::path path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {home_, true},
      {home_ / "a" / "missing.log", true},
      {home_ / "a" / ".." / ".." / "outside.log", false},
      {root_ / "homeless.log", false},
      {fs::path(home_.string() + "x") / "f.log", false},  // a sibling sharing the prefix
      {root_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(GeminiLinkAdapter::validate_outfile_path(c.path), c.inside);
  }
}

}  // namespace
