// The hook payload, the guard a hook's run goes under, and the changes in flight the
// completions offer.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/cli/terminal.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/protocol/transport.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::commands::groundwork {

namespace {

// Hook payloads carry tool input and output; more than this is not a payload we read.
constexpr std::size_t kPayloadCap = 64u << 20;
// Most payloads are a few hundred bytes: a small buffer keeps the frame, and the stack pages a
// hook call maps, small.
constexpr std::size_t kReadChunk = 16384;

}  // namespace

std::optional<Json> parse_hook_payload(std::string_view text) {
  std::string decoded = base::decode_utf8_lossy(text);
  if (base::is_blank(decoded)) return std::nullopt;
  std::optional<Json> value = base::parse_json(decoded);
  if (!value || !value->is_object()) {
    base::log<"velmor_precommit.commands.groundwork">().debug(
        "hook payload ignored: not a JSON object ({} bytes)", text.size());
    return std::nullopt;
  }
  return value;
}

std::optional<Json> read_hook_payload(std::chrono::milliseconds limit) {
  return read_hook_payload(cli::current_io().in, limit);
}

std::optional<Json> read_hook_payload(std::FILE* in, std::chrono::milliseconds limit) {
  if (in == nullptr) return std::nullopt;
  const int fd = ::fileno(in);
  if (fd < 0) {
    // A stream in memory: nothing can keep it open, so it is read to its end.
    std::string text;
    char buffer[kReadChunk];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
      text.append(buffer, got);
      if (text.size() > kPayloadCap) return std::nullopt;
    }
    return parse_hook_payload(text);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || ::isatty(fd)) return std::nullopt;
  // An agent that never closes our standard input must not hold the hook for ever: read
  // until the end, until what came is a whole payload, or until the time is up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  char buffer[kReadChunk];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (polled == 0) {
      // Time is up: a payload already whole counts, anything else is no payload.
      return parse_hook_payload(text);
    }
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kPayloadCap) return std::nullopt;
    // A writer that sent its payload but keeps the pipe open: the object is complete.
    if (text.find_last_not_of(" \t\r\n") != std::string::npos &&
        text[text.find_last_not_of(" \t\r\n")] == '}') {
      if (auto payload = parse_hook_payload(text)) return payload;
    }
  }
  return parse_hook_payload(text);
}

std::optional<std::string> payload_session_id(const std::optional<Json>& payload) {
  if (!payload) return std::nullopt;
  for (std::string_view key : {"session_id", "conversation_id"}) {
    const Json* id = base::find_member(*payload, key);
    if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty())
      return id->get<std::string>();
  }
  return std::nullopt;
}

int guarded(const base::Logger& log, std::string_view what, const std::function<int()>& body,
            const std::function<void(std::string_view reason)>& report) {
  // Past the bound every call fails fast, and the failure is handled like any other below.
  const protocol::transport::NetworkBound bound(HOOK_NETWORK_BOUND);
  std::string reason;
  try {
    return body();
  } catch (const cli::Exit& e) {
    if (e.status() == cli::EXIT_OK) throw;
    reason = "exit status " + std::to_string(e.status());
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unexpected failure";
  }
  log.debug("{} from a hook: {}", what, reason);
  if (report) report(reason);
  return cli::EXIT_OK;
}

std::vector<std::string> slugs_in_flight() {
  const std::optional<std::filesystem::path> root = find_repo_root();
  return root ? services::ledger_engine::in_flight_slugs(*root) : std::vector<std::string>{};
}

}  // namespace velmor::commands::groundwork
