// One streaming pass over a Codex CLI rollout: token usage, the tool tally, the local
// trace, written files and milestone outcomes, gathered in a single sequential read.
//
// Privacy: of a patch only paths and change kinds are kept, never content; the tally
// keeps nothing of a shell command but an allowlisted velmor subcommand.

#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>

#include "velmor/agents/codex_link.hpp"
#include "velmor/agents/codex_link_internal.hpp"
#include "velmor/agents/context_makeup.hpp"
#include "velmor/base/jsonl.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"

namespace velmor::agents::codex_link {

namespace fs = std::filesystem;
using velmor::base::find_member;
using velmor::base::JsonKind;
using velmor::base::JsonlLine;
using velmor::base::truthy;

namespace {

const velmor::base::Regex& apply_patch_file_re() {
  static const velmor::base::Regex re(APPLY_PATCH_FILE_RE, {.multiline = true});
  return re;
}
const velmor::base::Regex& custom_tool_success_re() {
  static const velmor::base::Regex re(CUSTOM_TOOL_SUCCESS_RE);
  return re;
}
const velmor::base::Regex& exit_code_re() {
  static const velmor::base::Regex re(EXIT_CODE_RE);
  return re;
}

template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                       std::string_view key) {
  for (const auto& [from, to] : table) {
    if (from == key) return to;
  }
  return std::nullopt;
}

std::optional<std::string_view> member_text(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr ? tool_tally::text_of(*value) : std::nullopt;
}

bool member_set(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && truthy(*value);
}

bool member_is_true(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool is_mapping(const Json* value) { return value != nullptr && value->is_object(); }

// Numbers as loosely typed data counts them: integers, floats, and true and false.
bool is_number_like(const Json* value) {
  return value != nullptr && (value->is_number() || value->is_boolean());
}

// The length of a value the way a sized text or collection has one; a number or a truth
// value has none, and that is an error of the rollout.
std::int64_t length_of(const Json& value) {
  if (value.is_string()) {
    return static_cast<std::int64_t>(velmor::base::cp_length(value.get_ref<const std::string&>()));
  }
  if (value.is_array() || value.is_object()) return static_cast<std::int64_t>(value.size());
  throw std::runtime_error("value of type " + std::string(value.type_name()) + " has no length");
}

// One element of a list command as text: texts as they are, anything else in its display form.
std::string element_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return velmor::base::display_form(value);
}

std::string joined(const Json& list) {
  std::string out;
  bool first = true;
  for (const Json& element : list) {
    if (!first) out += ' ';
    first = false;
    out += element_text(element);
  }
  return out;
}

// The command text of a tool call for the trace: `cmd`, else `command` (text or list) of
// the JSON arguments; without text arguments, the payload's own `command`.
std::string trace_command(const Json& payload) {
  std::string command;
  const Json* arguments = find_member(payload, "arguments");
  if (arguments != nullptr && arguments->is_string()) {
    const auto parsed = velmor::base::parse_json(arguments->get_ref<const std::string&>());
    if (parsed && parsed->is_object()) {
      const Json* cmd = find_member(*parsed, "cmd");
      const Json* listed = find_member(*parsed, "command");
      if (cmd != nullptr && cmd->is_string()) {
        command = cmd->get<std::string>();
      } else if (listed != nullptr && listed->is_string()) {
        command = listed->get<std::string>();
      } else if (listed != nullptr && listed->is_array()) {
        command = joined(*listed);
      }
    }
  } else {
    const Json* own = find_member(payload, "command");
    if (own != nullptr && own->is_string()) {
      command = own->get<std::string>();
    } else if (own != nullptr && own->is_array()) {
      command = joined(*own);
    }
  }
  return std::string(velmor::base::strip(command));
}

// The decimal digits of an exit code say failure unless their value is 0.
bool nonzero_code(std::string_view digits) {
  const auto value = velmor::base::parse_int(digits);
  return !value || *value != 0;  // beyond 64 bits is surely not 0
}

class Walker {
 public:
  explicit Walker(CodexSessionWalk& walk) : walk_(walk) {}

  void line(JsonlLine& line) {
    if (!line.is_object()) {
      if (!line.parsed()) ++walk_.unreadable_lines;
      return;
    }
    const auto type = line.get_string({"type"});
    if (!type) return;
    if (*type == "world_state") {
      world_state(line);
    } else if (*type == "turn_context") {
      // Each turn names the model it runs with.
      if (auto model = line.get_string({"payload", "model"}); model && !model->empty()) {
        walk_.latest_model = std::move(*model);
      }
    } else if (*type == "event_msg") {
      if (line.kind({"payload"}) != JsonKind::object) return;
      const auto kind = line.get_string({"payload", "type"});
      if (kind == "patch_apply_end" || kind == "token_count" || kind == "item_completed") {
        const auto payload = line.get_json({"payload"});
        if (!payload) return;
        if (*kind == "patch_apply_end") {
          patch_apply_end(*payload);
        } else if (*kind == "token_count") {
          token_count(*payload);
          // Codex CLI writes the count once the tool calls its answer asked for have run: the
          // call is dated by its answer, when there is one since the last count. A call its
          // record gave already is not counted again.
          const auto at = line.get_string({"timestamp"});
          if (count_call(*payload,
                         answer_at_ ? answer_at_
                         : at       ? velmor::base::parse_iso_millis(*at)
                                    : std::nullopt,
                         recorded_calls_ == 0))
            answer_at_.reset();
          recorded_calls_ = 0;
        } else {
          item_completed(*payload);
        }
      }
    } else if (*type == "token_usage_record") {
      usage_record(line);
    } else if (*type == "response_item") {
      if (line.kind({"payload"}) != JsonKind::object) return;
      const auto kind = line.get_string({"payload", "type"});
      if (!kind) return;
      if (is_answer(line, *kind)) {
        if (const auto at = line.get_string({"timestamp"}))
          answer_at_ = velmor::base::parse_iso_millis(*at);
      }
      if (*kind == "custom_tool_call_output") {
        custom_tool_output(line);
      } else if (*kind == "function_call_output" || *kind == "local_shell_call_output") {
        shell_output(line);
      } else if (*kind == "custom_tool_call" || *kind == "function_call" || *kind == "local_shell_call") {
        const auto payload = line.get_json({"payload"});
        if (!payload) return;
        if (*kind == "custom_tool_call") {
          custom_tool_call(*payload);
        } else {
          tool_call(*payload, *kind == "local_shell_call");
        }
      }
    }
  }

 private:
  // Only a full snapshot counts, and it replaces both estimates.
  void world_state(JsonlLine& line) {
    if (line.kind({"payload"}) != JsonKind::object) return;
    if (line.get_bool({"payload", "full"}) != true) return;
    std::optional<std::int64_t> instructions;
    std::optional<std::int64_t> skills;
    if (line.kind({"payload", "state"}) == JsonKind::object) {
      if (line.kind({"payload", "state", "agents_md"}) == JsonKind::object) {
        const auto text = line.get_json({"payload", "state", "agents_md", "text"});
        if (text && truthy(*text)) instructions = context_makeup::estimate_tokens_from_chars(length_of(*text));
      }
      if (line.kind({"payload", "state", "host_skills"}) == JsonKind::object &&
          line.get_bool({"payload", "state", "host_skills", "includeInstructions"}) == true) {
        const auto body = line.get_json({"payload", "state", "host_skills", "body"});
        if (body && truthy(*body)) skills = context_makeup::estimate_tokens_from_chars(length_of(*body));
      }
    }
    walk_.context_instruction_tokens = instructions;
    walk_.context_skill_tokens = skills;
  }

  void patch_apply_end(const Json& payload) {
    const Json* call_id = find_member(payload, "call_id");
    if (call_id == nullptr || !truthy(*call_id)) return;
    walk_.saw_tool_event = true;
    if (member_is_true(payload, "success")) {
      CodexLinkAdapter::record_written_changes(walk_, CodexLinkAdapter::structured_patch_changes(payload));
    }
    // The event supersedes what the custom tool call proposed.
    walk_.pending_patch_changes.pop(call_key(*call_id));
  }

  // Newer versions report a patch the shell tool applied as a completed `FileChange`
  // item, without a patch_apply_end event.
  void item_completed(const Json& payload) {
    const Json* item = find_member(payload, "item");
    if (!is_mapping(item) || member_text(*item, "type") != "FileChange") return;
    walk_.saw_tool_event = true;
    CodexLinkAdapter::record_written_changes(walk_, CodexLinkAdapter::file_change_changes(*item));
    const Json* id = find_member(*item, "id");
    if (id != nullptr && truthy(*id)) walk_.pending_patch_changes.pop(call_key(*id));
  }

  void token_count(const Json& payload) {
    const Json* info = find_member(payload, "info");
    if (!is_mapping(info)) return;
    const Json* total = find_member(*info, "total_token_usage");
    if (is_mapping(total)) {
      walk_.last_total_token_usage = *total;
      ++walk_.token_count_entries;
    }
    const Json* last = find_member(*info, "last_token_usage");
    if (is_mapping(last) && is_number_like(find_member(*last, "input_tokens"))) {
      walk_.last_turn_usage = *last;
      const Json* window = find_member(*info, "model_context_window");
      walk_.last_context_window = is_number_like(window) ? std::optional<Json>(*window) : std::nullopt;
    }
  }

  // What the model answered (not what went to it: a message of another role, a tool's output).
  static bool is_answer(JsonlLine& line, std::string_view kind) {
    if (kind == "message") return line.get_string({"payload", "role"}) == "assistant";
    return !kind.ends_with("_output");
  }

  // Newer versions of Codex CLI record each model call's usage as its answer comes, before the
  // tools it asked for run: the call, at that time, once per response.
  void usage_record(JsonlLine& line) {
    if (line.kind({"payload", "usage"}) != JsonKind::object) return;
    const auto usage = line.get_json({"payload", "usage"});
    if (!usage) return;
    if (const auto response = line.get_string({"payload", "response_id"})) {
      if (!recorded_responses_.insert(*response).second) return;
    }
    const auto at = line.get_string({"timestamp"});
    walk_.usage.add(at ? velmor::base::parse_iso_millis(*at) : std::nullopt,
                    walk_.latest_model.value_or(""), priced(*usage));
    ++recorded_calls_;
  }

  // Codex CLI writes a count after each model call and again, unchanged, when it refreshes
  // its limits: a call is what the running total grew by. A total that went down began anew
  // (or a count without one stands alone): the count's own last call then. True when it was a
  // call; it is added unless `add` is false (its usage recorded already).
  bool count_call(const Json& payload, std::optional<std::int64_t> at_ms, bool add) {
    const Json* info = find_member(payload, "info");
    if (!is_mapping(info)) return false;
    const Json* total = find_member(*info, "total_token_usage");
    const Json* last = find_member(*info, "last_token_usage");
    std::optional<session_facts::UsageCounts> call;
    if (is_mapping(total)) {
      const session_facts::UsageCounts now = priced(*total);
      const std::optional<session_facts::UsageCounts> before = walk_.last_total;
      walk_.last_total = now;
      if (before && now == *before) return false;
      if (before && now.input >= before->input && now.output >= before->output &&
          now.cache_read >= before->cache_read) {
        call = session_facts::UsageCounts{now.input - before->input, now.output - before->output, 0,
                                          now.cache_read - before->cache_read};
      } else {
        call = is_mapping(last) ? priced(*last) : now;
      }
    } else if (is_mapping(last)) {
      call = priced(*last);
    }
    if (!call) return false;
    if (add) walk_.usage.add(at_ms, walk_.latest_model.value_or(""), *call);
    return true;
  }

  // Codex CLI counts the cached tokens inside the input, and the reasoning inside the output.
  static session_facts::UsageCounts priced(const Json& usage) {
    const auto count = [&](std::string_view key) {
      const Json* value = find_member(usage, key);
      const std::int64_t n = value != nullptr ? base::safe_int(*value) : 0;
      return n > 0 ? n : 0;
    };
    const std::int64_t cached = count("cached_input_tokens");
    const std::int64_t input = count("input_tokens");
    return {input > cached ? input - cached : 0, count("output_tokens"), 0, cached};
  }

  void custom_tool_call(const Json& payload) {
    walk_.saw_tool_event = true;
    const std::string name(member_text(payload, "name").value_or("custom_tool"));
    walk_.histogram.observe(std::string_view(name));
    if (name == "exec") {
      walk_.trace_agg.add("Exec", "code-mode cell");
    } else if (name == "apply_patch") {
      const Json* call_id = find_member(payload, "call_id");
      if (call_id == nullptr || !truthy(*call_id)) return;
      const Json* input = find_member(payload, "input");
      CodexLinkAdapter::remember_pending(walk_.pending_patch_changes, call_key(*call_id),
                                         CodexLinkAdapter::raw_patch_changes(input ? *input : Json()));
    } else {
      walk_.trace_agg.add("Other", name);
    }
  }

  void custom_tool_output(JsonlLine& line) {
    const auto call_id = line.get_string({"payload", "call_id"});
    if (!call_id) return;
    auto changes = walk_.pending_patch_changes.pop(call_key(Json(*call_id)));
    if (!changes) return;
    const auto output = line.get_string({"payload", "output"});
    if (output && custom_tool_success_re().match(*output).matched()) {
      CodexLinkAdapter::record_written_changes(walk_, *changes);
    }
  }

  void shell_output(JsonlLine& line) {
    const auto call_id = line.get_string({"payload", "call_id"});
    if (!call_id) return;
    if (auto tool = walk_.pending_velmor_tools.pop(call_key(Json(*call_id)))) {
      // A name Codex does not offer is refused before any server sees it: no call of velmor's.
      const auto output = line.get_string({"payload", "output"});
      if (output && output->starts_with("unsupported call: ")) {
        walk_.histogram.unobserve(std::string_view(*tool));
        walk_.trace_agg.take_back(std::string(tool_tally::VELMOR_MCP_PREFIX) +
                                  *tool_tally::velmor_mcp_tool(std::string_view(*tool)));
      }
      return;
    }
    const auto entry = walk_.pending_milestones.pop(call_key(Json(*call_id)));
    if (!entry) return;  // an output without its classified call settles nothing
    const auto output = line.get_string({"payload", "output"});
    if (!output) return;
    const auto found = exit_code_re().search(*output);
    if (!found.matched()) return;
    for (auto& [category, summary] : walk_.milestone_summary) {
      if (category != entry->category) continue;
      // An earlier call's outcome never overwrites that of a later call of the category.
      if (entry->sequence == summary.last_sequence) {
        summary.last_failed = nonzero_code(found.group(*output, 1));
      }
      break;
    }
  }

  void tool_call(const Json& payload, bool local_shell) {
    walk_.saw_tool_event = true;
    const Json* call_id_value = find_member(payload, "call_id");
    const std::optional<std::string> call_id =
        call_id_value != nullptr && call_id_value->is_string()
            ? std::optional<std::string>(call_id_value->get<std::string>())
            : std::nullopt;
    std::string tool(member_text(payload, "name").value_or(local_shell ? "shell" : "tool"));
    // Codex names an MCP tool by its server's namespace ("mcp__velmor") and the tool apart.
    if (const auto space = member_text(payload, "namespace");
        space && !space->empty() && !tool.empty()) {
      tool = std::string(*space) + "__" + tool;
    }
    if (const auto mcp = tool_tally::velmor_mcp_tool(std::string_view(tool));
        !local_shell && mcp && !mcp->empty()) {
      // Counted under the key the tally gives it, so a session shows each of velmor's tools.
      walk_.histogram.observe(std::string_view(tool));
      walk_.trace_agg.add(std::string(tool_tally::VELMOR_MCP_PREFIX) + *mcp);
      if (call_id && !call_id->empty()) {
        CodexLinkAdapter::remember_pending(walk_.pending_velmor_tools, call_key(Json(*call_id)),
                                           std::move(tool));
      }
      return;
    }
    const std::string command = trace_command(payload);

    // A patch through the shell tool is the patch tool's call, not a shell command: its
    // files come from the FileChange item that follows.
    if (CodexLinkAdapter::runs_apply_patch(command)) {
      if (!local_shell && !tool.empty()) walk_.histogram.observe(std::string_view("apply_patch"));
      return;
    }

    if (!local_shell && !tool.empty()) {
      const Json* arguments = find_member(payload, "arguments");
      CodexLinkAdapter::observe_codex_tool_call(walk_.histogram, tool, arguments ? *arguments : Json());
    }

    if (command.empty()) {
      walk_.trace_agg.add("Other", tool);
      return;
    }
    // velmor run through the shell is a shell call, as Codex's own log has it.
    if (session_facts::runs_velmor(command)) ++walk_.velmor_shell_calls;
    walk_.trace_agg.add("Bash", session_facts::bash_first_tokens(command));
    const auto category = session_facts::classify_milestone_command(command);
    if (!category || category->empty()) return;
    const std::int64_t sequence = ++walk_.milestone_sequence;
    auto& summary = session_facts::summary_entry(walk_.milestone_summary, *category, sequence);
    ++summary.count;
    summary.last_sequence = sequence;
    if (call_id && !call_id->empty()) {
      CodexLinkAdapter::remember_pending(walk_.pending_milestones, call_key(Json(*call_id)),
                                         PendingMilestone{*category, sequence});
    }
  }

  CodexSessionWalk& walk_;
  // When the newest answer since the last count came: what the model answered is written as it
  // arrives, its count only after the tools it asked for ran.
  std::optional<std::int64_t> answer_at_;
  // The calls whose usage records came since the last count, and the responses recorded.
  std::int64_t recorded_calls_ = 0;
  std::unordered_set<std::string> recorded_responses_;
};

}  // namespace

std::string call_key(const Json& call_id) { return velmor::base::dump_json(call_id); }

void CodexLinkAdapter::record_written_changes(CodexSessionWalk& state, const std::vector<WrittenFile>& changes) {
  for (const WrittenFile& change : changes) {
    const auto at = state.written_index.find(change.path);
    if (at != state.written_index.end()) {
      // The latest change of a path wins; the path keeps its place.
      state.written[at->second] = change;
      continue;
    }
    if (state.written.size() >= session_facts::MAX_WRITTEN_FILES) continue;
    state.written_index.emplace(change.path, state.written.size());
    state.written.push_back(change);
  }
}

std::vector<WrittenFile> CodexLinkAdapter::raw_patch_changes(const Json& patch_input) {
  std::vector<WrittenFile> out;
  if (!patch_input.is_string()) return out;
  const std::string& text = patch_input.get_ref<const std::string&>();
  velmor::base::RegexMatchIterator it(apply_patch_file_re(), text);
  while (it.next()) {
    if (out.size() >= session_facts::MAX_WRITTEN_FILES) break;
    const velmor::base::RegexMatch& match = it.current();
    const std::string_view path = velmor::base::strip(match.group(text, 2));
    if (path.empty()) continue;
    const auto change = lookup(APPLY_PATCH_ACTION, match.group(text, 1));
    out.push_back(WrittenFile{std::string(path), std::string(change.value_or("modified"))});
  }
  return out;
}

namespace {

// The `changes` mapping of a patch event or item: path to {type, move_path}.
std::vector<WrittenFile> changes_of(const Json& changes) {
  std::vector<WrittenFile> out;
  for (const auto& [key, value] : changes.items()) {
    if (out.size() >= session_facts::MAX_WRITTEN_FILES) break;
    const std::string_view path = velmor::base::strip(key);
    if (path.empty() || !value.is_object()) continue;
    const auto action = member_text(value, "type");
    // An action we do not know fails closed: nothing is recorded for the path.
    const auto change = action ? lookup(PATCH_EVENT_ACTION, *action) : std::nullopt;
    if (!change) continue;
    const auto move_text = member_text(value, "move_path");
    const std::string_view move_path = move_text ? velmor::base::strip(*move_text) : std::string_view{};
    if (*action == "update" && !move_path.empty()) {
      out.push_back(WrittenFile{std::string(path), "deleted"});
      if (out.size() < session_facts::MAX_WRITTEN_FILES) {
        out.push_back(WrittenFile{std::string(move_path), "added"});
      }
      continue;
    }
    out.push_back(WrittenFile{std::string(path), std::string(*change)});
  }
  return out;
}

}  // namespace

std::vector<WrittenFile> CodexLinkAdapter::structured_patch_changes(const Json& payload) {
  const Json* changes = find_member(payload, "changes");
  if (!member_is_true(payload, "success") || !is_mapping(changes)) return {};
  return changes_of(*changes);
}

std::vector<WrittenFile> CodexLinkAdapter::file_change_changes(const Json& item) {
  const Json* changes = find_member(item, "changes");
  if (member_text(item, "status") != "completed" || !is_mapping(changes)) return {};
  return changes_of(*changes);
}

bool CodexLinkAdapter::runs_apply_patch(std::string_view command) {
  std::string_view rest = velmor::base::strip(command);
  const auto first_word = [](std::string_view text) {
    return text.substr(0, text.find_first_of(" \t\r\n<"));
  };
  // The list form `["bash", "-lc", script]` arrives joined by blanks.
  const std::string_view program = first_word(rest);
  const std::string_view shell = program.substr(program.rfind('/') + 1);
  if (shell == "bash" || shell == "sh" || shell == "zsh") {
    rest = velmor::base::strip(rest.substr(program.size()));
    const std::string_view flag = first_word(rest);
    if (flag != "-lc" && flag != "-c") return false;
    rest = velmor::base::strip(rest.substr(flag.size()));
    if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) rest.remove_prefix(1);
  }
  const std::string_view word = first_word(rest);
  return word == "apply_patch" || word == "applypatch";
}

void CodexLinkAdapter::observe_codex_tool_call(tool_tally::ToolTally& histogram, std::string_view tool_name,
                                               const Json& raw_arguments) {
  bool shell = false;
  for (const std::string_view name : CODEX_SHELL_TOOL_NAMES) shell = shell || name == tool_name;
  if (!shell) {
    histogram.observe(tool_name);
    return;
  }
  std::optional<std::string> command;
  if (raw_arguments.is_string()) {
    const auto parsed = velmor::base::parse_json(raw_arguments.get_ref<const std::string&>());
    if (parsed && parsed->is_object()) {
      const Json* chosen = member_set(*parsed, "command") ? find_member(*parsed, "command")
                                                         : find_member(*parsed, "cmd");
      if (chosen != nullptr && chosen->is_string()) command = chosen->get<std::string>();
    }
  }
  // The tally reads shell commands under this one name only.
  histogram.observe("Bash", {.command = command ? std::optional<std::string_view>(*command) : std::nullopt});
}

std::optional<CodexSessionWalk> CodexLinkAdapter::walk_session(const fs::path& path) {
  CodexSessionWalk walk;
  Walker walker(walk);
  velmor::base::JsonlReader reader;
  const auto result = reader.read_file(path, [&](JsonlLine& line) {
    walker.line(line);
    return true;
  });
  if (result.status != velmor::base::JsonlStatus::ok) {
    detail::log().debug("Codex session JSONL read failed: {}: {}", path.string(),
                        detail::read_error_text(result.error_number));
    return std::nullopt;
  }
  walk.usage.skipped_lines = walk.unreadable_lines;
  return walk;
}

}  // namespace velmor::agents::codex_link
