// The Gemini CLI adapter's session facts: the chat file search and the reason given when
// there are no facts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agents/gemini_fixture.hpp"
#include "velmor/agents/gemini_link.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::gemini_link::GeminiLinkAdapter;
using velmor::agents::gemini_link::is_session_id;
using velmor::agents::gemini_link::MAX_FILE_BYTES;
using velmor::base::dump_json;
using velmor::base::Json;
using velmor::testing::GeminiHome;

// A session id must match as a whole: 128 characters pass and 129 fail, a leading ".", "-" or "_"
// fails while inner ones pass ("0.x_y-Z"), and a slash, a space, a trailing line break or the two
// UTF-8 bytes of a non-ASCII letter each make it fail.
TEST(GeminiSessionIdShape, FullMatchOnly) {
  const std::string longest = "a" + std::string(127, 'b');
  for (const std::string& good : {std::string("a"), std::string("0.x_y-Z"), longest}) {
    EXPECT_TRUE(is_session_id(good)) << good;
  }
  for (const std::string& bad : {std::string(), longest + "b", std::string(".a"), std::string("-a"),
                                 std::string("_a"), std::string("a/b"), std::string("a b"), std::string("a\n"),
                                 std::string("a\xC3\xA9")}) {
    EXPECT_FALSE(is_session_id(bad)) << bad;
  }
}

// Adds to the shared Gemini home a project folder whose marker records the repository path itself,
// the plainest project the search has to accept.
class GeminiFacts : public GeminiHome {
 public:
  // The repository's own project folder.
  fs::path own_project() const { return project("p-own", repo_.string()); }
};

// A one-object chat in the repository's own project yields facts that carry only the session id;
// every other fact stays empty or absent, and no trace is claimed.
TEST_F(GeminiFacts, ConfirmedChatGivesTheFixedFacts) {
  const fs::path file = chat(own_project(), "session-2026-01-01T10-00-abc.json",
                             chat_json("s1", R"([{"type":"user","content":"private text"}])"));
  // chat_path names the file the search settles on, so the path and the facts come from the same
  // search.
  EXPECT_EQ(GeminiLinkAdapter::chat_path(repo_, "s1"), file);
  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->session_id, "s1");
  EXPECT_EQ(facts->context_window.used, std::nullopt);
  EXPECT_EQ(facts->context_window.window, std::nullopt);
  EXPECT_EQ(facts->model, std::nullopt);
  EXPECT_TRUE(facts->trace.empty());
  EXPECT_FALSE(facts->trace_supported);
  EXPECT_TRUE(facts->written_files.empty());
  EXPECT_FALSE(facts->writes_in_trace);
  EXPECT_TRUE(facts->steps.empty());
  EXPECT_EQ(facts->tokens, std::nullopt);
  // Nothing of the chat itself reaches the facts.
  EXPECT_EQ(dump_json(facts->to_json()).find("private text"), std::string::npos);
  // Through the host's pairing: facts and no reason.
  const auto result = adapter_.get_session_facts_result(repo_, "s1");
  // With facts found, the paired result carries them and leaves the reason empty.
  EXPECT_TRUE(result.facts.has_value());
  EXPECT_EQ(result.reason, std::nullopt);
}

// One table row: a setup run on the fixture, the id asked for (absent for a caller that has none),
// whether facts must come back, and otherwise the reason session_facts_failure_reason must give.
struct FactsCase {
  const char* name;
  std::function<void(GeminiFacts&)> setup;
  std::optional<std::string> session_id;
  bool facts;
  const char* reason;  // when there are no facts
};
// Printed by its name, so the test lists read the same from run to run.
void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

// Each FactsCase runs on its own fresh fixture, so one row's files never reach another row.
class GeminiFactsCases : public GeminiFacts, public ::testing::WithParamInterface<FactsCase> {};

// With facts, only the echoed id is checked; without them, only the reason is checked, so the
// reason of a row that expects facts is never read.
TEST_P(GeminiFactsCases, FactsOrReason) {
  const FactsCase& c = GetParam();
  c.setup(*this);
  const auto facts = adapter_.get_session_facts(repo_, c.session_id);
  EXPECT_EQ(facts.has_value(), c.facts);
  if (facts) {
    EXPECT_EQ(facts->session_id, c.session_id);
  } else {
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, c.session_id), c.reason);
  }
}

// One character more than the 128 that is_session_id accepts, so this id fails the shape check.
const std::string kLongId = "a" + std::string(128, 'b');

// Across the rows, a store that is absent or not a folder gives "store-missing" even with no id;
// an absent or empty id gives "session-missing"; a chat whose content names the session but breaks
// the expected shape, or a file named "session-<id>.json" that yields no facts, gives
// "parse-error"; any other miss gives "session-missing".
INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiFactsCases,
    ::testing::Values(
        FactsCase{"StoreMissing", [](GeminiFacts&) {}, "s1", false, "store-missing"},
        FactsCase{"StoreMissingWithoutAnId", [](GeminiFacts&) {}, std::nullopt, false, "store-missing"},
        FactsCase{"StoreIsAFile", [](GeminiFacts& f) { f.write(f.store(), "x"); }, "s1", false, "store-missing"},
        FactsCase{"NoId", [](GeminiFacts& f) { f.chat(f.own_project(), "session-s1.json", f.chat_json("s1")); },
                  std::nullopt, false, "session-missing"},
        FactsCase{"EmptyId", [](GeminiFacts& f) { f.chat(f.own_project(), "session-s1.json", f.chat_json("s1")); },
                  "", false, "session-missing"},
        FactsCase{"MessagesNoList",
                  [](GeminiFacts& f) { f.chat(f.own_project(), "session-x.json", f.chat_json("s1", "{}")); }, "s1",
                  false, "parse-error"},
        FactsCase{"MessagesMissing",
                  [](GeminiFacts& f) { f.chat(f.own_project(), "session-x.json", R"({"sessionId":"s1"})"); }, "s1",
                  false, "parse-error"},
        FactsCase{"IdTooLongNamedInAFile",
                  [](GeminiFacts& f) {
                    // The file name spells out the over-long id, and that turns the miss into
                    // "parse-error"; the next row puts the same content under another name and
                    // gets "session-missing".
                    f.chat(f.own_project(), "session-" + kLongId + ".json", f.chat_json(kLongId));
                  },
                  kLongId, false, "parse-error"},
        FactsCase{"IdTooLongNamedNowhere",
                  [](GeminiFacts& f) { f.chat(f.own_project(), "session-x.json", f.chat_json(kLongId)); }, kLongId,
                  false, "session-missing"},
        FactsCase{"IdStartingWithADot",
                  [](GeminiFacts& f) { f.chat(f.own_project(), "session-.hidden.json", f.chat_json(".hidden")); },
                  ".hidden", false, "parse-error"},
        FactsCase{"IdStartingWithAHyphen",
                  [](GeminiFacts& f) { f.chat(f.own_project(), "session-y.json", f.chat_json("-x")); }, "-x", false,
                  "session-missing"},
        FactsCase{"IdWithASeparator",
                  [](GeminiFacts& f) { f.chat(f.own_project(), "session-b.json", f.chat_json("../b")); }, "../b",
                  false, "session-missing"},
        FactsCase{"ChatTooLargeNamedForTheSession",
                  [](GeminiFacts& f) {
                    const auto file = f.chat(f.own_project(), "session-s1.json", f.chat_json("s1"));
                    // Growing the file one byte past MAX_FILE_BYTES keeps it from being read;
                    // resize_file pads the new end with zero bytes.
                    fs::resize_file(file, MAX_FILE_BYTES + 1);
                  },
                  "s1", false, "parse-error"},
        FactsCase{"ChatTooLargeNamedOtherwise",
                  [](GeminiFacts& f) {
                    // The same oversize file under a name without the session id: its content goes
                    // unread, so nothing ties it to "s1".
                    const auto file = f.chat(f.own_project(), "session-other.json", f.chat_json("s1"));
                    fs::resize_file(file, MAX_FILE_BYTES + 1);
                  },
                  "s1", false, "session-missing"},
        FactsCase{"ChatOfExactlyTheCap",
                  [](GeminiFacts& f) {
                    const std::string json = f.chat_json("s1");
                    // Padding with spaces keeps the JSON valid while the file reaches exactly
                    // MAX_FILE_BYTES, which shows that the cap itself is still read and only
                    // larger files are refused.
                    f.chat(f.own_project(), "session-x.json", json + std::string(MAX_FILE_BYTES - json.size(), ' '));
                  },
                  "s1", true, ""},
        FactsCase{"NotJsonNamedOtherwise",
                  [](GeminiFacts& f) { f.chat(f.own_project(), "session-other.json", "{broken"); }, "s1", false,
                  "session-missing"},
        FactsCase{"NotJsonNamedForTheSession",
                  [](GeminiFacts& f) { f.chat(f.own_project(), "session-s1.json", "{broken"); }, "s1", false,
                  "parse-error"},
        FactsCase{"ChatThatIsAFolder",
                  [](GeminiFacts& f) { fs::create_directories(f.own_project() / "chats" / "session-s1.json"); },
                  "s1", false, "parse-error"},
        FactsCase{"OtherNamesAreNotChats",
                  [](GeminiFacts& f) {
                    // Without the "session-" prefix, the file is not taken as a chat.
                    f.chat(f.own_project(), "s1.json", f.chat_json("s1"));
                    // A name that runs on past ".jsonl" is not a chat either, though its content
                    // names the session.
                    f.chat(f.own_project(), "session-s1.jsonl.tmp-1", f.chat_json("s1"));
                  },
                  "s1", false, "session-missing"},
        FactsCase{"NoProjectRecordsTheRepository",
                  [](GeminiFacts& f) {
                    // The only project's marker records a folder outside the repository.
                    f.chat(f.project("p", (f.root_ / "elsewhere").string()), "session-s1.json", f.chat_json("s1"));
                  },
                  "s1", false, "session-missing"},
        FactsCase{"ProjectBelowTheRepository",
                  [](GeminiFacts& f) {
                    // A project recorded for a folder inside the repository does not cover the
                    // repository itself.
                    f.chat(f.project("p", (f.repo_ / "sub").string()), "session-s1.json", f.chat_json("s1"));
                  },
                  "s1", false, "session-missing"},
        FactsCase{"ProjectSharingAPrefixOnly",
                  [](GeminiFacts& f) {
                    // Dropping the path's last character leaves a text prefix that is not a path
                    // ancestor, and it must not match.
                    f.chat(f.project("p", f.repo_.string().substr(0, f.repo_.string().size() - 1)),
                           "session-s1.json", f.chat_json("s1"));
                  },
                  "s1", false, "session-missing"},
        FactsCase{"MarkerWithoutUtf8",
                  [](GeminiFacts& f) {
                    // A trailing 0xFF byte makes the marker invalid UTF-8, and such a marker
                    // matches no repository.
                    f.chat(f.project("p", f.repo_.string() + "\xFF"), "session-s1.json", f.chat_json("s1"));
                  },
                  "s1", false, "session-missing"},
        FactsCase{"MarkerMissing",
                  [](GeminiFacts& f) { f.chat(f.store() / "p", "session-s1.json", f.chat_json("s1")); }, "s1",
                  false, "session-missing"},
        FactsCase{"MarkerWithALineBreak",
                  [](GeminiFacts& f) {
                    // Blanks and a line break around the recorded path are ignored when the path
                    // is compared.
                    f.chat(f.project("p", "  " + f.repo_.string() + "\n"), "session-x.json", f.chat_json("s1"));
                  },
                  "s1", true, ""},
        FactsCase{"SessionStartedInAParentFolder",
                  [](GeminiFacts& f) {
                    // Per the row's name, a project recorded for a parent folder of the repository
                    // covers the sessions started there.
                    f.chat(f.project("p", (f.home_ / "work").string()), "session-x.json", f.chat_json("s1"));
                  },
                  "s1", true, ""},
        FactsCase{"MarkerThroughALink",
                  [](GeminiFacts& f) {
                    // The marker records a path through a directory link to that folder and still
                    // matches, so a recorded path counts by the folder it reaches through the
                    // link.
                    fs::create_directory_symlink(f.home_ / "work", f.root_ / "w");
                    f.chat(f.project("p", (f.root_ / "w").string()), "session-x.json", f.chat_json("s1"));
                  },
                  "s1", true, ""},
        FactsCase{"ContentDecidesNotTheName",
                  [](GeminiFacts& f) {
                    // The chat named for "s1" holds "s2", and the one with an unrelated name holds
                    // "s1": the content picks the file.
                    f.chat(f.own_project(), "session-s1.json", f.chat_json("s2"));
                    f.chat(f.own_project(), "session-zzz.json", f.chat_json("s1"));
                  },
                  "s1", true, ""},
        FactsCase{"SessionIdMustBeTheSameText",
                  [](GeminiFacts& f) { f.chat(f.own_project(), "session-x.json", R"({"sessionId":1,"messages":[]})"); },
                  "1", false, "session-missing"},
        FactsCase{"AnyOfSeveralProjects",
                  [](GeminiFacts& f) {
                    // Every project is searched: the first holds only another session, the second
                    // holds "s1", and the plain file lying in the store is passed over.
                    f.chat(f.project("p1", f.repo_.string()), "session-a.json", f.chat_json("other"));
                    f.chat(f.project("p2", (f.home_ / "work").string()), "session-b.json", f.chat_json("s1"));
                    f.write(f.store() / "stray-file", "x");
                  },
                  "s1", true, ""},
        FactsCase{"ChatWithInvalidUtf8",
                  [](GeminiFacts& f) {
                    // A lone 0xE9 byte inside a string value does not stop the chat from giving
                    // facts.
                    f.chat(f.own_project(), "session-x.json",
                           R"({"sessionId":"s1","title":"caf)" "\xE9" R"(","messages":[]})");
                  },
                  "s1", true, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Errors it does not test for reach the caller, the host's session-facts operation.
TEST_F(GeminiFacts, ChatThatIsNoObjectReachesTheCaller) {
  // A top-level array is valid JSON but not an object; this error is not turned into a reason, and
  // both calls throw it.
  chat(own_project(), "session-a.json", "[1, 2]");
  EXPECT_THROW((void)adapter_.get_session_facts(repo_, "s1"), std::exception);
  EXPECT_THROW((void)adapter_.session_facts_failure_reason(repo_, "s1"), std::exception);
  // Without an id nothing is searched.
  EXPECT_EQ(adapter_.get_session_facts(repo_, std::nullopt), std::nullopt);
}

// ---- JSON-lines chats --------------------------------------------------------------------

constexpr const char* kLinesId = "587f438e-0ae2-4fa6-85aa-50ce757cc662";
// The name carries the first eight characters of kLinesId, which
// FoundByContentAndNamedForTheSession relies on to get "parse-error".
constexpr const char* kLinesName = "session-2026-12-13T02-29-587f438e.jsonl";

// Replaces every occurrence of from, and each new search starts after the text just inserted, so a
// replacement that contains from is not expanded again; replaced("a\nb", "\n", "\\n") turns the
// line break into a backslash and "n".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A model message of the chat: written once with its tokens, then again under the same id
// with its tool call once that has run.
std::string model_turn(const std::string& id, int n, const std::string& call) {
  // The counts grow with n: for n = 2, input is 2321, output 22, cached 100 and thoughts 2.
  const std::string tokens = R"("tokens":{"input":)" + std::to_string(1000 * n + 321) + R"(,"output":)" +
                             std::to_string(20 + n) + R"(,"cached":)" + std::to_string(100 * (n - 1)) +
                             R"(,"thoughts":)" + std::to_string(n) + R"(,"tool":0,"total":0})";
  const std::string head = R"({"id":")" + id + R"(","timestamp":"2026-12-13T02:29:18.512Z","type":"gemini","content":"",)"
                           R"("thoughts":[],)" + tokens + R"(,"model":"gemini-2.5-flash")";
  // Each message line is followed by a "$set" line that only updates lastUpdated; when there is a
  // call, the same message with the same id and tokens is written a second time with its
  // toolCalls, and the sums below count it only once.
  std::string out = head + "}\n" + R"({"$set":{"lastUpdated":"2026-12-13T02:29:18.512Z"}})" + "\n";
  if (!call.empty()) out += head + R"(,"toolCalls":[)" + call + "]}\n";
  return out;
}

// A finished write_file call; fresh sets isNewFile, true for the first write and false for the
// second, so the file ends as "modified".
std::string write_call(const std::string& path, bool fresh) {
  return R"({"id":"write_file_1","name":"write_file","args":{"file_path":")" + path + R"(","content":"hi"},)"
         R"("result":[{"functionResponse":{"id":"write_file_1","name":"write_file","response":{"output":"ok"}}}],)"
         R"("status":"success","timestamp":"2026-12-13T02:29:18.761Z","resultDisplay":{"fileName":"notes.txt",)"
         R"("filePath":")" + path + R"(","originalContent":"","newContent":"hi","diffStat":{"model_added_lines":1},)"
         R"("isNewFile":)" + (fresh ? "true" : "false") + R"(,"isBuildFile":false},"description":"Writing",)"
         R"("displayName":"WriteFile","renderOutputAsMarkdown":true})";
}

// A finished run_shell_command call whose output wraps the report in untrusted_context tags; each
// line break in the report becomes the two characters backslash and "n", so the JSON string stays
// on one line.
std::string shell_call(const std::string& command, const std::string& report, const std::string& status = "success") {
  return R"({"id":"run_shell_command_1","name":"run_shell_command","args":{"command":")" + command +
         R"(","description":"step"},"result":[{"functionResponse":{"id":"run_shell_command_1",)"
         R"("name":"run_shell_command","response":{"output":"<untrusted_context>\n)" + replaced(report, "\n", "\\n") +
         R"(\n</untrusted_context>"}}}],"status":")" + status + R"(","resultDisplay":"x","displayName":"Shell"})";
}

std::string user_line(const std::string& id, const std::string& text) {
  return R"({"id":")" + id + R"(","timestamp":"2026-12-13T02:29:16.777Z","type":"user","content":[{"text":")" + text +
         "\"}]}\n";
}

// The line that opens a session, holding the id the content search matches.
std::string metadata_line() {
  return std::string(R"({"sessionId":")") + kLinesId +
         R"(","projectHash":"e153","startTime":"2026-12-13T02:29:16.732Z","lastUpdated":"2026-12-13T02:29:16.732Z","kind":"main"})" + "\n";
}

// A "$set" line that replaces the message list with a single context message; each run starts with
// it.
const std::string kContextSet =
    R"({"$set":{"messages":[{"id":"d049","timestamp":"2026-12-13T02:29:16.733Z","type":"user","content":[{"text":"<session_context>x</session_context>"}]}],"lastUpdated":"2026-12-13T02:29:16.733Z"}})"
    "\n";

// A Gemini CLI 0.61 session as it writes it: a file written, a command that prints
// "Exit Code: 1" and succeeds, failing tests, the file written again, an answer.
std::string first_run() {
  // Over n = 1 to 5: input 16605, cached 1000, and output plus thoughts 22+24+26+28+30 = 130.
  return metadata_line() + kContextSet + user_line("bb07", "write notes") +
         model_turn("e137", 1, write_call("/r/notes.txt", true)) +
         R"({"id":"a58d","timestamp":"2026-12-13T02:29:18.806Z","type":"user","content":[{"functionResponse":{"id":"write_file_1","name":"write_file","response":{"output":"ok"}}}]})" "\n" +
         model_turn("518a", 2, shell_call("echo Exit Code: 1", "Output: Exit Code: 1\nProcess Group PGID: 23908")) +
         model_turn("0ebc", 3, shell_call("make test", "Output: boom\nExit Code: 3\nProcess Group PGID: 23920")) +
         model_turn("1087", 4, write_call("/r/notes.txt", false)) + model_turn("7f6f", 5, "");
}

// The same session resumed: `resume_mark` opens the appended part.
std::string resumed_run(const std::string& resume_mark) {
  // Over n = 1 and 2: input 3642, cached 100, and output plus thoughts 22+24 = 46.
  return resume_mark + kContextSet + user_line("ba9d", "go on") +
         model_turn("9a81", 1, shell_call("git status", "Output: On branch main\nProcess Group PGID: 1")) +
         model_turn("57bd", 2, "");
}

class GeminiLinesChat : public GeminiFacts {};

TEST_F(GeminiLinesChat, ToolsFilesOutcomesAndTokens) {
  struct Case {
    const char* name;
    std::function<void(GeminiLinesChat&)> setup;
    std::int64_t skipped = 0;  // the lines of the chats that are no JSON
  };
  // A "$set" line that gives the id again, the second way a resumed part can open.
  const std::string set_id = std::string(R"({"$set":{"sessionId":")") + kLinesId + "\"}}\n";
  // Every layout holds the same seven model messages, two writes and three shell commands, so all
  // four cases expect the same facts.
  const Case cases[] = {
      {"resumed with a second metadata line in the same file",
       [](GeminiLinesChat& f) {
         f.chat(f.own_project(), kLinesName, first_run() + resumed_run(metadata_line()));
       }},
      {"resumed with the id set again, and a new file that holds only the start",
       [&](GeminiLinesChat& f) {
         f.chat(f.own_project(), kLinesName, first_run() + resumed_run(set_id));
         // A second file for the same session that holds only the start adds no calls.
         f.chat(f.own_project(), "session-2026-12-13T02-30-587f438e.jsonl", metadata_line() + kContextSet);
       }},
      {"resumed into a file of its own",
       [](GeminiLinesChat& f) {
         f.chat(f.own_project(), kLinesName, first_run());
         // The resumed part lives in its own file, and both files are read as one session.
         f.chat(f.own_project(), "session-2026-12-13T02-30-587f438e.jsonl", resumed_run(metadata_line()));
       }},
      {"beside an older one-object chat and a broken line",
       [](GeminiLinesChat& f) {
         f.chat(f.own_project(), "session-2026-01-01T10-00-old.json", f.chat_json("old-1"));
         // The cut line '{"id":"cut' is not JSON; it is skipped, counted in skipped_lines, and the
         // lines after it are still read.
         f.chat(f.own_project(), kLinesName, first_run() + "{\"id\":\"cut\n" + resumed_run(metadata_line()));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the store is cleared before each setup.
    fs::remove_all(store());
    c.setup(*this);
    ASSERT_TRUE(GeminiLinkAdapter::chat_path(repo_, kLinesId).has_value());
    const auto facts = adapter_.get_session_facts(repo_, kLinesId);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->session_id, kLinesId);
    EXPECT_TRUE(facts->trace_supported);
    ASSERT_EQ(facts->trace.size(), 2u);
    // Two write_file calls give Write a count of 2, with the file's base name as its only detail;
    // "echo", "make test" and "git status" give Bash 3.
    EXPECT_EQ(facts->trace[0].tool, "Write");
    EXPECT_EQ(facts->trace[0].count, 2);
    EXPECT_EQ(facts->trace[0].details, std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(facts->trace[1].tool, "Bash");
    EXPECT_EQ(facts->trace[1].count, 3);
    // Created, then written again: the latest change stands.
    EXPECT_EQ(facts->written_files, (std::vector<velmor::agents::session_facts::WrittenFile>{{"/r/notes.txt", "modified"}}));
    EXPECT_FALSE(facts->writes_in_trace);
    // Each model call counted once; input holds the cached part, output the thoughts.
    ASSERT_TRUE(facts->tokens.has_value());
    // 16605 + 3642 = 20247: input includes the cached part.
    EXPECT_EQ(facts->tokens->input, 20247);
    // 1000 + 100 = 1100.
    EXPECT_EQ(facts->tokens->cache_read, 1100);
    // 20247 − 1100 = 19147.
    EXPECT_EQ(facts->tokens->input_uncached, 19147);
    EXPECT_EQ(facts->tokens->cache_creation, 0);
    // 130 + 46 = 176: output includes the thoughts.
    EXPECT_EQ(facts->tokens->output, 176);
    // The same calls one by one, at their own times, in the kinds a price applies to; a line
    // that is no JSON may have been one more: it is skipped and counted.
    ASSERT_TRUE(facts->usage.has_value());
    // Five messages from the first run and two from the resumed one, each counted once though it
    // is written up to twice.
    ASSERT_EQ(facts->usage->messages.size(), 7u);
    velmor::agents::session_facts::UsageCounts spent;
    for (const auto& call : facts->usage->messages) spent.add(call.tokens);
    // The per-message counts add up to the totals checked above: 19147 uncached input, 176 output,
    // 0 cache creation and 1100 cache read.
    EXPECT_EQ(spent, (velmor::agents::session_facts::UsageCounts{19147, 176, 0, 1100}));
    // The first message carries the millisecond time of its own timestamp, not the session's
    // startTime.
    EXPECT_EQ(facts->usage->messages.front().at_ms, 1797128958512);
    EXPECT_EQ(facts->usage->models, std::vector<std::string>{"gemini-2.5-flash"});
    EXPECT_TRUE(facts->usage->complete);
    EXPECT_EQ(facts->usage->skipped_lines, c.skipped);
    // The context holds the latest answer's whole prompt, in the window Gemini CLI gives its model.
    EXPECT_EQ(facts->context_window.used, 2321);
    // No chat line states a window, so this value comes from the adapter.
    EXPECT_EQ(facts->context_window.window, 1'048'576);
    EXPECT_EQ(facts->model, "gemini-2.5-flash");
    // The tests failed: the command said so in its exit code.
    bool tests_failed = false;
    for (const auto& step : facts->steps) {
      // The last step whose text mentions "test" decides; the "echo Exit Code: 1" step does not
      // match.
      if (step.text.find("test") != std::string::npos) tests_failed = step.failed == true;
    }
    EXPECT_TRUE(tests_failed) << dump_json(facts->to_json());
    EXPECT_EQ(adapter_.get_session_facts_result(repo_, kLinesId).reason, std::nullopt);
    // The older chat beside it is still found.
    if (fs::exists(own_project() / "chats" / "session-2026-01-01T10-00-old.json")) {
      EXPECT_TRUE(adapter_.get_session_facts(repo_, "old-1").has_value());
    }
  }
}

// How a shell command ended, from the tool's status and its own report lines.
TEST_F(GeminiLinesChat, ShellOutcomes) {
  struct Case {
    std::string call;
    std::optional<bool> failed;
  };
  // An "Exit Code:" inside the Output line is part of the output, and a report without its own
  // exit line counts as success; an Error line with its own Exit Code line, a Signal line, or any
  // status other than "success" marks the step failed.
  const Case cases[] = {
      {shell_call("make test", "Output: ok\nProcess Group PGID: 7"), false},
      {shell_call("make test", "Output: Exit Code: 2\nProcess Group PGID: 7"), false},
      {shell_call("make test", "Output: no\nError: spawn failed\nExit Code: 1\nProcess Group PGID: 7"), true},
      {shell_call("make test", "Output: (empty)\nSignal: 9\nProcess Group PGID: 7"), true},
      {shell_call("make test", "Command was cancelled by user before it could complete.", "cancelled"), true},
      {shell_call("make test", "Output: ok", "error"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    fs::remove_all(store());
    // The chat holds just the opening line and one model message carrying the call, so the "test"
    // step is this call alone.
    chat(own_project(), kLinesName, metadata_line() + model_turn("m1", 1, c.call));
    const auto facts = adapter_.get_session_facts(repo_, kLinesId);
    ASSERT_TRUE(facts.has_value());
    std::optional<bool> failed;
    for (const auto& step : facts->steps) {
      if (step.text.find("test") != std::string::npos) failed = step.failed;
    }
    EXPECT_EQ(failed, c.failed) << dump_json(facts->to_json());
  }
}

TEST_F(GeminiLinesChat, FoundByContentAndNamedForTheSession) {
  // A file that names another session is not this one's, whatever its name.
  chat(own_project(), kLinesName, replaced(first_run(), kLinesId, "other-id"));
  EXPECT_EQ(GeminiLinkAdapter::chat_path(repo_, kLinesId), std::nullopt);
  EXPECT_EQ(adapter_.get_session_facts(repo_, kLinesId), std::nullopt);
  // Its name carries the session's first eight characters: the session exists.
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, kLinesId), "parse-error");
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, "deadbeef-0000"), "session-missing");
  // Too large to read, named for the session.
  fs::remove_all(store());
  const auto file = chat(own_project(), kLinesName, first_run());
  // Oversized and named for the session: unread, but still "parse-error".
  fs::resize_file(file, MAX_FILE_BYTES + 1);
  EXPECT_EQ(adapter_.get_session_facts(repo_, kLinesId), std::nullopt);
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, kLinesId), "parse-error");
}

}  // namespace
