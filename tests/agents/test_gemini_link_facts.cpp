// The Gemini CLI adapter's session facts: the chat file search and the reason given when
// there are no facts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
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
using velmor::testing::GeminiHome;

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

class GeminiFacts : public GeminiHome {
 public:
  // The repository's own project folder.
  fs::path own_project() const { return project("p-own", repo_.string()); }
};

TEST_F(GeminiFacts, ConfirmedChatGivesTheFixedFacts) {
  const fs::path file = chat(own_project(), "session-2026-01-01T10-00-abc.json",
                             chat_json("s1", R"([{"type":"user","content":"private text"}])"));
  EXPECT_EQ(GeminiLinkAdapter::chat_path(repo_, "s1"), file);
  const auto facts = adapter_.get_session_facts(repo_, "s1");
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->session_id, "s1");
  EXPECT_EQ(facts->context_window.used, std::nullopt);
  EXPECT_EQ(facts->context_window.window, std::nullopt);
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
  EXPECT_TRUE(result.facts.has_value());
  EXPECT_EQ(result.reason, std::nullopt);
}

struct FactsCase {
  const char* name;
  std::function<void(GeminiFacts&)> setup;
  std::optional<std::string> session_id;
  bool facts;
  const char* reason;  // when there are no facts
};

class GeminiFactsCases : public GeminiFacts, public ::testing::WithParamInterface<FactsCase> {};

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

const std::string kLongId = "a" + std::string(128, 'b');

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
                    fs::resize_file(file, MAX_FILE_BYTES + 1);
                  },
                  "s1", false, "parse-error"},
        FactsCase{"ChatTooLargeNamedOtherwise",
                  [](GeminiFacts& f) {
                    const auto file = f.chat(f.own_project(), "session-other.json", f.chat_json("s1"));
                    fs::resize_file(file, MAX_FILE_BYTES + 1);
                  },
                  "s1", false, "session-missing"},
        FactsCase{"ChatOfExactlyTheCap",
                  [](GeminiFacts& f) {
                    const std::string json = f.chat_json("s1");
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
                    f.chat(f.own_project(), "s1.json", f.chat_json("s1"));
                    f.chat(f.own_project(), "session-s1.jsonl", f.chat_json("s1"));
                  },
                  "s1", false, "session-missing"},
        FactsCase{"NoProjectRecordsTheRepository",
                  [](GeminiFacts& f) {
                    f.chat(f.project("p", (f.root_ / "elsewhere").string()), "session-s1.json", f.chat_json("s1"));
                  },
                  "s1", false, "session-missing"},
        FactsCase{"ProjectBelowTheRepository",
                  [](GeminiFacts& f) {
                    f.chat(f.project("p", (f.repo_ / "sub").string()), "session-s1.json", f.chat_json("s1"));
                  },
                  "s1", false, "session-missing"},
        FactsCase{"ProjectSharingAPrefixOnly",
                  [](GeminiFacts& f) {
                    f.chat(f.project("p", f.repo_.string().substr(0, f.repo_.string().size() - 1)),
                           "session-s1.json", f.chat_json("s1"));
                  },
                  "s1", false, "session-missing"},
        FactsCase{"MarkerWithoutUtf8",
                  [](GeminiFacts& f) {
                    f.chat(f.project("p", f.repo_.string() + "\xFF"), "session-s1.json", f.chat_json("s1"));
                  },
                  "s1", false, "session-missing"},
        FactsCase{"MarkerMissing",
                  [](GeminiFacts& f) { f.chat(f.store() / "p", "session-s1.json", f.chat_json("s1")); }, "s1",
                  false, "session-missing"},
        FactsCase{"MarkerWithALineBreak",
                  [](GeminiFacts& f) {
                    f.chat(f.project("p", "  " + f.repo_.string() + "\n"), "session-x.json", f.chat_json("s1"));
                  },
                  "s1", true, ""},
        FactsCase{"SessionStartedInAParentFolder",
                  [](GeminiFacts& f) {
                    f.chat(f.project("p", (f.home_ / "work").string()), "session-x.json", f.chat_json("s1"));
                  },
                  "s1", true, ""},
        FactsCase{"MarkerThroughALink",
                  [](GeminiFacts& f) {
                    fs::create_directory_symlink(f.home_ / "work", f.root_ / "w");
                    f.chat(f.project("p", (f.root_ / "w").string()), "session-x.json", f.chat_json("s1"));
                  },
                  "s1", true, ""},
        FactsCase{"ContentDecidesNotTheName",
                  [](GeminiFacts& f) {
                    f.chat(f.own_project(), "session-s1.json", f.chat_json("s2"));
                    f.chat(f.own_project(), "session-zzz.json", f.chat_json("s1"));
                  },
                  "s1", true, ""},
        FactsCase{"SessionIdMustBeTheSameText",
                  [](GeminiFacts& f) { f.chat(f.own_project(), "session-x.json", R"({"sessionId":1,"messages":[]})"); },
                  "1", false, "session-missing"},
        FactsCase{"AnyOfSeveralProjects",
                  [](GeminiFacts& f) {
                    f.chat(f.project("p1", f.repo_.string()), "session-a.json", f.chat_json("other"));
                    f.chat(f.project("p2", (f.home_ / "work").string()), "session-b.json", f.chat_json("s1"));
                    f.write(f.store() / "stray-file", "x");
                  },
                  "s1", true, ""},
        FactsCase{"ChatWithInvalidUtf8",
                  [](GeminiFacts& f) {
                    f.chat(f.own_project(), "session-x.json",
                           R"({"sessionId":"s1","title":"caf)" "\xE9" R"(","messages":[]})");
                  },
                  "s1", true, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Errors it does not test for reach the caller, the host's session-facts operation.
TEST_F(GeminiFacts, ChatThatIsNoObjectReachesTheCaller) {
  chat(own_project(), "session-a.json", "[1, 2]");
  EXPECT_THROW((void)adapter_.get_session_facts(repo_, "s1"), std::exception);
  EXPECT_THROW((void)adapter_.session_facts_failure_reason(repo_, "s1"), std::exception);
  // Without an id nothing is searched.
  EXPECT_EQ(adapter_.get_session_facts(repo_, std::nullopt), std::nullopt);
}

}  // namespace
