// Writing velmor's agent hook rows, and the hooks as one call (the git hooks: installer_git.cpp).

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "velmor/agents/base.hpp"
#include "velmor/agents/hook_stages.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/hooks/installer_internal.hpp"

namespace velmor::hooks::installer {

namespace fs = std::filesystem;
namespace stages = agents::hook_stages;
using base::Json;
using stages::HookLayout;

namespace {

constexpr auto& write_log = base::log<"velmor_precommit.hooks.installer">;

using detail::is_link;
using detail::read_at;
using detail::shown;

// ---- agent rows ---------------------------------------------------------------------------------

bool is_ours(const Json& handler) { return is_velmor_row(handler); }

}  // namespace

bool is_velmor_row(const Json& handler) {
  if (!handler.is_object()) return false;
  const Json* tag = base::find_member(handler, stages::VELMOR_PHASE_KEY);
  const Json tag_value = tag ? *tag : Json();
  if (stages::is_known(tag_value)) return true;
  const Json* command = base::find_member(handler, "command");
  if (command == nullptr) return false;
  for (const auto& legacy : stages::LEGACY_COMMANDS) {
    if (stages::row_matches(tag_value, *command, legacy.phase)) return true;
  }
  return false;
}

namespace {

bool matches_phase(const Json& handler, std::string_view phase) {
  if (!handler.is_object()) return false;
  const Json* tag = base::find_member(handler, stages::VELMOR_PHASE_KEY);
  const Json* command = base::find_member(handler, "command");
  return stages::row_matches(tag ? *tag : Json(), command ? *command : Json(), phase);
}

// The handler as installed, keeping keys the user added to an earlier copy of it.
Json handler_for(const agents::base::HookRow& row, HookLayout layout,
                 Json handler = Json::object()) {
  if (!handler.is_object()) handler = Json::object();
  if (layout == HookLayout::grouped) handler["type"] = "command";
  handler["command"] = row.command;
  if (row.if_ && !row.if_->empty()) {
    handler["if"] = *row.if_;
  } else {
    handler.erase("if");
  }
  handler[std::string(stages::VELMOR_PHASE_KEY)] = row.phase;
  return handler;
}

Json group_for(const agents::base::HookRow& row, Json handler) {
  Json group = Json::object();
  if (row.matcher && !row.matcher->empty()) group["matcher"] = *row.matcher;
  group["hooks"] = Json::array({std::move(handler)});
  return group;
}

bool same_matcher(const Json& group, const agents::base::HookRow& row) {
  const Json* matcher = base::find_member(group, "matcher");
  const std::string have = matcher && matcher->is_string() ? matcher->get<std::string>() : "";
  return have == row.matcher.value_or("");
}

// Checks the layout; an empty text is an empty document. Throws runtime_error naming the fault.
Json parse_hook_document(const std::string& text, const std::string& where, HookLayout layout) {
  if (base::is_blank(text)) return Json::object();
  std::optional<Json> document = base::parse_json(text);
  if (!document) throw std::runtime_error(where + " is not valid JSON");
  if (!document->is_object()) throw std::runtime_error(where + " is not a JSON object");
  const Json* hooks = base::find_member(*document, "hooks");
  if (hooks == nullptr || hooks->is_null()) return std::move(*document);
  if (!hooks->is_object()) throw std::runtime_error(where + ": \"hooks\" is not an object");
  for (const auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) throw std::runtime_error(where + ": \"hooks\"." + event + " is not a list");
    if (layout == HookLayout::flat) continue;
    for (const Json& group : entries) {
      const Json* handlers = group.is_object() ? base::find_member(group, "hooks") : nullptr;
      if (handlers != nullptr && !handlers->is_array()) {
        throw std::runtime_error(where + ": a \"hooks\"." + event + " entry holds \"hooks\" that is not a list");
      }
    }
  }
  return std::move(*document);
}

// A handler's place in a hook document: its event, its group, and its place in the group.
using HandlerSpot = std::tuple<std::string, std::size_t, std::size_t>;

// Drops the handlers at `stale` from the document's hooks, and the groups and events their
// removal left empty.
void drop_stale(Json& hooks, const std::set<HandlerSpot>& stale, bool flat) {
  for (auto& [event, entries] : hooks.items()) {
    Json kept = Json::array();
    bool removed = false;
    for (std::size_t g = 0; g < entries.size(); ++g) {
      if (flat) {
        if (stale.count({event, g, 0})) {
          removed = true;
          continue;
        }
        kept.push_back(entries[g]);
        continue;
      }
      Json group = entries[g];
      if (group.is_object() && group.contains("hooks")) {
        Json handlers = Json::array();
        bool dropped = false;
        for (std::size_t h = 0; h < group["hooks"].size(); ++h) {
          if (stale.count({event, g, h})) {
            dropped = true;
            continue;
          }
          handlers.push_back(group["hooks"][h]);
        }
        if (dropped && handlers.empty()) {
          removed = true;
          continue;
        }
        group["hooks"] = std::move(handlers);
      }
      kept.push_back(std::move(group));
    }
    entries = std::move(kept);
    if (removed && entries.empty()) entries = Json();  // marked for removal below
  }
  for (auto it = hooks.begin(); it != hooks.end();) {
    if (it->is_null()) {
      it = hooks.erase(it);
    } else {
      ++it;
    }
  }
}

// Puts `rows` into the document: each replaces velmor's row of its phase where it stands, or is
// appended to its event; every other row of ours is dropped; the user's rows are not touched.
void merge_rows(Json& document, const std::vector<agents::base::HookRow>& rows, HookLayout layout) {
  const bool flat = layout == HookLayout::flat;
  // Every key is in place before a reference into the document is taken.
  if (flat && !document.contains("version")) document["version"] = 1;
  if (!document.contains("hooks") || document["hooks"].is_null()) document["hooks"] = Json::object();
  Json& hooks = document["hooks"];

  // Pass 1: mark velmor's handlers as stale; remember where each phase first stands.
  struct Place {
    std::string event;
    std::size_t group;
    std::size_t handler;
  };
  std::map<std::string, Place> first;  // phase -> place
  std::set<HandlerSpot> stale;
  std::set<std::string> wanted;
  for (const auto& row : rows) wanted.insert(row.phase);
  for (auto& [event, entries] : hooks.items()) {
    for (std::size_t g = 0; g < entries.size(); ++g) {
      const std::span<const Json> handlers = stages::handlers_of(entries[g], layout);
      for (std::size_t h = 0; h < handlers.size(); ++h) {
        if (!is_ours(handlers[h])) continue;
        stale.insert({event, g, h});
        for (const std::string& phase : wanted) {
          if (matches_phase(handlers[h], phase) && first.count(phase) == 0)
            first[phase] = {event, g, h};
        }
      }
    }
  }

  // Pass 2: rows whose earlier copy stands at the same event (and, for grouped layouts, under the
  // same matcher in a group of its own) are updated in place; the rest are appended.
  std::vector<std::pair<std::string, Json>> appended;
  for (const auto& row : rows) {
    const auto found = first.find(row.phase);
    bool in_place = false;
    if (found != first.end() && found->second.event == row.event) {
      const Place& place = found->second;
      Json& entries = hooks[place.event];
      if (flat) {
        entries[place.group] = handler_for(row, layout, entries[place.group]);
        in_place = true;
      } else {
        Json& group = entries[place.group];
        const bool alone = group["hooks"].size() == 1;
        if (alone || same_matcher(group, row)) {
          if (alone) {
            if (row.matcher && !row.matcher->empty()) {
              group["matcher"] = *row.matcher;
            } else {
              group.erase("matcher");
            }
          }
          group["hooks"][place.handler] = handler_for(row, layout, group["hooks"][place.handler]);
          in_place = true;
        }
      }
      if (in_place) stale.erase({place.event, place.group, place.handler});
    }
    if (!in_place) {
      appended.emplace_back(
          row.event, flat ? handler_for(row, layout) : group_for(row, handler_for(row, layout)));
    }
  }

  // Pass 3: drop the stale handlers, and what their removal left empty.
  drop_stale(hooks, stale, flat);
  for (auto& [event, entry] : appended) {
    if (!hooks.contains(event)) hooks[event] = Json::array();
    hooks[event].push_back(std::move(entry));
  }
}

std::string agent_label(std::string_view agent) { return std::string(agent); }

// The handlers in a hook document that are not velmor's.
std::size_t own_rows(const Json& document, HookLayout layout) {
  const Json* hooks = base::find_member(document, "hooks");
  if (hooks == nullptr || !hooks->is_object()) return 0;
  std::size_t count = 0;
  for (const auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) continue;
    for (const Json& entry : entries) {
      for (const Json& handler : stages::handlers_of(entry, layout))
        count += is_ours(handler) ? 0 : 1;
    }
  }
  return count;
}

}  // namespace

void write_shell_script(const fs::path& path, std::string_view text) {
  if (is_link(path)) throw std::runtime_error("refusing to write through a symbolic link: " + path.string());
  base::atomic_write_or_throw(path, text, 0644);
}

void make_executable(const fs::path& path) {
  const fs::perms current = fs::status(path).permissions();
  fs::perms add = fs::perms::owner_exec;
  if ((current & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
  if ((current & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
  fs::permissions(path, add, fs::perm_options::add);
}

std::vector<std::string> cleanup_entire(const fs::path& /*repo_root*/) { return {}; }

AgentRowsOutcome install_agent_rows(const fs::path& repo_root, std::string_view agent) {
  AgentRowsOutcome outcome{std::string(agent), true, "", {}};
  std::optional<std::vector<agents::base::HookRow>> rows = agents::registry::installed_hook_rows(agent);
  if (!rows) {
    outcome.message = agent_label(agent) + ": no hook rows for this agent";
    return outcome;
  }
  // One file per hook type.
  std::map<std::string, std::vector<agents::base::HookRow>> by_type;
  std::vector<std::string> order;
  for (auto& row : *rows) {
    if (!by_type.count(row.type)) order.push_back(row.type);
    by_type[row.type].push_back(std::move(row));
  }
  std::vector<std::string> written;
  for (const std::string& type : order) {
    const auto path = stages::hook_file_for(repo_root, std::string_view(type));
    const auto layout = stages::hook_layout_for(type);
    if (!path || !layout) continue;
    const std::string where = shown(*path, repo_root);
    try {
      const fs::path relative = path->lexically_relative(repo_root);
      const std::string behind_link = where + " is behind a symbolic link; left unchanged";
      if (base::first_link_beneath(repo_root, relative) ||
          !base::resolves_inside(repo_root, path->parent_path())) {
        throw std::runtime_error(behind_link);
      }
      base::UniqueFd dir;
      try {
        dir = base::open_dir_beneath(repo_root, relative.parent_path(), true);
      } catch (const base::UnsafePathError&) {
        throw std::runtime_error(behind_link);  // a link that appeared since the look above
      }
      const std::string name = relative.filename().string();
      std::string text;
      const std::optional<mode_t> existing = base::entry_kind_at(dir.get(), name);
      if (const std::optional<mode_t> kind = existing) {
        if (*kind == S_IFLNK) throw std::runtime_error(behind_link);
        base::FileRead read = read_at(dir.get(), name, *path);
        if (!read) throw std::runtime_error(where + " cannot be read; left unchanged");
        if (!base::is_valid_utf8(read.data)) throw std::runtime_error(where + " is not UTF-8; left unchanged");
        text = std::move(read.data);
      }
      Json document = parse_hook_document(text, where, *layout);
      const Json before = document;
      merge_rows(document, by_type[type], *layout);
      const bool changed = document != before || text.empty();
      if (changed) {
        base::atomic_write_at(dir.get(), name, base::dump_json(document, base::JsonStyle::indented) + "\n", *path);
      }
      written.push_back(where);
      outcome.files.push_back({where, by_type[type].size(), own_rows(document, *layout),
                               !existing.has_value(), changed});
    } catch (const std::exception& e) {
      write_log().debug("agent rows of {} not written: {}", agent, e.what());
      outcome.ok = false;
      outcome.message = e.what();
      return outcome;
    }
  }
  outcome.message = written.empty() ? agent_label(agent) + ": no hook rows for this agent"
                                    : agent_label(agent) + " → " + base::join(written, ", ");
  return outcome;
}

InstallResult install_hooks(const fs::path& repo_root, const InstallOptions& options) {
  InstallResult result;
  detail::install_git_hooks(repo_root, options, result);
  std::set<std::string> seen;
  for (const std::string& agent : options.agents) {
    const std::string canonical = agents::registry::normalize_agent_name(agent);
    if (!seen.insert(canonical).second) continue;
    result.agents.push_back(install_agent_rows(repo_root, agent));
  }
  return result;
}

}  // namespace velmor::hooks::installer
