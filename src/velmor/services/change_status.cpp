#include "velmor/services/change_status.hpp"

#include <utility>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/services/change_seal.hpp"
#include "velmor/services/ledger_engine.hpp"

namespace velmor::services::change_status {

namespace fs = std::filesystem;

std::string resolve_existing(const fs::path& repo_root, const std::optional<std::string>& slug,
                             const Caller& caller) {
  loop_engine::ResolveOptions options;
  options.explicit_ = slug;
  options.allow_mint = false;
  // A slug given names the change alone: nobody's session needs to be looked up.
  loop_engine::FoundIdentity found;
  if (!slug || slug->empty()) {
    found = loop_engine::find_identity(
        {.agent = caller.agent, .session_id = caller.session_id, .workspace = repo_root});
    options.found = &found;
  }
  const loop_engine::SlugChoice choice = loop_engine::choose_slug(repo_root, options);
  if (choice.slug) return *choice.slug;
  std::string message = "no active change";
  if (!choice.in_flight.empty()) {
    message +=
        " \u2014 in flight: " + base::join(choice.in_flight, ", ") + "; pass one as the slug";
  } else {
    message += " \u2014 run `velmor loop start <slug>` first";
  }
  throw loop_engine::LoopError(message);
}

loop_engine::LoopSnapshot existing_snapshot(const fs::path& repo_root, const std::string& slug,
                                            bool with_milestones) {
  const std::optional<loop_engine::LoopState> state = loop_engine::load_existing(repo_root, slug);
  loop_engine::LoopSnapshot snapshot = loop_engine::read_snapshot(repo_root, slug, with_milestones);
  snapshot.state = state;
  if (!state && snapshot.ledger.records == 0) {
    // No change of the slug in flight: the newest sealed one, as it was at its commit.
    if (auto sealed = change_seal::sealed_in_place_of(repo_root, slug)) {
      snapshot.state = std::move(sealed->state);
      snapshot.ledger = loop_engine::read_ledger_facts(
          repo_root, slug, {.with_milestones = with_milestones, .records = &sealed->records});
      return snapshot;
    }
    throw loop_engine::LoopError("change " + base::quoted_form(slug) +
                                 " has no loop state and no ledger \u2014 run `velmor loop start " +
                                 slug + "` first");
  }
  return snapshot;
}

ChangeStatus caller_status(const fs::path& repo_root, const Caller& caller, bool with_milestones) {
  const std::string slug = resolve_existing(repo_root, std::nullopt, caller);
  loop_engine::LoopSnapshot snapshot = existing_snapshot(repo_root, slug, with_milestones);
  std::vector<ledger_engine::Milestone> views = std::move(snapshot.ledger.milestones);
  ChangeStatus status{loop_engine::status_summary(snapshot),
                      loop_engine::evaluate_gate(repo_root, snapshot)};
  status.summary.milestones = std::move(views);
  return status;
}

}  // namespace velmor::services::change_status
