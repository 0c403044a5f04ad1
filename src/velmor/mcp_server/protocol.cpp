/*
 * Implements the server side of the protocol declared in protocol.hpp. serve reads raw bytes from
 * a descriptor and cuts them into newline-ended lines under a byte cap, hands each line to one
 * Session, and writes any answer back as one line. Session::handle parses the line and splits
 * batches, and answer checks each message's JSON-RPC envelope, drops notifications and client
 * responses, and passes requests on to dispatch. dispatch treats a request as stateless when its
 * `_meta` names a protocol version; otherwise it uses the revision that initialize stored in
 * version_. It then routes to initialize, ping, server/discover, list_tools or call_tool, and the
 * revision in effect decides which optional fields each answer carries.
 */
#include "velmor/mcp_server/protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"

namespace velmor::mcp_server::protocol {

using base::find_member;

namespace {

constexpr auto& log = base::log<"velmor_precommit.mcp_server.protocol">;

// How long a stateless client may keep the tool list and the discovery answer.
constexpr std::int64_t kListFreshMs = 3'600'000;

// Where a client skipped the handshake, the revision the protocol's reference takes for it.
constexpr std::string_view kUnnegotiated = "2025-03-26";

// True only for a listed revision that opens with initialize: the stateless revision is listed too
// but is excluded here, so an initialize asking for it falls back to LATEST_HANDSHAKE_VERSION.
bool is_handshake_version(std::string_view version) {
  return std::find(PROTOCOL_VERSIONS.begin(), PROTOCOL_VERSIONS.end(), version) !=
             PROTOCOL_VERSIONS.end() &&
         version != STATELESS_VERSION;
}

// Revisions are dates: text order is time order.
bool at_least(std::string_view version, std::string_view since) { return version >= since; }

// The id is copied as given, so callers pass a null Json when the request's id is missing or
// unusable. `data` is left out entirely when null rather than sent as a null member.
Json error_response(const Json& id, int code, std::string message, Json data = nullptr) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  if (!data.is_null()) error["data"] = std::move(data);
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["error"] = std::move(error);
  return response;
}

Json result_response(const Json& id, Json result) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["result"] = std::move(result);
  return response;
}

// Every answer passes through here, and Session::handle promises a text without a line break,
// because serve appends the one newline that delimits the message.
std::string line_of(const Json& message) { return base::dump_json_strict(message); }

// Lists every served revision, the stateless one included, for the data of an unsupported-version
// error.
Json all_versions() {
  Json list = Json::array();
  for (std::string_view version : PROTOCOL_VERSIONS) list.push_back(std::string(version));
  return list;
}

// Names the properties a tool accepts, for the unknown-argument message; a missing or empty
// properties object yields "none".
std::string joined_keys(const Json& object) {
  std::vector<std::string> keys;
  if (object.is_object()) {
    for (const auto& [key, value] : object.items()) keys.push_back(key);
  }
  return keys.empty() ? "none" : base::join(keys, ", ");
}

// A schema's non-negative whole-number bound `key` ("maxItems", "maxLength"), when it has one.
std::optional<std::size_t> bound(const Json& schema, std::string_view key) {
  // A negative or non-integer bound, such as -1 or 2.5, counts as no bound at all, so the check it
  // would guard is skipped.
  const Json* value = find_member(schema, key);
  if (value == nullptr || !value->is_number_integer() || value->get<std::int64_t>() < 0)
    return std::nullopt;
  return static_cast<std::size_t>(value->get<std::int64_t>());
}

// Why a text is over its cap of `cap` characters (code points, as JSON Schema counts them).
std::optional<std::string> text_over(std::size_t cap, const Json& value, const std::string& shown) {
  // Callers reach this only with a text: value_problem has already rejected a non-text for a
  // string property, and array items are confirmed to be texts before their lengths are checked.
  const std::string& text = value.get_ref<const std::string&>();
  // A text of at most `cap` bytes has at most `cap` characters: most are never counted.
  if (text.size() <= cap) return std::nullopt;
  // Only a text with more bytes than the cap is decoded. For example, "ééé" is 6 bytes but 3
  // characters, so with a cap of 4 it fails the byte test and then passes here.
  const std::size_t length = base::cp_length(text);
  if (length <= cap) return std::nullopt;
  return shown + " takes at most " + std::to_string(cap) + " characters (" +
         std::to_string(length) + " given)";
}

// Whether `value` fits one property schema; the reason when it does not.
std::optional<std::string> value_problem(const std::string& name, const Json& property,
                                         const Json& value) {
  // A property without a string "type" gets an empty kind, so none of the type, length or list
  // checks apply and only an "enum", if present, constrains the value.
  const Json* type = find_member(property, "type");
  const std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : "";
  const std::string quoted = "'" + name + "'";
  if (kind == "string" && !value.is_string()) return quoted + " must be a text";
  if (kind == "boolean" && !value.is_boolean()) return quoted + " must be true or false";
  if (kind == "integer" && !value.is_number_integer()) return quoted + " must be a whole number";
  // The type is known to match here, so text_over may read the value as a string.
  if (kind == "string") {
    if (const std::optional<std::size_t> cap = bound(property, "maxLength"))
      if (auto problem = text_over(*cap, value, quoted)) return problem;
  }
  if (kind == "array") {
    const Json* items = find_member(property, "items");
    const Json* item_type = items != nullptr ? find_member(*items, "type") : nullptr;
    // Items are checked one by one only when the items schema says "string"; any other items
    // schema only demands that the value be an array.
    const bool texts = item_type != nullptr && *item_type == "string";
    if (!value.is_array() ||
        (texts && !std::all_of(value.begin(), value.end(),
                               [](const Json& item) { return item.is_string(); }))) {
      return quoted + (texts ? " must be a list of texts" : " must be a list");
    }
    // The count is checked before item lengths. With a maxItems of 3 and 5 entries, the reason
    // ends "3 entries (5 given): ask for the rest in further calls".
    if (const std::optional<std::size_t> cap = bound(property, "maxItems");
        cap && value.size() > *cap) {
      return quoted + " takes at most " + std::to_string(*cap) + " entries (" +
             std::to_string(value.size()) + " given): ask for the rest in further calls";
    }
    // Item lengths use the items schema's own maxLength, and only for lists of texts. The first
    // oversized item is reported with its index, as 'files'[2].
    if (const std::optional<std::size_t> cap =
            texts ? bound(*items, "maxLength") : std::optional<std::size_t>()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto problem = text_over(*cap, value[i], quoted + "[" + std::to_string(i) + "]"))
          return problem;
      }
    }
  }
  // The enum applies to every kind, after the type checks, and compares whole JSON values. The
  // message lists each choice in its text form.
  if (const Json* choices = find_member(property, "enum");
      choices != nullptr && choices->is_array()) {
    if (std::find(choices->begin(), choices->end(), value) == choices->end()) {
      std::vector<std::string> shown;
      for (const Json& choice : *choices) shown.push_back(base::text_form(choice));
      return quoted + " must be one of: " + base::join(shown, ", ");
    }
  }
  return std::nullopt;
}

// The arguments without members whose value is null: models send null for "not given".
Json without_nulls(const Json& arguments) {
  // Dropping nulls before validation means a null for a required argument reads as missing. A null
  // under an unknown name is not reported, even on a closed schema.
  Json kept = Json::object();
  for (const auto& [key, value] : arguments.items()) {
    if (!value.is_null()) kept[key] = value;
  }
  return kept;
}

// Loops because write may take fewer bytes than offered, and EINTR retries. Any other error
// returns false so that serve stops. EPIPE means the client has gone; it is expected, so it is not
// logged.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno != EPIPE) log().debug("answer not written: {}", std::strerror(errno));
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Takes the line by value so the newline is appended to a copy, not to the caller's text.
bool write_line(int fd, std::string line) {
  line += '\n';
  return write_all(fd, line);
}

}  // namespace

// `structured` stays null, so call_tool never adds structuredContent to a failure.
ToolResult ToolResult::failure(std::string reason) {
  ToolResult result;
  result.text = std::move(reason);
  result.is_error = true;
  return result;
}

// Unknown names are an error only when additionalProperties is exactly false; otherwise they pass
// unchecked. Entries of "required" that are not texts are ignored.
std::optional<std::string> argument_problem(const Json& schema, const Json& arguments) {
  if (!arguments.is_object()) return "the arguments must be an object";
  const Json& properties = base::object_member(schema, "properties");
  const Json* additional = find_member(schema, "additionalProperties");
  const bool closed = additional != nullptr && additional->is_boolean() && !additional->get<bool>();
  // The first problem found is returned, in the object's iteration order, so a type problem is
  // reported before a missing required argument.
  for (const auto& [name, value] : arguments.items()) {
    const Json* property = find_member(properties, name);
    if (property == nullptr) {
      if (closed) {
        return "unknown argument '" + name + "' (this tool takes: " + joined_keys(properties) + ")";
      }
      continue;
    }
    if (auto problem = value_problem(name, *property, value)) return problem;
  }
  if (const Json* required = find_member(schema, "required");
      required != nullptr && required->is_array()) {
    for (const Json& name : *required) {
      if (name.is_string() && !arguments.contains(name.get<std::string>()))
        return "'" + name.get<std::string>() + "' is required";
    }
  }
  return std::nullopt;
}

Session::Session(ToolBox& tools, ServerInfo info) : tools_(tools), info_(std::move(info)) {}

// limit >> 20 gives whole MiB, rounded down: the default 16 << 20 reads as 16, while a limit under
// 1 MiB would read as 0. The id is null because the oversized line was never parsed.
std::string Session::oversized_answer(std::size_t limit) {
  return line_of(error_response(nullptr, INVALID_REQUEST,
                                "Invalid Request: a message longer than " +
                                    std::to_string(limit >> 20) + " MiB is not read"));
}

std::optional<std::string> Session::handle(std::string_view line) {
  // A line of only whitespace is no message and gets no answer, not a parse error.
  if (base::strip(line).empty()) return std::nullopt;
  const std::optional<Json> value = base::parse_json(line);
  if (!value)
    return line_of(error_response(nullptr, PARSE_ERROR, "Parse error: the line is not JSON"));
  if (value->is_array()) {
    if (value->empty())
      return line_of(error_response(nullptr, INVALID_REQUEST, "Invalid Request: an empty batch"));
    // Only the revision that added batches takes them; the next one removed them again.
    if (version_.value_or("") != "2025-03-26") {
      // A batch needs an initialize that settled on exactly that revision, so a client that
      // skipped the handshake is refused as well. Its message then reads "... protocol version
      // 2025-03-26 without a handshake".
      return line_of(error_response(
          nullptr, INVALID_REQUEST,
          "Invalid Request: batches are not part of protocol version " +
              version_.value_or(std::string(kUnnegotiated) + " without a handshake")));
    }
    // Each member is answered on its own. Notifications and client responses add nothing, so a
    // batch made only of them gets no answer line at all.
    Json answers = Json::array();
    for (const Json& message : *value) {
      // An initialize inside a batch never reaches answer, so a batch cannot change the negotiated
      // revision. Its id is echoed only when it is a text or a number.
      if (message.is_object() && find_member(message, "method") != nullptr &&
          *find_member(message, "method") == "initialize") {
        const Json* id = find_member(message, "id");
        answers.push_back(
            error_response(id != nullptr && (id->is_string() || id->is_number()) ? *id : Json(),
                           INVALID_REQUEST, "Invalid Request: initialize cannot be batched"));
        continue;
      }
      if (std::optional<Json> answer_one = answer(message))
        answers.push_back(std::move(*answer_one));
    }
    if (answers.empty()) return std::nullopt;
    // The answers go back as one JSON array on one line, in the batch's order.
    return line_of(answers);
  }
  std::optional<Json> reply = answer(*value);
  if (!reply) return std::nullopt;
  return line_of(*reply);
}

// The envelope is checked in a fixed order (object, id type, jsonrpc, method, params), so the
// first defect decides the error. An id that is not a text or a number is answered with a null id
// because it cannot be echoed.
std::optional<Json> Session::answer(const Json& message) {
  if (!message.is_object())
    return error_response(nullptr, INVALID_REQUEST,
                          "Invalid Request: a message must be a JSON object");
  const Json* id = find_member(message, "id");
  if (id != nullptr && !id->is_string() && !id->is_number()) {
    return error_response(nullptr, INVALID_REQUEST,
                          "Invalid Request: the id must be a text or a number");
  }
  const Json reply_id = id != nullptr ? *id : Json();
  const Json* jsonrpc = find_member(message, "jsonrpc");
  if (jsonrpc == nullptr || *jsonrpc != "2.0") {
    return error_response(reply_id, INVALID_REQUEST,
                          "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  const Json* method = find_member(message, "method");
  if (method == nullptr) {
    // A client's answer to a request of ours: this server sends none, so there is nothing to match.
    if (id != nullptr && (message.contains("result") || message.contains("error")))
      return std::nullopt;
    return error_response(reply_id, INVALID_REQUEST, "Invalid Request: no method");
  }
  if (!method->is_string())
    return error_response(reply_id, INVALID_REQUEST, "Invalid Request: the method must be a text");
  const Json* params = find_member(message, "params");
  // An array of params passes this check so that a notification carrying one is still taken in
  // silence. Only a request with array params gets an error, and that one is INVALID_PARAMS rather
  // than INVALID_REQUEST.
  if (params != nullptr && !params->is_object() && !params->is_array()) {
    return error_response(reply_id, INVALID_REQUEST, "Invalid Request: params must be an object");
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (id == nullptr) {
    // A notification is never answered, whatever it names.
    if (name == "notifications/initialized") initialized_ = true;
    log().debug("notification {}", base::blank_controls(name));
    return std::nullopt;
  }
  if (params != nullptr && params->is_array()) {
    return error_response(reply_id, INVALID_PARAMS, "Invalid params: params must be an object");
  }
  log().debug("request {}", base::blank_controls(name));
  // A request without params is dispatched with an empty object, so later lookups always search an
  // object.
  return dispatch(reply_id, name, params != nullptr ? *params : Json::object());
}

// A request is stateless when params carry `_meta` with the protocol-version key and the method is
// not initialize; initialize always negotiates, whatever `_meta` holds.
Json Session::dispatch(const Json& id, const std::string& method, const Json& params) {
  const Json* meta = find_member(params, "_meta");
  const Json* requested =
      meta != nullptr && meta->is_object() ? find_member(*meta, META_PROTOCOL_VERSION) : nullptr;
  const bool stateless = requested != nullptr && method != "initialize";
  if (stateless) {
    // A stateless request must name exactly STATELESS_VERSION. Any other value, a non-text
    // included, gets UNSUPPORTED_PROTOCOL_VERSION with the full supported list and the value as
    // sent.
    if (!requested->is_string() || *requested != STATELESS_VERSION) {
      Json data = Json::object();
      data["supported"] = all_versions();
      data["requested"] = *requested;
      return error_response(id, UNSUPPORTED_PROTOCOL_VERSION, "Unsupported protocol version",
                            std::move(data));
    }
    // The client's capabilities must be present as an object, although only their presence is
    // checked here.
    const Json* capabilities = find_member(*meta, META_CLIENT_CAPABILITIES);
    if (capabilities == nullptr || !capabilities->is_object()) {
      return error_response(id, INVALID_PARAMS,
                            "Invalid params: _meta lacks " + std::string(META_CLIENT_CAPABILITIES));
    }
  }

  Json result;
  // initialize builds its whole response itself and skips the stateless wrapping below.
  if (method == "initialize") return initialize(id, params);
  if (method == "ping") {
    result = Json::object();
  } else if (method == "server/discover") {
    // Discovery exists only for the stateless revision; a client using the handshake revisions is
    // refused with INVALID_PARAMS.
    if (!stateless) {
      return error_response(id, INVALID_PARAMS,
                            "Invalid params: server/discover needs " +
                                std::string(META_PROTOCOL_VERSION) + " in _meta");
    }
    result = Json::object();
    result["supportedVersions"] = Json::array({std::string(STATELESS_VERSION)});
    result["capabilities"] = Json::object({{"tools", Json::object()}});
    result["serverInfo"] = Json::object({{"name", info_.name}, {"version", info_.version}});
    if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
  } else if (method == "tools/list") {
    result = list_tools(id, stateless);
  } else if (method == "tools/call") {
    // call_tool returns either a complete error response for unusable params or a bare result,
    // which is wrapped below like any other.
    result = call_tool(id, params, stateless);
    if (result.contains("error")) return result;  // already a whole error response
  } else {
    // Unknown methods are reported by name, with control characters blanked before the client's
    // text is echoed back.
    return error_response(id, METHOD_NOT_FOUND,
                          "Method not found: " + base::blank_controls(method));
  }
  // A stateless result is copied into a new object that carries resultType "complete" and the
  // server's name and version under `_meta`. The `_meta` set after the copy replaces any `_meta`
  // the result had.
  if (stateless) {
    Json complete = Json::object();
    complete["resultType"] = "complete";
    for (auto& [key, value] : result.items()) complete[key] = std::move(value);
    if (method == "server/discover" || method == "tools/list") {
      // The tools are the same for every caller and do not change while the server runs.
      complete["ttlMs"] = kListFreshMs;
      complete["cacheScope"] = "public";
    }
    Json server = Json::object({{"name", info_.name}, {"version", info_.version}});
    complete["_meta"] = Json::object({{std::string(META_SERVER_INFO), std::move(server)}});
    result = std::move(complete);
  }
  return result_response(id, std::move(result));
}

// Any protocolVersion text is accepted. A known handshake revision is echoed back; anything else,
// the stateless revision or an unknown date included, settles on LATEST_HANDSHAKE_VERSION. Each
// initialize overwrites version_.
Json Session::initialize(const Json& id, const Json& params) {
  const Json* requested = find_member(params, "protocolVersion");
  if (requested == nullptr || !requested->is_string()) {
    return error_response(id, INVALID_PARAMS,
                          "Invalid params: initialize needs protocolVersion as a text");
  }
  const std::string& asked = requested->get_ref<const std::string&>();
  version_ = is_handshake_version(asked) ? asked : std::string(LATEST_HANDSHAKE_VERSION);
  Json server = Json::object({{"name", info_.name}, {"version", info_.version}});
  // The title is sent only from 2025-06-18 on; the text comparison works for dates, since
  // "2025-11-25" >= "2025-06-18" holds as text.
  if (at_least(*version_, "2025-06-18") && !info_.title.empty()) server["title"] = info_.title;
  Json result = Json::object();
  result["protocolVersion"] = *version_;
  // listChanged is false: this server writes only answers, never a notification that the tools
  // changed.
  result["capabilities"] = Json::object({{"tools", Json::object({{"listChanged", false}})}});
  result["serverInfo"] = std::move(server);
  if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
  return result_response(id, std::move(result));
}

// The revision decides each entry's shape. Without a handshake, 2025-03-26 is assumed, which gets
// annotations but no top-level title; 2025-06-18 and later also get the title. Every tool is
// marked read-only and closed-world, whatever the ToolBox holds.
Json Session::list_tools(const Json& /*id*/, bool stateless) const {
  const std::string version =
      stateless ? std::string(STATELESS_VERSION) : version_.value_or(std::string(kUnnegotiated));
  Json list = Json::array();
  for (const Tool& tool : tools_.tools()) {
    Json entry = Json::object();
    entry["name"] = tool.name;
    if (at_least(version, "2025-06-18") && !tool.title.empty()) entry["title"] = tool.title;
    entry["description"] = tool.description;
    entry["inputSchema"] = tool.input_schema;
    if (at_least(version, "2025-03-26")) {
      Json hints = Json::object();
      if (!tool.title.empty()) hints["title"] = tool.title;
      hints["readOnlyHint"] = true;
      hints["openWorldHint"] = false;
      entry["annotations"] = std::move(hints);
    }
    list.push_back(std::move(entry));
  }
  return Json::object({{"tools", std::move(list)}});
}

// A missing or non-text name, an unknown tool, or non-object arguments are protocol errors. Once a
// tool is found, every other failure becomes a result with isError, so the model reads the reason
// as text.
Json Session::call_tool(const Json& id, const Json& params, bool stateless) {
  const Json* name = find_member(params, "name");
  if (name == nullptr || !name->is_string()) {
    return error_response(id, INVALID_PARAMS,
                          "Invalid params: tools/call needs the tool's name as a text");
  }
  const std::vector<Tool>& tools = tools_.tools();
  const auto tool = std::find_if(tools.begin(), tools.end(),
                                 [&](const Tool& candidate) { return candidate.name == *name; });
  if (tool == tools.end()) {
    return error_response(id, INVALID_PARAMS,
                          "Unknown tool: " + base::blank_controls(name->get<std::string>()));
  }
  const Json* given = find_member(params, "arguments");
  // A null for arguments is treated like no arguments.
  if (given != nullptr && !given->is_null() && !given->is_object()) {
    return error_response(id, INVALID_PARAMS, "Invalid params: arguments must be an object");
  }
  const Json arguments =
      given != nullptr && given->is_object() ? without_nulls(*given) : Json::object();
  const Json* meta = find_member(params, "_meta");

  ToolResult outcome;
  // The schema check runs on the arguments after nulls are dropped, and the tool receives that
  // same trimmed object.
  if (auto problem = argument_problem(tool->input_schema, arguments)) {
    outcome = ToolResult::failure("Invalid arguments for " + tool->name + ": " + *problem + ".");
  } else {
    // Both std::exception and anything else thrown are caught, so a failing tool cannot end the
    // session; only the first kind has a message to pass on.
    try {
      outcome = tools_.call(*tool, arguments,
                            meta != nullptr && meta->is_object() ? *meta : Json::object());
    } catch (const std::exception& error) {
      log().debug("tool {} failed: {}", tool->name, error.what());
      outcome = ToolResult::failure(tool->name + " failed: " + base::blank_controls(error.what()));
    } catch (...) {
      outcome = ToolResult::failure(tool->name + " failed");
    }
  }
  const std::string version =
      stateless ? std::string(STATELESS_VERSION) : version_.value_or(std::string(kUnnegotiated));
  Json result = Json::object();
  result["content"] =
      Json::array({Json::object({{"type", "text"}, {"text", std::move(outcome.text)}})});
  // structuredContent is sent only from 2025-06-18 on and only when the tool gave an object; the
  // text content is always sent, so older clients still get an answer.
  if (outcome.structured.is_object() && at_least(version, "2025-06-18"))
    result["structuredContent"] = std::move(outcome.structured);
  result["isError"] = outcome.is_error;
  return result;
}

// Reads in 64 KiB chunks and splits on '\n' itself, so a line may span several reads. `line` holds
// the part read so far, and `skipping` marks a line already over max_line whose rest is discarded
// up to its newline.
void serve(int in_fd, int out_fd, ToolBox& tools, const ServerInfo& info, std::size_t max_line) {
  // A client that has gone makes writes fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  Session session(tools, info);
  std::string line;
  bool skipping = false;  // inside a line over the limit, not kept
  // Returns true unless writing failed. A message with no reply counts as answered, so only a
  // failed write stops the loop.
  const auto answer = [&](std::string_view text) {
    const std::optional<std::string> reply = session.handle(text);
    return !reply || write_line(out_fd, *reply);
  };
  std::string chunk(64 * 1024, '\0');
  while (true) {
    // EINTR retries the read. Any other error returns at once, without answering a partial line or
    // a skipped one.
    const ssize_t got = ::read(in_fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      log().debug("input not read: {}", std::strerror(errno));
      return;
    }
    // End of input leaves the loop so that a pending last line can still be settled below.
    if (got == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(got));
    while (!data.empty()) {
      const std::size_t end = data.find('\n');
      // While skipping, a chunk with no newline is dropped whole. At the newline the rest of the
      // chunk is kept and one error answers the whole oversized line.
      if (skipping) {
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
        skipping = false;
        if (!write_line(out_fd, Session::oversized_answer(max_line))) return;
        continue;
      }
      const std::size_t take = end == std::string_view::npos ? data.size() : end;
      // The cap counts bytes before a '\r' is trimmed: with max_line 10, ten bytes followed by
      // "\r\n" make take 11, so the line is skipped.
      if (line.size() + take > max_line) {
        // Swapping with an empty string frees the memory held so far, which clear would keep.
        std::string().swap(line);
        skipping = true;
        continue;  // the same data, now skipped up to its line end
      }
      line.append(data.substr(0, take));
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
      // A trailing '\r' is dropped so that CRLF input works; a bare "\r\n" then becomes an empty
      // line, which handle ignores.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!answer(line)) return;
      // One long message must not keep its room for the rest of the conversation.
      if (line.capacity() > (std::size_t{1} << 20)) {
        std::string().swap(line);
      } else {
        line.clear();
      }
    }
  }
  // At end of input, a pending oversized line still gets its error, and an unterminated last line
  // is answered as if it had ended. These writes go unchecked because serving ends either way.
  if (skipping) {
    write_line(out_fd, Session::oversized_answer(max_line));
  } else if (!line.empty()) {
    answer(line);
  }
}

}  // namespace velmor::mcp_server::protocol
