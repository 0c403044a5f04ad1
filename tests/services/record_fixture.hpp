// Repositories whose commits carry records as git notes, for the tests of the record, its
// exchange between clones, its upload and `verify`.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/base/json.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/record/commit_record.hpp"

namespace velmor::testing::records {

namespace commit_record = services::commit_record;

// One repository (a Sandbox) with git's settings kept to its own, as the in-process git calls
// of the services see them.
struct RecordRepo {
  GitSandbox box;
  EnvGuard env;

  // A commit writing `content` into `file`; its id.
  std::string commit(const std::string& file, const std::string& content = "",
                     const std::string& message = "work") const {
    box.write(file, content.empty() ? file + "\n" : content);
    box.git({"add", file});
    box.git({"commit", "-q", "-m", message});
    return head();
  }

  std::string head() const { return box.git({"rev-parse", "HEAD"}).substr(0, 40); }

  // The diff of a commit as `check` hashes it (its first parent to it).
  services::attestation::DiffPrint print(const std::string& commit) const {
    const std::string parent = box.git({"rev-parse", commit + "^"}).substr(0, 40);
    const auto print = services::attestation::diff_print(box.repo(), {parent, commit});
    EXPECT_TRUE(print.has_value());
    return print.value_or(services::attestation::DiffPrint{});
  }

  // A record that vouches for `commit`: checked, its attestation stating the commit's diff.
  commit_record::Record vouching(
      const std::string& commit,
      commit_record::Verdict verdict = commit_record::Verdict::checked) const {
    const services::attestation::DiffPrint diff = print(commit);
    commit_record::Record record;
    record.commit = commit;
    record.verdict = verdict;
    record.late = verdict != commit_record::Verdict::checked;
    record.judged_at = "2026-12-14T10:00:00Z";
    record.attestation =
        base::Json{{"staged_diff_hash", diff.hash}, {"summary", "Add " + commit.substr(0, 7)}};
    record.patch_id = diff.patch_id;
    return record;
  }

  // The note of `commit` as git shows it; "" when it has none.
  std::string note(const std::string& commit) const {
    RunOptions options;
    options.cwd = box.repo();
    options.env = {{"HOME", box.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    const RunResult shown =
        run_program({"git", "notes", "--ref", "refs/notes/velmor", "show", commit}, options);
    return shown.status == 0 ? shown.out : "";
  }
};

// `record` as the end of a change it sealed: the change's telemetry complete, or as it stands
// before the change's cost is known.
inline commit_record::Record costed(commit_record::Record record, bool complete) {
  base::Json telemetry = {{"tokens", nullptr}, {"cost_usd", nullptr}, {"complete", false}};
  if (complete) {
    telemetry = {{"tokens", {{"input", 10}, {"output", 2}, {"cache_write", 0}, {"cache_read", 0}}},
                 {"cost_usd", 0.5},
                 {"complete", true}};
  }
  record.changes = base::Json::array(
      {{{"slug", "feat-a"}, {"outcome", "sealed"}, {"telemetry", std::move(telemetry)}}});
  return record;
}

// Project configurations that cannot be read, each saying `share: false` or nothing of it:
// the records stay home all the same. `mode` 0 leaves the file as written; a case that needs a
// reader other than root is for a run that is not root.
struct UnreadableConfig {
  const char* name;
  std::string text;
  unsigned mode = 0;
  std::string why;  // what follows ".velmor/.platform/config.yaml is ", or its start
};
inline std::vector<UnreadableConfig> unreadable_configs() {
  return {
      {"a line that does not parse after share: false", "share: false\nagents: [claude\n", 0,
       "not valid YAML"},
      {"an invalid byte before share: false", "project_id: p\xff\nshare: false\n", 0,
       "not valid UTF-8"},
      {"no mapping", "- share: false\n", 0, "not a mapping"},
      {"no read permission", "share: false\n", 0200, "unreadable ("},
  };
}

}  // namespace velmor::testing::records
