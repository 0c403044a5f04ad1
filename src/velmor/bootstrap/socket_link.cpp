/*
 * Runs a bootstrap against the platform. An HTTP POST with the API key creates a session, and the
 * socket URL it returns is opened. An init frame then carries the directory tree and any earlier
 * state. After that, each tool_call frame is answered by running the tool locally, until a
 * terminal frame, the end of the stream or the deadline. In run_bootstrap one event loop serves
 * both the request and the socket. Failures are printed in red and return false, while an
 * interruption (net::Stopped) is raised again as cli::Interrupted.
 */
#include "velmor/bootstrap/socket_link.hpp"

#include <array>
#include <charconv>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "velmor/version.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/percent.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/bootstrap/tool_runner.hpp"
#include "velmor/bootstrap/tree_generator.hpp"
#include "velmor/cli/terminal.hpp"
#include "velmor/display/output.hpp"
#include "velmor/paths.hpp"
#include "velmor/protocol/transport.hpp"

namespace velmor::bootstrap::socket_link {

namespace net = protocol::transport;
using base::Json;
using display::output::Console;
using display::output::escape;

// ---- shared pieces ---------------------------------------------------------------------------

namespace {
using velmor::base::truthy;

constexpr auto& log = base::log<"velmor_precommit.bootstrap.socket_link">;
constexpr std::string_view kStateFile = "velmorstate.yaml";

// Built on first use and kept for the process; used only when the settings bring no console.
Console& module_console() {
  static Console console = display::output::make_console();
  return console;
}

// A member of a frame, or the default when the key is absent (a present null stays null).
Json member(const Json& frame, const char* key, Json fallback) {
  // member({"a":null}, "a", 1) gives null, while member({}, "a", 1) gives 1.
  const auto found = frame.find(key);
  return found == frame.end() ? std::move(fallback) : *found;
}

using base::text_form;

// Strings go as they are, other primitives through json_key_text, and arrays or objects as JSON
// text. The caller percent-encodes the result into the URL path.
std::string project_id_text(const Json& project_id) {
  if (project_id.is_string()) return project_id.get<std::string>();
  if (project_id.is_primitive()) return base::json_key_text(project_id);
  return base::dump_json(project_id);
}

std::string user_agent() { return std::string("velmor-cli/") + VERSION; }

net::Limits limits_of(const LinkSettings& settings) {
  net::Limits limits;
  limits.connect_timeout = settings.connect_timeout;
  limits.request_timeout = settings.request_timeout;
  limits.close_timeout = settings.close_timeout;
  // The response and message caps are fixed; only the timeouts come from the settings.
  limits.max_response_bytes = MAX_RESPONSE_BYTES;
  limits.max_message_bytes = MAX_MESSAGE_BYTES;
  return limits;
}

// A callback in the settings replaces the terminal's interrupt check.
std::function<bool()> interrupt_check(const LinkSettings& settings) {
  if (settings.interrupted) return settings.interrupted;
  return [] { return cli::interrupted(); };
}

Json create_session_on(net::EventLoop& loop, std::string_view api_url, std::string_view api_key,
                       const Json& project_id) {
  // The order matters: a refused URL, then a bad session URL, then an empty key all fail before
  // any network traffic. A missing key is reported as status 401.
  const net::ApiBase api = net::check_api_url(api_url);
  if (!api.endpoint) throw SessionRequestError(api.refusal);
  const std::optional<net::Endpoint> endpoint =
      net::parse_url(api.url + "/api/agent/projects/" +
                     base::percent_encode(project_id_text(project_id)) + "/bootstrap/session");
  if (!endpoint) throw SessionRequestError("invalid API URL");
  if (api_key.empty()) throw SessionStatusError(401, "no API key configured");
  net::HttpReply reply;
  try {
    reply = loop.request("POST", *endpoint,
                         {{"User-Agent", user_agent()},
                          {"Accept", "application/json"},
                          {"x-api-key", std::string(api_key)}});
  } catch (const net::LinkError& e) {
    // The key is blanked out of the network error text before it reaches the console.
    throw SessionRequestError(base::blank_secret(std::string("Network error: ") + e.what(), api_key));
  }
  if (reply.status < 200 || reply.status > 299) {
    // The platform may echo the key it was sent; the body is shown and logged.
    throw SessionStatusError(reply.status, base::blank_secret(base::decode_utf8_lossy(reply.body), api_key));
  }
  std::optional<Json> parsed = base::parse_json(reply.body);
  // A 2xx body that is not a JSON object is an error too, so callers can read members without
  // checking the type.
  if (!parsed || !parsed->is_object()) {
    throw SessionRequestError("HTTP " + std::to_string(reply.status) + ": unexpected answer");
  }
  return std::move(*parsed);
}

// Opens the socket at the session's ws_url: wss://, or ws:// to this machine only.
std::unique_ptr<net::WebSocket> open_socket(net::EventLoop& loop, const Json& ws_url) {
  if (!ws_url.is_string()) throw net::LinkError("the WebSocket URL is not a text");
  const std::string& url = ws_url.get_ref<const std::string&>();
  const std::optional<net::Endpoint> endpoint = net::parse_url(url);
  if (!endpoint || (endpoint->scheme != "wss" && endpoint->scheme != "ws")) {
    throw net::LinkError("invalid WebSocket URL");
  }
  if (!endpoint->tls && !net::is_loopback_host(endpoint->host)) {
    throw net::LinkError("refusing an unencrypted WebSocket to " + endpoint->host +
                         ": wss:// is required");
  }
  return loop.open_websocket(*endpoint, user_agent());
}

enum class LoopEnd { complete, failed, timed_out };

// Reads frames until a terminal one, the end of the stream or the deadline.
LoopEnd message_loop(net::WebSocket& ws, const tool_runner::ToolRunner& runner,
                     net::Clock::time_point deadline, Console& console) {
  while (true) {
    net::Incoming incoming = ws.read(deadline);
    // A close from the server before any terminal frame counts as failure, not as time running
    // out.
    if (incoming.kind == net::ReadKind::closed) return LoopEnd::failed;
    if (incoming.kind == net::ReadKind::timed_out) return LoopEnd::timed_out;
    std::optional<Json> parsed = base::parse_json(incoming.data);
    if (!parsed) throw net::LinkError("a frame is not valid JSON");
    if (!parsed->is_object()) throw net::LinkError("a frame is not a JSON object");
    const Json& frame = *parsed;
    // A missing or non-string type falls through to the final branch, where it is logged and
    // skipped.
    const Json type = member(frame, "type", "");
    const std::string kind = type.is_string() ? type.get<std::string>() : std::string();

    if (type.is_string() && kind == "tool_call") {
      const std::string name = text_form(member(frame, "name", ""));
      const Json args = member(frame, "args", Json::object());
      console.print("  [dim]" + escape(name) + "(" + escape(summarize_args(args)) + ")[/dim]");
      std::string result = runner.execute_tool(name, args);
      Json answer = Json::object();
      answer["type"] = "tool_result";
      // The answer echoes the call's id, or "" when there is none. A send that misses the deadline
      // ends the loop as timed out.
      answer["id"] = member(frame, "id", "");
      answer["result"] = std::move(result);
      if (!ws.send_text(base::dump_json(answer, base::JsonStyle::spaced), deadline)) {
        return LoopEnd::timed_out;
      }
    } else if (type.is_string() && kind == "progress") {
      const std::string phase = text_form(member(frame, "phase", ""));
      const Json message = member(frame, "message", "");
      // A truthy "message" wins; otherwise "detail" is shown.
      const std::string detail = truthy(message) ? text_form(message) : text_form(member(frame, "detail", ""));
      console.print("  [cyan]" + escape(phase) + "[/cyan] " + escape(detail));
    } else if (type.is_string() && kind == "complete") {
      console.print("\n[green bold]Bootstrap complete![/green bold]");
      if (truthy(member(frame, "state_written", false))) console.print("  .velmorstate written");
      if (truthy(member(frame, "map_written", false))) console.print("  .zozidazez written");
      if (truthy(member(frame, "rules_written", false))) console.print("  .ruzizorezed written");
      // "persisted" defaults to true, so only an explicit false prints the warning.
      // "persist_failures" is joined if it is an array, shown whole if it is another non-null
      // value, and left empty if null.
      if (!truthy(member(frame, "persisted", true))) {
        const Json failures = member(frame, "persist_failures", Json::array());
        std::string joined;
        if (failures.is_array()) {
          for (const Json& item : failures) {
            if (!joined.empty()) joined += ", ";
            joined += text_form(item);
          }
        } else if (!failures.is_null()) {
          joined = text_form(failures);
        }
        console.print("\n[yellow]Warning: could not sync " + escape(joined) +
                      " to velmor servers; they are kept here. Run [bold]velmor state bootstrap "
                      "--refresh[/bold] "
                      "to try again.[/yellow]");
      }
      return LoopEnd::complete;
    } else if (type.is_string() && kind == "timeout") {
      console.print("\n[red]" + escape(text_form(member(frame, "message", "Session timed out"))) + "[/red]");
      return LoopEnd::failed;
    } else if (type.is_string() && kind == "error") {
      console.print("\n[red]Bootstrap error: " + escape(text_form(member(frame, "message", "Unknown error"))) +
                    "[/red]");
      return LoopEnd::failed;
    } else {
      // Unknown frames do not end the loop; reading goes on until the deadline.
      log().debug("Unknown message type: {}", text_form(type));
    }
  }
}

}  // namespace

// ---- the public side -------------------------------------------------------------------------

SessionStatusError::SessionStatusError(int status, std::string body)
    : std::runtime_error("HTTP " + std::to_string(status)), status_(status), body_(std::move(body)) {}

std::string summarize_args(const Json& args) {
  // Throws on non-objects. A value longer than 60 code points is cut to 57 plus "...", so each
  // shown value stays at most 60.
  if (!args.is_object()) throw std::invalid_argument("tool arguments are not an object");
  std::string out;
  for (const auto& [key, value] : args.items()) {
    std::string text = tool_runner::value_text(value);
    if (base::cp_length(text) > 60) text = std::string(base::cp_cut(text, 57)) + "...";
    if (!out.empty()) out += ", ";
    out += key;
    out += "=";
    out += text;
  }
  return out;
}

Json create_session(std::string_view api_url, std::string_view api_key, const Json& project_id,
                    const LinkSettings& settings) {
  // A loop of its own, dropped when the call returns. Interruption becomes cli::Interrupted, as in
  // run_bootstrap.
  net::EventLoop loop(limits_of(settings), interrupt_check(settings));
  try {
    return create_session_on(loop, api_url, api_key, project_id);
  } catch (const net::Stopped&) {
    throw cli::Interrupted();
  }
}

namespace {

// The state a refresh starts from, when there is one that reads as text; said on the console.
std::optional<std::string> state_to_refresh(const std::filesystem::path& repo_root,
                                            Console& console) {
  const std::filesystem::path state_file = paths::resolve(repo_root, kStateFile);
  std::error_code ec;
  const bool exists = std::filesystem::exists(state_file, ec);
  // No file, with no error checking for it, means a fresh start and no message. An error while
  // checking falls through to the read, which reports its failure.
  if (!exists && !ec) return std::nullopt;
  // Reads at most MAX_WRITE_BYTES. Unreadable or non-UTF-8 content is announced and treated as no
  // state.
  base::FileRead read = base::read_regular_file(state_file, tool_runner::MAX_WRITE_BYTES);
  if (read && base::is_valid_utf8(read.data)) {
    console.print("[dim]Loaded existing state for refresh...[/dim]");
    return std::move(read.data);
  }
  console.print("[yellow]Could not read existing state, bootstrapping from scratch[/yellow]");
  return std::nullopt;
}

// The repository's directory tree for the session; nullopt after the error line.
std::optional<std::string> scanned_tree(const std::filesystem::path& repo_root, Console& console) {
  console.print("[dim]Scanning directory tree...[/dim]");
  try {
    return tree_generator::generate_directory_tree(repo_root, 4);
  } catch (const std::exception& e) {
    console.print("[red]Could not scan the directory tree: " + escape(e.what()) + "[/red]");
    return std::nullopt;
  }
}

}  // namespace

bool run_bootstrap(const Json& project_id, std::string_view api_key, std::string_view api_url,
                   const std::filesystem::path& repo_root, bool refresh,
                   const std::optional<Json>& clone_context, const LinkSettings& settings) {
  // The runner is prepared before any network step, so a repository that cannot be set up fails
  // without creating a session.
  Console& console = settings.console ? *settings.console : module_console();
  auto red = [&](std::string_view text) { console.print("[red]" + std::string(text) + "[/red]"); };

  // The WebSocket client is part of this build, so there is no missing-library branch.
  std::optional<tool_runner::ToolRunner> runner;
  try {
    runner.emplace(repo_root, settings.staging);
  } catch (const std::exception& e) {
    red("Could not prepare the repository for the bootstrap: " + escape(e.what()));
    return false;
  }

  std::optional<std::string> existing_state;
  if (refresh) existing_state = state_to_refresh(repo_root, console);

  console.print("[dim]Creating bootstrap session...[/dim]");
  net::EventLoop loop(limits_of(settings), interrupt_check(settings));
  Json session;
  // A status error shows its code and the body already stripped of the key; any other failure
  // shows its message.
  try {
    session = create_session_on(loop, api_url, api_key, project_id);
  } catch (const net::Stopped&) {
    throw cli::Interrupted();
  } catch (const SessionStatusError& e) {
    red("Failed to create session: " + std::to_string(e.status()) + " " + escape(e.body()));
    return false;
  } catch (const std::exception& e) {
    red("Failed to create session: " + escape(e.what()));
    return false;
  }

  const Json ws_url = member(session, "ws_url", nullptr);
  // A falsy ws_url, whether absent, null or empty, stops here before the tree is scanned.
  if (!truthy(ws_url)) {
    red("Server did not return a WebSocket URL.");
    return false;
  }
  Json token = member(session, "token", "");
  // A present null token is sent as "", the same as an absent one.
  if (token.is_null()) token = "";

  std::optional<std::string> tree = scanned_tree(repo_root, console);
  if (!tree) return false;
  console.print("[dim]Connecting to analysis service...[/dim]");

  std::unique_ptr<net::WebSocket> ws;
  try {
    ws = open_socket(loop, ws_url);
    Json init = Json::object();
    init["type"] = "bootstrap_init";
    init["project_id"] = project_id;
    init["directory_tree"] = std::move(*tree);
    init["token"] = std::move(token);
    // Empty earlier state and a falsy clone context are left out of the init frame.
    if (existing_state && !existing_state->empty()) init["existing_state"] = std::move(*existing_state);
    if (clone_context && truthy(*clone_context)) init["clone_context"] = *clone_context;
    // The init frame is sent with no deadline; the session clock starts only afterwards.
    ws->send_text(base::dump_json(init, base::JsonStyle::spaced), std::nullopt);
    console.print("[green]Connected. Bootstrap agent is analyzing your codebase...[/green]");

    const auto deadline = net::Clock::now() + settings.session_timeout;
    // The runner was emplaced above, so dereferencing it here is defined.
    const LoopEnd end = message_loop(*ws, *runner, deadline, console);
    if (end == LoopEnd::timed_out) red("Bootstrap timed out after 10 minutes.");
    ws->close();
    return end == LoopEnd::complete;
  } catch (const net::Stopped&) {
    throw cli::Interrupted();
  } catch (const std::exception& e) {
    // The reason is copied before close, which can itself throw. An interruption during close
    // still becomes cli::Interrupted.
    const std::string reason = e.what();
    if (ws) {
      try {
        ws->close();
      } catch (const net::Stopped&) {
        throw cli::Interrupted();
      }
    }
    red("WebSocket error: " + escape(reason));
    return false;
  }
}

}  // namespace velmor::bootstrap::socket_link
