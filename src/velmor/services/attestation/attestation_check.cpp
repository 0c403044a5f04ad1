// The check of an attestation: the fields, the example's placeholders, the names of the changes
// it names, the staged-diff hash and, fail-open, the required milestones of those changes.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/git_files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/attestation_internal.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::attestation {

namespace fs = std::filesystem;
using base::find_member;
using detail::log;
using detail::text_member;

namespace {

// The trees a check passed for are kept this many at most, the newest.
constexpr std::size_t kTreeRecordsKept = 32;

void check_hash(const fs::path& repo_root, const Json& attestation, CheckReport& report,
                const GitEnv& git_env, const std::optional<DiffPrint>& read) {
  const std::optional<std::string> attested = attested_hash(attestation);
  if (!attested) return;  // the field check has reported it
  std::string why;
  // No time limit: a large staged diff is compared, not waved through.
  const std::optional<DiffPrint> print =
      read ? read : diff_print(repo_root, {"--staged"}, std::nullopt, &why, git_env);
  // A check that could not compare passes nothing.
  if (!print) {
    report.problems.push_back("the staged-diff hash could not be compared: " + why);
    return;
  }
  const std::string* staged = &print->hash;
  if (*attested == *staged) report.patch_id = print->patch_id;
  if (*attested != *staged) {
    report.problems.push_back(
        "staged_diff_hash does not match the staged changes (attested " + attested->substr(0, 12) +
        "\u2026, staged " + staged->substr(0, 12) +
        "\u2026): stage everything, then write the attestation again with velmor attest "
        "--summary \"...\" --type <task_type>, or write as the hash what `" +
        std::string(repo::STAGED_DIFF_HASH_COMMAND) +
        "` prints (the attestation file itself never counts)");
  }
}

std::optional<std::string> provenance_type(const Json& attestation) {
  const Json* provenance = find_member(attestation, "provenance");
  if (provenance == nullptr || !provenance->is_object()) return std::nullopt;
  const std::string* type = text_member(*provenance, "type");
  return type != nullptr ? std::optional<std::string>(*type) : std::nullopt;
}

// The entries under provenance.velmor_change_specs that name no change: refused, each in one
// line, since the process gate cannot be applied to a name that is no change's.
void check_change_names(const Json& attestation, CheckReport& report) {
  const Json* provenance = find_member(attestation, "provenance");
  if (provenance == nullptr || !provenance->is_object()) return;
  const Json* specs = find_member(*provenance, "velmor_change_specs");
  if (specs == nullptr || specs->is_null()) return;
  if (!specs->is_array()) {
    report.problems.push_back(
        "provenance.velmor_change_specs must be a list of change names, got: " +
        base::display_form(*specs));
    return;
  }
  for (const Json& entry : *specs) {
    const std::optional<std::string> refusal =
        entry.is_string() ? ledger_engine::slug_refusal(entry.get_ref<const std::string&>())
                          : std::optional<std::string>(base::display_form(entry));
    if (!refusal) continue;
    report.problems.push_back("provenance.velmor_change_specs names no change: " +
                              (entry.is_string()
                                   ? base::quoted_form(entry.get_ref<const std::string&>())
                                   : base::display_form(entry)) +
                              " (" + std::string(ledger_engine::SLUG_RULE) + ")");
  }
}

// A change bound to other sessions than the one the attestation names is sealed all the same;
// one line says so, so that a commit does not end another session's change unseen.
void check_sessions(const fs::path& repo_root, const Json& attestation, CheckReport& report) {
  const std::string* own = text_member(attestation, "agent_session_id");
  if (own == nullptr) return;
  std::set<std::string> seen;
  for (const ledger_engine::Slug& change : named_changes(attestation)) {
    const std::string& slug = change.text();
    if (!seen.insert(slug).second) continue;
    const std::vector<std::string> sessions = loop_engine::bound_sessions(repo_root, slug);
    if (sessions.empty() || std::find(sessions.begin(), sessions.end(), *own) != sessions.end())
      continue;
    report.notes.push_back("change " + slug + " is bound to session " + base::join(sessions, ", ") +
                           ", not to this attestation's " + "agent_session_id " + *own);
  }
}

// One ledger's records as the process gate counts them: within the scope's time, and nothing
// that does not count (the chain's break, a record `ledger mark` would have refused).
ledger_engine::CreditTally tally_of(
    const std::function<void(const std::function<bool(ledger_engine::LedgerEntry&)>&)>& pass,
    const detail::ProcessScope& scope) {
  ledger_engine::CreditTally tally;
  pass([&](ledger_engine::LedgerEntry& entry) {
    if (scope.until) {
      const std::optional<Json> ts = entry.value({"ts"});
      const std::optional<std::int64_t> at =
          ts && ts->is_string() ? base::parse_utc_seconds(ts->get_ref<const std::string&>())
                                : std::nullopt;
      if (at && *at > *scope.until) {
        if (const std::optional<std::string_view> kind = entry.kind()) {
          auto& withheld = tally.withheld[std::string(*kind)];
          ++withheld.count;
          withheld.last_reason = "it was recorded after the commit";
        }
        return true;
      }
    }
    tally.add(entry);
    return true;
  });
  return tally;
}

// The required milestones each named change has not credited. Fail-open: what cannot be
// read or decided becomes a note, never a refusal.
void check_process(const fs::path& repo_root, const Json& attestation, CheckReport& report,
                   const detail::ProcessScope& scope) {
  try {
    const std::vector<ledger_engine::Slug> slugs = named_changes(attestation);
    if (slugs.empty()) {
      // Names that are no change's are refused by the field check, which says so.
      const Json* provenance = find_member(attestation, "provenance");
      const Json* specs =
          provenance != nullptr ? find_member(*provenance, "velmor_change_specs") : nullptr;
      if (specs == nullptr || specs->is_null() || (specs->is_array() && specs->empty())) {
        report.notes.push_back(
            "no change named in provenance.velmor_change_specs: the process gate was not applied");
      }
      return;
    }
    const std::vector<std::string> required =
        loop_engine::required_milestones(repo_root, provenance_type(attestation));
    std::set<std::string> seen;
    for (const ledger_engine::Slug& change : slugs) {
      const std::string& slug = change.text();
      if (!seen.insert(slug).second) continue;
      ledger_engine::CreditTally tally;
      if (fs::exists(paths::ledger_jsonl(repo_root, slug))) {
        tally = tally_of(
            [&](const auto& visit) { ledger_engine::read_pass(repo_root, change, visit); }, scope);
      } else {
        // A change sealed at the commit this one replaces (an amend) is judged by its sealed
        // ledger; a change begun here (its loop state) has a ledger from its start, none
        // recorded yet; any other change without a ledger is not judged here.
        std::optional<change_seal::SealedChange> sealed =
            scope.sealed_at ? change_seal::sealed_in_place_of(repo_root, slug) : std::nullopt;
        if (sealed && change_seal::sealed_commit(sealed->records) == scope.sealed_at) {
          tally = tally_of(
              [&](const auto& visit) { ledger_engine::read_pass(sealed->records, visit); }, scope);
        } else if (std::error_code ec;
                   !fs::exists(fs::symlink_status(paths::loop_yaml(repo_root, slug), ec))) {
          report.notes.push_back("change " + slug +
                                 " has no ledger here: its milestones were not checked");
          continue;
        }
      }
      std::vector<std::string> missing;
      for (const std::string& kind : required) {
        if (tally.credited.count(kind) == 0) missing.push_back(tally.missing_entry(kind));
      }
      if (!missing.empty()) {
        ++report.milestone_problems;
        const std::string mark = "`velmor ledger mark <kind> --slug " + slug + "`";
        const std::string advice =
            scope.after_commit
                ? "a mark recorded after a commit never counts for that commit: record each via " +
                      mark + " once genuinely done, and it counts for the change's next commit"
                : "record each via " + mark + " once genuinely done";
        report.problems.push_back("change " + slug + " lacks required milestones: " +
                                  base::join(missing, ", ") + " (" + advice + ")");
      }
    }
  } catch (const std::exception& e) {
    log().debug("process gate: {}", e.what());
    report.notes.push_back("the process gate could not decide (" + std::string(e.what()) +
                           ") and was skipped");
  }
}

void check_fields(const Json& attestation, CheckReport& report) {
  auto [errors, warnings] = validate_attestation_fields(attestation);
  report.problems = std::move(errors);
  report.notes = std::move(warnings);
  if (!attestation.is_object()) return;
  for (std::string& left : example_placeholders_left(attestation))
    report.problems.push_back(std::move(left));
  check_change_names(attestation, report);
}

// Whether the index holds the attestation, so the commit would record it. Unknown counts as no.
bool is_staged(const fs::path& repo_root) {
  if (const auto facts = base::git_files::read_index_facts(repo_root, PENDING_ATTESTATION))
    return facts->holds;
  const repo::GitResult listed =
      repo::run_git({.args = {"ls-files", "--cached", "-z", "--",
                              std::string(":(top,literal)") + PENDING_ATTESTATION},
                     .cwd = repo_root,
                     .timeout = std::chrono::seconds(10)});
  return listed.ok() && !listed.out.empty();
}

// The example attestation to point at: the repository's own, else (in a worktree of another
// repository, where set-up never ran) the main worktree's.
std::string example_path(const fs::path& repo_root) {
  const fs::path own = paths::example_attestation(repo_root);
  if (base::is_regular_file(own)) return fs::relative(own, repo_root).string();
  if (std::optional<std::string> common =
          detail::git_text(repo_root, {"rev-parse", "--path-format=absolute", "--git-common-dir"})
              .value) {
    const fs::path main = paths::example_attestation(fs::path(*common).parent_path());
    if (base::is_regular_file(main)) return main.string();
  }
  return fs::relative(own, repo_root).string();
}

// Why a person's commit is not attested from its message: a change of their own is in flight
// (the repository's default binding), which the attestation names. Empty for anyone else.
std::string own_change_in_flight(const fs::path& repo_root) {
  try {
    if (loop_engine::find_identity({.workspace = repo_root}).agent) return "";
    const std::optional<Json> pointer = loop_engine::read_pointer(repo_root, "default");
    const std::string* slug = pointer ? text_member(*pointer, "slug") : nullptr;
    if (slug == nullptr) return "";
    return ", and your change " + *slug +
           " is in flight, so the commit is not attested from its message (velmor attest names "
           "the change; with --no-change, the commit stays apart from it)";
  } catch (const std::exception& e) {
    log().debug("the change of the person committing was not found: {}", e.what());
    return "";
  }
}

// What git's index holds of the attestation's name: a "folder", a "symbolic link" or a
// "submodule"; empty for nothing, or a file.
std::string tracked_kind(const fs::path& repo_root) {
  const std::string name(PENDING_ATTESTATION);
  const repo::GitResult listed =
      repo::run_git({.args = {"ls-files", "--cached", "-s", "-z", "--", ":(top,literal)" + name},
                     .cwd = repo_root,
                     .timeout = std::chrono::seconds(10)});
  if (!listed.ok()) return "";
  std::string_view rest = listed.out;
  while (!rest.empty()) {
    // <mode> <id> <stage>\t<path>\0
    const std::string_view entry = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view path = entry.substr(tab + 1);
    if (path.starts_with(name + "/")) return "folder";
    if (path != name) continue;
    if (entry.starts_with("160000 ")) return "submodule";
    if (entry.starts_with("120000 ")) return "symbolic link";
  }
  return "";
}

// What to do without an attestation; where the last one went when velmor archived it unused
// (what was staged changed since `velmor attest`, as when another session staged more files).
std::string without_attestation(const fs::path& repo_root) {
  const std::optional<Json> record = detail::read_record(repo_root, detail::kArchivedPendingRecord);
  const std::string* name = record ? text_member(*record, "name") : nullptr;
  if (name == nullptr) return ": write the attestation of this commit first";
  const fs::path archived = paths::attestations_dir(repo_root) / *name;
  const fs::path shown = archived.lexically_relative(repo_root);
  return ": the last one was archived as " +
         (shown.empty() || *shown.begin() == ".." ? archived : shown).string() +
         ", because what is staged changed since velmor attest wrote it (another session may "
         "have staged more); attest again";
}

}  // namespace

std::string not_a_file(const fs::path& repo_root) {
  const std::string name(PENDING_ATTESTATION);
  const std::string kind = tracked_kind(repo_root);
  if (!kind.empty()) {
    // In the tree, it is content: this commit takes it out, and the attestation counts that.
    return name + " is a " + kind + " in the tree, not the attestation file: move it in this " +
           "commit with `git mv " + name + " <new name>` (or delete it with `git rm " +
           (kind == "folder" ? "-r " : "") + name +
           "`), then write the attestation with velmor attest";
  }
  std::error_code error;
  const fs::file_status status = fs::symlink_status(repo_root / name, error);
  const std::string what = fs::is_directory(status) ? "a folder, not the attestation file"
                           : fs::is_symlink(status) ? "a symbolic link, not the attestation file"
                                                    : "not a regular file";
  return name + " is " + what + ": move it away with `mv " + name +
         " <new name>`, then write the attestation with velmor attest";
}

namespace detail {

CheckReport check_parsed(const fs::path& repo_root, const Json& attestation,
                         const ProcessScope& scope) {
  CheckReport report;
  check_fields(attestation, report);
  if (!attestation.is_object()) return report;
  check_sessions(repo_root, attestation, report);
  check_process(repo_root, attestation, report, scope);
  return report;
}

}  // namespace detail

CheckReport check_attestation(const fs::path& repo_root, const GitEnv& git_env,
                              const std::optional<DiffPrint>& staged) {
  CheckReport report;
  const fs::path file = repo_root / PENDING_ATTESTATION;
  const base::FileRead read = base::read_regular_file(file, PENDING_ATTESTATION_CAP, false);
  switch (read.status) {
    case base::ReadStatus::ok: break;
    case base::ReadStatus::missing:
      report.problems.push_back(std::string("no ") + PENDING_ATTESTATION +
                                own_change_in_flight(repo_root) + without_attestation(repo_root) +
                                " with velmor attest --summary \"...\" --type <task_type> "
                                "(example: " +
                                example_path(repo_root) + ")");
      return report;
    case base::ReadStatus::not_regular:
      report.problems.push_back(not_a_file(repo_root));
      return report;
    case base::ReadStatus::too_large:
      report.problems.push_back(std::string(PENDING_ATTESTATION) + " is larger than 1 MiB");
      return report;
    case base::ReadStatus::failed:
      report.notes.push_back(std::string(PENDING_ATTESTATION) + " could not be read (" +
                             read.error + "): nothing checked");
      return report;
  }
  const base::YamlLoad load = parse_attestation(read.data);
  if (!load.ok()) {
    report.problems.push_back(std::string(PENDING_ATTESTATION) +
                              " is not valid YAML: " + load.message);
    return report;
  }
  check_fields(load.value, report);
  if (is_staged(repo_root)) {
    report.notes.push_back(std::string(PENDING_ATTESTATION) +
                           " is staged: keep it out of the commit (git rm --cached " +
                           PENDING_ATTESTATION + "); velmor archives it after the commit");
  }
  if (!load.value.is_object()) return report;
  check_sessions(repo_root, load.value, report);
  check_hash(repo_root, load.value, report, git_env, staged);
  // A change sealed at the commit now in HEAD is judged by its sealed ledger: this commit may
  // replace that one (`git commit --amend`). HEAD is asked only for a change without a ledger.
  const std::vector<ledger_engine::Slug> named = named_changes(load.value);
  const bool ledgerless = std::any_of(named.begin(), named.end(), [&](const auto& slug) {
    return !fs::exists(paths::ledger_jsonl(repo_root, slug.text()));
  });
  check_process(
      repo_root, load.value, report,
      {.sealed_at =
           ledgerless
               ? detail::git_text(repo_root, {"rev-parse", "-q", "--verify", "HEAD"}, {1}).value
               : std::nullopt});
  return report;
}

CheckReport check_committed(const fs::path& repo_root, const Json& attestation) {
  return detail::check_parsed(repo_root, attestation, {});
}

void record_check_pass(const fs::path& repo_root, const std::optional<std::string>& patch_id) {
  try {
    // The index's own cache holds its tree where git keeps it valid (a commit's hooks see it so).
    const auto facts = base::git_files::read_index_facts(repo_root, PENDING_ATTESTATION);
    const std::optional<std::string> tree =
        facts && facts->tree ? facts->tree : detail::git_text(repo_root, {"write-tree"}).value;
    if (!tree || tree->size() < 40) return;
    const base::FileRead read =
        base::read_regular_file(repo_root / PENDING_ATTESTATION, PENDING_ATTESTATION_CAP, false);
    Json record = Json::object();
    record["attestation"] = read ? Json(base::sha256_hex(read.data)) : Json(nullptr);
    record["checked_at"] = base::utc_now_text();
    if (patch_id) record["patch_id"] = *patch_id;
    detail::write_record(repo_root, "tree-" + *tree, record);
    // Only the newest few are wanted: a commit ends right after its check.
    std::vector<std::string> trees = detail::record_names(repo_root, "tree-");
    if (trees.size() > kTreeRecordsKept) {
      std::vector<std::pair<std::string, std::string>> by_time;
      for (const std::string& name : trees) {
        const std::optional<Json> kept = detail::read_record(repo_root, name);
        const std::string* at = kept ? text_member(*kept, "checked_at") : nullptr;
        by_time.emplace_back(at != nullptr ? *at : std::string(), name);
      }
      std::sort(by_time.begin(), by_time.end());
      for (std::size_t i = 0; i + kTreeRecordsKept < by_time.size(); ++i)
        detail::remove_record(repo_root, by_time[i].second);
    }
  } catch (const std::exception& e) {
    log().debug("the check's pass was not recorded: {}", e.what());
  }
}

}  // namespace velmor::services::attestation
