/*
 * Drafts and writes the pending attestation for `velmor attest`, and checks it against the diff
 * the coming commit will take. `draft` collects every refusal in one list as it goes: the diff
 * hash to state, the `--changed` summaries, the author (a person or an agent with its model and
 * provider) and the change the attestation names. It then runs the check's own field rules on the
 * finished mapping and throws `Refused` once, with all lines. For `git commit -a` or `git commit
 * <paths>`, an `AsideIndex` rebuilds the index git would use, so `draft` and `verdict` hash the
 * same diff the hooks later see. `write` then puts the drafted text in place. It leaves an equal
 * attestation alone and replaces a different one only when forced.
 */
#include "velmor/services/attestation/attestation_draft.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "velmor/agents/base.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/change_status.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::attestation_draft {

namespace fs = std::filesystem;
namespace attestation = services::attestation;
namespace ledger_engine = services::ledger_engine;
namespace loop_engine = services::loop_engine;

namespace {

constexpr auto& log = base::log<"velmor_precommit.services.attestation_draft">;

// The milestone that says the project's rules were evaluated for a change.
constexpr std::string_view kRulesEvaluated = "rules-evaluated";

std::string joined_lines(const std::vector<std::string>& lines) { return base::join(lines, "; "); }

// Who makes the models an agent runs: its vendor, or for an agent of many vendors the provider
// its model name starts with ("provider/model"), else the agent itself.
std::string provider_of(std::string_view agent, const std::optional<std::string>& model) {
  // Three agent names map to a fixed vendor whatever model they report. For any other agent, a
  // model such as "acme/m1" gives "acme", and no usable model gives the agent's own name.
  if (agent == "claude-code") return "anthropic";
  if (agent == "codex-cli") return "openai";
  if (agent == "gemini-cli") return "google";
  if (model) {
    const std::size_t slash = model->find('/');
    // `slash > 0` keeps a model such as "/m1" from giving an empty provider; it falls through to
    // the agent name instead.
    if (slash != std::string::npos && slash > 0) return model->substr(0, slash);
  }
  return std::string(agent);
}

// A person's name for the attestation: the git e-mail of the repository, else the git name,
// else the login name.
std::string person_id(const fs::path& repo_root, const std::optional<Json>& known) {
  // An author the caller already detected is used as given, so git is asked only when none was
  // passed; a value that is not an object is ignored.
  if (const std::optional<Json> author = known ? known : repo::detect_git_author(repo_root);
      author && author->is_object()) {
    // The e-mail wins over the name; blank values are skipped and the chosen one is stripped of
    // surrounding whitespace.
    for (const char* key : {"git_author_email", "git_author_name"}) {
      const Json* value = base::find_member(*author, key);
      if (value != nullptr && value->is_string() &&
          !base::is_blank(value->get_ref<const std::string&>())) {
        return std::string(base::strip(value->get_ref<const std::string&>()));
      }
    }
  }
  // With no usable git identity, USER is tried before LOGNAME, and PERSON_AGENT is the last
  // resort.
  for (const char* variable : {"USER", "LOGNAME"}) {
    if (const auto value = base::env_value(variable); value && !base::is_blank(*value))
      return *value;
  }
  return std::string(PERSON_AGENT);
}

Author author_from(const fs::path& repo_root, const loop_engine::FoundIdentity& found,
                   const std::optional<Json>& git_author = std::nullopt) {
  Author author;
  // No agent found means a person: agent, provider and model all read PERSON_AGENT, and the
  // session is PERSON_SESSION.
  if (!found.agent) {
    author.person = true;
    author.agent = author.agent_provider = author.agent_model = std::string(PERSON_AGENT);
    author.agent_id = person_id(repo_root, git_author);
    author.agent_session_id = std::string(PERSON_SESSION);
    return author;
  }
  // The agent's name serves as its agent_id too; the session id is set only when an identity was
  // found.
  author.agent = author.agent_id = *found.agent;
  std::optional<std::string> model;
  if (found.identity) {
    author.agent_session_id = found.identity->session_id;
    // A failing session lookup is only logged: the model stays unset, so it is written as
    // UNKNOWN_MODEL and the provider comes from the agent name alone.
    try {
      const agents::base::AgentAdapter* adapter =
          agents::registry::get_adapter_by_name(*found.agent);
      if (adapter != nullptr) {
        if (const auto facts = adapter->get_session_facts(repo_root, found.identity->session_id)) {
          model = facts->model;
        }
      }
    } catch (const std::exception& e) {
      log().debug("session facts of {} {}: {}", *found.agent, found.identity->session_id, e.what());
    }
  }
  author.agent_model = model && !base::is_blank(*model) ? *model : std::string(UNKNOWN_MODEL);
  author.agent_provider = provider_of(author.agent, model);
  return author;
}

// Whether the change's ledger credits a milestone of `kind`. What cannot be read credits nothing.
bool credits(const fs::path& repo_root, const std::string& slug, std::string_view kind) {
  try {
    // A change with no ledger file credits nothing, and no read is attempted.
    if (!base::is_regular_file(paths::ledger_jsonl(repo_root, slug))) return false;
    ledger_engine::CreditTally tally;
    // Unlike the check's tally, every entry is counted here, with no time scope.
    ledger_engine::read_pass(repo_root, slug, [&tally](ledger_engine::LedgerEntry& entry) {
      tally.add(entry);
      return true;
    });
    return tally.credited.count(std::string(kind)) > 0;
  } catch (const std::exception& e) {
    log().debug("ledger of {} not read: {}", slug, e.what());
    return false;
  }
}

// `changes`: every primitive unchanged but those the options name, each with its summary.
Json changes_from(const std::vector<std::string>& changed, std::vector<std::string>& refusals) {
  // Each option must be "PRIMITIVE=summary", with both sides stripped. "x" (no '=') and "=y"
  // (empty primitive) are refused as malformed. "x=" is refused for its empty summary, and a
  // primitive not in V2_PRIMITIVES is refused with the list of valid ones.
  std::vector<std::pair<std::string, std::string>> named;
  for (const std::string& option : changed) {
    const std::size_t eq = option.find('=');
    const std::string primitive(base::strip(std::string_view(option).substr(0, eq)));
    if (eq == std::string::npos || primitive.empty()) {
      refusals.push_back("--changed takes PRIMITIVE=\"summary\", not " + base::quoted_form(option));
      continue;
    }
    const std::string summary(base::strip(std::string_view(option).substr(eq + 1)));
    if (std::find(attestation::V2_PRIMITIVES.begin(), attestation::V2_PRIMITIVES.end(),
                  primitive) == attestation::V2_PRIMITIVES.end()) {
      std::vector<std::string> names(attestation::V2_PRIMITIVES.begin(),
                                     attestation::V2_PRIMITIVES.end());
      refusals.push_back("changes has no primitive " + base::quoted_form(primitive) +
                         ": name one of " + base::join(names, ", "));
      continue;
    }
    if (summary.empty()) {
      refusals.push_back("changes." + primitive + ".summary must be a non-empty string");
      continue;
    }
    // A primitive named twice is refused; its first summary is the one kept.
    const bool repeated = std::any_of(named.begin(), named.end(),
                                      [&](const auto& p) { return p.first == primitive; });
    if (repeated) {
      refusals.push_back("--changed names " + primitive + " more than once");
      continue;
    }
    named.emplace_back(primitive, summary);
  }
  Json changes = Json::object();
  // The result always has one entry per V2_PRIMITIVES member, in that order: `changed` is false
  // for the unnamed ones, and only named ones carry a summary.
  for (std::string_view primitive : attestation::V2_PRIMITIVES) {
    Json entry = Json::object();
    const auto found = std::find_if(named.begin(), named.end(),
                                    [&](const auto& p) { return p.first == primitive; });
    entry["changed"] = found != named.end();
    if (found != named.end()) entry["summary"] = found->second;
    changes[std::string(primitive)] = std::move(entry);
  }
  return changes;
}

// The check's words on the task type, which it only warns about and the writer must give.
bool about_task_type(const std::string& warning) {
  // Only these two exact warning texts are matched; `refuse_what_the_check_refuses` turns them
  // into refusals.
  return warning.starts_with("task_type should be one of") ||
         warning == "Recommended field missing or empty: task_type";
}

// Used to compare two attestations regardless of when they were written; a non-object is returned
// untouched.
Json without_time(Json mapping) {
  if (mapping.is_object()) mapping.erase("timestamp");
  return mapping;
}

// Returns git's stripped output, or nothing on any failure; `env` entries such as GIT_INDEX_FILE
// are passed to git for this one call.
std::optional<std::string> git_out(const fs::path& repo_root, std::vector<std::string> args,
                                   std::map<std::string, std::optional<std::string>> env = {}) {
  const repo::GitResult result = repo::run_git({.args = std::move(args),
                                                .cwd = repo_root,
                                                .timeout = std::chrono::seconds(60),
                                                .env = std::move(env)});
  if (!result.ok()) return std::nullopt;
  return std::string(base::strip(result.out));
}

// An index beside git's own, gone with this object.
struct AsideIndex {
  fs::path path;
  AsideIndex(const AsideIndex&) = delete;
  AsideIndex& operator=(const AsideIndex&) = delete;
  explicit AsideIndex(fs::path at) : path(std::move(at)) {}
  ~AsideIndex() {
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(fs::path(path.string() + ".lock"), ec);
  }
  attestation::GitEnv env() const { return {{"GIT_INDEX_FILE", path.string()}}; }
};

// The index git builds aside for `git commit -a` and `git commit <paths>`; nullptr (and `why`)
// when it cannot be built.
std::unique_ptr<AsideIndex> aside_index(const fs::path& repo_root, const Request& request,
                                        std::string& why) {
  // The absolute `--git-path` of the index puts the aside index in the same git directory as the
  // real one.
  const std::optional<std::string> index =
      git_out(repo_root, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!index) {
    why = "git does not say where its index is";
    return nullptr;
  }
  // The process id in the name keeps two concurrent runs from sharing one aside index.
  auto aside = std::make_unique<AsideIndex>(fs::path(*index).parent_path() /
                                            ("velmor-attest-index-" + std::to_string(::getpid())));
  const attestation::GitEnv env = aside->env();
  bool built = false;
  // For `-a`, the real index is copied, then `add -u` stages every tracked change in the copy
  // only, leaving the real index as it was.
  if (request.all) {
    std::error_code ec;
    if (fs::exists(*index, ec)) fs::copy_file(*index, aside->path, ec);
    built = !ec && git_out(repo_root, {"add", "-u"}, env).has_value();
  } else {
    // git commits the paths over HEAD, whatever else is staged.
    const bool born = git_out(repo_root, {"rev-parse", "-q", "--verify", "HEAD"}).has_value();
    // An unborn repository has no HEAD to read, so the aside index starts empty.
    built = !born || git_out(repo_root, {"read-tree", "HEAD"}, env).has_value();
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), request.paths.begin(), request.paths.end());
    // One unknown path fails the whole `git add`, and with it the aside index.
    built = built && git_out(repo_root, add, env).has_value();
  }
  if (built) return aside;
  why = request.all ? "git add -u failed on a copy of the index"
                    : "the paths are not all files git knows (git add failed on them)";
  return nullptr;
}

// A plain commit takes the real index, so no aside index is needed.
bool builds_aside(const Request& request) { return request.all || !request.paths.empty(); }

// The hash of the diff `git commit` will take, as the check computes it once git's hooks run:
// the index itself, or for `-a` and `<paths>` the index git builds aside for that commit.
std::optional<std::string> commit_hash(const fs::path& repo_root, const Request& request,
                                       std::string& why) {
  // The aside index lives only for this call; its destructor removes it once the hash is taken.
  if (!builds_aside(request)) return attestation::staged_diff_hash(repo_root, &why);
  const std::unique_ptr<AsideIndex> aside = aside_index(repo_root, request, why);
  if (!aside) return std::nullopt;
  return attestation::staged_diff_hash(repo_root, &why, aside->env());
}

// The change HEAD's archived attestation names: what an amend of HEAD belongs to.
std::optional<std::string> head_change(const fs::path& repo_root) {
  const std::optional<std::string> head =
      git_out(repo_root, {"rev-parse", "-q", "--verify", "HEAD"});
  // A HEAD id shorter than 40 characters gives no change.
  if (!head || head->size() < 40) return std::nullopt;
  const fs::path file = paths::attestations_dir(repo_root) / (*head + ".yaml");
  const base::FileRead read =
      base::read_regular_file(file, attestation::PENDING_ATTESTATION_CAP, false);
  // An archived attestation that `tracked_as_own_state` flags is not used.
  if (!read || repo::tracked_as_own_state(repo_root, file)) return std::nullopt;
  const base::YamlLoad load = attestation::parse_attestation(read.data);
  if (!load.ok()) return std::nullopt;
  const std::vector<std::string> slugs = attestation::extract_change_spec_slugs(load.value);
  if (slugs.empty()) return std::nullopt;
  // Only the first named change is taken, even when the archived attestation names several.
  return slugs.front();
}

// The change the repository's default binding holds: a person's own.
std::optional<std::string> default_change(const fs::path& repo_root) {
  const std::optional<Json> pointer = loop_engine::read_pointer(repo_root, "default");
  const Json* slug = pointer ? base::find_member(*pointer, "slug") : nullptr;
  // A binding whose slug is missing or not a string names no change.
  if (slug == nullptr || !slug->is_string()) return std::nullopt;
  return slug->get<std::string>();
}

// One line naming the changes in flight that a commit naming none leaves as they are.
std::optional<std::string> left_in_flight(const fs::path& repo_root) {
  const std::vector<std::string> slugs = ledger_engine::in_flight_slugs(repo_root);
  if (slugs.empty()) return std::nullopt;
  std::vector<std::string> named;
  for (const loop_engine::InFlightChange& change : loop_engine::bound_sessions(repo_root, slugs)) {
    std::vector<std::string> sessions;
    for (const loop_engine::BoundSession& session : change.sessions) {
      // Sessions without an id are left out, and a missing agent name reads "agent".
      if (session.session_id)
        sessions.push_back(session.agent.value_or("agent") + " session " + *session.session_id);
    }
    named.push_back(sessions.empty() ? change.slug
                                     : change.slug + " (" + base::join(sessions, ", ") + ")");
  }
  // E.g. two changes give "a (agent session s1), b stay in flight: ...", one gives "... stays
  // ...".
  return base::join(named, ", ") + (named.size() == 1 ? " stays" : " stay") +
         " in flight: this commit ends no change (velmor attest --slug <slug> names one)";
}

// The changes in flight that neither a session nor the repository's default binding holds.
std::vector<std::string> unheld_in_flight(const fs::path& repo_root) {
  std::vector<std::string> unheld;
  for (const loop_engine::InFlightChange& change :
       loop_engine::bound_sessions(repo_root, ledger_engine::in_flight_slugs(repo_root))) {
    // A change counts as unheld only with no bound session and no person's binding.
    if (change.sessions.empty() && !change.person) unheld.push_back(change.slug);
  }
  return unheld;
}

// The hash the attestation states: the one given, else that of what `git commit` will take.
// None, with the reason in `refusals`, when the request cannot commit.
std::optional<std::string> hash_to_state(const fs::path& repo_root, const Request& request,
                                         std::vector<std::string>& refusals) {
  std::string why;
  // The conflict is refused, but the function goes on so that a given hash is still returned.
  if (request.all && !request.paths.empty()) {
    refusals.push_back(
        "--all and paths do not go together (git commit -a takes every tracked "
        "change, git commit <paths> only those paths)");
  }
  // A given hash is used as is, even alongside a refusal; otherwise the commit's diff is hashed
  // only while nothing has been refused.
  const std::optional<std::string> hash = request.diff_hash  ? request.diff_hash
                                          : refusals.empty() ? commit_hash(repo_root, request, why)
                                                             : std::nullopt;
  // An amend, an allowed empty commit or one attested from its message may state the hash of an
  // empty diff.
  const bool empty_allowed = request.amend || request.allow_empty || request.from_message;
  if (!hash) {
    // The reason is added only when no earlier refusal already explains the missing hash.
    if (refusals.empty()) refusals.push_back("the changes to commit cannot be read: " + why);
  } else if (*hash == base::sha256_hex("") && !empty_allowed) {
    refusals.push_back(
        request.all || !request.paths.empty()
            ? "nothing to commit: the commit would take no change"
            : "nothing is staged: stage this commit's changes (git add), then run velmor attest "
              "(or velmor attest --all for what git commit -a takes)");
  }
  return hash;
}

// An agent's session names its own change, or one in flight that no one else holds: never
// the change of another session or of the person at the terminal.
void choose_session_change(const fs::path& repo_root, const loop_engine::FoundIdentity& found,
                           Draft& out, std::vector<std::string>& refusals) {
  // The session's own bound change comes first.
  out.slug = loop_engine::resolve_session_slug(repo_root, {.found = &found});
  if (out.slug) return;
  const std::vector<std::string> unheld = unheld_in_flight(repo_root);
  // A single change no one holds is adopted; several are refused with the list; none leaves the
  // commit naming no change, with the line on those left in flight.
  if (unheld.size() == 1) {
    out.slug = unheld.front();
  } else if (!unheld.empty()) {
    refusals.push_back(change_status::no_change_message(
        repo_root, unheld, "velmor attest --slug <slug> ...", "velmor attest ..."));
  } else {
    out.left_in_flight = left_in_flight(repo_root);
  }
}

// The change the attestation names (`out.slug`), or the line on those it leaves in flight.
void choose_change(const fs::path& repo_root, const Request& request,
                   const loop_engine::FoundIdentity& found, Draft& out,
                   std::vector<std::string>& refusals) {
  // Without `--slug`, a person, `--no-change` or `--amend` never takes a session's change;
  // `--no-change` names none at all.
  if (!request.slug && (request.no_change || request.amend || !found.agent)) {
    // A person owns the default binding only; a reword belongs to HEAD's change.
    if (!request.no_change)
      out.slug = request.amend ? head_change(repo_root) : default_change(repo_root);
    if (!out.slug) out.left_in_flight = left_in_flight(repo_root);
    return;
  }
  // An agent with a found session and no `--slug` picks through its session.
  if (!request.slug && found.identity) {
    choose_session_change(repo_root, found, out, refusals);
    return;
  }
  // Otherwise (`--slug` given, or an agent without a session) the shared slug choice runs, never
  // minting a new change.
  loop_engine::ResolveOptions options;
  options.explicit_ = request.slug;
  options.allow_mint = false;
  options.found = &found;
  const loop_engine::SlugChoice choice = loop_engine::choose_slug(repo_root, options);
  out.slug = choice.slug;
  // No choice and no change in flight is no refusal: the attestation then names no change.
  if (!choice.slug && !choice.in_flight.empty()) {
    refusals.push_back(change_status::no_change_message(
        repo_root, choice.in_flight, "velmor attest --slug <slug> ...", "velmor attest ..."));
  }
}

// The attestation's mapping, in the order it is written.
Json attestation_of(const fs::path& repo_root, const Request& request, const Draft& out,
                    const std::optional<std::string>& hash, const Json& changes) {
  // Keys are inserted in the order they are written, since `draft` dumps with insertion order.
  Json a = Json::object();
  // A missing hash is written as empty; `hash_to_state` has already put the reason among the
  // refusals.
  a["staged_diff_hash"] = hash.value_or("");
  a["agent_model"] = out.author.agent_model;
  a["agent"] = out.author.agent;
  a["agent_provider"] = out.author.agent_provider;
  a["agent_id"] = out.author.agent_id;
  if (out.author.agent_session_id) a["agent_session_id"] = *out.author.agent_session_id;
  a["timestamp"] = loop_engine::utc_now();
  if (request.summary) a["summary"] = *request.summary;
  if (request.task_type) a["task_type"] = *request.task_type;
  Json provenance = Json::object();
  // "spec" with a change list when a change was chosen, else "ad-hoc" with no list.
  provenance["type"] = out.slug ? "spec" : "ad-hoc";
  if (out.slug) provenance["velmor_change_specs"] = Json::array({*out.slug});
  a["provenance"] = std::move(provenance);
  // The `--rules-checked` flag, or a credited "rules-evaluated" milestone on the named change,
  // marks the rules as checked.
  const bool checked =
      request.rules_checked || (out.slug && credits(repo_root, *out.slug, kRulesEvaluated));
  a["rules"] = Json{{"checked", checked}};
  a["changes"] = changes;
  return a;
}

// What the writer gives is judged in the check's own words; the hash is the draft's own.
void refuse_what_the_check_refuses(const Json& fields, std::vector<std::string>& refusals) {
  // Errors about staged_diff_hash are dropped, since the draft computes that field itself.
  auto [errors, warnings] = attestation::validate_attestation_fields(fields);
  for (std::string& error : errors) {
    if (error.starts_with("staged_diff_hash") ||
        error.starts_with("Missing required field: staged_diff_hash"))
      continue;
    refusals.push_back(std::move(error));
  }
  // Of the warnings, only those about task_type become refusals.
  for (std::string& warning : warnings) {
    if (about_task_type(warning)) refusals.push_back(std::move(warning));
  }
  for (std::string& left : attestation::example_placeholders_left(fields))
    refusals.push_back(std::move(left));
}

}  // namespace

// The failure's message is the refusals joined by "; ", and the separate lines stay available in
// `lines_`.
Refused::Refused(std::vector<std::string> lines)
    : base::Failure(joined_lines(lines)), lines_(std::move(lines)) {}

Author find_author(const fs::path& repo_root, const std::optional<std::string>& agent,
                   const std::optional<std::string>& session_id) {
  return author_from(repo_root,
                     loop_engine::find_identity(
                         {.agent = agent, .session_id = session_id, .workspace = repo_root}));
}

// Every step appends to `refusals` rather than throwing, so one failed run reports all its
// problems together.
Draft draft(const fs::path& repo_root, const Request& request) {
  std::vector<std::string> refusals;
  const std::optional<std::string> hash = hash_to_state(repo_root, request, refusals);
  const Json changes = changes_from(request.changed, refusals);
  // With an unparsable slug the change is not chosen, so no second refusal is added about it.
  const bool bad_slug = request.slug && !ledger_engine::Slug::parse(*request.slug);
  if (bad_slug) {
    refusals.push_back("invalid slug: " + base::quoted_form(*request.slug));
  }

  const loop_engine::FoundIdentity found = loop_engine::find_identity(
      {.agent = request.agent, .session_id = request.session_id, .workspace = repo_root});
  Draft out;
  out.author = author_from(repo_root, found, request.git_author);
  if (!bad_slug) choose_change(repo_root, request, found, out, refusals);

  // The mapping is built even when refusals exist, so the field rules can add their own lines too.
  out.attestation = attestation_of(repo_root, request, out, hash, changes);
  refuse_what_the_check_refuses(out.attestation, refusals);
  if (!refusals.empty()) throw Refused(std::move(refusals));

  // An attestation from a commit message starts with FROM_MESSAGE_HEADER; any other starts with
  // the comment line below.
  out.text = (request.from_message
                  ? std::string(FROM_MESSAGE_HEADER) + "\n"
                  : std::string("# Written by velmor attest for the staged changes; velmor "
                                "check reads it before the commit.\n")) +
             base::dump_yaml(out.attestation, base::YamlKeyOrder::insertion);
  return out;
}

attestation::CheckReport verdict(const fs::path& repo_root, const Request& request) {
  // The check's staged hash is computed against the aside index when one is needed, matching what
  // `draft` stated.
  if (!builds_aside(request)) return attestation::check_attestation(repo_root);
  std::string why;
  const std::unique_ptr<AsideIndex> aside = aside_index(repo_root, request, why);
  // An aside index that cannot be built yields one problem, and the check is not run.
  if (!aside) {
    attestation::CheckReport report;
    report.problems.push_back("the changes to commit cannot be read: " + why);
    return report;
  }
  return attestation::check_attestation(repo_root, aside->env());
}

Written write(const fs::path& repo_root, Draft& draft, bool force) {
  const std::string name(attestation::PENDING_ATTESTATION);
  const fs::path path = repo_root / name;
  const base::UniqueFd dir = base::open_dir_beneath(repo_root, fs::path(), false);
  const std::optional<mode_t> kind = base::entry_kind_at(dir.get(), name);
  Written written = Written::created;
  if (kind) {
    // Anything but a regular file under the name is refused with `not_a_file`'s advice, even when
    // forced.
    if (*kind != S_IFREG) {
      throw Refused({attestation::not_a_file(repo_root)});
    }
    const base::FileRead read =
        base::read_regular_file_at(dir.get(), name, attestation::PENDING_ATTESTATION_CAP);
    // An unreadable file is treated as unparsable, so it never counts as equal to the draft.
    const base::YamlLoad load = read ? attestation::parse_attestation(read.data)
                                     : base::YamlLoad{Json(), base::YamlStatus::syntax_error, ""};
    // Equal apart from the timestamp: nothing is written, and the draft adopts the standing
    // content, its time included.
    if (load.ok() && without_time(load.value) == without_time(draft.attestation)) {
      draft.attestation = load.value;  // what stands there, its time included
      return Written::unchanged;
    }
    if (!force) {
      const std::optional<std::string> theirs =
          load.ok() ? attestation::attested_hash(load.value) : std::nullopt;
      // The refusal says whether the standing attestation covers a different staged hash or only
      // differs in other fields.
      const std::string what = theirs && *theirs != draft.attestation.value("staged_diff_hash", "")
                                   ? "of other staged changes"
                                   : "that says something else";
      throw Refused(
          {name + " holds an attestation " + what + "; run velmor attest --force to replace it"});
    }
    written = Written::replaced;
  }
  // The new text replaces the file in one atomic step.
  base::atomic_write_at(dir.get(), name, draft.text, path);
  return written;
}

}  // namespace velmor::services::attestation_draft
