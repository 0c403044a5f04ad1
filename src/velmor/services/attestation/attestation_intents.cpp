// The intent of a seal: written before a commit's changes are sealed, so that a seal a kill cut
// short is finished by the next end of commits; the seal retried until each change is sealed or
// refused for good.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/attestation_end_internal.hpp"
#include "velmor/services/attestation/attestation_internal.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::attestation::detail {

namespace fs = std::filesystem;

namespace {

// A seal that keeps failing for a cause that may pass (its ledger held, a link in its way) is
// given up after this many tries, so that a pending seal does not stay for ever.
constexpr std::int64_t kSealTries = 10;

// What the intent still has to seal: the changes neither sealed nor refused.
std::vector<std::string> open_changes(const Json& intent) {
  std::vector<std::string> open;
  const Json* changes = base::find_member(intent, "changes");
  if (changes == nullptr || !changes->is_array()) return open;
  const Json& sealed = base::object_member(intent, "sealed");
  const Json& refused = base::object_member(intent, "refused");
  for (const Json& slug : *changes) {
    if (!slug.is_string()) continue;
    const std::string& name = slug.get_ref<const std::string&>();
    if (!sealed.contains(name) && !refused.contains(name)) open.push_back(name);
  }
  return open;
}

// The commit whose seal of `slug` is still open and began before `commit`'s; nullopt when none.
std::optional<std::string> earlier_seal_of(const fs::path& repo_root, const std::string& slug,
                                           const std::string& commit, const std::string& since) {
  for (const std::string& name : detail::record_names(repo_root, "seal-")) {
    const std::optional<Json> other = detail::read_record(repo_root, name);
    if (!other) continue;
    const std::string* other_commit = text_member(*other, "commit");
    const std::string* other_since = text_member(*other, "since");
    if (other_commit == nullptr || *other_commit == commit) continue;
    if (other_since != nullptr && *other_since > since) continue;
    const std::vector<std::string> open = open_changes(*other);
    if (std::find(open.begin(), open.end(), slug) != open.end()) return *other_commit;
  }
  return std::nullopt;
}

// Counts one more try of the intent's seals: past the last try what still waits is refused.
// What waits and what is refused for the first time go into the report.
void count_try(Json& intent, Json& waiting, const std::string& commit, EndReport& report) {
  const std::int64_t tries =
      base::find_member(intent, "tries") != nullptr && intent["tries"].is_number_integer()
          ? intent["tries"].get<std::int64_t>() + 1
          : 1;
  intent["tries"] = tries;
  if (tries >= kSealTries) {
    for (const auto& [slug, why] : waiting.items()) {
      intent["refused"][slug] =
          why.get<std::string>() + " (given up after " + std::to_string(kSealTries) + " tries)";
    }
    waiting = Json::object();
  }
  for (const auto& [slug, why] : waiting.items()) {
    report.waiting.push_back(
        why.get<std::string>() + "; its seal at " + short_commit(commit) +
        " is tried again at the next velmor sync, loop start or session start");
  }
  // A refusal is said once.
  Json told = base::object_member(intent, "told");
  for (const auto& [slug, why] : intent["refused"].items()) {
    if (!told.contains(slug) && why.is_string()) {
      report.refused.push_back(why.get<std::string>());
      told[slug] = true;
    }
  }
  intent["told"] = std::move(told);
}

}  // namespace

std::string intent_name(const std::string& commit) { return "seal-" + commit; }

Json pin_json(const change_seal::SealPin& pin) {
  return Json{
      {"folder", pin.folder.filename().string()}, {"head", pin.head}, {"records", pin.records}};
}

void finish_intent(const fs::path& repo_root, Json intent, EndReport& report, bool resumed) {
  const std::string commit = text_member(intent, "commit") ? *text_member(intent, "commit") : "";
  if (commit.empty()) return;
  const bool late = base::find_member(intent, "late") != nullptr && intent["late"] == true;
  std::optional<std::string> session_id;
  if (const std::string* id = text_member(intent, "session_id")) session_id = *id;
  const std::string since = text_member(intent, "since") ? *text_member(intent, "since") : "";
  const Json* committed = base::find_member(intent, "committed_ms");
  const std::optional<std::int64_t> committed_ms =
      committed != nullptr ? base::as_int64(*committed) : std::nullopt;
  if (!intent.contains("sealed")) intent["sealed"] = Json::object();
  if (!intent.contains("refused")) intent["refused"] = Json::object();
  Json waiting = Json::object();
  for (const std::string& name : open_changes(intent)) {
    const std::optional<ledger_engine::Slug> change = ledger_engine::Slug::parse(name);
    if (!change) {
      intent["refused"][name] = "invalid slug: " + base::quoted_form(name);
      continue;
    }
    const std::string& slug = change->text();
    if (std::optional<std::string> earlier = earlier_seal_of(repo_root, slug, commit, since)) {
      waiting[slug] = "change " + slug + " waits for its seal at " + short_commit(*earlier);
      continue;
    }
    // A change whose record moved to this commit already (the commit it was sealed at was
    // amended into this one) is sealed here.
    if (std::optional<change_seal::SealedChange> sealed =
            change_seal::sealed_in_place_of(repo_root, slug);
        sealed && change_seal::sealed_commit(sealed->records) == commit &&
        change_seal::first_sealed_commit(sealed->records) != commit) {
      if (std::optional<change_seal::SealPin> pin =
              change_seal::current_pin(repo_root, slug, sealed->folder.filename().string())) {
        intent["sealed"][slug] = pin_json(*pin);
        continue;
      }
    }
    try {
      change_seal::SealPin pin;
      change_seal::seal_change(repo_root, *change, commit,
                               {.session_id = session_id,
                                .checked_late = late,
                                .pinned = &pin,
                                .committed_ms = committed_ms});
      intent["sealed"][slug] = pin_json(pin);
      report.sealed.push_back({slug, commit, late, resumed});
    } catch (const change_seal::SealError& e) {
      if (e.for_good()) {
        intent["refused"][slug] = e.what();
      } else {
        waiting[slug] = e.what();
      }
    } catch (const std::exception& e) {
      waiting[slug] = "change " + slug + " was not sealed: " + e.what();
    }
  }
  count_try(intent, waiting, commit, report);
  if (!waiting.empty()) {
    intent["waiting"] = std::move(waiting);
    detail::write_record(repo_root, intent_name(commit), intent);
    return;
  }
  // Every change is sealed or refused: the archived attestation keeps what pins the sealed
  // ledgers and what was refused, and the intent goes.
  const Json sealed = intent["sealed"];
  const Json refused = intent["refused"];
  detail::update_commit_block(repo_root, commit, [&](Json& block) {
    if (!sealed.empty()) block["sealed"] = sealed;
    if (!refused.empty()) block["not_sealed"] = refused;
  });
  change_seal::kill_point("pins-written");
  detail::remove_record(repo_root, intent_name(commit));
}

void finish_intents(const fs::path& repo_root, EndReport& report,
                    const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!name.starts_with("seal-")) continue;
    std::optional<Json> intent = detail::read_record(repo_root, name);
    if (!intent) continue;
    // A seal stopped before its attestation left the repository root: archived now (unless it
    // was already), as the intent says.
    const std::string* commit = text_member(*intent, "commit");
    const std::string* text_hash = text_member(*intent, "attestation");
    if (commit != nullptr && text_hash != nullptr) {
      if (std::optional<Pending> left = read_pending(repo_root);
          left && base::sha256_hex(left->text) == *text_hash) {
        if (const fs::path archived = paths::attestations_dir(repo_root) / (*commit + ".yaml");
            base::is_regular_file(archived, false) &&
            !repo::tracked_as_own_state(repo_root, archived)) {
          fs::remove(repo_root / PENDING_ATTESTATION);
        } else {
          Json block = Json::object();
          block["check"] = std::string(
              verdict_text((*intent)["late"] == true ? Verdict::checked_late : Verdict::checked));
          block["how"] = (*intent)["how"];
          archive(repo_root, *left, *commit, block);
        }
      }
    }
    finish_intent(repo_root, std::move(*intent), report, true);
  }
}

}  // namespace velmor::services::attestation::detail
