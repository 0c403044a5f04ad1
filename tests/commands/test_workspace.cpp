// The `workspace` group end to end: the real binary with a temporary HOME.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_lines.hpp"
#include "support/harness.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/display/output.hpp"

namespace {

namespace fs = std::filesystem;
namespace output = velmor::display::output;
using velmor::base::Json;
using velmor::testing::RunResult;
using velmor::testing::Sandbox;
using velmor::testing::success_line;

class WorkspaceGroup : public ::testing::Test {
 protected:
  WorkspaceGroup() : repo_(fs::canonical(box_.repo()).string()) {}

  fs::path config_file() const { return box_.home() / ".velmor" / "config.yaml"; }

  void write_config(const std::string& yaml) const {
    fs::create_directories(config_file().parent_path());
    std::ofstream(config_file()) << yaml;
  }

  Json stored() const { return velmor::base::load_yaml_mapping_file(config_file()).value_or(Json()); }

  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), "workspace");
    return box_.run(args);
  }

  // The `data` of a one-line envelope.
  static Json data_of(const RunResult& r) {
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    const Json envelope = Json::parse(r.out);
    EXPECT_EQ(envelope.at("v"), 1);
    return envelope.at("data");
  }

  Sandbox box_;
  std::string repo_;
};

TEST_F(WorkspaceGroup, EmptyListInBothForms) {
  for (const char* config : {"", "api_key: k\n"}) {
    if (*config != '\0') write_config(config);
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"show"}}) {
      const RunResult r = run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "No workspaces yet. Add one with velmor workspace add <path>.\n");
    }
    const RunResult j = run({"show", "--json"});
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.out, "{\"v\":1,\"data\":{\"workspaces\":[]}}\n");
  }
  EXPECT_FALSE(fs::exists(config_file()) && stored().contains("workspaces"));
}

TEST_F(WorkspaceGroup, ShowListsTheUnionInOrder) {
  write_config(
      "workspaces:\n- /B\n- /A\n- 7\n- /B\nprojects:\n  /C: '7'\n  /A: '3'\n  /E: ''\n");
  const RunResult j = run({"show", "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out,
            "{\"v\":1,\"data\":{\"workspaces\":[{\"path\":\"/B\",\"project_id\":null},"
            "{\"path\":\"/A\",\"project_id\":\"3\"},{\"path\":\"/C\",\"project_id\":\"7\"},"
            "{\"path\":\"/E\",\"project_id\":\"\"}]}}\n");
  const RunResult t = run({});
  EXPECT_EQ(t.status, 0) << t.err;
  // TERM=dumb: a terminal that cannot draw boxes gets them in ASCII.
  EXPECT_EQ(t.out,
            "     Workspaces\n"
            "+------+------------+\n"
            "| Path | Project ID |\n"
            "+======+============+\n"
            "| /B   |            |\n"
            "| /A   |          3 |\n"
            "| /C   |          7 |\n"
            "| /E   |            |\n"
            "+------+------------+\n");
}

TEST_F(WorkspaceGroup, PathsPrintLiterally) {
  write_config("workspaces:\n- /x/[bold]y[/bold]\n");
  const RunResult t = run({"show"});
  EXPECT_NE(t.out.find("/x/[bold]y[/bold]"), std::string::npos) << t.out;
}

TEST_F(WorkspaceGroup, AddStoresTheResolvedFolderOnceAndKeepsOtherKeys) {
  write_config(
      "api_key: sk-keep\napi_url: https://example.test\ncredential_scope: user\n"
      "projects:\n  " + repo_ + "/mapped: '9'\n  /other: '5'\nworkspaces:\n- 12\n");
  box_.write("app/.keep", "");
  box_.write("mapped/.keep", "");
  fs::create_directory_symlink(box_.repo() / "app", box_.repo() / "alias");

  // Every form of one folder lands as the same resolved text; the line repeats each time.
  for (const char* form : {"app", "./app/", "alias", "mapped/../app"}) {
    SCOPED_TRACE(form);
    const RunResult r = run({"add", form});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, success_line("Workspace registered: " + repo_ + "/app"));
  }
  EXPECT_EQ(stored().at("workspaces"), Json::parse("[12,\"" + repo_ + "/app\"]"));

  // A folder mapped only under projects is still registered and moves to the registered part.
  const RunResult j = run({"add", "mapped", "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.err, "");
  const Json expected_list = Json::parse(
      "[{\"path\":\"" + repo_ + "/app\",\"project_id\":null},{\"path\":\"" + repo_ +
      "/mapped\",\"project_id\":\"9\"},{\"path\":\"/other\",\"project_id\":\"5\"}]");
  EXPECT_EQ(data_of(j).at("workspaces"), expected_list);

  // Again with --json: nothing written, the whole union printed.
  const std::string before = box_.read("../home/.velmor/config.yaml");
  const RunResult again = run({"add", ".", "--json"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(data_of(again).at("workspaces").size(), 4U);
  EXPECT_EQ(data_of(again).at("workspaces").at(2), Json::parse("{\"path\":\"" + repo_ + "\",\"project_id\":null}"));
  const RunResult repeat = run({"add", "."});
  EXPECT_EQ(repeat.status, 0) << repeat.err;

  const Json config = stored();
  EXPECT_EQ(config.at("api_key"), "sk-keep");
  EXPECT_EQ(config.at("api_url"), "https://example.test");
  EXPECT_EQ(config.at("credential_scope"), "user");
  EXPECT_EQ(config.at("projects"), Json::parse("{\"" + repo_ + "/mapped\":\"9\",\"/other\":\"5\"}"));
  EXPECT_EQ(config.at("workspaces"),
            Json::parse("[12,\"" + repo_ + "/app\",\"" + repo_ + "/mapped\",\"" + repo_ + "\"]"));
}

// `remove` takes a folder off the registered ones (one gone from the disk too), keeps every
// other key, and says when the folder stays listed through its link to a project.
TEST_F(WorkspaceGroup, RemoveTakesAFolderOffAndSaysWhatKeepsItListed) {
  write_config("api_key: sk-keep\nprojects:\n  " + repo_ + "/mapped: '9'\nworkspaces:\n- 12\n- " +
               repo_ + "/app\n- /gone/away\n- " + repo_ + "/mapped\n");
  box_.write("app/.keep", "");
  box_.write("mapped/.keep", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"remove", "app"}, 0, success_line("Workspace removed: " + repo_ + "/app"), ""},
      {{"remove", "/gone/away"}, 0, success_line("Workspace removed: /gone/away"), ""},
      {{"remove", "app"},
       1,
       "",
       output::render_status(output::Status::error, repo_ + "/app is not a registered workspace.",
                             false) +
           "\n"},
      {{"remove", "mapped"},
       0,
       success_line("Workspace removed: " + repo_ + "/mapped") +
           velmor::testing::info_line(
               "Still listed: it stays listed while it is linked to project 9 (velmor setup "
               "project --unlink there takes the link out)."),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(stored().at("workspaces"), Json::parse("[12]"));
  EXPECT_EQ(stored().at("api_key"), "sk-keep");
  // --json prints the list as it now stands, or nothing when there was nothing to remove.
  const RunResult listed = run({"add", "app"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(data_of(run({"remove", "app", "--json"})).at("workspaces"),
            Json::parse("[{\"path\":\"" + repo_ + "/mapped\",\"project_id\":\"9\"}]"));
  const RunResult none = run({"remove", "app", "--json"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
}

TEST_F(WorkspaceGroup, AddRefusesWhatIsNotAFolder) {
  box_.write("file.txt", "x");
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"nowhere", "Invalid value for 'PATH': Directory 'nowhere' does not exist."},
      {"file.txt", "Invalid value for 'PATH': Directory 'file.txt' is a file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = run({"add", c.path, "--json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("Error: ") + c.message + "\n"), std::string::npos) << r.err;
  }
  const RunResult missing = run({"add"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("Error: Missing argument 'PATH'.\n"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(WorkspaceGroup, AddLeavesAConfigurationItCannotExtendAlone) {
  const struct {
    const char* config;
    std::string message;
  } cases[] = {
      {"api_key: [unclosed\n", "\u2717 "},
      {"api_key: k\nworkspaces: /somewhere\n", "\u2717 'workspaces' in " + config_file().string() +
                                                   " is not a list; nothing was changed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    write_config(c.config);
    const RunResult r = run({"add", "."});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    std::ifstream in(config_file());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.config);
  }
}

TEST_F(WorkspaceGroup, HelpPages) {
  const RunResult group = run({"--help"});
  EXPECT_EQ(group.status, 0);
  EXPECT_NE(group.out.find("  Manage the folders this machine works in.\n"), std::string::npos) << group.out;
  EXPECT_NE(group.out.find("  add     Register a folder as a workspace.\n"
                           "  remove  Take a folder off the workspaces.\n"
                           "  show    Show every folder velmor knows about on this machine.\n"),
            std::string::npos)
      << group.out;
  EXPECT_EQ(group.out.find("--json"), std::string::npos);

  const RunResult show = run({"show", "--help"});
  EXPECT_NE(show.out.find("  Show every folder velmor knows about on this machine.\n\n"
                          "  Includes folders with no velmor project \u2014 those show an empty Project ID.\n\n"
                          "  Examples:\n      velmor workspace\n      velmor workspace show --json\n"),
            std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("  --json      Print the list as JSON: {\"v\": 1, \"data\": {...}}.\n"),
            std::string::npos);

  const RunResult add = run({"add", "--help"});
  EXPECT_NE(add.out.find("Usage: velmor workspace add [OPTIONS] PATH\n"), std::string::npos) << add.out;
  EXPECT_NE(
      add.out.find("  Adding a folder already known changes nothing and prints the list as it is.\n"
                   "  A folder linked to a project is recorded here too, so that it stays listed\n"
                   "  if the link goes.\n\n"
                   "  Examples:\n      velmor workspace add ~/code/my-app\n"
                   "      velmor workspace add . --json\n"),
      std::string::npos)
      << add.out;
  EXPECT_NE(add.out.find("  --json      Print the list as JSON: {\"v\": 1, \"data\": {...}}.\n"),
            std::string::npos);
}

TEST_F(WorkspaceGroup, ConcurrentAddsAllStick) {
  // Each add is a locked load-change-save of the whole file: none may lose another's entry,
  // and none reports success for an entry that is not there.
  write_config("api_key: k-1\nother: kept\n");
  constexpr int kWriters = 12;
  std::vector<std::string> folders;
  for (int i = 0; i < kWriters; ++i) {
    const fs::path folder = box_.repo() / ("w" + std::to_string(i));
    fs::create_directories(folder);
    folders.push_back(fs::canonical(folder).string());
  }
  std::vector<RunResult> results(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = run({"add", folders[static_cast<std::size_t>(i)]}); });
  }
  for (std::thread& writer : writers) writer.join();
  for (const RunResult& r : results) EXPECT_EQ(r.status, 0) << r.err;
  const Json config = stored();
  ASSERT_TRUE(config.contains("workspaces")) << config.dump();
  std::vector<std::string> registered;
  for (const Json& entry : config.at("workspaces")) registered.push_back(entry.get<std::string>());
  std::sort(registered.begin(), registered.end());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(registered, folders);
  EXPECT_EQ(config.at("api_key"), "k-1");
  EXPECT_EQ(config.at("other"), "kept");
}

}  // namespace
