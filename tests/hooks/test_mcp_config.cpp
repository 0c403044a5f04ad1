#include "velmor/hooks/mcp_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace velmor::hooks::mcp_config {
namespace {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

class McpConfig : public ::testing::Test {
 protected:
  std::string read(const std::string& rel) const { return dir_.read(rel); }
  bool exists(const std::string& rel) const { return fs::exists(dir_.path() / rel); }
  Registration add(const std::vector<std::string>& agents) const {
    return register_server(dir_.path(), agents);
  }

  TempDir dir_;
};

// A fresh file of each agent, as that agent reads its project's servers.
TEST_F(McpConfig, WritesEachAgentsOwnFile) {
  const Registration done =
      add({"claude-code", "codex", "gemini-cli", "opencode", "cursor", "windsurf", "claude-code"});
  EXPECT_TRUE(done.problems.empty());
  ASSERT_EQ(done.files.size(), 5u);  // windsurf reads no project file; the repeat counts once
  for (const FileOutcome& file : done.files) {
    EXPECT_TRUE(file.created && file.changed) << file.path;
    EXPECT_EQ(file.user_servers, 0u);
  }
  EXPECT_EQ(read(".mcp.json"),
            "{\n  \"mcpServers\": {\n    \"velmor\": {\n      \"type\": \"stdio\",\n      "
            "\"command\": \"velmor\",\n"
            "      \"args\": [\n        \"mcp\",\n        \"serve\",\n        \"--agent\",\n       "
            " \"claude-code\"\n"
            "      ]\n    }\n  }\n}\n");
  EXPECT_EQ(read(".codex/config.toml"),
            "[mcp_servers.velmor]\ncommand = \"velmor\"\nargs = [\"mcp\", \"serve\", \"--agent\", "
            "\"codex-cli\"]\n");
  EXPECT_EQ(
      base::parse_json(read(".gemini/settings.json")),
      base::parse_json(
          R"({"mcpServers": {"velmor": {"command": "velmor", "args": ["mcp", "serve", "--agent", "gemini-cli"]}}})"));
  EXPECT_EQ(
      base::parse_json(read("opencode.json")),
      base::parse_json(
          R"({"mcp": {"velmor": {"type": "local", "command": ["velmor", "mcp", "serve", "--agent", "opencode"], "enabled": true}}})"));
  EXPECT_EQ(
      base::parse_json(read(".cursor/mcp.json")),
      base::parse_json(
          R"({"mcpServers": {"velmor": {"command": "velmor", "args": ["mcp", "serve", "--agent", "cursor", "--repo", "${workspaceFolder}"]}}})"));

  // Once more: nothing to write.
  for (const FileOutcome& file :
       add({"claude-code", "codex", "gemini-cli", "opencode", "cursor"}).files) {
    EXPECT_FALSE(file.created || file.changed) << file.path;
  }
}

// The user's servers and settings stay; velmor's entry is replaced where it stands.
TEST_F(McpConfig, MergesWithTheUsersServers) {
  dir_.write(
      ".mcp.json",
      R"({"mcpServers": {"a": {"command": "a"}, "velmor": {"command": "/old/velmor"}, "b": {"command": "b"}}, "x": 1})");
  dir_.write(
      "opencode.json",
      R"({"$schema": "https://opencode.ai/config.json", "mcp": {"docs": {"type": "remote", "url": "https://d"}}})");
  const Registration done = add({"claude-code", "opencode"});
  ASSERT_EQ(done.files.size(), 2u);
  EXPECT_EQ(done.files[0].user_servers, 2u);
  EXPECT_FALSE(done.files[0].created);
  EXPECT_TRUE(done.files[0].changed);
  EXPECT_EQ(done.files[1].user_servers, 1u);
  const auto claude = base::parse_json(read(".mcp.json"));
  ASSERT_TRUE(claude);
  std::vector<std::string> order;
  for (const auto& [name, server] : (*claude)["mcpServers"].items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "velmor", "b"}));
  EXPECT_EQ((*claude)["mcpServers"]["velmor"]["command"], "velmor");
  EXPECT_EQ((*claude)["x"], 1);
  const auto opencode = base::parse_json(read("opencode.json"));
  EXPECT_EQ((*opencode)["$schema"], "https://opencode.ai/config.json");
  EXPECT_EQ((*opencode)["mcp"]["docs"]["url"], "https://d");
}

// Codex CLI's TOML: velmor's entry replaced in whatever form it stands, every other byte kept.
TEST_F(McpConfig, EditsCodexTomlInPlace) {
  const std::string args = R"(args = ["mcp", "serve", "--agent", "codex-cli"])";
  const std::string table = "[mcp_servers.velmor]\ncommand = \"velmor\"\n" + args + "\n";
  const struct {
    const char* name;
    std::string before;
    std::string after;
    std::size_t user_servers;
  } cases[] = {
      {"appended after the user's tables",
       "model = \"o3\" # mine\n[mcp_servers.docs]\ncommand = \"docs\"",
       "model = \"o3\" # mine\n[mcp_servers.docs]\ncommand = \"docs\"\n\n" + table, 1},
      {"its tables replaced where they stand, a subtable elsewhere dropped",
       "[mcp_servers.velmor]\ncommand = \"/opt/velmor\"\nenabled = "
       "false\n\n[mcp_servers.docs]\ncommand = \"d\"\n"
       "[mcp_servers.velmor.env]\nX = \"1\"\n[projects.\"/r\"]\ntrust_level = \"trusted\"\n",
       table +
           "[mcp_servers.docs]\ncommand = \"d\"\n[projects.\"/r\"]\ntrust_level = \"trusted\"\n",
       1},
      {"inline under [mcp_servers]",
       "[mcp_servers]\nvelmor = { command = \"old\" }\nother.command = \"o\"\n",
       "[mcp_servers]\nvelmor = { command = \"velmor\", " + args + " }\nother.command = \"o\"\n",
       1},
      {"dotted keys at the top",
       "mcp_servers.velmor.command = \"old\"\nmcp_servers.velmor.args = []\nx = 1\n",
       "mcp_servers.velmor = { command = \"velmor\", " + args + " }\nx = 1\n", 0},
      {"line ends of the file kept", "a = 1\r\n",
       "a = 1\r\n\r\n[mcp_servers.velmor]\r\ncommand = \"velmor\"\r\n" + args + "\r\n", 0},
      {"an empty file", "", table, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write(".codex/config.toml", c.before);
    const Registration done = add({"codex"});
    ASSERT_TRUE(done.problems.empty()) << done.problems.front();
    ASSERT_EQ(done.files.size(), 1u);
    EXPECT_EQ(done.files[0].user_servers, c.user_servers);
    EXPECT_EQ(read(".codex/config.toml"), c.after);
    EXPECT_FALSE(add({"codex"}).files[0].changed);
  }
}

// A file that cannot be read as its format, or is reached through a link, is named and left.
TEST_F(McpConfig, LeavesFilesItCannotReadAlone) {
  const struct {
    const char* agent;
    const char* path;
    const char* content;
    const char* problem;
  } cases[] = {
      {"claude-code", ".mcp.json", "{\"mcpServers\": {}, // mine\n}",
       ".mcp.json is not valid JSON; left unchanged"},
      {"claude-code", ".mcp.json", "[]", ".mcp.json is not a JSON object; left unchanged"},
      {"gemini-cli", ".gemini/settings.json", R"({"mcpServers": ["x"]})",
       ".gemini/settings.json: \"mcpServers\" is not an object; left unchanged"},
      {"opencode", "opencode.json", "{\"mcp\": {\"a\": \"\xff\"}}",
       "opencode.json is not UTF-8; left unchanged"},
      {"codex", ".codex/config.toml", "a = 1\na = 2\n",
       ".codex/config.toml is not TOML velmor can read (line 2: the key a is defined twice); left "
       "unchanged"},
      {"codex", ".codex/config.toml", "mcp_servers = { docs = { command = \"d\" } }\n",
       ".codex/config.toml writes mcp_servers inline; add velmor's server there yourself or write "
       "it as tables; "
       "left unchanged"},
      {"codex", ".codex/config.toml", "[[mcp_servers]]\nname = \"x\"\n",
       ".codex/config.toml holds mcp_servers as an array of tables; left unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    dir_.write(c.path, c.content);
    const Registration done = add({c.agent, "cursor"});
    ASSERT_EQ(done.problems.size(), 1u);
    EXPECT_EQ(done.problems[0], c.problem);
    ASSERT_EQ(done.files.size(), 1u);  // the other agent is registered all the same
    EXPECT_EQ(done.files[0].path, ".cursor/mcp.json");
    EXPECT_EQ(read(c.path), c.content);
    fs::remove(dir_.path() / c.path);
  }
  TempDir outside;
  fs::remove_all(dir_.path() / ".cursor");
  fs::create_directory_symlink(outside.path(), dir_.path() / ".cursor");
  fs::create_symlink(outside.path() / "x.json", dir_.path() / ".mcp.json");
  const Registration linked = add({"cursor", "claude-code"});
  EXPECT_EQ(linked.problems,
            (std::vector<std::string>{".cursor/mcp.json is behind a symbolic link; left unchanged",
                                      ".mcp.json is behind a symbolic link; left unchanged"}));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Removal takes out velmor's entries only, and a file left with nothing of the user's goes.
TEST_F(McpConfig, RemovesOnlyVelmorsEntries) {
  add({"claude-code", "codex", "gemini-cli", "opencode", "cursor"});
  dir_.write(".codex/config.toml",
             "# mine\n[mcp_servers.docs]\ncommand = \"d\"\n\n" + read(".codex/config.toml"));
  dir_.write(".gemini/settings.json",
             R"({"mcpServers": {"velmor": {"command": "velmor"}}, "hooks": {}})");
  dir_.write("opencode.json",
             R"({"mcp": {"velmor": {"type": "local", "command": ["/usr/bin/mine"]}}})");
  dir_.write(".cursor/mcp.json", "{oops");
  const Removal removed = remove_server(dir_.path());
  EXPECT_EQ(removed.changed,
            (std::vector<std::string>{".codex/config.toml", ".gemini/settings.json"}));
  EXPECT_EQ(removed.deleted, (std::vector<std::string>{".mcp.json"}));
  EXPECT_EQ(removed.left, (std::vector<std::string>{"opencode.json", ".cursor/mcp.json"}));
  EXPECT_EQ(removed.problems,
            (std::vector<std::string>{
                "opencode.json: the server named velmor does not run velmor; left unchanged",
                ".cursor/mcp.json is not valid JSON; left unchanged"}));
  EXPECT_FALSE(exists(".mcp.json"));
  EXPECT_EQ(read(".codex/config.toml"), "# mine\n[mcp_servers.docs]\ncommand = \"d\"\n\n");
  EXPECT_EQ(base::parse_json(read(".gemini/settings.json")), base::parse_json(R"({"hooks": {}})"));
  EXPECT_EQ(read(".cursor/mcp.json"), "{oops");
  // Nothing of velmor's is left to take out.
  const Removal again = remove_server(dir_.path());
  EXPECT_TRUE(again.changed.empty() && again.deleted.empty());
}

TEST_F(McpConfig, ChecksWhatAnAgentsFileHolds) {
  const AgentFile& codex = *agent_file("codex");
  const AgentFile& claude = *agent_file("claude-code");
  EXPECT_EQ(check_entry(dir_.path(), claude).state, EntryState::no_file);
  dir_.write(".mcp.json", R"({"mcpServers": {"other": {}}})");
  EXPECT_EQ(check_entry(dir_.path(), claude).state, EntryState::absent);
  dir_.write(".mcp.json",
             R"({"mcpServers": {"velmor": {"command": "/usr/local/bin/velmor", "args": []}}})");
  EXPECT_EQ(check_entry(dir_.path(), claude).state, EntryState::registered);
  dir_.write(".mcp.json", R"({"mcpServers": {"velmor": {"command": "node"}}})");
  EXPECT_EQ(check_entry(dir_.path(), claude).state, EntryState::other);
  dir_.write(".codex/config.toml", "[mcp_servers.velmor\n");
  EXPECT_EQ(check_entry(dir_.path(), codex).state, EntryState::unreadable);
  add({"codex"});
  EXPECT_EQ(check_entry(dir_.path(), codex).state, EntryState::unreadable);  // left as it was
  dir_.write(".codex/config.toml", "");
  add({"codex"});
  EXPECT_EQ(check_entry(dir_.path(), codex).state, EntryState::registered);
  EXPECT_EQ(agent_file("windsurf"), nullptr);
  EXPECT_EQ(agent_file("Codex-CLI"), &codex);
}

}  // namespace
}  // namespace velmor::hooks::mcp_config
