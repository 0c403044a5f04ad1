#include "velmor/services/attestation/change_status.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::change_status {

namespace fs = std::filesystem;

namespace {

// A value as one word of a shell line the user may paste: as it is when it holds only plain
// characters, else in single quotes.
std::string shell_word(std::string_view value) {
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("-_.:/@%+=,").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return std::string(value);
  std::string quoted = "'";
  for (const char c : base::blank_controls(value)) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

}  // namespace

std::string no_change_message(const fs::path& repo_root, const std::vector<std::string>& in_flight,
                              std::string_view pick, std::string_view command) {
  if (in_flight.empty()) return "no active change \u2014 run `velmor loop start <slug>` first";
  std::vector<std::string> named;
  std::string as_session;
  for (const loop_engine::InFlightChange& change :
       loop_engine::bound_sessions(repo_root, in_flight)) {
    std::vector<std::string> sessions;
    for (const loop_engine::BoundSession& bound : change.sessions) {
      std::string who = bound.agent.value_or("");
      if (bound.session_id) who += (who.empty() ? "session " : " session ") + *bound.session_id;
      if (!who.empty()) sessions.push_back(std::move(who));
      if (as_session.empty() && bound.agent && bound.session_id) {
        as_session = "VELMOR_AGENT=" + *bound.agent +
                     " VELMOR_SESSION_ID=" + shell_word(*bound.session_id) + " " +
                     std::string(command);
      }
    }
    named.push_back(change.slug +
                    (sessions.empty() ? std::string() : " (" + base::join(sessions, ", ") + ")"));
  }
  std::string message = "no active change \u2014 in flight: " + base::join(named, ", ") +
                        "; name one: `" + std::string(pick) + "`";
  if (!as_session.empty()) message += ", or run it as its session: `" + as_session + "`";
  return message;
}

std::string resolve_existing(const fs::path& repo_root, const std::optional<std::string>& slug,
                             const Caller& caller, std::string_view command) {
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
  throw loop_engine::LoopError(
      no_change_message(repo_root, choice.in_flight, std::string(command) + " <slug>", command));
}

namespace {

// existing_snapshot(); for a sealed change, `pin_broken` (when given) says whether its ledger is
// still what its seal pinned.
loop_engine::LoopSnapshot snapshot_of(const fs::path& repo_root, const std::string& slug,
                                      bool with_milestones, bool* pin_broken) {
  const std::optional<loop_engine::LoopState> state = loop_engine::load_existing(repo_root, slug);
  loop_engine::LoopSnapshot snapshot = loop_engine::read_snapshot(repo_root, slug, with_milestones);
  snapshot.state = state;
  if (!state && snapshot.ledger.records == 0) {
    // No change of the slug in flight: the newest sealed one, as it was at its commit.
    if (auto sealed = change_seal::sealed_in_place_of(repo_root, slug)) {
      if (pin_broken != nullptr)
        *pin_broken = attestation::check_sealed(repo_root, slug, sealed->records,
                                                sealed->folder.filename().string())
                          .broken();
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

}  // namespace

loop_engine::LoopSnapshot existing_snapshot(const fs::path& repo_root, const std::string& slug,
                                            bool with_milestones) {
  return snapshot_of(repo_root, slug, with_milestones, nullptr);
}

ChangeStatus caller_status(const fs::path& repo_root, const Caller& caller, bool with_milestones,
                           const std::optional<std::string>& slug_given) {
  const std::string slug = resolve_existing(repo_root, slug_given, caller);
  bool pin_broken = false;
  loop_engine::LoopSnapshot snapshot = snapshot_of(repo_root, slug, with_milestones, &pin_broken);
  std::vector<ledger_engine::Milestone> views = std::move(snapshot.ledger.milestones);
  ChangeStatus status{loop_engine::status_summary(snapshot),
                      loop_engine::evaluate_gate(repo_root, snapshot), pin_broken};
  status.summary.milestones = std::move(views);
  return status;
}

std::vector<std::string> progress_kinds(const loop_engine::StatusSummary& summary) {
  std::vector<std::string> kinds;
  for (const std::string& kind : summary.milestone_kinds) {
    if (kind != "bypassed-control") kinds.push_back(kind);
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

std::string bypass_text(const base::Json& milestone) {
  const base::Json& evidence = base::object_member(milestone, "evidence");
  const auto text_member = [&](std::string_view key) -> const std::string* {
    const base::Json* value = base::find_member(evidence, key);
    if (value == nullptr || !value->is_string()) return nullptr;
    const std::string& text = value->get_ref<const std::string&>();
    return text.empty() ? nullptr : &text;
  };
  const std::string* commit = text_member("commit");
  const std::string* how = text_member("how");
  const std::string* control = text_member("control");
  const std::string* why = text_member("why");
  std::string text;
  if (commit != nullptr) {
    text = "commit " + commit->substr(0, 7) + (how != nullptr ? " (" + *how + ")" : "");
  } else {
    text = control != nullptr ? *control : std::string("a control");
  }
  if (why != nullptr) text += ": " + *why;
  return base::blank_controls(text);
}

}  // namespace velmor::services::change_status
