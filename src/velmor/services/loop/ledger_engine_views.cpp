// Milestone views and the credit rule, the in-flight slugs and the process section.

#include <cmath>
#include <set>
#include <string>
#include <system_error>
#include <vector>


#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/ledger_engine_internal.hpp"

namespace velmor::services::ledger_engine {

namespace fs = std::filesystem;
using detail::find_member;
using detail::text_form;

namespace {

// Reason why_uncredited gives for a tests-run milestone whose provenance is "harness"; is_credited
// refuses such a milestone before it looks at the exit.
constexpr std::string_view kAutoMarkReason =
    "it was auto-marked by a hook that guessed from the command text, which velmor no "
    "longer treats as evidence";

// Texts longer than this are not read as an exit status at all.
constexpr std::size_t kMaxExitTextChars = 32;

// True only when the view's "kind" member exists, is a string and equals kind; a missing, null or
// numeric kind never matches, so uncredited and gather pass over such views.
bool has_kind(const Json& view, std::string_view kind) {
  const Json* value = find_member(view, "kind");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == kind;
}

// The value of `key` in `view`, or null.
Json value_or_null(const Json& view, const char* key) {
  const Json* value = find_member(view, key);
  return value != nullptr ? *value : Json(nullptr);
}

// The exit as the failing-exit reason shows it. Only texts, integers, true and floats
// with an integer value other than 0 reach it.
std::string exit_text(const Json& exit) {
  // Strings are shown as they stand and booleans as "True" or "False"; unsigned is tested before
  // signed so that an unsigned value above the signed 64-bit range prints in full.
  if (exit.is_string()) return exit.get<std::string>();
  if (exit.is_boolean()) return exit.get<bool>() ? "True" : "False";
  if (exit.is_number_unsigned()) return std::to_string(exit.get<std::uint64_t>());
  if (exit.is_number_integer()) return std::to_string(exit.get<std::int64_t>());
  if (exit.is_number_float()) return base::json_float_text(exit.get<double>());
  return base::display_form(exit);
}

// A slug whose last change was sealed and moved away, with no new change begun since: no
// ledger and no loop state of its own, and a folder of sealed changes. Its change folder is
// what the sealed change left behind.
bool sealed_and_idle(const fs::path& repo_root, const std::string& slug) {
  // The error code is shared and ignored, so a path whose status cannot be read counts as absent.
  // symlink_status looks at each path itself: a link at the ledger or loop-state path counts as
  // present, and a link in place of the sealed folder is no directory, so either keeps the slug in
  // flight.
  std::error_code ec;
  // An invalid slug is never treated as sealed and idle here; in_flight_slugs drops it later by
  // the same test.
  if (!is_valid_slug(slug)) return false;
  if (fs::exists(fs::symlink_status(paths::ledger_jsonl(repo_root, slug), ec))) return false;
  if (fs::exists(fs::symlink_status(paths::loop_yaml(repo_root, slug), ec))) return false;
  return fs::is_directory(fs::symlink_status(paths::sealed_slug_dir(repo_root, slug), ec));
}

}  // namespace

namespace detail {

// evidence_of returns a reference into view, so it is copied before view is modified, then written
// back so each finished view holds an evidence member. The record's ts, seq and session_id replace
// any keys of those names inside the data, missing ones as null. A record with no provenance gets
// DEFAULT_PROVENANCE; one whose provenance is present but null keeps the null.
Milestone finish_view(Json view, Json ts, Json seq, Json session_id, const Json* provenance) {
  Json evidence = evidence_of(view);
  view["evidence"] = std::move(evidence);
  view["ts"] = std::move(ts);
  view["seq"] = std::move(seq);
  view["session_id"] = std::move(session_id);
  view["provenance"] = provenance != nullptr ? *provenance : Json(std::string(DEFAULT_PROVENANCE));
  return view;
}

}  // namespace detail

// Only records whose "event" equals "milestone" become views, in ledger order. Object data must
// carry a string kind or the record is dropped; data of another non-null type is dropped; missing
// or null data yields a view of the envelope fields alone, which has no kind and so is never
// credited.
std::vector<Milestone> milestones(const std::vector<LedgerRecord>& records) {
  std::vector<Milestone> views;
  for (const Json& record : records) {
    const Json* event = find_member(record, "event");
    if (event == nullptr || *event != "milestone") continue;
    const Json data = value_or_null(record, "data");
    if (data.is_object()) {
      const Json* kind = find_member(data, "kind");
      if (kind == nullptr || !kind->is_string()) {
        detail::log().debug("Ledger record seq={} dropped: non-string kind",
                            text_form(value_or_null(record, "seq")));
        continue;
      }
    } else if (!data.is_null()) {
      detail::log().debug("Ledger record seq={} dropped: data is not an object",
                          text_form(value_or_null(record, "seq")));
      continue;
    }
    views.push_back(detail::finish_view(data.is_object() ? data : Json::object(),
                                        value_or_null(record, "ts"), value_or_null(record, "seq"),
                                        value_or_null(record, "session_id"),
                                        find_member(record, "provenance")));
  }
  return views;
}

const Json& evidence_of(const Json& milestone) {
  return base::object_member(milestone, "evidence");
}

// Tells an absent exit, returned as nullopt, from one present as null, returned as a null value;
// why_uncredited treats both as no reported exit.
std::optional<Json> exit_reported(const Json& milestone) {
  const Json* exit = find_member(evidence_of(milestone), "exit");
  if (exit == nullptr) return std::nullopt;
  return *exit;
}

// Only a positive report of failure makes this false. An absent or null exit passes; true fails
// and false passes; a number passes only when zero; a string is parsed as an integer, so "0"
// passes, "-1" fails and "ok" passes; arrays, objects and any other type pass.
bool exit_says_passed(const Json& milestone) {
  const Json* exit = find_member(evidence_of(milestone), "exit");
  if (exit == nullptr || exit->is_null()) return true;
  if (exit->is_boolean()) return !exit->get<bool>();
  if (exit->is_string()) {
    const auto& text = exit->get_ref<const std::string&>();
    // A text whose cp_length exceeds 32 is not parsed at all and counts as passing.
    if (base::cp_length(text) > kMaxExitTextChars) return true;
    // Evidence typed on the command line arrives as text ("-1", "1"). A text that is no
    // integer (or none within 64 bits) is no report of a failure.
    const std::optional<std::int64_t> value = base::parse_int(text);
    return !value || *value == 0;
  }
  if (exit->is_number_unsigned()) return exit->get<std::uint64_t>() == 0;
  if (exit->is_number_integer()) return exit->get<std::int64_t>() == 0;
  if (exit->is_number_float()) {
    const double value = exit->get<double>();
    // NaN and the infinities pass, as no integer status can be taken from them.
    if (!std::isfinite(value)) return true;
    // The fraction is dropped toward zero: 0.9 and -0.5 truncate to zero and pass, while 1.5
    // truncates to 1 and fails.
    return std::trunc(value) == 0.0;
  }
  return true;
}

// A non-object, a missing kind or a kind that base::truthy rejects is never credited. Every kind
// other than "tests-run" is credited on its kind alone; a tests-run is credited only when its
// provenance is not "harness" and its exit does not report a failure.
bool is_credited(const Json& milestone) {
  if (!milestone.is_object()) return false;
  const Json* kind = find_member(milestone, "kind");
  if (kind == nullptr || !base::truthy(*kind)) return false;
  if (*kind != "tests-run") return true;
  const Json* provenance = find_member(milestone, "provenance");
  if (provenance != nullptr && *provenance == "harness") return false;
  return exit_says_passed(milestone);
}

// Returns the empty string for a credited milestone, otherwise the first reason that applies. A
// tests-run with exit 2 gives "it reported a failing exit (2)"; a milestone without a kind, or a
// non-object, gets the evidence-bar text.
std::string why_uncredited(const Json& milestone) {
  if (is_credited(milestone)) return "";
  if (has_kind(milestone, "tests-run")) {
    const Json* provenance = find_member(milestone, "provenance");
    if (provenance != nullptr && *provenance == "harness") return std::string(kAutoMarkReason);
    std::optional<Json> exit = exit_reported(milestone);
    if (exit && !exit->is_null()) return "it reported a failing exit (" + exit_text(*exit) + ")";
  }
  return "it did not meet the evidence bar";
}

// Keeps the order of ms; a view of another kind, or with no string kind, is never returned.
std::vector<Milestone> uncredited(const std::vector<Milestone>& ms, std::string_view kind) {
  std::vector<Milestone> out;
  for (const Json& view : ms) {
    if (has_kind(view, kind) && !is_credited(view)) out.push_back(view);
  }
  return out;
}

std::set<std::string> credited_kinds(const std::vector<Milestone>& ms) {
  std::set<std::string> kinds;
  for (const Json& view : ms) {
    if (!is_credited(view)) continue;
    // is_credited returned true only with kind present, so kind is not null here; the set keeps
    // each kind once, in sorted order.
    const Json* kind = find_member(view, "kind");
    kinds.insert(text_form(*kind));
  }
  return kinds;
}

bool seal_began(const fs::path& repo_root, std::string_view commit) {
  // Accepts only 40 or 64 lowercase hex digits; upper case or any other length is refused at once.
  // As the id then holds no separator or dot, the file names built from it stay inside the two
  // folders.
  const bool object_id = (commit.size() == 40 || commit.size() == 64) &&
                         std::all_of(commit.begin(), commit.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
  if (!object_id) return false;
  const std::string id(commit);
  // A seal counts as begun when either a seal-<id> marker in the commits folder or an <id>.yaml in
  // the attestations folder is a regular file.
  return base::is_regular_file(paths::commits_dir(repo_root) / ("seal-" + id), false) ||
         base::is_regular_file(paths::attestations_dir(repo_root) / (id + ".yaml"), false);
}

bool is_sealed(const fs::path& repo_root, std::string_view slug) {
  // A "sealed" line past a break in the chain was not written by a seal: it frees nothing.
  bool sealed = false;
  // sealed is set anew at each entry in the chain, from whether it counts and is of kind "sealed"
  // or "abandoned", so an abandoned change is treated like a sealed one; the visitor returns false
  // at the first entry out of the chain or once sealed is true.
  read_pass(repo_root, slug, [&sealed](LedgerEntry& entry) {
    if (!entry.in_chain()) return false;
    const std::optional<std::string_view> kind = entry.kind();
    sealed = entry.counts() && (kind == "sealed" || kind == "abandoned");
    return !sealed;
  });
  return sealed;
}

std::vector<std::string> in_flight_slugs(const fs::path& repo_root) {
  std::set<std::string> names;
  std::error_code ec;
  const fs::path changes = paths::changes_dir(repo_root);
  if (fs::is_directory(changes, ec)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(changes)) {
      std::string name = entry.path().filename().string();
      std::error_code type_ec;
      // Names starting with a dot are skipped; directory_entry::is_directory follows a link, so a
      // link to a folder counts as a change folder.
      if (!name.empty() && name.front() != '.' && entry.is_directory(type_ec) &&
          !sealed_and_idle(repo_root, name)) {
        names.insert(std::move(name));
      }
    }
  }
  const auto add_stems = [&names](const std::vector<std::string>& entries,
                                  std::string_view suffix) {
    for (const std::string& name : entries) {
      // The name must be longer than the suffix, so a file named just ".jsonl" adds no empty stem,
      // while "fix-a.jsonl" adds "fix-a".
      if (name.size() > suffix.size() && name.ends_with(suffix))
        names.insert(name.substr(0, name.size() - suffix.size()));
    }
  };
  const fs::path ledgers = paths::ledger_dir(repo_root);
  if (fs::is_directory(ledgers, ec)) {
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(ledgers))
      entries.push_back(entry.path().filename().string());
    add_stems(entries, ".jsonl");
  }
  // A change is in flight from its `loop start`, before its ledger has a record. The loop folder
  // is read as the loop engine reads it: never through a link.
  try {
    const base::UniqueFd loops =
        base::open_dir_beneath(paths::records_root(repo_root), paths::loop_dir(fs::path()), false);
    add_stems(base::entry_names_at(loops.get()), ".yaml");
  } catch (const std::exception& error) {
    detail::log().debug("loop states not listed: {}", error.what());
  }
  std::vector<std::string> slugs;
  for (const std::string& name : names) {
    // is_sealed reads the ledger of each candidate, so this loop costs one ledger pass per name.
    if (is_valid_slug(name) && !is_sealed(repo_root, name)) slugs.push_back(name);
  }
  return slugs;
}

namespace {

using Pass = std::function<PassResult(const std::function<bool(LedgerEntry&)>& visit)>;

// What one pass gathers for the process section.
struct Gathered {
  // The result of the pass itself; its records and last feed the ledger block of the section.
  PassResult pass;
  // Listed milestones, filled only when lists is set, without session_id and without null members.
  Json entries = Json::array();
  // Credited tests-run entries that count, as cmd, exit and ts; filled only when lists is set.
  Json tests = Json::array();
  std::int64_t review_rounds = 0;
  // The last counting spec-approved entry; a later one replaces an earlier.
  std::optional<Json> spec;
};

// With lists unset, only counting review-round and spec-approved entries have their view read, so
// nothing is built for the rest. With lists set, every entry with a view is listed, but only
// counting entries add tests, review rounds and the spec. The visitor always returns true.
Gathered gather(bool lists, const Pass& read_ledger) {
  Gathered out;
  out.pass = read_ledger([&](LedgerEntry& entry) {
    const std::optional<std::string_view> kind = entry.kind();
    // Past the chain's break, and where `ledger mark` would have refused them, records are
    // listed, never counted.
    const bool counts = entry.counts();
    if (!lists && (!counts || !kind || (*kind != "review-round" && *kind != "spec-approved")))
      return true;
    const Milestone* view = entry.view();
    // An entry without a milestone view is neither listed nor counted.
    if (view == nullptr) return true;
    if (lists) {
      Json shown = Json::object();
      for (const auto& [key, value] : view->items()) {
        if (key != "session_id" && !value.is_null()) shown[key] = value;
      }
      out.entries.push_back(std::move(shown));
    }
    if (!counts) return true;
    if (lists && has_kind(*view, "tests-run") && is_credited(*view)) {
      const Json& evidence = evidence_of(*view);
      const Json* cmd = find_member(evidence, "cmd");
      const Json* exit = find_member(evidence, "exit");
      Json test = Json::object();
      // cmd and exit come from the evidence first and from the view's own members second; a cmd in
      // the evidence that base::truthy rejects falls back too, while an exit present in the
      // evidence, even a null one, is kept.
      test["cmd"] = cmd != nullptr && base::truthy(*cmd) ? *cmd : value_or_null(*view, "cmd");
      test["exit"] = exit != nullptr ? *exit : value_or_null(*view, "exit");
      test["ts"] = value_or_null(*view, "ts");
      out.tests.push_back(std::move(test));
    }
    if (has_kind(*view, "review-round")) ++out.review_rounds;
    if (has_kind(*view, "spec-approved")) {
      Json approved = Json::object();
      approved["path"] = value_or_null(*view, "ref");
      approved["hash"] = value_or_null(*view, "ref_hash");
      approved["approved_at"] = value_or_null(*view, "ts");
      const Json* source = find_member(evidence_of(*view), "source");
      if (source != nullptr && base::truthy(*source)) approved["source"] = *source;
      out.spec = std::move(approved);
    }
    return true;
  });
  return out;
}

// Null when the pass had no last record; otherwise the last record's "hash" member, whatever its
// type, or null when it has none.
Json head_of(const PassResult& pass) {
  return pass.last ? value_or_null(*pass.last, "hash") : Json(nullptr);
}

// Returns nullopt when the pass met no records. review_rounds is always present, milestones only
// with lists, and tests and spec only when something was gathered; since tests are gathered only
// with lists, a section without lists never carries them.
std::optional<ProcessSection> section_of(std::string_view slug, bool lists,
                                         const Pass& read_ledger) {
  Gathered gathered = gather(lists, read_ledger);
  if (gathered.pass.records == 0) return std::nullopt;

  ProcessSection section = Json::object();
  section["tier"] = "milestone";
  section["slug"] = std::string(slug);
  Json ledger = Json::object();
  ledger["records"] = gathered.pass.records;
  ledger["head"] = head_of(gathered.pass);
  ledger["chain_verified"] = gathered.pass.chain.ok;
  section["ledger"] = std::move(ledger);
  if (lists) section["milestones"] = std::move(gathered.entries);
  section["review_rounds"] = gathered.review_rounds;
  if (!gathered.tests.empty()) section["tests"] = std::move(gathered.tests);
  if (gathered.spec) section["spec"] = std::move(*gathered.spec);
  return section;
}

// Fills the typed form of what section_of builds as JSON. A ledger with no records gives a default
// ProcessData, whose has_ledger is left as its default constructor sets it.
display::json_shape::ProcessData data_of(std::string_view slug, bool lists,
                                         const Pass& read_ledger) {
  display::json_shape::ProcessData data;
  Gathered gathered = gather(lists, read_ledger);
  if (gathered.pass.records == 0) return data;

  data.has_ledger = true;
  data.tier = "milestone";
  data.slug = std::string(slug);
  display::json_shape::ProcessLedger& ledger = data.ledger.emplace();
  ledger.records = gathered.pass.records;
  // A hand-edited last record may carry a hash that is no text; the record's `head` is text
  // or none, and a view of stored data must not fail on its shape.
  const Json head = head_of(gathered.pass);
  if (head.is_string()) {
    ledger.head = head.get<std::string>();
  } else if (!head.is_null()) {
    detail::log().debug("ledger head {} is no text; shown as none", base::display_form(head));
  }
  ledger.chain_verified = gathered.pass.chain.ok;
  // Unlike section_of, milestones is set even without lists, to the empty array.
  data.milestones = std::move(gathered.entries);
  data.review_rounds = gathered.review_rounds;
  if (!gathered.tests.empty()) data.tests = std::move(gathered.tests);
  if (gathered.spec) data.spec = std::move(*gathered.spec);
  return data;
}

}  // namespace

std::optional<ProcessSection> derive_process_section(const fs::path& repo_root,
                                                     std::string_view slug, bool lists) {
  // Each overload hands the same gathering a reader of the ledger on disk or of records already in
  // memory; the lambdas hold references only for the length of this call.
  return section_of(slug, lists, [&](const std::function<bool(LedgerEntry&)>& visit) {
    return read_pass(repo_root, slug, visit);
  });
}

std::optional<ProcessSection> derive_process_section(const std::vector<LedgerRecord>& records,
                                                     std::string_view slug, bool lists) {
  return section_of(slug, lists, [&](const std::function<bool(LedgerEntry&)>& visit) {
    return read_pass(records, visit);
  });
}

display::json_shape::ProcessData derive_process_data(const fs::path& repo_root,
                                                     std::string_view slug, bool lists) {
  return data_of(slug, lists, [&](const std::function<bool(LedgerEntry&)>& visit) {
    return read_pass(repo_root, slug, visit);
  });
}

display::json_shape::ProcessData derive_process_data(const std::vector<LedgerRecord>& records,
                                                     std::string_view slug, bool lists) {
  return data_of(slug, lists, [&](const std::function<bool(LedgerEntry&)>& visit) {
    return read_pass(records, visit);
  });
}

}  // namespace velmor::services::ledger_engine
