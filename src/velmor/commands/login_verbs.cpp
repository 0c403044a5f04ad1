/*
 * Implements the `auth` group. login resolves the API context and asks before replacing an
 * existing key unless --force is given. It then starts a device-code flow, shows the verification
 * URL and code, polls until the platform approves, and saves and checks the minted key. status
 * shows the key in use, masked and with its source, and asks the platform within a bounded wait
 * whether it takes the key. logout removes the key from the global configuration, then inspects
 * the context again to name any key still in effect from another source.
 */
#include "velmor/commands/login_verbs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/text.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/protocol/transport.hpp"
#include "velmor/services/platform/device_login.hpp"
#include "velmor/version.hpp"

namespace velmor::commands::login_verbs {

namespace device_login = services::device_login;
namespace http_client = protocol::http_client;
using cli::Color;
using cli::Stream;

namespace {

constexpr const char* kAuthHelp = "Authenticate velmor with your account.";
constexpr const char* kLoginHelp =
    "Log in via a browser. You approve the request on the velmor web site.\n"
    "\n"
    "\b\n"
    "This is the canonical way to get a velmor API key. The command is safe to\n"
    "run from SSH, containers, and headless environments \u2014 it always prints the\n"
    "verification URL and code so you can open them on another device.";

// Used for URLs, paths and emails; base::blank_controls is applied before the text is styled.
std::string cyan(std::string_view text) { return cli::style(base::blank_controls(text), Color::cyan); }

// Errors go to standard error behind a red cross. after_blank puts a newline before the line, for
// errors that follow the waiting message.
void error_line(std::string_view message, bool after_blank = false) {
  const std::string line = cli::style("\u2717 " + base::blank_controls(message), Color::red);
  cli::echo(after_blank ? "\n" + line : line, Stream::err);
}

// Where to approve the sign-in and the code to enter there.
void show_verification(const device_login::DeviceFlow& flow, bool no_browser) {
  // --no-browser skips the browser attempt entirely; the URL and code are printed either way.
  if (!no_browser) {
    // The browser is given the complete URI, while the text shows the plain verification URI and
    // the code to type there.
    if (device_login::open_verification_browser(flow.verification_uri_complete)) {
      cli::echo("  Opening browser to " + cyan(flow.verification_uri));
    } else {
      cli::echo("  Could not open browser automatically. Visit the URL below.");
    }
  }
  cli::echo("");
  cli::echo("  If the browser doesn't open, visit " + cyan(flow.verification_uri) +
            " and enter the code:");
  cli::echo("");
  cli::echo("    " + cli::style(base::blank_controls(flow.user_code), Color::green, true));
  cli::echo("");
  cli::echo("  Waiting for approval...");
}

// Stores the key, then checks it with the platform; a failed check still keeps the key.
int save_and_verify(const std::string& api_key, const std::string& api_url) {
  // The key is lost with this process: say so rather than report it stored.
  const std::filesystem::path saved = base::in_context_any(
      "Could not save the API key", [&] { return device_login::save_api_key(api_key); });
  // Reached only after save_api_key returned the path it wrote to.
  cli::echo("  \u2713 API key saved to " + cyan(saved.string()));

  // Checked against the same trimmed api_url the device flow used, with the client's default
  // settings rather than status's bounded wait.
  const http_client::KeyVerdict verdict = http_client::verify_api_key(api_key, api_url);
  if (!verdict.ok()) {
    cli::echo(cli::style(
        "  \u26a0 Saved the key, but verification failed: " + base::blank_controls(verdict.detail),
        Color::yellow));
    cli::echo("    The key is stored anyway. Try `velmor status` to diagnose.");
    // Exits 0 even when verification fails, since the key is stored.
    return cli::EXIT_OK;
  }
  cli::echo(cli::style("  \u2713 Authentication verified.", Color::green));
  cli::echo("");
  cli::echo("  Run `velmor setup` to connect a project.");
  return cli::EXIT_OK;
}

int login(bool no_browser, bool force) {
  // The context is resolved with std::nullopt, and its URL is trimmed once, so the device flow,
  // the polling and the key check all use the same form.
  const groundwork::ApiContext context = groundwork::resolve_api_context(std::nullopt);
  const std::string api_url = protocol::transport::trimmed_api_url(context.api_url);

  // An existing key asks for confirmation, defaulting to no, unless --force is given. Declining
  // exits 0 and changes nothing.
  if (!context.api_key.empty() && !force) {
    cli::echo(cli::style("You are already authenticated.", Color::yellow));
    if (!cli::confirm("Re-authenticate and replace the stored key?", false)) {
      cli::echo("Cancelled. No changes made.");
      return cli::EXIT_OK;
    }
  }

  device_login::DeviceFlow flow;
  try {
    // The client identifies itself as "velmor-cli/" followed by VERSION.
    flow = device_login::start_device_flow(api_url, std::string("velmor-cli/") + VERSION);
  } catch (const device_login::DeviceAuthError& e) {
    error_line(e.what());
    return EXIT_FAILURE;
  }

  show_verification(flow, no_browser);

  device_login::DeviceToken token;
  try {
    // The interrupt scope lasts for the whole polling, so Ctrl-C during a request or a sleep
    // surfaces as http_client::Interrupted and ends with the interrupted exit status.
    cli::InterruptScope scope;
    device_login::Pacing pacing;
    pacing.sleep = [](double seconds) {
      // Ctrl-C while waiting for the approval ends the wait as one during a request does.
      if (!cli::interruptible_sleep(seconds)) throw http_client::Interrupted();
    };
    pacing.client.interrupted = [] { return cli::interrupted(); };
    // Polls at the flow's own interval and gives up at its expiry.
    token = device_login::poll_for_token(api_url, flow.device_code, flow.interval, flow.expires_in, {}, pacing);
  } catch (const device_login::DeviceAuthError& e) {
    error_line(e.what(), true);
    // A hint, when the error carries a non-empty one, is printed indented beneath the error.
    if (e.hint && !e.hint->empty()) cli::echo("  " + *e.hint, Stream::err);
    return EXIT_FAILURE;
  } catch (const http_client::Interrupted&) {
    cli::echo("\nCancelled.");
    return cli::EXIT_INTERRUPTED;
  }

  // The email is shown only when the token carries one.
  if (!token.user_email.empty()) {
    cli::echo("  \u2713 Authenticated as " + cyan(token.user_email));
  } else {
    cli::echo("  \u2713 Authenticated.");
  }

  // Saving and checking run under answering_placed. Its handler turns a base::Failure, such as a
  // key that could not be saved, into a red error line and exit 1.
  return verb_common::answering_placed([&] { return save_and_verify(token.api_key, api_url); },
                                       [](const base::Failure& failure) {
                                         error_line(failure.message());
                                         return EXIT_FAILURE;
                                       });
}

// ---- status and logout --------------------------------------------------------------------------

constexpr const char* kStatusHelp =
    "Show the API key velmor uses here, where it comes from, and whether the platform takes it.\n"
    "\n"
    "The key itself is never shown, only its last four characters. Exit status 1 when no key is "
    "set, or the platform rejects it or cannot be reached.";

constexpr const char* kLogoutHelp =
    "Remove the API key from ~/.velmor/config.yaml.\n"
    "\n"
    "A key in VELMOR_API_KEY or in a project's own configuration stays in use, and is named. Exit "
    "status 1 when the file holds no key.";

// The whole wait for the platform's answer to the key check, connection included.
constexpr std::chrono::seconds kCheckTimeout{10};

// built_in and none fall through to "nowhere", as any value not listed does.
std::string source_of(groundwork::ApiSource source) {
  switch (source) {
    case groundwork::ApiSource::environment: return "VELMOR_API_KEY";
    case groundwork::ApiSource::project: return "the project configuration";
    case groundwork::ApiSource::project_env:
      return "the variable api_key_env names in the project configuration";
    case groundwork::ApiSource::global: return "~/.velmor/config.yaml";
    case groundwork::ApiSource::built_in:
    case groundwork::ApiSource::none: break;
  }
  return "nowhere";
}

// A key as it may be shown: its last four characters, and only of a key long enough that they
// give nothing away.
std::string masked(std::string_view key) {
  // Keys under 16 characters show only ****. A 40-character key shows **** followed by its last 4
  // characters.
  return key.size() >= 16 ? "****" + base::blank_controls(key.substr(key.size() - 4)) : "****";
}

int status() {
  const groundwork::ApiInspection api =
      groundwork::inspect_api_context(groundwork::find_repo_root());
  // The API URL line is printed before any check, so it appears even when the key is refused or
  // missing.
  cli::echo(groundwork::api_url_for_message(api.context.api_url));
  // A non-empty refusal from the inspection ends with exit 1 before the key is looked at.
  if (!api.refusal.empty()) {
    error_line(api.refusal);
    return EXIT_FAILURE;
  }
  const std::string& key = api.context.api_key;
  if (key.empty()) {
    error_line("Not logged in: no API key is set. Run `velmor auth login`.");
    return EXIT_FAILURE;
  }
  cli::echo("  - API key: " + masked(key) + ", from " + source_of(api.context.key_source));
  http_client::ClientSettings settings;
  // The request is bounded by kCheckTimeout, and the connect timeout is clamped to at most the
  // same, keeping the client's default when it is lower.
  settings.request_timeout = kCheckTimeout;
  settings.connect_timeout =
      std::min<std::chrono::milliseconds>(settings.connect_timeout, kCheckTimeout);
  const http_client::KeyVerdict verdict =
      http_client::verify_api_key(key, api.context.api_url, settings);
  if (!verdict.ok()) {
    // key_problem words the failed verdict; any failed verdict gives exit 1.
    error_line(http_client::key_problem(verdict));
    return EXIT_FAILURE;
  }
  cli::echo(cli::style("  \u2713 Logged in: the platform takes the key.", Color::green));
  return cli::EXIT_OK;
}

int logout() {
  // The key is forgotten first and the context inspected afterwards, so any key found there is one
  // still supplied by another source.
  const device_login::Forgotten forgotten = base::in_context_any(
      "Could not remove the API key", [] { return device_login::forget_api_key(); });
  const groundwork::ApiInspection left =
      groundwork::inspect_api_context(groundwork::find_repo_root());
  if (forgotten.had_key) {
    cli::echo("\u2713 Logged out: the API key is gone from " + cyan(forgotten.file.string()));
  } else {
    // A file with no key is reported as not logged in and exits 1, even when another source still
    // supplies a key.
    error_line("Not logged in: " + forgotten.file.string() + " holds no API key.");
  }
  if (!left.context.api_key.empty()) {
    cli::echo(cli::style(
        "! Commands here still use the API key from " + source_of(left.context.key_source) + ".",
        Color::yellow));
  }
  return forgotten.had_key ? cli::EXIT_OK : EXIT_FAILURE;
}

}  // namespace

// login's callback reads both flags under their stored names. logout runs under answering_placed,
// so a failed removal becomes an error line and exit 1, while status runs directly.
cli::Command auth() {
  cli::Command group = cli::Command::group("auth", kAuthHelp);
  cli::Command& login_cmd = group.command("login", kLoginHelp);
  login_cmd.flag({"--no-browser"}, "no_browser").help("Don't auto-open the browser. Print the URL and code instead.");
  login_cmd.flag({"--force"}, "force").help("Replace an existing key without prompting.");
  login_cmd.callback([](cli::Context& ctx) { return login(ctx.flag("no_browser"), ctx.flag("force")); });
  group.command("status", kStatusHelp).callback([](cli::Context&) { return status(); });
  group.command("logout", kLogoutHelp).callback([](cli::Context&) {
    return verb_common::answering_placed(logout, [](const base::Failure& failure) {
      error_line(failure.message());
      return EXIT_FAILURE;
    });
  });
  return group;
}

}  // namespace velmor::commands::login_verbs
