// The outbox of commit records against the fake platform: queued privately, sent oldest first,
// each taken once (a 5xx leaves it for the next send, a 409 counts as taken), a file cut short
// written anew from the commit's note.

#include "velmor/services/record/record_outbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "services/record_fixture.hpp"
#include "support/fake_platform.hpp"
#include "support/test_certificates.hpp"
#include "velmor/base/json.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/record/commit_record.hpp"

namespace velmor::services::record_outbox {
namespace {

namespace fs = std::filesystem;
using base::Json;
using commit_record::Record;
using testing::FakePlatform;
using testing::Reply;
using testing::TestCertificates;
using testing::records::RecordRepo;

constexpr const char* kOutboxKey = "sk-outbox";

class Outbox : public ::testing::Test {
 protected:
  Outbox() {
    fake_.require_api_key(kOutboxKey);
    repo_.box.write(".velmor/.platform/config.yaml", "project_id: 42\n");
    repo_.env.set("VELMOR_API_URL", fake_.url());
    repo_.env.set("VELMOR_API_KEY", std::string(kOutboxKey));
    repo_.commit("base.txt");
  }

  // A commit whose record is queued, queued at `second` seconds past the epoch.
  Record queued(const std::string& file, std::int64_t second) {
    const Record record = repo_.vouching(repo_.commit(file));
    EXPECT_TRUE(enqueue(root(), record.commit, record.to_line()));
    fs::last_write_time(file_of(record.commit),
                        fs::file_time_type::clock::from_sys(
                            std::chrono::sys_seconds(std::chrono::seconds(second))));
    return record;
  }

  // What is sent, not how fast: the bound a hook gives the send is far longer than the test's
  // few posts take, but a loaded machine may spend it on the handshakes alone.
  SendReport send() const { return send_waiting(root(), std::chrono::minutes(2)); }

  fs::path root() const { return repo_.box.repo(); }
  fs::path file_of(const std::string& commit) const {
    return paths::outbox_dir(root()) / (commit + ".json");
  }
  // The commits of the posts the fake received, in order.
  std::vector<std::string> posted() const {
    std::vector<std::string> commits;
    for (const testing::Request& request : fake_.requests()) {
      EXPECT_EQ(request.path, "/api/agent/projects/42/changes");
      commits.push_back(request.json ? (*request.json)["data"]["commit"].get<std::string>() : "");
    }
    return commits;
  }

  TestCertificates certs_;
  FakePlatform fake_{certs_.server()};
  RecordRepo repo_;
};

// 5xx then 2xx: each record is taken once, the oldest first; the platform down stops the send
// and leaves the rest waiting, said once.
TEST_F(Outbox, EachRecordIsSentOnceOldestFirst) {
  const Record newer = queued("b.txt", 2'000'000'000);
  const Record older = queued("a.txt", 1'900'000'000);
  struct stat folder {};
  ASSERT_EQ(::stat(paths::outbox_dir(root()).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  struct stat file {};
  ASSERT_EQ(::stat(file_of(older.commit).c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(waiting(root()).count, 2u);
  EXPECT_EQ(waiting(root()).since, "2030-03-17T17:46:40Z");

  fake_.on("POST", testing::CHANGES_ROUTE, Reply::json(503, Json{{"message", "down"}}));
  SendReport first = send();
  EXPECT_EQ(first.sent, 0u);
  EXPECT_EQ(first.left, 2u);
  EXPECT_EQ(first.problem, "HTTP 503: down");

  fake_.on("POST", testing::CHANGES_ROUTE, Reply::json(201, Json::object()));
  fake_.on("POST", testing::CHANGES_ROUTE, Reply::json(409, Json{{"error", "already have it"}}));
  const SendReport second = send();
  EXPECT_EQ(second.sent, 2u);
  EXPECT_EQ(second.left, 0u);
  EXPECT_FALSE(second.problem);
  EXPECT_EQ(posted(), (std::vector<std::string>{older.commit, older.commit, newer.commit}));
  EXPECT_EQ(fake_.requests().back().json, Json::parse(newer.to_line()));
  EXPECT_EQ(fake_.requests().back().header("x-api-key"), std::optional<std::string>(kOutboxKey));
  EXPECT_EQ(waiting(root()).count, 0u);
  EXPECT_EQ(send().sent, 0u);
  EXPECT_EQ(fake_.requests().size(), 3u);
}

// A file cut short by a kill is written anew from the commit's note and sent; without a note it
// is dropped and said in the hooks log. What the platform refuses for good is dropped too.
TEST_F(Outbox, AFileCutShortIsRebuiltFromTheNoteOrDropped) {
  const Record noted = queued("a.txt", 1'900'000'000);
  ASSERT_TRUE(commit_record::write_note(root(), noted));
  repo_.box.write(file_of(noted.commit).lexically_relative(root()).string(), R"({"v":1,"da)");
  const Record lost = queued("b.txt", 1'900'000'001);
  repo_.box.write(file_of(lost.commit).lexically_relative(root()).string(), "");
  const Record refused = queued("c.txt", 1'900'000'002);
  fake_.on("POST", testing::CHANGES_ROUTE, Reply::json(200, Json::object()));
  fake_.on("POST", testing::CHANGES_ROUTE, Reply::json(422, Json{{"detail", "bad record"}}));

  const SendReport report = send();
  EXPECT_EQ(report.sent, 1u);
  EXPECT_EQ(report.dropped, 2u);
  EXPECT_EQ(report.left, 0u);
  EXPECT_EQ(posted(), (std::vector<std::string>{noted.commit, refused.commit}));
  EXPECT_EQ(fake_.requests()[0].json, Json::parse(noted.to_line()));
  const std::string log = repo_.box.read(".velmor/.platform/hooks.log");
  EXPECT_NE(log.find("the queued record of commit " + lost.commit.substr(0, 7) +
                     " could not be read and was dropped"),
            std::string::npos);
  EXPECT_NE(log.find("the platform refused the record of commit " + refused.commit.substr(0, 7) +
                     ": HTTP 422: bad record"),
            std::string::npos);
}

// Without a key, a linked project or with records kept home, nothing is sent, nothing is asked of
// the platform, and the records wait.
TEST_F(Outbox, NothingLeavesWithoutADestination) {
  queued("a.txt", 1'900'000'000);
  const struct {
    const char* name;
    const char* config;
    std::optional<std::string> key;
  } cases[] = {
      {"no key", "project_id: 42\n", std::nullopt},
      {"no project", "agents: []\n", std::string(kOutboxKey)},
      {"kept home", "project_id: 42\nshare: false\n", std::string(kOutboxKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo_.box.write(".velmor/.platform/config.yaml", c.config);
    repo_.env.set("VELMOR_API_KEY", c.key);
    EXPECT_FALSE(destination(root()));
    const SendReport report = send();
    EXPECT_EQ(report.left, 1u);
    EXPECT_FALSE(report.problem);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace velmor::services::record_outbox
