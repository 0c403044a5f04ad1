// The two views of an OpenCode session: the local session facts (from the user-wide
// store) and the uploaded token telemetry (from the repository's own store).

#include <cctype>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>

#include "velmor/agents/ocode_link.hpp"
#include "velmor/agents/ocode_link_internal.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/saturating.hpp"
#include "velmor/base/text.hpp"

namespace velmor::agents::ocode_link {

namespace fs = std::filesystem;

namespace {

using session_facts::CommandRecord;
using session_facts::TraceAgg;
using session_facts::WrittenFile;
using velmor::base::find_member;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using velmor::base::add_saturating;

// input - cache_read - cache_creation, never below 0 and never wrapped.
std::int64_t uncached(std::int64_t input, std::int64_t cache_read, std::int64_t cache_creation) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(input, cache_read, &difference)) return cache_read < 0 ? kMax : 0;
  if (__builtin_sub_overflow(difference, cache_creation, &difference)) return cache_creation < 0 ? kMax : 0;
  return difference > 0 ? difference : 0;
}

TokenTotals totals_of(std::int64_t input, std::int64_t output, std::int64_t cache_read, std::int64_t cache_write) {
  return TokenTotals{input, output, cache_read, cache_write, uncached(input, cache_read, cache_write)};
}

std::int64_t member_int(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr ? base::safe_int(*value) : 0;
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// OpenCode's tool names in the spelling the trace and the steps know.
std::string normalised_tool(const std::string& name) {
  static const std::unordered_map<std::string, std::string> kNames = {
      {"read", "Read"},   {"grep", "Grep"}, {"glob", "Glob"},  {"bash", "Bash"},
      {"write", "Write"}, {"edit", "Edit"}, {"patch", "Edit"},
  };
  const auto found = kNames.find(velmor::base::lower(name));
  if (found != kNames.end()) return found->second;
  // OpenCode names an MCP server's tool "<server>_<tool>"; velmor's server is "velmor".
  constexpr std::string_view kOwnServer = "velmor_";
  if (name.size() > kOwnServer.size() && name.starts_with(kOwnServer)) {
    return "mcp__velmor__" + name.substr(kOwnServer.size());
  }
  return name;
}

// A shell command failed: OpenCode marks the call "error", or (newer versions) completes
// it and keeps the command's exit status in `metadata.exit`.
bool command_failed(const Json& state) {
  if (is_text(find_member(state, "status"), "error")) return true;
  const Json* metadata = find_member(state, "metadata");
  const Json* exit =
      metadata != nullptr && metadata->is_object() ? find_member(*metadata, "exit") : nullptr;
  return exit != nullptr && exit->is_number() && exit->get<double>() != 0;
}

// The token counts of the step-finish parts, summed as OpenCode writes them: `input` is
// the prompt without the cache, `output` leaves out the reasoning.
struct StepTokens {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t reasoning = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
  std::int64_t steps = 0;

  void add(const Json& tokens) {
    input = add_saturating(input, member_int(tokens, "input"));
    output = add_saturating(output, member_int(tokens, "output"));
    reasoning = add_saturating(reasoning, member_int(tokens, "reasoning"));
    if (const Json* cache = find_member(tokens, "cache"); cache != nullptr && cache->is_object()) {
      cache_read = add_saturating(cache_read, member_int(*cache, "read"));
      cache_write = add_saturating(cache_write, member_int(*cache, "write"));
    }
    ++steps;
  }

  // In the meanings the other agents' totals have: the whole prompt, cache included, and
  // everything the model wrote, reasoning included.
  [[nodiscard]] TokenTotals totals() const {
    return TokenTotals{add_saturating(add_saturating(input, cache_read), cache_write),
                       add_saturating(output, reasoning), cache_read, cache_write, input};
  }
};

// What the tool and step parts of one session add up to.
struct PartWalk {
  TraceAgg trace;
  std::vector<WrittenFile> written;  // first-written order
  std::unordered_map<std::string, std::size_t> written_at;
  std::vector<CommandRecord> commands;
  std::int64_t tool_count = 0;
  StepTokens step_tokens;
  // Each step's counts, by the message it belongs to, when the store says which that is.
  std::vector<std::pair<std::string, session_facts::UsageCounts>> steps_of_messages;
  // By message, the steps begun less those that wrote their counts.
  std::unordered_map<std::string, std::int64_t> open_steps;

  void take(const Cell& data, const Cell* message_id = nullptr) {
    if (data.kind != Cell::Kind::text && data.kind != Cell::Kind::blob) return;
    const auto part = velmor::base::parse_json(data.bytes);
    if (!part || !part->is_object()) return;
    const Json* type = find_member(*part, "type");
    const bool of_message = message_id != nullptr && message_id->kind == Cell::Kind::text;
    if (is_text(type, "step-start")) {
      if (of_message) ++open_steps[message_id->bytes];
      return;
    }
    if (is_text(type, "step-finish")) {
      if (of_message) --open_steps[message_id->bytes];
      const Json* tokens = find_member(*part, "tokens");
      if (tokens == nullptr || !tokens->is_object()) return;
      step_tokens.add(*tokens);
      if (of_message) {
        StepTokens step;
        step.add(*tokens);
        const TokenTotals totals = step.totals();
        steps_of_messages.emplace_back(
            message_id->bytes,
            session_facts::UsageCounts{totals.input_uncached, totals.output, totals.cache_creation,
                                       totals.cache_read});
      }
      return;
    }
    if (!is_text(type, "tool")) return;
    const Json* tool = find_member(*part, "tool");
    const Json* state = find_member(*part, "state");
    const Json* input = state != nullptr && state->is_object() ? find_member(*state, "input") : nullptr;
    if (tool == nullptr || !tool->is_string() || input == nullptr || !input->is_object()) return;
    ++tool_count;

    const std::string name = normalised_tool(tool->get_ref<const std::string&>());
    Json params = *input;
    // Newer versions name the file `filePath`.
    if (!params.contains("file_path")) {
      if (params.contains("path")) {
        params["file_path"] = params["path"];
      } else if (params.contains("filePath")) {
        params["file_path"] = params["filePath"];
      }
    }
    (void)session_facts::classify_tool(name, params, trace);

    const Json* file_path = find_member(params, "file_path");
    if ((name == "Write" || name == "Edit") && file_path != nullptr && file_path->is_string()) {
      const std::string& path = file_path->get_ref<const std::string&>();
      WrittenFile entry{path, name == "Write" ? "added" : "modified"};
      // A later write of a path replaces its entry but keeps its place.
      if (const auto at = written_at.find(path); at != written_at.end()) {
        written[at->second] = std::move(entry);
      } else {
        written_at.emplace(path, written.size());
        written.push_back(std::move(entry));
      }
    }
    const Json* command = find_member(params, "command");
    if (name == "Bash" && command != nullptr && command->is_string()) {
      commands.push_back(
          CommandRecord{command->get_ref<const std::string&>(), command_failed(*state)});
    }
  }
};

// JSON with comments and trailing commas, as OpenCode reads its configuration, made plain:
// comments go first, then the commas they may have stood after.
std::string plain_json(std::string_view text) {
  // One pass over `in` that copies strings whole and hands everything else to `other`.
  const auto scan = [](std::string_view in, const auto& other) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '"') {
        const std::size_t start = i;
        for (++i; i < in.size() && in[i] != '"'; ++i) {
          if (in[i] == '\\') ++i;
        }
        out += in.substr(start, i - start + 1);
      } else {
        i = other(in, i, out);
      }
    }
    return out;
  };
  const std::string uncommented =
      scan(text, [](std::string_view in, std::size_t i, std::string& out) {
        if (in.substr(i, 2) == "//") {
          while (i + 1 < in.size() && in[i + 1] != '\n') ++i;
        } else if (in.substr(i, 2) == "/*") {
          const std::size_t end = in.find("*/", i + 2);
          i = end == std::string_view::npos ? in.size() : end + 1;
          out += ' ';
        } else {
          out += in[i];
        }
        return i;
      });
  return scan(uncommented, [](std::string_view in, std::size_t i, std::string& out) {
    if (in[i] == ',') {
      std::size_t next = i + 1;
      while (next < in.size() && std::isspace(static_cast<unsigned char>(in[next]))) ++next;
      if (next < in.size() && (in[next] == '}' || in[next] == ']')) return i;
    }
    out += in[i];
    return i;
  });
}

// The context window that OpenCode's configuration declares for a model (`limit.context` of
// `provider.<provider>.models.<model>`): the project's configuration first, then the user's.
std::optional<std::int64_t> configured_window(const fs::path& repo_root,
                                              const std::string& provider,
                                              const std::string& model) {
  std::vector<fs::path> files;
  for (const fs::path& dir : {repo_root, repo_root / ".opencode"}) {
    for (const char* name : {"opencode.json", "opencode.jsonc"}) files.push_back(dir / name);
  }
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  std::optional<fs::path> user;
  if (config_home != nullptr && fs::path(config_home).is_absolute()) {
    user = fs::path(config_home) / "opencode";
  } else if (const auto home = velmor::base::home_folder()) {
    user = *home / ".config" / "opencode";
  }
  if (user) {
    for (const char* name : {"opencode.json", "opencode.jsonc", "config.json"})
      files.push_back(*user / name);
  }
  for (const fs::path& file : files) {
    const auto text = velmor::base::read_file_capped(file, 4 * 1024 * 1024);
    if (!text) continue;
    const auto config = velmor::base::parse_json(plain_json(*text));
    if (!config) continue;
    const Json* at = &*config;
    for (const std::string& key : {std::string("provider"), provider, std::string("models"), model,
                                   std::string("limit"), std::string("context")}) {
      at = at->is_object() ? find_member(*at, key) : nullptr;
      if (at == nullptr) break;
    }
    if (at != nullptr && at->is_number() && base::safe_int(*at) > 0) return base::safe_int(*at);
  }
  return std::nullopt;
}

// Whether an assistant message is a finished answer: OpenCode gives it its `finish` reason and
// the time it completed. The answer being written (when this runs from OpenCode's own shell)
// has neither, and counts no tokens yet.
bool finished(const Json& message) {
  const Json* finish = find_member(message, "finish");
  if (finish != nullptr && finish->is_string() && !finish->get_ref<const std::string&>().empty())
    return true;
  const Json* time = find_member(message, "time");
  const Json* completed =
      time != nullptr && time->is_object() ? find_member(*time, "completed") : nullptr;
  return completed != nullptr && completed->is_number();
}

// What the context holds after the session's latest finished answer: its whole prompt, and the
// window of its model where the configuration declares one; the model's name ("provider/model")
// into `model_name`.
void read_context_window(const StoreConnection& conn, const fs::path& repo_root,
                         const std::string& session_id, session_facts::ContextWindow& window,
                         std::optional<std::string>& model_name) {
  if (!OcodeLinkAdapter::has_columns(conn, "message", {"session_id", "time_created", "data"}))
    return;
  std::optional<Json> latest;
  conn.for_each_row("SELECT data FROM message WHERE session_id = ? ORDER BY time_created, id",
                    {session_id}, [&](const Row& row) {
                      const Cell& data = row.front();
                      if (data.kind != Cell::Kind::text && data.kind != Cell::Kind::blob)
                        return true;
                      auto message = velmor::base::parse_json(data.bytes);
                      if (!message || !message->is_object() ||
                          !is_text(find_member(*message, "role"), "assistant")) {
                        return true;
                      }
                      const Json* tokens = find_member(*message, "tokens");
                      if (tokens != nullptr && tokens->is_object() && finished(*message))
                        latest = std::move(*message);
                      return true;
                    });
  if (!latest) return;
  const Json& tokens = *find_member(*latest, "tokens");
  std::int64_t used = member_int(tokens, "input");
  if (const Json* cache = find_member(tokens, "cache"); cache != nullptr && cache->is_object()) {
    used = add_saturating(add_saturating(used, member_int(*cache, "read")),
                          member_int(*cache, "write"));
  }
  window.used = used;
  const Json* provider = find_member(*latest, "providerID");
  const Json* model = find_member(*latest, "modelID");
  if (provider != nullptr && provider->is_string() && model != nullptr && model->is_string()) {
    window.window =
        configured_window(repo_root, provider->get<std::string>(), model->get<std::string>());
    model_name = provider->get<std::string>() + "/" + model->get<std::string>();
  }
}

// Whether OpenCode is done with a message: it gives a message the time it completed when its
// last step ended, and its error when a step was cut off (whose counts never come).
bool message_over(const Json& message) {
  const Json* time = find_member(message, "time");
  const Json* completed =
      time != nullptr && time->is_object() ? find_member(*time, "completed") : nullptr;
  const Json* error = find_member(message, "error");
  return (completed != nullptr && completed->is_number()) ||
         (error != nullptr && !error->is_null());
}

// Each step of the session is one model call, at the time its message began, by the model its
// message names ("provider/model"). OpenCode writes a step's counts when the step ends, after the
// tools its answer asked for have run: a step begun in a message not over is unfinished.
session_facts::SessionUsage step_usage(
    const StoreConnection& conn, const std::string& session_id,
    const std::vector<std::pair<std::string, session_facts::UsageCounts>>& steps,
    const std::unordered_map<std::string, std::int64_t>& open_steps) {
  struct Answer {
    std::optional<std::int64_t> at_ms;
    std::string model;
  };
  std::unordered_map<std::string, Answer> answers;
  session_facts::SessionUsage usage;
  conn.for_each_row(
      "SELECT id, time_created, data FROM message WHERE session_id = ?", {session_id},
      [&](const Row& row) {
        const std::optional<std::string> id = row[0].text();
        if (!id) return true;
        Answer answer;
        if (row[1].kind == Cell::Kind::integer) answer.at_ms = row[1].integer;
        bool over = false;
        if (row[2].kind == Cell::Kind::text || row[2].kind == Cell::Kind::blob) {
          if (const auto data = velmor::base::parse_json(row[2].bytes); data && data->is_object()) {
            const Json* provider = find_member(*data, "providerID");
            const Json* model = find_member(*data, "modelID");
            if (model != nullptr && model->is_string()) {
              answer.model = provider != nullptr && provider->is_string()
                                 ? provider->get<std::string>() + "/" + model->get<std::string>()
                                 : model->get<std::string>();
            }
            over = message_over(*data);
          }
        }
        if (const auto open = open_steps.find(*id);
            !over && open != open_steps.end() && open->second > 0)
          usage.unfinished.push_back(answer.at_ms);
        answers.insert_or_assign(*id, std::move(answer));
        return true;
      });
  for (const auto& [message, tokens] : steps) {
    const auto found = answers.find(message);
    if (found == answers.end()) {
      // A step whose message is gone: its tokens were spent, but neither when nor by what.
      usage.add(std::nullopt, "", tokens);
      continue;
    }
    usage.add(found->second.at_ms, found->second.model, tokens);
  }
  return usage;
}

std::optional<SessionFacts> build_facts(const fs::path& store, const fs::path& repo_root,
                                        const std::string& session_id) {
  const auto conn = StoreConnection::open_read_only(store, STORE_BUSY_TIMEOUT_MS);
  if (!OcodeLinkAdapter::has_columns(conn, "session",
                                     {"id", "directory", "tokens_input", "tokens_output", "tokens_cache_read",
                                      "tokens_cache_write"})) {
    return std::nullopt;
  }
  // The directory condition keeps another repository's session out, whatever its id.
  const detail::RepositoryFilter filter(repo_root);
  std::vector<std::string> params{session_id};
  params.insert(params.end(), filter.params.begin(), filter.params.end());
  std::optional<Row> found;
  const std::string sql =
      "SELECT tokens_input,tokens_output,tokens_cache_read,tokens_cache_write,directory FROM "
      "session "
      "WHERE id = ? AND " +
      filter.condition;
  conn.for_each_row(sql, params, [&](const Row& row) {
    if (!filter.holds(row[4])) return true;
    found = row;
    return false;
  });
  if (!found) return std::nullopt;
  const Row& tokens = *found;

  PartWalk walk;
  const bool steps_by_message =
      OcodeLinkAdapter::has_columns(conn, "part", {"session_id", "data", "message_id"}) &&
      OcodeLinkAdapter::has_columns(conn, "message", {"id", "time_created", "data"});
  if (steps_by_message) {
    conn.for_each_row("SELECT data, message_id FROM part WHERE session_id = ?", {session_id},
                      [&](const Row& row) {
                        walk.take(row[0], &row[1]);
                        return true;
                      });
  } else if (OcodeLinkAdapter::has_columns(conn, "part", {"session_id", "data"})) {
    conn.for_each_row("SELECT data FROM part WHERE session_id = ?", {session_id}, [&](const Row& row) {
      walk.take(row.front());
      return true;
    });
  }

  SessionFacts facts;
  facts.session_id = session_id;
  read_context_window(conn, repo_root, session_id, facts.context_window, facts.model);
  facts.trace = walk.trace.finalize();
  facts.trace_supported = walk.tool_count > 0;
  facts.written_files = std::move(walk.written);
  facts.writes_in_trace = true;
  facts.steps = session_facts::derive_activity_steps(facts.trace, facts.written_files, walk.commands);
  if (walk.step_tokens.steps > 0) {
    facts.tokens = walk.step_tokens.totals();
  } else {
    // Stores without step parts: the session's own columns.
    facts.tokens =
        totals_of(base::safe_int(tokens[0].to_json()), base::safe_int(tokens[1].to_json()),
                  base::safe_int(tokens[2].to_json()), base::safe_int(tokens[3].to_json()));
  }
  if (steps_by_message)
    facts.usage = step_usage(conn, session_id, walk.steps_of_messages, walk.open_steps);
  return facts;
}

template <std::size_t N>
std::optional<std::string> first_present(const std::string_view (&names)[N], const auto& present) {
  for (std::string_view name : names) {
    if (present.count(std::string(name)) != 0) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

// ---- session facts ----------------------------------------------------------------------

std::optional<SessionFacts> OcodeLinkAdapter::extract_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  // Without a home folder current_db() throws NoHomeFolder, which reaches the caller.
  const auto store = current_db();
  if (!store || !session_id || session_id->empty()) return std::nullopt;
  return build_facts(*store, repo_root, *session_id);
}

std::optional<OcodeLinkAdapter::FailureLog> OcodeLinkAdapter::session_facts_failure_log() const {
  return FailureLog{detail::log(), "OpenCode"};
}

std::optional<std::string> OcodeLinkAdapter::session_facts_failure_reason(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const auto store = current_db();
  if (!store) return "store-missing";
  if (!session_id || session_id->empty()) return "session-missing";
  try {
    const auto conn = StoreConnection::open_read_only(*store, STORE_BUSY_TIMEOUT_MS);
    if (!has_columns(conn, "session", {"id", "directory"})) return "parse-error";
    const detail::RepositoryFilter filter(repo_root);
    std::vector<std::string> params{*session_id};
    params.insert(params.end(), filter.params.begin(), filter.params.end());
    bool found = false;
    conn.for_each_row("SELECT directory FROM session WHERE id = ? AND " + filter.condition, params,
                      [&](const Row& row) {
                        found = filter.holds(row[0]);
                        return !found;
                      });
    // The session is there, so the facts failed for another reason.
    return found ? "parse-error" : "session-missing";
  } catch (...) {
    return "parse-error";
  }
}

// ---- telemetry --------------------------------------------------------------------------

std::optional<AgentTelemetry> OcodeLinkAdapter::query_token_usage(const StoreConnection& conn,
                                                                  const std::optional<std::string>& session_id,
                                                                  bool explicit_id) {
  static constexpr std::string_view kTables[] = {"messages", "message"};
  static constexpr std::string_view kTokenColumns[] = {"tokens", "usage", "token_usage"};
  static constexpr std::string_view kSessionColumns[] = {"session_id", "sessionID"};
  try {
    std::set<std::string> tables;
    conn.for_each_row("SELECT name FROM sqlite_master WHERE type='table'", {}, [&](const Row& row) {
      if (auto name = row.front().text()) tables.insert(std::move(*name));
      return true;
    });
    const auto table = first_present(kTables, tables);
    if (!table) return std::nullopt;
    const auto names = conn.column_names("SELECT * FROM " + *table + " LIMIT 0");
    const std::set<std::string> columns(names.begin(), names.end());
    const auto token_column = first_present(kTokenColumns, columns);
    if (!token_column) return std::nullopt;
    const auto session_column = first_present(kSessionColumns, columns);

    // Only names from the lists above are ever put into the statement; the id is bound.
    const bool has_id = session_id && !session_id->empty();
    std::string sql = "SELECT " + *token_column + " FROM " + *table;
    std::vector<std::string> params;
    if (session_column && has_id) {
      sql += " WHERE " + *session_column + " = ?";
      params.push_back(*session_id);
    } else if (session_column) {
      sql += " WHERE " + *session_column + " = (SELECT " + *session_column + " FROM " + *table +
             " ORDER BY rowid DESC LIMIT 1)";
    } else if (explicit_id) {
      // A table that cannot tell sessions apart cannot answer for one named session.
      return std::nullopt;
    }

    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    std::int64_t api_calls = 0;
    conn.for_each_row(sql, params, [&](const Row& row) {
      const Cell& cell = row.front();
      if (cell.kind != Cell::Kind::text) return true;
      const auto record = velmor::base::parse_json(cell.bytes);
      if (!record || !record->is_object()) return true;
      input = add_saturating(input, member_int(*record, "input"));
      output = add_saturating(output, member_int(*record, "output"));
      const Json* cache = find_member(*record, "cache");
      if (cache != nullptr && cache->is_object()) {
        cache_read = add_saturating(cache_read, member_int(*cache, "read"));
        cache_write = add_saturating(cache_write, member_int(*cache, "write"));
      } else {
        cache_read = add_saturating(cache_read, member_int(*record, "cache.read"));
        cache_write = add_saturating(cache_write, member_int(*record, "cache.write"));
      }
      ++api_calls;
      return true;
    });
    if (api_calls == 0) return std::nullopt;

    AgentTelemetry telemetry;
    telemetry.tokens = totals_of(input, output, cache_read, cache_write);
    telemetry.api_call_count = api_calls;
    telemetry.completeness = "complete";
    return telemetry;
  } catch (const StoreError& error) {
    if (!error.operational()) throw;
    return std::nullopt;
  }
}

std::optional<AgentTelemetry> OcodeLinkAdapter::extract_telemetry(const fs::path& repo_root,
                                                                  const std::optional<std::string>& session_id) const {
  const auto store = find_db_for_repo(repo_root);
  if (!store) return std::nullopt;
  std::optional<StoreConnection> conn;
  try {
    conn = StoreConnection::open_read_only(*store, STORE_BUSY_TIMEOUT_MS);
  } catch (...) {
    return std::nullopt;
  }
  const bool explicit_id = session_id && !session_id->empty();
  const std::optional<std::string> id = explicit_id ? session_id : read_session_id(repo_root);
  return query_token_usage(*conn, id, explicit_id);
}

OcodeLinkAdapter::FailureLog OcodeLinkAdapter::telemetry_failure_log() const { return {detail::log(), "OpenCode"}; }

}  // namespace velmor::agents::ocode_link
