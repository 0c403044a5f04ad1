/*
 * Turns an agent's notification payload into one line of the user's attention file. The `record`
 * callback takes one of two paths. With `--from-hook`, `record_from_hook` runs under
 * `hook_common::guarded`, so any miss or failure ends with status 0. Without it, `record_by_hand`
 * reports each miss to the user. Both paths read the payload, map it through the agent's adapter
 * in `item_of`, and find the file with `attention_file`. `append_attention_item` then takes a file
 * lock, appends the line and calls `trim`, so the file never holds more than ATTENTION_MAX_ITEMS
 * lines after an append.
 */
#include "velmor/commands/hook/attention_cmd.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::commands::attention_cmd {

namespace fs = std::filesystem;
namespace output = display::output;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.attention_cmd">;

// The last ATTENTION_MAX_ITEMS lines of the file, written back atomically.
void trim(const fs::path& file) {
  // The read stops at ATTENTION_MAX_BYTES; when it gives nothing back, the file is left as it is.
  const std::optional<std::string> content =
      base::read_file_capped(file, ATTENTION_MAX_BYTES, false);
  if (!content) return;
  std::vector<std::string_view> lines;
  // Blank lines are dropped here, so they never count toward the bound and are not written back.
  for (std::string_view line : base::split_lines_basic(*content)) {
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() <= ATTENTION_MAX_ITEMS) return;
  std::string kept;
  for (std::size_t i = lines.size() - ATTENTION_MAX_ITEMS; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept += '\n';
  }
  // The rewrite replaces the whole file and keeps it at mode 0600. It runs only while the caller
  // holds the file lock.
  base::atomic_write_or_throw(file, kept, 0600);
}

struct RecordArgs {
  bool from_hook = false;
  std::optional<std::string> agent;
};

// The item the payload gives, or nullopt when it is no human-needed signal.
std::optional<Json> item_of(const RecordArgs& args, const Json& payload) {
  const hook_common::HookAgent agent = hook_common::HookAgent::named(args.agent);
  // An `--agent` the registry knows picks its adapter; otherwise the agent found active decides.
  // With neither, no item is made.
  const agents::base::AgentAdapter* adapter =
      agent.known() ? agent.adapter() : agents::registry::detect_active_agent();
  if (adapter == nullptr) return std::nullopt;
  const std::optional<agents::base::AttentionItem> mapped = adapter->map_attention_event(payload);
  if (!mapped) return std::nullopt;

  Json item = Json::object();
  item["ts"] = base::utc_now_text();
  item["agent"] = std::string(adapter->name());
  const std::optional<std::string> session_id = hook_common::payload_session_id(payload);
  // A missing session or repository is stored as JSON null, so every line has the same six keys.
  item["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  item["repo"] = repo_root ? Json(repo_root->string()) : Json(nullptr);
  item["kind"] = mapped->kind;
  // Long text is cut to ATTENTION_MAX_TEXT before it is stored, which keeps the lines within what
  // a trim reads.
  item["text"] = std::string(base::cp_cut(mapped->text, ATTENTION_MAX_TEXT));
  return item;
}

int record_from_hook(const RecordArgs& args) {
  const std::optional<Json> payload = groundwork::read_hook_payload();
  // From a hook, no payload, no signal and no home folder all end quietly with status 0.
  if (!payload) return cli::EXIT_OK;
  const std::optional<Json> item = item_of(args, *payload);
  if (!item) return cli::EXIT_OK;
  const std::optional<fs::path> file = attention_file();
  if (!file) return cli::EXIT_OK;
  append_attention_item(*file, *item);
  return cli::EXIT_OK;
}

int record_by_hand(const RecordArgs& args) {
  const std::optional<Json> payload = groundwork::read_hook_payload();
  // By hand, the same cases are errors or notes for the user, except a payload that is no
  // human-needed signal, which still exits 0.
  if (!payload) throw cli::CommandError("no hook payload (a JSON object) on standard input");
  const std::optional<Json> item = item_of(args, *payload);
  if (!item) {
    output::info("Nothing recorded: the payload is no notification that needs a human.");
    return cli::EXIT_OK;
  }
  const std::optional<fs::path> file = attention_file();
  if (!file) throw cli::CommandError("no home folder to record into");
  append_attention_item(*file, *item);
  output::success("Recorded a " + output::escape(item->at("kind").get<std::string>()) +
                  " item in " + output::escape(file->string()));
  return cli::EXIT_OK;
}

}  // namespace

std::optional<fs::path> attention_file() {
  const std::optional<fs::path> home = base::home_folder();
  if (!home) return std::nullopt;
  return *home / ".velmor" / "attention.jsonl";
}

void append_attention_item(const fs::path& file, const Json& item) {
  // ~/.velmor may be a link to a folder of the user's; the file itself never is.
  base::ensure_private_folder(file.parent_path(), true);
  // Held across append and trim: a trim rewrites the file, and an item appended between its
  // read and its rename would be lost.
  const auto guard = utils::filelock::locked(file);
  // The item is dumped as one compact JSON object plus a newline: one item per line is what `trim`
  // counts.
  base::append_private_line(file, base::dump_json(item) + "\n");
  trim(file);
}

cli::Command attention() {
  cli::Command group =
      cli::Command::group("attention", "Items that need the human, for the desktop app.");
  cli::Command& record = group.command(
      "record",
      "Record an agent notification that needs the human (hook payload on standard input).");
  record.flag({"--from-hook"})
      .help("Run from an agent's hook: read its payload on standard input; always exit 0.");
  record.option({"--agent"}, "agent_")
      .offers(&agents::registry::adapter_names)
      .help("Agent id whose notification format the payload has.");
  record.callback([](cli::Context& ctx) {
    const RecordArgs args{ctx.flag("from_hook"), ctx.text("agent_")};
    if (args.from_hook) {
      // Failures on the hook path are logged at debug level and become status 0.
      return hook_common::guarded(log(), "attention record",
                                  [&] { return record_from_hook(args); });
    }
    // Failures by hand print an error and exit with EXIT_FAILURE.
    return cli::run_reporting_failures(
        [&] { return record_by_hand(args); },
        [](const std::exception& e) {
          output::error("attention record failed: " + output::escape(e.what()));
          return EXIT_FAILURE;
        });
  });
  return group;
}

}  // namespace velmor::commands::attention_cmd
