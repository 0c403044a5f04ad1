// `velmor setup auth`: the API key stored in the global configuration, and checked.

#include "velmor/commands/setup_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "velmor/base/failure.hpp"
#include "velmor/base/text.hpp"
#include "velmor/cli/terminal.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/protocol/http_client.hpp"
#include "velmor/services/platform/device_login.hpp"

namespace velmor::commands::setup {

namespace fs = std::filesystem;
namespace output = display::output;

namespace {

// A key is a few dozen bytes; the first line of standard input is read no further.
constexpr std::size_t kMaxKey = 4096;

// The key from standard input (`--with-token`, so that it stays out of the shell's history and
// the process list) or from the argument; "-" names no key and is refused like an empty one.
std::string key_given(const std::optional<std::string>& argument, bool with_token) {
  if (with_token && argument) throw cli::UsageError("Cannot use --with-token with KEY.");
  if (!with_token && !argument) {
    throw cli::UsageError(
        "Missing argument 'KEY'. Or give the key on standard input: velmor setup auth "
        "--with-token < FILE");
  }
  std::optional<std::string> given = with_token ? cli::read_first_line(kMaxKey) : argument;
  if (!given) {
    throw cli::UsageError("The key on standard input is longer than " + std::to_string(kMaxKey) +
                          " bytes: give it on a line of its own.");
  }
  const std::string key(base::strip(*given));
  if (key.empty())
    throw cli::UsageError(with_token ? "No key on standard input." : "KEY must not be empty.");
  if (key == "-") {
    throw cli::UsageError(with_token
                              ? "The key on standard input is \"-\", which names no key: put "
                                "the key itself on standard input."
                              : "KEY must not be \"-\": to give the key on standard input, use "
                                "--with-token.");
  }
  // The key goes into a request header and a YAML file as it is: never echoed here.
  if (!std::all_of(key.begin(), key.end(), [](unsigned char c) { return c > ' ' && c < 0x7F; })) {
    throw cli::UsageError(
        "The key holds a space, a control character or a byte that is not printable ASCII: "
        "give the key alone.");
  }
  return key;
}

int auth_cmd(const std::optional<std::string>& argument, bool with_token) {
  const std::string key = key_given(argument, with_token);
  // The URL the key is checked at first: a refused one saves nothing.
  const groundwork::ApiContext api = groundwork::resolve_api_context();
  const fs::path saved = base::in_context_any(
      "Could not save the API key", [&] { return services::device_login::save_api_key(key); });
  output::success("API key saved to " + output::escape(saved.string()));
  const protocol::http_client::KeyVerdict verdict =
      protocol::http_client::verify_api_key(key, api.api_url);
  if (!verdict.ok()) {
    output::warning("Saved the key, but verification failed: " +
                    output::escape(base::blank_controls(verdict.detail)));
    return cli::EXIT_OK;
  }
  output::success("API key verified.");
  return cli::EXIT_OK;
}

constexpr const char* kAuthHelp =
    "Store an API key in the global configuration and check it.\n"
    "\n"
    "Give the key on standard input with --with-token: as KEY it stays in the shell's history "
    "and shows in the process list while the command runs.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor setup auth --with-token < key.txt\n"
    "    pass show velmor | velmor setup auth --with-token";

}  // namespace

void add_auth(cli::Command& group) {
  cli::Command& auth = group.command("auth", kAuthHelp);
  auth.argument("key").required(false);
  auth.flag({"--with-token"}, "with_token").help("Read the key from standard input, not from KEY.");
  auth.callback([](cli::Context& ctx) {
    return verb_common::answering_placed(
        [&] { return auth_cmd(ctx.text("key"), ctx.flag("with_token")); },
        [](const base::Failure& failure) {
          output::error(output::escape(failure.message()));
          return EXIT_FAILURE;
        });
  });
}

}  // namespace velmor::commands::setup
