// `session show`: the record of the caller's own session, and the archive scan behind its
// shipped commits.

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/session_verbs.hpp"
#include "velmor/commands/session_verbs_internal.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/display/session_pane.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/change_status.hpp"
#include "velmor/services/end/change_cost.hpp"
#include "velmor/services/end/price_table.hpp"
#include "velmor/services/impact/impact.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::commands::session_verbs {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
using agents::base::AgentAdapter;
using agents::session_resolution::ResolvedSession;
using json_shape::SessionShowData;

namespace {

constexpr auto& logger = base::log<"velmor_precommit.commands.session_verbs">;

// An attestation is a few kilobytes; a file past this is no attestation and is not loaded.
constexpr std::uintmax_t kAttestationCap = 16ull * 1024 * 1024;

// One part of the pane as far as it can be read: a part that fails is logged and shown as
// `none`, not a failed command.
template <class Read>
auto part_or(std::string_view part, std::invoke_result_t<Read&> none, Read&& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    logger().debug("{} unavailable for the session pane: {}", part, e.what());
    return none;
  }
}

// The change bound to exactly this agent session, summed up; none when nothing was bound.
Json process_summary(const fs::path& workspace, const std::string& agent, const std::optional<std::string>& session_id) {
  return part_or("Loop/ledger summary", Json(nullptr), [&]() -> Json {
    const std::optional<std::string> slug = services::loop_engine::resolve_session_slug(
        workspace, services::loop_engine::SessionSlugOptions{.session_id = session_id, .agent = agent});
    if (!slug || slug->empty()) return nullptr;
    // The summary's kinds arrive as a sorted list, ready for the wire.
    const services::loop_engine::StatusSummary summary =
        services::loop_engine::status_summary(workspace, *slug);
    Json process = summary.to_json();
    // What skipped a control (a commit no check passed) is said apart from the milestones.
    if (!summary.bypasses.empty()) {
      Json bypassed = Json::array();
      for (const Json& view : summary.bypasses)
        bypassed.push_back(services::change_status::bypass_text(view));
      process["bypassed"] = std::move(bypassed);
    }
    return process;
  });
}

// What is staged now; none when nothing is.
Json staged_impact(const fs::path& workspace) {
  return part_or("Staged impact", Json(nullptr), [&]() -> Json {
    services::impact::StagedImpact impact = services::impact::derive_staged_impact(workspace);
    if (impact.staged_files.empty()) return nullptr;
    return impact.to_json();
  });
}

// True when one line of the text (LF, CR LF and CR end lines), trimmed, is exactly `needle`;
// undecodable bytes count as replaced.
bool carries_line(std::string_view text, std::string_view needle) {
  for (std::string_view line : base::split_lines_basic(text)) {
    if (line.size() < needle.size()) continue;
    const std::string decoded = base::is_valid_utf8(line) ? std::string(line) : base::decode_utf8_lossy(line);
    if (base::strip(decoded) == needle) return true;
  }
  return false;
}

// A scalar of the document as the row carries it: timestamps as the text they were written
// as, so that rows order and print like textual ones.
Json row_value(const Json& value) {
  if (base::is_yaml_timestamp(value)) return base::yaml_timestamp_text(value);
  return value;
}

// The text rows are ordered by.
std::string order_key(const Json& timestamp) {
  return timestamp.is_string() ? timestamp.get<std::string>() : base::dump_json(timestamp);
}

// How the archived attestation says its commit was checked: "checked", "checked late", or
// "unchecked" (refused by its check after it was made); none when it says nothing (archived
// before velmor said it).
Json check_of(const Json& document) {
  const Json* block = base::find_member(document, "velmor_commit");
  const Json* check = block != nullptr ? base::find_member(*block, "check") : nullptr;
  if (check == nullptr || !check->is_string()) return nullptr;
  const std::string& text = check->get_ref<const std::string&>();
  if (text == "checked" || text == "checked late") return text;
  return "unchecked";
}

// Whether a shipped commit is no longer in history: one an amend replaced (its archive says
// so), or a commit git knows that neither the checked-out HEAD nor a branch holds. An id git
// does not know (an archive copied from elsewhere) is taken as the archive says.
bool left_history(const fs::path& workspace, const std::string& sha, const Json& document) {
  const Json* block = base::find_member(document, "velmor_commit");
  if (block != nullptr && base::truthy_member(*block, "replaced_by") != nullptr) return true;
  if (sha.size() != 40 || !std::all_of(sha.begin(), sha.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return false;
  }
  const auto git = [&](std::vector<std::string> args) {
    return repo::run_git(
        {.args = std::move(args), .cwd = workspace, .timeout = std::chrono::seconds(5)});
  };
  const repo::GitResult in_head = git({"merge-base", "--is-ancestor", sha, "HEAD"});
  // 0: HEAD holds it; 1: a commit HEAD does not hold; anything else: no commit git knows.
  if (!in_head.started || in_head.timed_out || in_head.exit_code != 1) return false;
  const repo::GitResult branches =
      git({"for-each-ref", "--count=1", "--contains", sha, "--format=%(refname)", "refs/heads"});
  return branches.ok() && base::is_blank(branches.out);
}

}  // namespace

Json shipped_commits(const fs::path& workspace, const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return Json::array();
  return part_or("Shipped commits", Json::array(), [&]() -> Json {
    const fs::path archive = paths::attestations_dir(workspace);
    std::error_code ec;
    if (!fs::is_directory(archive, ec)) return Json::array();
    const std::string needle = "agent_session_id: " + *session_id;

    // Each file is read once: the line decides membership, then the same bytes are parsed.
    std::vector<std::pair<std::string, Json>> rows;
    for (const fs::directory_entry& entry : fs::directory_iterator(archive)) {
      const fs::path& file = entry.path();
      const std::string name = file.filename().string();
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".yaml") != 0) continue;
      if (name.find(".loop.") != std::string::npos) continue;
      const std::optional<std::string> text = base::read_file_capped(file, kAttestationCap);
      if (!text || !carries_line(*text, needle) || !base::is_valid_utf8(*text)) continue;
      const base::YamlLoad loaded = base::load_yaml(*text);
      if (!loaded.ok()) continue;
      Json document = loaded.value;
      if (!base::truthy(document)) document = Json::object();
      if (!document.is_object()) {
        throw std::runtime_error("attestation " + file.filename().string() + " is not a mapping");
      }
      auto member = [&](std::string_view key) -> Json {
        const Json* value = base::find_member(document, key);
        return value != nullptr ? row_value(*value) : Json(nullptr);
      };
      auto member_or_empty = [&](std::string_view key) -> Json {
        const Json value = member(key);
        return base::truthy(value) ? value : Json("");
      };
      Json row = Json::object();
      row["sha"] = file.stem().string();
      row["slug"] = member("slug");
      row["summary"] = member_or_empty("summary");
      row["timestamp"] = member_or_empty("timestamp");
      if (Json check = check_of(document); !check.is_null()) row["check"] = std::move(check);
      if (left_history(workspace, row["sha"].get<std::string>(), document)) continue;
      std::string key = order_key(row["timestamp"]);
      rows.emplace_back(std::move(key), std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::array();
    for (auto& [key, row] : rows) out.push_back(std::move(row));
    return out;
  });
}

SessionShowData gather_session_pane(const AgentAdapter* adapter, const fs::path& workspace,
                                    const ResolvedSession& resolved) {
  SessionShowData data;
  data.session_source = resolved.source;
  if (adapter == nullptr) {
    data.reason = "no-agent";
    return data;
  }
  data.agent = std::string(adapter->name());
  // The staged impact waits on git twice: it runs while the adapter reads the session.
  Json impact;
  std::exception_ptr impact_failure;
  std::thread impact_thread;
  try {
    impact_thread = std::thread([&] {
      try {
        impact = staged_impact(workspace);
      } catch (...) {
        impact_failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: it is asked for below instead.
  }
  const bool impact_ahead = impact_thread.joinable();
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{impact_thread};
  // A store the adapter cannot make sense of is an unreadable session.
  const agents::base::SessionFactsResult result = part_or(
      "Session facts", agents::base::SessionFactsResult{std::nullopt, std::string("parse-error")},
      [&] { return adapter->get_session_facts_result(workspace, resolved.session_id); });
  if (!result.facts) {
    data.session_id = resolved.session_id;
    data.reason = result.reason && !result.reason->empty() ? *result.reason : std::string("session-missing");
    return data;
  }
  const std::optional<std::string>& own = result.facts->session_id;
  const std::optional<std::string> session_id = own && !own->empty() ? own : resolved.session_id;
  data.available = true;
  data.session_id = session_id;
  data.facts = result.facts->to_dict();
  data.cost =
      services::change_cost::session_cost(result.facts->usage, services::price_table::user_table());
  data.process = process_summary(workspace, *data.agent, session_id);
  data.shipped = shipped_commits(workspace, session_id);
  if (impact_ahead) {
    impact_thread.join();
    if (impact_failure) std::rethrow_exception(impact_failure);
    data.impact = std::move(impact);
  } else {
    data.impact = staged_impact(workspace);
  }
  return data;
}

int show_cmd(bool as_json) {
  const std::optional<fs::path> root = groundwork::find_repo_root();
  const fs::path workspace = root ? *root : fs::current_path();
  // The agent and session every command finds for its caller.
  const agents::session_resolution::CallerSession caller =
      agents::session_resolution::caller_session(std::nullopt, std::nullopt, workspace);
  const SessionShowData data = gather_session_pane(caller.adapter, workspace, caller.session);
  if (const std::optional<std::string> warning = services::price_table::take_user_table_warning()) {
    if (as_json) {
      verb_common::diag("Warning: " + *warning);
    } else {
      display::output::warning(*warning);
    }
  }
  if (as_json) {
    json_shape::emit(data);
  } else {
    display::session_pane::render_session_pane(data);
  }
  return cli::EXIT_OK;
}

}  // namespace velmor::commands::session_verbs
