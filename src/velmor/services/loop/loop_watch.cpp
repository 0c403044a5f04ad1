/*
 * Builds what `loop watch` shows: look lists the slugs in flight, keeps only `only` when given,
 * and reads each afresh into a snapshot, its status summary and gate verdict, then adds the
 * sessions bound to it and, with a cost provider, its cost so far. A failure reading one change is
 * kept as that change's `unreadable` text, so the other changes are still shown; a failing cost
 * provider only leaves the cost unset. change_places and concerns_changes tell a watcher which
 * folder entries can alter a look.
 */
#include "velmor/services/loop/loop_watch.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "velmor/base/log.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::loop_watch {

namespace fs = std::filesystem;

namespace {

constexpr auto& log = base::log<"velmor_precommit.services.loop_watch">;

// One change as a look finds it; what cannot be read is said in the change's place.
WatchedChange read_change(const fs::path& repo_root, const std::string& slug) {
  WatchedChange change;
  change.slug = slug;
  try {
    const std::optional<ledger_engine::Slug> checked = ledger_engine::Slug::parse(slug);
    if (!checked) throw loop_engine::LoopError("invalid slug");
    // A state that is no state (a link, a folder, not YAML) is said, not shown as none.
    (void)loop_engine::load_existing(repo_root, slug);
    const loop_engine::LoopSnapshot snapshot = loop_engine::read_snapshot(repo_root, *checked);
    const loop_engine::StatusSummary summary = loop_engine::status_summary(snapshot);
    change.loop = summary.loop;
    for (const std::string& kind : summary.milestone_kinds) {
      // Bypassed controls are left out of the milestones shown.
      if (kind != "bypassed-control") change.milestones.push_back(kind);
    }
    change.records = summary.records;
    change.chain_ok = summary.chain.ok;
    // The gate judges the same snapshot without reading again; with no provenance given, the
    // commit loop falls back to the reviewed defaults when no rules apply.
    change.gate = loop_engine::evaluate_gate(repo_root, snapshot);
  } catch (const std::exception& e) {
    change.unreadable = e.what();
  }
  return change;
}

}  // namespace

Look look(const fs::path& repo_root, const std::optional<std::string>& only,
          const CostProvider& cost) {
  std::vector<std::string> slugs = ledger_engine::in_flight_slugs(repo_root);
  if (only) std::erase_if(slugs, [&only](const std::string& slug) { return slug != *only; });
  Look found;
  const std::vector<loop_engine::InFlightChange> bound =
      loop_engine::bound_sessions(repo_root, slugs);
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    WatchedChange change = read_change(repo_root, slugs[i]);
    // Sessions are matched to slugs by position; a slug past the end of `bound` keeps no sessions.
    if (i < bound.size()) change.sessions = bound[i].sessions;
    if (cost) {
      try {
        change.cost = cost(repo_root, change.slug, change.sessions);
      } catch (const std::exception& e) {
        log().debug("the cost of {} so far not known: {}", change.slug, e.what());
      }
    }
    found.changes.push_back(std::move(change));
  }
  return found;
}

std::vector<fs::path> change_places(const fs::path& repo_root) {
  return {repo_root, paths::repo_dir(repo_root), paths::platform_dir(repo_root),
          paths::ledger_dir(repo_root), paths::loop_dir(repo_root)};
}

bool concerns_changes(const fs::path& repo_root, const fs::path& place, std::string_view name) {
  if (place == paths::ledger_dir(repo_root) || place == paths::loop_dir(repo_root)) {
    // Session pointers count although they start with a dot; other dot files, such as locks and
    // files still being written, do not.
    if (name.starts_with(".active-")) return true;
    return !name.starts_with(".") && (name.ends_with(".jsonl") || name.ends_with(".yaml"));
  }
  const std::vector<fs::path> places = change_places(repo_root);
  // The root is skipped as a candidate; a place matches when it is the parent of a deeper change
  // place and `name` is that place's folder name, as when `.velmor` appears in the root.
  return std::any_of(places.begin() + 1, places.end(), [&](const fs::path& deeper) {
    return deeper.parent_path() == place && deeper.filename() == name;
  });
}

}  // namespace velmor::services::loop_watch
