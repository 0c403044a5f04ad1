#include "velmor/services/record/commit_record.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/attestation/attestation.hpp"

namespace velmor::services::commit_record {

namespace fs = std::filesystem;

namespace {

// The attestation's own fields, each in the form it takes: a record carries these, at every
// depth, and nothing else a writer put into the file. `diff_hash` is the older name of
// `staged_diff_hash`.
constexpr std::array<std::string_view, 10> kTextFields = {
    "staged_diff_hash", "diff_hash",        "agent",     "agent_id", "agent_provider",
    "agent_model",      "agent_session_id", "timestamp", "summary",  "task_type"};

const std::string* text_of(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The members of `from` named in `keys` whose value is a single value (no mapping, no list).
Json plain_members(const Json& from, std::initializer_list<std::string_view> keys) {
  Json kept = Json::object();
  for (std::string_view key : keys) {
    if (const Json* value = base::find_member(from, key);
        value != nullptr && !value->is_structured())
      kept[key] = *value;
  }
  return kept;
}

// `provenance`: its type, and the change slugs it names.
Json provenance_fields(const Json& provenance) {
  Json kept = plain_members(provenance, {"type"});
  if (const Json* specs = base::find_member(provenance, "velmor_change_specs");
      specs != nullptr && specs->is_array()) {
    Json slugs = Json::array();
    for (const Json& slug : *specs) {
      if (slug.is_string()) slugs.push_back(slug);
    }
    kept["velmor_change_specs"] = std::move(slugs);
  }
  return kept;
}

// `changes`: of each primitive of the project map, whether it changed and its summary.
Json changes_fields(const Json& changes) {
  Json kept = Json::object();
  for (std::string_view primitive : attestation::V2_PRIMITIVES) {
    const Json* entry = base::find_member(changes, primitive);
    if (entry == nullptr) continue;
    if (entry->is_object()) {
      kept[primitive] = plain_members(*entry, {"changed", "summary"});
    } else if (!entry->is_structured()) {
      kept[primitive] = *entry;
    }
  }
  return kept;
}

// Of an attestation's `process` section only what counts: its lists (milestones with their
// evidence, tests with their commands, the plan document's path) are a writer's words and stay
// home.
Json process_counts(const Json& process) {
  Json kept = Json::object();
  for (std::string_view key : {"tier", "slug", "review_rounds"}) {
    if (const Json* value = base::find_member(process, key);
        value != nullptr && (value->is_string() || value->is_number_integer()))
      kept[key] = *value;
  }
  if (const Json* ledger = base::find_member(process, "ledger");
      ledger != nullptr && ledger->is_object())
    kept["ledger"] = plain_members(*ledger, {"records", "head", "chain_verified"});
  return kept;
}

}  // namespace

std::string Record::to_line() const {
  Json data = Json::object();
  data["commit"] = commit;
  data["verdict"] = verdict_text(verdict);
  data["how"] = road_text(how);
  data["late"] = late;
  if (reason) data["reason"] = *reason;
  data["judged_at"] = judged_at;
  if (attestation) data["attestation"] = *attestation;
  if (patch_id) data["patch_id"] = *patch_id;
  if (diff_hash) data["diff_hash"] = *diff_hash;
  if (!changes.empty()) data["changes"] = changes;
  if (!bypassed_in.empty()) data["bypassed_in"] = bypassed_in;
  if (agent) data["agent"] = *agent;
  if (!rewrites.empty()) data["rewrites"] = rewrites;
  Json line = Json::object();
  line["v"] = RECORD_VERSION;
  line["data"] = std::move(data);
  return base::dump_json(line);
}

std::optional<Record> from_data(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  const std::string* commit = text_of(data, "commit");
  const std::string* verdict_name = text_of(data, "verdict");
  const std::string* how_name = text_of(data, "how");
  if (commit == nullptr || commit->empty() || verdict_name == nullptr || how_name == nullptr)
    return std::nullopt;
  const std::optional<Verdict> verdict = parse_verdict(*verdict_name);
  const std::optional<Road> how = parse_road(*how_name);
  if (!verdict || !how) return std::nullopt;
  Record record;
  record.commit = *commit;
  record.verdict = *verdict;
  record.how = *how;
  if (const Json* late = base::find_member(data, "late"); late != nullptr && late->is_boolean())
    record.late = late->get<bool>();
  if (const std::string* reason = text_of(data, "reason")) record.reason = *reason;
  if (const std::string* at = text_of(data, "judged_at")) record.judged_at = *at;
  if (const Json* attestation = base::find_member(data, "attestation");
      attestation != nullptr && attestation->is_object()) {
    record.attestation = *attestation;
  }
  if (const std::string* id = text_of(data, "patch_id")) record.patch_id = *id;
  if (const std::string* hash = text_of(data, "diff_hash")) record.diff_hash = *hash;
  if (const Json* changes = base::find_member(data, "changes");
      changes != nullptr && changes->is_array()) {
    for (const Json& change : *changes) {
      if (change.is_object()) record.changes.push_back(change);
    }
  }
  if (const Json* bypassed = base::find_member(data, "bypassed_in");
      bypassed != nullptr && bypassed->is_array()) {
    for (const Json& slug : *bypassed) {
      if (slug.is_string()) record.bypassed_in.push_back(slug.get<std::string>());
    }
  }
  if (const Json* agent = base::find_member(data, "agent"); agent != nullptr && agent->is_object())
    record.agent = *agent;
  if (const Json* rewrites = base::find_member(data, "rewrites");
      rewrites != nullptr && rewrites->is_array()) {
    for (const Json& rewrite : *rewrites) {
      if (rewrite.is_object()) record.rewrites.push_back(rewrite);
    }
  }
  return record;
}

NoteRead parse_note(std::string_view text) {
  NoteRead read;
  // git's default rewrite copies a note's lines again each time (`concatenate`): a line read
  // once is one record, however often it stands there.
  std::unordered_set<std::string_view> seen;
  for (std::string_view line : base::split_lines_basic(text)) {
    if (base::strip(line).empty() || !seen.insert(line).second) continue;
    std::optional<Record> record;
    if (const std::optional<Json> parsed = base::parse_json(line); parsed && parsed->is_object()) {
      const Json* version = base::find_member(*parsed, "v");
      if (version != nullptr && base::as_int64(*version) == RECORD_VERSION) {
        if (const Json* data = base::find_member(*parsed, "data")) record = from_data(*data);
      }
    }
    if (record) {
      read.records.push_back(std::move(*record));
    } else {
      ++read.skipped;
    }
  }
  return read;
}

Json known_attestation_fields(const Json& attestation) {
  Json kept = Json::object();
  if (!attestation.is_object()) return kept;
  for (const auto& [key, value] : attestation.items()) {
    if (std::find(kTextFields.begin(), kTextFields.end(), key) != kTextFields.end()) {
      if (!value.is_structured()) kept[key] = value;
      continue;
    }
    if (!value.is_object()) continue;
    if (key == "provenance") {
      kept[key] = provenance_fields(value);
    } else if (key == "rules") {
      kept[key] = plain_members(value, {"checked"});
    } else if (key == "changes") {
      kept[key] = changes_fields(value);
    } else if (key == "process") {
      kept[key] = process_counts(value);
    }
  }
  return kept;
}

bool passed(Verdict verdict) {
  return verdict == Verdict::checked || verdict == Verdict::checked_late;
}

Reading read_commit(const CommitRecords& records,
                    const std::function<bool(const std::string& patch_id)>& own_patch_id,
                    const Record* archived) {
  Reading out;
  for (const Record& record : records.own) out.speaking.push_back(&record);
  for (const Record& record : records.carried) {
    const bool speaks = record.patch_id && own_patch_id && own_patch_id(*record.patch_id);
    (speaks ? out.speaking : out.carried).push_back(&record);
  }
  const auto disagree = [&](const Record& with) {
    for (const Record* line : out.speaking) {
      if (passed(line->verdict) != passed(with.verdict)) return line;
    }
    return static_cast<const Record*>(nullptr);
  };
  // The candidates for the judgement shown, then the best of them: one that names the commit,
  // then the one judged last.
  std::vector<const Record*> candidates;
  if (archived != nullptr) {
    for (const Record* line : out.speaking) {
      if (line->verdict == archived->verdict) candidates.push_back(line);
    }
    if (candidates.empty()) {
      out.shown = archived;
      out.disagreeing = disagree(*archived);
      return out;
    }
  } else if (!out.speaking.empty() && disagree(*out.speaking.front()) != nullptr) {
    for (const Record* line : out.speaking) {
      if (!passed(line->verdict)) candidates.push_back(line);
    }
  } else {
    candidates = out.speaking;
  }
  const auto names = [&](const Record* line) {
    return std::any_of(records.own.begin(), records.own.end(),
                       [&](const Record& own) { return &own == line; });
  };
  for (const Record* line : candidates) {
    if (out.shown == nullptr || (names(line) && !names(out.shown)) ||
        (names(line) == names(out.shown) && line->judged_at >= out.shown->judged_at))
      out.shown = line;
  }
  if (out.shown != nullptr) out.disagreeing = disagree(*out.shown);
  return out;
}

std::optional<Record> from_archive(const fs::path& repo_root, std::string_view commit) {
  if (commit.empty() || commit.find('/') != std::string_view::npos || commit.starts_with("."))
    return std::nullopt;
  const fs::path file = paths::attestations_dir(repo_root) / (std::string(commit) + ".yaml");
  const base::FileRead read =
      base::read_regular_file(file, attestation::PENDING_ATTESTATION_CAP, false);
  if (!read) return std::nullopt;
  const base::YamlLoad load = attestation::parse_attestation(read.data);
  if (!load.ok() || !load.value.is_object()) return std::nullopt;
  const Json& block = base::object_member(load.value, "velmor_commit");
  Record record;
  record.commit = std::string(commit);
  const std::string* check = text_of(block, "check");
  record.verdict =
      check != nullptr ? parse_verdict(*check).value_or(Verdict::unchecked) : Verdict::checked;
  record.late = record.verdict == Verdict::checked_late;
  if (const std::string* how = text_of(block, "how"))
    record.how = road_of_git_words(*how).value_or(Road::commit);
  if (const std::string* reason = text_of(block, "reason")) record.reason = *reason;
  record.attestation = known_attestation_fields(load.value);
  if (const std::string* id = text_of(block, "patch_id")) record.patch_id = *id;
  if (const std::string* hash = text_of(block, "diff_hash")) record.diff_hash = *hash;
  if (const std::string* replaced = text_of(block, "replaces")) {
    record.rewrites.push_back(
        Json{{"from", *replaced}, {"how", record.how == Road::rebase ? "rebase" : "amend"}});
  }
  for (const auto& [slug, pin] : base::object_member(block, "sealed").items()) {
    Json change = Json::object();
    change["slug"] = slug;
    change["outcome"] = "sealed";
    if (pin.is_object()) {
      Json ledger = Json::object();
      if (const Json* head = base::find_member(pin, "head")) ledger["head"] = *head;
      if (const Json* records = base::find_member(pin, "records")) ledger["records"] = *records;
      if (const Json* folder = base::find_member(pin, "folder")) ledger["folder"] = *folder;
      change["ledger"] = std::move(ledger);
    }
    record.changes.push_back(std::move(change));
  }
  Json agent = Json::object();
  for (std::string_view key : {"agent", "agent_model"}) {
    if (const std::string* value = text_of(load.value, key))
      agent[key == "agent" ? "agent" : "model"] = *value;
  }
  if (const Json* session = base::find_member(load.value, "agent_session_id");
      session != nullptr && (session->is_string() || session->is_number())) {
    agent["session_ids"] = Json::array({base::text_form(*session)});
  }
  if (!agent.empty()) record.agent = std::move(agent);
  return record;
}

}  // namespace velmor::services::commit_record
