#include "velmor/commands/mcp.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "velmor/agents/registry.hpp"
#include "velmor/base/log.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/mcp_server/protocol.hpp"
#include "velmor/mcp_server/tools.hpp"

namespace velmor::commands::mcp {

namespace fs = std::filesystem;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.mcp">;

constexpr const char* kGroupHelp = "velmor's MCP server, through which coding agents ask velmor.";

constexpr const char* kServeHelp =
    "Serve velmor's tools to a coding agent over the Model Context Protocol.\n"
    "\n"
    "Reads one JSON-RPC message a line on standard input and answers on standard output until\n"
    "input ends. Set-up registers this command in each chosen agent's project file; agents\n"
    "start it themselves.\n"
    "\n"
    "\b\n"
    "Tools: get_context, get_memories, get_impact, get_rules, get_loop_status, get_history.";

int serve(const cli::Context& ctx) {
  std::optional<fs::path> root;
  if (const std::optional<std::string> repo = ctx.text("repo")) {
    root = repo::find_repo_root_of(fs::path(*repo));
    // Every view that starts from the working folder then starts from the repository.
    std::error_code ec;
    if (root) fs::current_path(*root, ec);
    if (ec) log().debug("cannot change to {}: {}", root->string(), ec.message());
  } else {
    root = groundwork::find_repo_root();
  }
  // Agents end their servers with a signal: nothing is left half done then, so the server ends
  // quietly, with no "Aborted!" in the agent's log.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) { ::_exit(cli::EXIT_OK); };
  sigemptyset(&quiet.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &quiet, nullptr);
  const std::unique_ptr<mcp_server::protocol::ToolBox> tools =
      mcp_server::tools::make_tool_box({.repo_root = root, .agent = ctx.text("agent_")});
  // Standard output carries protocol messages only: whatever else would be printed there goes
  // to standard error instead.
  std::fflush(stdout);
  const int out = ::dup(STDOUT_FILENO);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    log().debug("standard output not set aside: {}", std::strerror(errno));
    return cli::EXIT_OK;
  }
  mcp_server::protocol::serve(STDIN_FILENO, out, *tools, mcp_server::tools::server_info());
  ::close(out);
  return cli::EXIT_OK;
}

}  // namespace

cli::Command mcp() {
  cli::Command group = cli::Command::group("mcp", kGroupHelp);
  cli::Command& serve_cmd = group.command("serve", kServeHelp).lasting();
  serve_cmd.option({"--agent"}, "agent_")
      .offers(&agents::registry::adapter_names)
      .help("The agent that starts the server (claude-code, codex-cli, ...).");
  serve_cmd.option({"--repo"})
      .help("The repository to answer for (default: the working folder's).");
  serve_cmd.callback([](cli::Context& ctx) { return serve(ctx); });
  return group;
}

}  // namespace velmor::commands::mcp
