// The bootstrap client against the fake platform: the session request, the conversation, and
// each way a run can end.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/test_certificates.hpp"
#include "velmor/bootstrap/socket_link.hpp"
#include "velmor/bootstrap/tool_runner.hpp"
#include "velmor/bootstrap/tree_generator.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/display/output.hpp"

namespace velmor::bootstrap::socket_link::test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using velmor::testing::FakePlatform;
using velmor::testing::Reply;
using velmor::testing::TestCertificates;
using velmor::testing::WsConnection;
using velmor::testing::WsStep;

constexpr const char* kKey = "sk-test-key-123";
constexpr const char* kSessionRoute = "/api/agent/projects/{project_id}/bootstrap/session";
const std::string kOpening =
    "Creating bootstrap session...\n"
    "Scanning directory tree...\n"
    "Connecting to analysis service...\n"
    "Connected. Bootstrap agent is analyzing your codebase...\n";

Json frame(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

Json tool_call(const char* name, Json args, Json id) {
  return frame({{"type", "tool_call"}, {"name", name}, {"args", std::move(args)}, {"id", std::move(id)}});
}

class SocketLink : public ::testing::Test {
 protected:
  SocketLink() : fake_(certs_.server()), root_(tmp_.path() / "shop") {
    fs::create_directories(root_ / "src");
    write("README.md", "# Shop\n");
    write("src/app.js", "console.log('hi');\n");
    fake_.require_api_key(kKey);
    settings_.console = &console_;
    settings_.interrupted = [] { return false; };
  }

  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream out(root_ / rel, std::ios::binary);
    out << content;
  }

  // The session answer names the fake's socket, which plays `steps`.
  void script(FakePlatform& fake, std::vector<WsStep> steps, Json token = "tok-1") {
    fake.on("POST", kSessionRoute, Reply::json(200, frame({{"ws_url", fake.ws_url()}, {"token", token}})));
    fake.on_socket("/ws", std::move(steps));
  }

  bool run(FakePlatform& fake, bool refresh = false, const std::optional<Json>& clone = std::nullopt) {
    return run_bootstrap(42, kKey, fake.url(), root_, refresh, clone, settings_);
  }

  std::string output() const { return out_.str(); }
  void clear_output() { out_.str(""); }

  TestCertificates certs_;
  FakePlatform fake_;
  velmor::testing::TempDir tmp_;
  fs::path root_;
  std::ostringstream out_;
  display::output::Console console_{out_, false};
  LinkSettings settings_;
};

// ---- the argument summary --------------------------------------------------------------------

TEST(SummarizeArgs, Table) {
  const std::string sixty(60, 'a');
  const std::string sixty_one = std::string(60, 'a') + "b";
  // 61 code points of two bytes each: cut on characters, not bytes.
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "é";
  std::string wide57;
  for (int i = 0; i < 57; ++i) wide57 += "é";
  struct Case {
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Json::object(), ""},
      {frame({{"file_path", "src/app.js"}}), "file_path=src/app.js"},
      {frame({{"v", sixty}}), "v=" + sixty},
      {frame({{"v", sixty_one}}), "v=" + std::string(57, 'a') + "..."},
      {frame({{"v", wide}}), "v=" + wide57 + "..."},
      {frame({{std::string(70, 'k').c_str(), "x"}}), std::string(70, 'k') + "=x"},
      // The frame's order, not sorted.
      {frame({{"pattern", "TODO"}, {"file_pattern", "*.py"}, {"max_results", 5}}),
       "pattern=TODO, file_pattern=*.py, max_results=5"},
      {frame({{"a", nullptr}, {"b", true}, {"c", 2.5}, {"d", Json::array({1, "x"})}}),
       "a=None, b=True, c=2.5, d=[1, 'x']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(summarize_args(c.args), c.expected);
  }
  EXPECT_THROW(summarize_args(Json::array({1})), std::invalid_argument);
  EXPECT_THROW(summarize_args(Json("x")), std::invalid_argument);
}

// ---- the session request ---------------------------------------------------------------------

TEST_F(SocketLink, SessionRequestSendsKeyAndEncodedIdOnly) {
  fake_.on("POST", kSessionRoute, Reply::json(200, frame({{"ws_url", "wss://x"}, {"extra", 1}})));
  fake_.on("POST", kSessionRoute, Reply::json(200, frame({{"ws_url", "wss://y"}})));
  fake_.on("POST", "/prefix/api/agent/projects/{project_id}/bootstrap/session",
           Reply::json(200, frame({{"ws_url", "wss://z"}})));

  // Trailing slashes of the URL go; the id is text in the path, percent-encoded.
  EXPECT_EQ(create_session(fake_.url() + "//", kKey, 42, settings_),
            frame({{"ws_url", "wss://x"}, {"extra", 1}}));
  EXPECT_EQ(create_session(fake_.url(), kKey, "team a/b", settings_), frame({{"ws_url", "wss://y"}}));
  EXPECT_EQ(create_session(fake_.url() + "/prefix/", kKey, 7, settings_), frame({{"ws_url", "wss://z"}}));

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/agent/projects/42/bootstrap/session");
  EXPECT_EQ(requests[1].target, "/api/agent/projects/team%20a%2Fb/bootstrap/session");
  EXPECT_EQ(requests[1].params.at("project_id"), "team a/b");
  EXPECT_EQ(requests[2].target, "/prefix/api/agent/projects/7/bootstrap/session");
  const std::string port = std::to_string(fake_.port());
  for (const auto& request : requests) {
    EXPECT_TRUE(request.scripted);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent", "accept", "x-api-key",
                                                "content-length"}));
    EXPECT_EQ(request.header("host"), "127.0.0.1:" + port);
    EXPECT_EQ(request.header("x-api-key"), kKey);
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("content-length"), "0");
    EXPECT_EQ(request.header("user-agent")->rfind("velmor-cli/", 0), 0u);
  }
}

TEST_F(SocketLink, SessionRequestByHostName) {
  // The certificate names localhost too: SNI and host-name checks pass.
  fake_.on("POST", kSessionRoute, Reply::json(200, frame({{"ws_url", "wss://x"}})));
  const std::string url = "https://localhost:" + std::to_string(fake_.port());
  EXPECT_EQ(create_session(url, kKey, 1, settings_), frame({{"ws_url", "wss://x"}}));
}

// What each kind of failure of the session request becomes.
TEST_F(SocketLink, SessionRequestFailures) {
  FakePlatform second(certs_.server());
  second.on("POST", kSessionRoute, Reply::json(200, frame({{"ws_url", "wss://x"}})), false);
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> setup;
    std::optional<int> status;  // a status error, else a request error
    std::string text;           // the body of a status error, or the request error's text
    std::string key = kKey;
  };
  const std::vector<Case> cases = {
      {"server error",
       [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::text(500, "boom")); }, 500, "boom"},
      {"the key echoed back",
       [](FakePlatform& f) {
         f.on("POST", kSessionRoute, Reply::text(403, std::string("key ") + kKey + " is revoked"));
       },
       403, "key *** is revoked"},
      {"wrong key",
       [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::json(200, Json::object())); }, 401,
       R"({"error":"unauthorized","message":"Invalid API key"})", "sk-wrong"},
      {"redirect is not followed",
       [&](FakePlatform& f) {
         f.on("POST", kSessionRoute, Reply::redirect(second.url() + "/api/agent/projects/42/bootstrap/session"));
       },
       302, ""},
      {"not JSON", [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::text(200, "<html>")); },
       std::nullopt, "HTTP 200: unexpected answer"},
      {"not an object",
       [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::text(201, "[1, 2]")); },
       std::nullopt, "HTTP 201: unexpected answer"},
      {"closed without answer",
       [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::close_without_answer()); },
       std::nullopt, "Network error: connection closed without an answer"},
      {"over 16 MiB",
       [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::oversized(16 * 1024 * 1024 + 1)); },
       std::nullopt, "Network error: answer larger than 16777216 bytes"},
      {"too slow",
       [](FakePlatform& f) {
         f.on("POST", kSessionRoute, Reply::json(200, Json::object()).delayed(60));
       },
       std::nullopt, "Network error: timed out waiting for the answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the slow case may run into the limit; a loaded machine must not fail the others.
    // Its limit also covers connecting and the TLS handshake, which a loaded machine or the
    // thread sanitizer slows too; its answer comes far later.
    settings_.request_timeout =
        c.name == "too slow" ? std::chrono::milliseconds(8'000) : std::chrono::milliseconds(20'000);
    FakePlatform fake(certs_.server());
    fake.require_api_key(kKey);
    c.setup(fake);
    try {
      create_session(fake.url(), c.key, 42, settings_);
      ADD_FAILURE() << "no failure";
    } catch (const SessionStatusError& e) {
      ASSERT_TRUE(c.status.has_value()) << e.what();
      EXPECT_EQ(e.status(), *c.status);
      EXPECT_EQ(e.body(), c.text);
    } catch (const SessionRequestError& e) {
      ASSERT_FALSE(c.status.has_value()) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
    }
    EXPECT_EQ(fake.requests().size(), 1u);
  }
  EXPECT_TRUE(second.requests().empty());
}

TEST_F(SocketLink, SessionRequestRefusedBeforeSending) {
  const std::string port = std::to_string(fake_.port());
  struct Case {
    std::string url;
    std::string key;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, kKey, "API URL must use HTTPS: http://127.0.0.1:" + port},
      {"http://user:hunter2@127.0.0.1:" + port + "/", kKey,
       "API URL must use HTTPS: http://127.0.0.1:" + port},
      {"wss://127.0.0.1:" + port, kKey, "API URL must use HTTPS: wss://127.0.0.1:" + port},
      {"https://127.0.0.1:" + port + "?a=1", kKey, "invalid API URL: it holds a query or fragment"},
      {"not a url", kKey, "invalid API URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      create_session(c.url, c.key, 42, settings_);
      ADD_FAILURE() << "no failure";
    } catch (const SessionRequestError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  try {
    create_session(fake_.url(), "", 42, settings_);
    ADD_FAILURE() << "no failure";
  } catch (const SessionStatusError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.body(), "no API key configured");
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SocketLink, SessionRequestChecksTheCertificate) {
  struct Case {
    std::string name;
    velmor::testing::TlsIdentity identity;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"signed by an unknown authority", TestCertificates::untrusted(),
       "unable to get local issuer certificate"},
      {"made for another host", certs_.issue({"DNS:other.example"}), "IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake(c.identity);
    fake.on("POST", kSessionRoute, Reply::json(200, Json::object()), false);
    try {
      create_session(fake.url(), kKey, 42, settings_);
      ADD_FAILURE() << "no failure";
    } catch (const SessionRequestError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Network error: TLS certificate of 127.0.0.1 not trusted: " + c.reason);
    }
    EXPECT_TRUE(fake.requests().empty());
  }
  // A host name that the certificate does not carry.
  FakePlatform other(certs_.issue({"DNS:other.example"}));
  try {
    create_session("https://localhost:" + std::to_string(other.port()), kKey, 42, settings_);
    ADD_FAILURE() << "no failure";
  } catch (const SessionRequestError& e) {
    EXPECT_EQ(std::string(e.what()), "Network error: TLS certificate of localhost not trusted: hostname mismatch");
  }
}

TEST_F(SocketLink, SessionRequestToAClosedPort) {
  std::uint16_t port = 0;
  {
    FakePlatform gone(certs_.server());
    port = gone.port();
  }
  try {
    create_session("https://127.0.0.1:" + std::to_string(port), kKey, 42, settings_);
    ADD_FAILURE() << "no failure";
  } catch (const SessionRequestError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Network error: cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  }
}

// ---- a whole run -----------------------------------------------------------------------------

TEST_F(SocketLink, CompleteRunAnswersEachToolCall) {
  script(fake_, {
                    WsStep::receive("bootstrap_init"),
                    WsStep::send(tool_call("read_file", frame({{"file_path", "README.md"}}), "c1")),
                    WsStep::receive("tool_result"),
                    WsStep::send(frame({{"type", "progress"}, {"phase", "scan"}, {"message", "Reading files"}})),
                    WsStep::send(frame({{"type", "progress"}, {"phase", "map"}, {"message", ""}, {"detail", "Mapping"}})),
                    WsStep::send(tool_call("write_state", frame({{"content", "architecture: {}"}}), 7)),
                    WsStep::receive("tool_result"),
                    WsStep::send(frame({{"type", "tool_call"}, {"name", "list_directory"}})),
                    WsStep::receive("tool_result"),
                    WsStep::send(frame({{"type", "complete"},
                                        {"state_written", true},
                                        {"map_written", 1},
                                        {"rules_written", "yes"}})),
                });
  // The tree as the run sees it: after the runner made the cache folder, before any write.
  const tool_runner::ToolRunner runner(root_);
  const std::string tree = tree_generator::generate_directory_tree(root_, 4);
  EXPECT_TRUE(run(fake_));
  EXPECT_EQ(output(), kOpening +
                          "  read_file(file_path=README.md)\n"
                          "  scan Reading files\n"
                          "  map Mapping\n"
                          "  write_state(content=architecture: {})\n"
                          "  list_directory()\n"
                          "\n"
                          "Bootstrap complete!\n"
                          "  .velmorstate written\n"
                          "  .zozidazez written\n"
                          "  .ruzizorezed written\n");

  const auto sockets = fake_.sockets();
  ASSERT_EQ(sockets.size(), 1u);
  const WsConnection& socket = sockets[0];
  EXPECT_TRUE(socket.violations.empty()) << socket.violations.front();
  EXPECT_TRUE(socket.script_finished);
  EXPECT_TRUE(socket.client_closed);
  EXPECT_EQ(socket.client_close_code, 1000);
  EXPECT_FALSE(socket.upgrade.header("sec-websocket-protocol").has_value());
  ASSERT_EQ(socket.messages.size(), 4u);

  Json init = Json::object();
  init["type"] = "bootstrap_init";
  init["project_id"] = 42;
  init["directory_tree"] = tree;
  init["token"] = "tok-1";
  EXPECT_EQ(socket.messages[0], base::dump_json(init, base::JsonStyle::spaced));

  auto result = [](Json id, std::string text) {
    return frame({{"type", "tool_result"}, {"id", std::move(id)}, {"result", std::move(text)}});
  };
  EXPECT_EQ(socket.messages[1], base::dump_json(result("c1", runner.read_file("README.md")),
                                                base::JsonStyle::spaced));
  EXPECT_EQ(socket.message_json(2), result(7, runner.write_state("architecture: {}")));
  EXPECT_EQ(socket.message_json(3), result("", runner.list_directory(".")));
  EXPECT_EQ(tmp_.read("shop/.velmor/.platform/velmorstate.yaml"), "architecture: {}");
}

// Every way the conversation can end, with what it prints after the "Connected." line.
TEST_F(SocketLink, WaysTheConversationEnds) {
  const std::string pad_frame = [] {
    std::string text = R"({"type": "noise", "pad": ")";
    const std::string end = "\"}";
    text += std::string(MAX_MESSAGE_BYTES - text.size() - end.size(), 'p');
    return text + end;
  }();
  const Json complete = frame({{"type", "complete"}});
  struct Case {
    std::string name;
    std::vector<WsStep> steps;
    bool result;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"complete, nothing written",
       {WsStep::receive(), WsStep::send(complete)},
       true,
       "\nBootstrap complete!\n"},
      {"complete, not stored on the platform",
       {WsStep::receive(),
        WsStep::send(frame({{"type", "complete"},
                            {"state_written", true},
                            {"persisted", false},
                            {"persist_failures", Json::array({"map", "rules"})}}))},
       true,
       "\nBootstrap complete!\n  .velmorstate written\n\n"
       "Warning: could not sync map, rules to velmor servers; they are kept here. Run velmor state "
       "bootstrap --refresh to try again.\n"},
      {"timeout without message",
       {WsStep::receive(), WsStep::send(frame({{"type", "timeout"}}))},
       false,
       "\nSession timed out\n"},
      {"timeout with message",
       {WsStep::receive(), WsStep::send(frame({{"type", "timeout"}, {"message", "Out of time"}}))},
       false,
       "\nOut of time\n"},
      {"error without message",
       {WsStep::receive(), WsStep::send(frame({{"type", "error"}}))},
       false,
       "\nBootstrap error: Unknown error\n"},
      {"error text with markup prints literally",
       {WsStep::receive(),
        WsStep::send(frame({{"type", "error"}, {"message", "[bold]no[/bold]"}}))},
       false,
       "\nBootstrap error: [bold]no[/bold]\n"},
      {"normal close right after init", {WsStep::receive(), WsStep::close()}, false, ""},
      {"close with an error code",
       {WsStep::receive(), WsStep::close(1011, "boom")},
       false,
       "WebSocket error: connection closed with code 1011: boom\n"},
      {"connection cut",
       {WsStep::receive(), WsStep::drop()},
       false,
       "WebSocket error: connection closed without a close frame\n"},
      {"frame not JSON",
       {WsStep::receive(), WsStep::send_text("hello")},
       false,
       "WebSocket error: a frame is not valid JSON\n"},
      {"frame not an object",
       {WsStep::receive(), WsStep::send_text("[1, 2]")},
       false,
       "WebSocket error: a frame is not a JSON object\n"},
      {"frame over 10 MiB",
       {WsStep::receive(), WsStep::send_text(std::string(MAX_MESSAGE_BYTES + 1, ' '))},
       false,
       "WebSocket error: incoming message larger than 10485760 bytes\n"},
      {"frame of exactly 10 MiB, unknown types, a binary frame",
       {WsStep::receive(), WsStep::send_text(pad_frame), WsStep::send(frame({{"phase", "x"}})),
        WsStep::send(frame({{"type", 5}})), WsStep::send_binary(base::dump_json(complete))},
       true,
       "\nBootstrap complete!\n"},
      {"JSON with bad UTF-8 is decoded with replacement",
       {WsStep::receive(),
        WsStep::send_binary("{\"type\": \"progress\", \"phase\": \"p\", \"message\": \"a\xff\"}"),
        WsStep::send(frame({{"type", "progress"}, {"phase", "q"}, {"message", "\xed\xb0\x80"}})),
        WsStep::send_text(R"({"type": "progress", "phase": "r", "message": "b\udc80"})"),
        WsStep::send(complete)},
       true,
       "  p a\xef\xbf\xbd\n  q \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n  r "
       "b\xef\xbf\xbd\n\nBootstrap complete!\n"},
      {"a text message that is not UTF-8 breaks the protocol",
       {WsStep::receive(), WsStep::send_text("{\"type\": \"progress\", \"message\": \"a\xff\"}")},
       false,
       "WebSocket error: The WebSocket frame payload was not valid utf8\n"},
      {"arguments that are not an object",
       {WsStep::receive(), WsStep::send(tool_call("read_file", Json::array({"README.md"}), 1))},
       false,
       "WebSocket error: tool arguments are not an object\n"},
      {"tool failures go back to the agent",
       {WsStep::receive(), WsStep::send(tool_call("Read_File", Json::object(), 1)),
        WsStep::receive("tool_result"),
        WsStep::send(tool_call("read_file", frame({{"file_path", "nope.txt"}}), 2)),
        WsStep::receive("tool_result"), WsStep::send(complete)},
       true,
       "  Read_File()\n  read_file(file_path=nope.txt)\n\nBootstrap complete!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake(certs_.server());
    script(fake, c.steps);
    clear_output();
    EXPECT_EQ(run(fake), c.result);
    EXPECT_EQ(output(), kOpening + c.tail);
    const auto sockets = fake.sockets();
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_TRUE(sockets[0].violations.empty());
    EXPECT_EQ(sockets[0].message_json(0)["type"], "bootstrap_init");
  }
}

TEST_F(SocketLink, ToolFailureTextReachesTheAgent) {
  script(fake_, {WsStep::receive(), WsStep::send(tool_call("Read_File", Json::object(), 1)),
                 WsStep::receive(), WsStep::send(tool_call("grep_search", Json::object(), 2)),
                 WsStep::receive(), WsStep::send(frame({{"type", "complete"}}))});
  EXPECT_TRUE(run(fake_));
  const auto sockets = fake_.sockets();
  ASSERT_EQ(sockets.size(), 1u);
  ASSERT_EQ(sockets[0].messages.size(), 3u);
  EXPECT_EQ(sockets[0].message_json(1)["result"], "Unknown tool: Read_File");
  EXPECT_EQ(sockets[0].message_json(2)["result"],
            "Missing required argument 'pattern' for tool 'grep_search'");
}

TEST_F(SocketLink, SessionTimeLimit) {
  settings_.session_timeout = std::chrono::milliseconds(300);
  // The fake answers nothing after the init frame and reads on until the client closes.
  script(fake_, {WsStep::receive()});
  EXPECT_FALSE(run(fake_));
  EXPECT_EQ(output(), kOpening + "Bootstrap timed out after 10 minutes.\n");
  const auto sockets = fake_.sockets();
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_TRUE(sockets[0].client_closed);
  EXPECT_EQ(sockets[0].client_close_code, 1000);
}

// Runs that end before any socket opens.
TEST_F(SocketLink, EndsBeforeTheSocket) {
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> setup;
    std::string tail;  // after "Creating bootstrap session..."
  };
  const std::vector<Case> cases = {
      {"status error", [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::text(503, "down\nfor now")); },
       "Failed to create session: 503 down\nfor now\n"},
      {"wrong key", [](FakePlatform& f) { f.require_api_key("sk-other"); f.on("POST", kSessionRoute, Reply::json(200, Json::object())); },
       "Failed to create session: 401 {\"error\":\"unauthorized\",\"message\":\"Invalid API key\"}\n"},
      {"not JSON", [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::text(200, "ok")); },
       "Failed to create session: HTTP 200: unexpected answer\n"},
      {"the key echoed back",
       [](FakePlatform& f) {
         f.on("POST", kSessionRoute, Reply::json(403, Json{{"message", std::string("key ") + kKey + " is revoked"}}));
       },
       "Failed to create session: 403 {\"message\":\"key *** is revoked\"}\n"},
      {"no ws_url", [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::json(200, frame({{"token", "t"}}))); },
       "Server did not return a WebSocket URL.\n"},
      {"empty ws_url", [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::json(200, frame({{"ws_url", ""}}))); },
       "Server did not return a WebSocket URL.\n"},
      {"null ws_url", [](FakePlatform& f) { f.on("POST", kSessionRoute, Reply::json(200, frame({{"ws_url", nullptr}}))); },
       "Server did not return a WebSocket URL.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake(certs_.server());
    c.setup(fake);
    clear_output();
    EXPECT_FALSE(run(fake));
    EXPECT_EQ(output(), "Creating bootstrap session...\n" + c.tail);
    EXPECT_TRUE(fake.sockets().empty());
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// Which socket URLs the client opens.
TEST_F(SocketLink, SocketUrls) {
  const std::string port = std::to_string(fake_.port());
  struct Case {
    std::string name;
    Json ws_url;
    bool scripted;
    bool result;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"plain ws:// to this machine", "ws://127.0.0.1:" + port + "/ws", true, true,
       "\nBootstrap complete!\n"},
      {"wss:// by host name", "wss://localhost:" + port + "/ws", true, true, "\nBootstrap complete!\n"},
      {"plain ws:// elsewhere", "ws://example.invalid/ws", false, false,
       "WebSocket error: refusing an unencrypted WebSocket to example.invalid: wss:// is required\n"},
      {"not a socket URL", "https://127.0.0.1:" + port + "/ws", false, false,
       "WebSocket error: invalid WebSocket URL\n"},
      {"not a text", 5, false, false, "WebSocket error: the WebSocket URL is not a text\n"},
      {"no script at the path", "wss://127.0.0.1:" + port + "/other", false, false,
       "WebSocket error: server rejected WebSocket connection: HTTP 404\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("POST", kSessionRoute, Reply::json(200, frame({{"ws_url", c.ws_url}})));
    if (c.scripted) fake_.on_socket("/ws", {WsStep::receive(), WsStep::send(frame({{"type", "complete"}}))});
    clear_output();
    EXPECT_EQ(run(fake_), c.result);
    const std::string connected = c.result ? kOpening : kOpening.substr(0, kOpening.rfind("Connected."));
    EXPECT_EQ(output(), connected + c.tail);
  }
  const auto sockets = fake_.sockets();
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0].message_json(0)["token"], "");
}

TEST_F(SocketLink, RefreshSendsTheExistingState) {
  const fs::path state = root_ / ".velmor/.platform/velmorstate.yaml";
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool refresh;
    std::string first_line;  // before "Creating bootstrap session..."
    std::optional<std::string> existing_state;
  };
  const std::vector<Case> cases = {
      {"state present", [&] { write(".velmor/.platform/velmorstate.yaml", "architecture:\n  a: 1\n"); },
       true, "Loaded existing state for refresh...\n", "architecture:\n  a: 1\n"},
      {"state present, no refresh", [&] { write(".velmor/.platform/velmorstate.yaml", "x: 1\n"); }, false,
       "", std::nullopt},
      {"empty state", [&] { write(".velmor/.platform/velmorstate.yaml", ""); }, true,
       "Loaded existing state for refresh...\n", std::nullopt},
      {"no state file", [&] { fs::remove(state); }, true, "", std::nullopt},
      {"state not UTF-8", [&] { write(".velmor/.platform/velmorstate.yaml", "a: \xff\xfe\n"); }, true,
       "Could not read existing state, bootstrapping from scratch\n", std::nullopt},
      {"state is a FIFO",
       [&] {
         fs::remove(state);
         ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
       },
       true, "Could not read existing state, bootstrapping from scratch\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(state.parent_path());
    c.setup();
    FakePlatform fake(certs_.server());
    script(fake, {WsStep::receive(), WsStep::send(frame({{"type", "complete"}}))});
    clear_output();
    EXPECT_TRUE(run(fake, c.refresh));
    EXPECT_EQ(output(), c.first_line + kOpening + "\nBootstrap complete!\n");
    const Json init = fake.sockets().at(0).message_json(0);
    EXPECT_EQ(init.contains("existing_state"), c.existing_state.has_value());
    if (c.existing_state) {
      EXPECT_EQ(init["existing_state"], *c.existing_state);
    }
    fs::remove(state);
  }
}

TEST_F(SocketLink, CloneContextIsSentOnlyWhenSet) {
  const Json context = frame({{"source_project_id", 9}, {"branch", "main"}});
  for (const Json& clone : {context, Json::object()}) {
    SCOPED_TRACE(clone.dump());
    FakePlatform fake(certs_.server());
    script(fake, {WsStep::receive(), WsStep::send(frame({{"type", "complete"}}))}, nullptr);
    EXPECT_TRUE(run_bootstrap("p-1", kKey, fake.url(), root_, false, clone, settings_));
    const Json init = fake.sockets().at(0).message_json(0);
    std::vector<std::string> keys;
    for (const auto& [key, value] : init.items()) keys.push_back(key);
    if (clone.empty()) {
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "project_id", "directory_tree", "token"}));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "project_id", "directory_tree", "token",
                                                "clone_context"}));
      EXPECT_EQ(init["clone_context"], context);
    }
    EXPECT_EQ(init["project_id"], "p-1");
    EXPECT_EQ(init["token"], "");
    EXPECT_EQ(fake.requests().at(0).target, "/api/agent/projects/p-1/bootstrap/session");
  }
}

TEST_F(SocketLink, InterruptPassesThrough) {
  // Ctrl-C "arrives" once the agent's write landed: the run stops where it waits next.
  const fs::path state = root_ / ".velmor/.platform/velmorstate.yaml";
  settings_.interrupted = [&] { return fs::exists(state); };
  script(fake_, {WsStep::receive(), WsStep::send(tool_call("write_state", frame({{"content", "a: 1"}}), 1)),
                 WsStep::receive(), WsStep::send(frame({{"type", "complete"}}))});
  EXPECT_THROW(run(fake_), cli::Interrupted);
  EXPECT_EQ(output(), kOpening + "  write_state(content=a: 1)\n");

  // Before the session request, nothing reaches the platform.
  FakePlatform quiet(certs_.server());
  settings_.interrupted = [] { return true; };
  clear_output();
  EXPECT_THROW(run(quiet), cli::Interrupted);
  EXPECT_EQ(output(), "Creating bootstrap session...\n");
  EXPECT_TRUE(quiet.requests().empty());
}

TEST_F(SocketLink, RepositoryThatCannotHoldTheCache) {
  write(".velmor", "a plain file where the folder belongs");
  EXPECT_FALSE(run(fake_));
  EXPECT_EQ(output().rfind("Could not prepare the repository for the bootstrap: ", 0), 0u) << output();
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace velmor::bootstrap::socket_link::test
