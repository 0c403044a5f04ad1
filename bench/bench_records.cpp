// The commit records end to end, each against a reference measured in the same run:
//   - the post-commit handling of a commit (`velmor sync --git-hook`, which now writes the
//     commit's record as a git note): the note's part of it, timed as the one run of git that
//     writes a note of that size, against the rest of the handling (target: the note adds at most
//     0.2x);
//   - `velmor verify` of 200 commits that carry records against `git log -p` of the same range
//     (target: at most 2x);
//   - `velmor verify` of those 200 commits with 20 clean merges a forge made among them (which
//     need no record: git's own merge of their parents is asked for each) against the 200 alone
//     (target: at most 2x);
//   - the pre-push hook's command with nothing to push (`velmor sync --pre-push=origin`, the
//     remote holding our records already) against `velmor --version` (target: at most 1.2x);
//   - reading only the notes of the range asked for: `velmor verify` of one commit and `velmor
//     log` of five, with 100,000 notes of other commits beside theirs, against the same with
//     their six notes alone (target: at most 1.2x);
//   - `velmor sync` in a clone whose remote holds 100,000 records of other commits, and in one
//     whose remote holds one of its notes with a line copied 100,000 times after its record, and
//     in one whose remote is far ahead (200,000 records new to it: the sync by hand goes on past
//     its bound and finishes, exit 0), against git's own fetch, notes merge (ours into theirs, as
//     velmor merges) and push of the same notes (target: at most 1.5x; the load average beside);
//   - `velmor sync` after the base branch gained a commit without a note (a web edit), with
//     10,000 and with 50,000 recorded commits on other branches (open pull requests, 20 commits
//     each), against the same sync with 100 (target: at most 1.5x); each clone synced once
//     before, the carry's first look at the branches said beside.
// Wall and CPU time (user plus system, from wait4), medians; peak resident memory beside.
//
//   bench_records [RUNS] [VELMOR] [NOTES] [FAR]   (RUNS defaults to 100, VELMOR to the binary of
//                                                  this build, NOTES, the remote's records, to
//                                                  100,000, FAR, those of the remote far ahead,
//                                                  to 200,000)
//
// Exits 2 when a target is missed.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::bench::Costs;
using velmor::bench::median;
using velmor::bench::run_child;

#ifndef VELMOR_BINARY
#define VELMOR_BINARY "velmor"
#endif

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool sh(const std::string& line) { return std::system(line.c_str()) == 0; }

// The first line a shell line prints.
std::string output_of(const std::string& line) {
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out = buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool report(const char* label, const Costs& c, const char* ref_label, const Costs& ref,
            double target, bool added = false) {
  // `added`: the case is a part of the reference; the ratio is the part against the rest.
  const auto ratio = [&](const std::vector<double>& part, const std::vector<double>& whole) {
    return added ? median(part) / std::max(1.0, median(whole) - median(part))
                 : median(part) / median(whole);
  };
  const double wall = ratio(c.wall, ref.wall);
  const double cpu = ratio(c.cpu, ref.cpu);
  const bool met = wall <= target && cpu <= target;
  std::printf("  %-34s wall %8.0f us %5.2fx   cpu %8.0f us %5.2fx   peak %6.1f MiB\n", label,
              median(c.wall), wall, median(c.cpu), cpu, c.rss_mib);
  std::printf(
      "  %-34s wall %8.0f us          cpu %8.0f us          peak %6.1f MiB   (target "
      "%.1fx: %s)\n",
      ref_label, median(ref.wall), median(ref.cpu), ref.rss_mib, target, met ? "met" : "MISSED");
  return met;
}

// Ten commits (each changing one file) made by git fast-import, each of the newest six with its
// record stating the hash of its own diff; with `notes`, a notes tree holding `notes` more notes
// of other commits, as a team's long history has them. The tree fans the notes out into one
// level of folders (git makes two at this count; a reader finds a note as fast in either, and
// fast-import makes the second level's 65,536 folders slowly).
bool notes_history(const fs::path& repo, int notes) {
  fs::create_directories(repo);
  const std::string git = "git -C " + repo.string() + " ";
  if (!sh("git init -q -b main " + repo.string()) || !sh(git + "config user.name Bench") ||
      !sh(git + "config user.email bench@example.com"))
    return false;
  {
    std::ofstream out(repo.parent_path() / (repo.filename().string() + ".fi"), std::ios::binary);
    for (int i = 1; i <= 10; ++i) {
      const std::string text = "change " + std::to_string(i) + "\n";
      const std::string message = "commit " + std::to_string(i);
      out << "commit refs/heads/main\ncommitter Bench <bench@example.com> " << 1767225600 + 60LL * i
          << " +0000\ndata " << message.size() << "\n"
          << message << "\nM 100644 inline f.txt\ndata " << text.size() << "\n"
          << text << "\n";
    }
    // A note as velmor writes one, of the size of a checked commit's record.
    const std::string line =
        "{\"v\":1,\"data\":{\"commit\":\"" + std::string(40, '0') +
        "\",\"verdict\":\"checked\",\"how\":\"commit\",\"late\":false,\"judged_at\":"
        "\"2026-01-05T10:12:00Z\",\"attestation\":{\"staged_diff_hash\":\"" +
        std::string(64, 'f') + "\",\"agent\":\"claude-code\",\"summary\":\"a change\"}}}\n";
    out << "blob\nmark :1\ndata " << line.size() << "\n" << line << "\n";
    out << "commit refs/notes/velmor\ncommitter Bench <bench@example.com> 1767225600 +0000\n"
           "data 5\nnotes\n";
    char name[41] = {};
    for (int i = 0; i < notes; ++i) {
      // Names spread over the folders as object ids are.
      std::snprintf(name, sizeof name, "%08x%032x", static_cast<unsigned>(i * 2654435761u), i);
      out << "M 100644 :1 " << std::string(name, 2) << "/" << std::string(name + 2) << "\n";
    }
  }
  if (!sh("cd " + repo.string() + " && git fast-import --quiet < ../" + repo.filename().string() +
          ".fi && git reset -q --hard main"))
    return false;
  // The newest six: records naming them, each stating the hash of its own diff.
  for (int back = 0; back < 6; ++back) {
    const std::string rev = "HEAD~" + std::to_string(back);
    const std::string id = output_of(git + "rev-parse " + rev);
    const std::string hash =
        output_of(git + "diff " + rev + "^ " + rev + " | sha256sum | cut -d' ' -f1");
    const fs::path note = repo.parent_path() / "note";
    write_file(note,
               R"({"v":1,"data":{"commit":")" + id +
                   R"(","verdict":"checked","how":"commit","judged_at":"2026-01-05T10:12:00Z",)"
                   R"("attestation":{"staged_diff_hash":")" +
                   hash + R"("}}})" + "\n");
    if (id.size() != 40 || hash.size() != 64 ||
        !sh(git + "notes --ref velmor add -f -F " + note.string() + " " + id + " 2>/dev/null"))
      return false;
  }
  return true;
}

// The same 200 commits (each changing a few files, each with a record stating the hash of its
// own diff) on a branch that leaves `base`, twice: as they are (`plain`), and with a forge's
// "Update branch" merge of a side line after every tenth (`merged`: 20 clean merges, which need
// no record). The side line's commits are left out of the range, as `HEAD^1..HEAD^2` leaves out
// the base branch's.
bool forge_merges_history(const fs::path& repo) {
  fs::create_directories(repo);
  const std::string git = "git -C " + repo.string() + " ";
  if (!sh("git init -q -b main " + repo.string()) || !sh(git + "config user.name Bench") ||
      !sh(git + "config user.email bench@example.com"))
    return false;
  std::string lines;
  for (int l = 0; l < 40; ++l) lines += "line " + std::to_string(l) + " of a source file\n";
  const fs::path script = repo.parent_path() / (repo.filename().string() + ".fi");
  {
    std::ofstream out(script, std::ios::binary);
    long long when = 1767225600;
    int mark = 0;
    const auto commit = [&](const std::string& ref, const std::string& message,
                            const std::string& from, const std::string& merge,
                            const std::vector<std::pair<std::string, std::string>>& files) {
      out << "commit " << ref << "\nmark :" << ++mark << "\ncommitter Bench <bench@example.com> "
          << ++when << " +0000\ndata " << message.size() << "\n"
          << message << "\n";
      if (!from.empty()) out << "from " << from << "\n";
      if (!merge.empty()) out << "merge " << merge << "\n";
      for (const auto& [path, text] : files)
        out << "M 100644 inline " << path << "\ndata " << text.size() << "\n" << text << "\n";
      out << "\n";
    };
    commit("refs/heads/main", "base", "", "", {{"README", "base\n"}});
    out << "reset refs/heads/base\nfrom :1\n\n";
    for (int k = 1; k <= 20; ++k) {  // marks :2 to :21
      commit("refs/heads/side", "side " + std::to_string(k), k == 1 ? ":1" : "", "",
             {{"side/" + std::to_string(k) + ".txt", "side\n"}});
    }
    for (const char* branch : {"plain", "merged"}) {
      const std::string ref = std::string("refs/heads/") + branch;
      for (int i = 0; i < 200; ++i) {
        std::vector<std::pair<std::string, std::string>> files;
        for (int f = 0; f < 4; ++f) {
          files.emplace_back("src/f" + std::to_string((i + f) % 25) + ".txt",
                             lines + "changed by commit " + std::to_string(i) + "\n");
        }
        commit(ref, "commit " + std::to_string(i), i == 0 ? ":1" : "", "", files);
        if (branch == std::string("merged") && i % 10 == 9) {
          const int k = i / 10 + 1;
          commit(ref, "Merge branch 'main' into merged", "", ":" + std::to_string(k + 1),
                 {{"side/" + std::to_string(k) + ".txt", "side\n"}});
        }
      }
    }
  }
  if (!sh("cd " + repo.string() + " && git fast-import --quiet < " + script.string())) return false;
  // Each commit but the merges gets a record stating the hash of its own diff.
  const std::string ids = repo.parent_path() / (repo.filename().string() + ".ids");
  if (!sh(git + "rev-list --no-merges side..plain side..merged > " + ids)) return false;
  std::ifstream listed(ids);
  std::string notes =
      "commit refs/notes/velmor\ncommitter Bench <bench@example.com> 1767225600 +0000\ndata "
      "5\nnotes\n";
  for (std::string id; std::getline(listed, id);) {
    const std::string hash =
        output_of(git + "diff " + id + "^ " + id + " | sha256sum | cut -d' ' -f1");
    const std::string line =
        R"({"v":1,"data":{"commit":")" + id +
        R"(","verdict":"checked","how":"commit","judged_at":"2026-01-05T10:12:00Z",)"
        R"("attestation":{"staged_diff_hash":")" +
        hash + R"("}}})" + "\n";
    if (hash.size() != 64) return false;
    notes += "N inline " + id + "\ndata " + std::to_string(line.size()) + "\n" + line + "\n";
  }
  write_file(script, notes);
  return sh("cd " + repo.string() + " && git fast-import --quiet < " + script.string());
}

// A record line as velmor writes one, of the size of a checked commit's record, for `commit`.
std::string record_line(const std::string& commit, int n) {
  char hash[65];
  std::snprintf(hash, sizeof hash, "%064x", n);
  return "{\"v\":1,\"data\":{\"commit\":\"" + commit +
         "\",\"verdict\":\"checked\",\"how\":\"commit\",\"late\":false,\"judged_at\":"
         "\"2026-01-05T10:12:00Z\",\"attestation\":{\"staged_diff_hash\":\"" +
         std::string(hash) + "\",\"agent\":\"claude-code\",\"summary\":\"a change\"}}}\n";
}

// A clone of six commits, five with their records, pushed to a bare remote; then the remote's
// notes as a team's: `notes` records of other commits this clone never fetched, or with
// `oversized` the note of one of this clone's commits with a 650-byte line copied 100,000 times
// after its record, as a hostile teammate pushes it; then the sixth commit's record, so that the
// clone has one to push. The remote's notes lie in one level of folders, and in two in the
// folders this clone's records fall in, as git lays out the folders it writes in a tree of that
// size (fast-import makes all 65,536 slowly): what a merge rewrites is what it would rewrite in a
// team's tree. False when something failed.
bool exchange_pair(const fs::path& dir, int notes, bool oversized) {
  const fs::path mine = dir / "mine";
  const fs::path remote = dir / "remote.git";
  const std::string git = "git -C " + mine.string() + " ";
  if (!sh("git init -q -b main " + mine.string()) || !sh(git + "config user.name Bench") ||
      !sh(git + "config user.email bench@example.com") ||
      !sh("git init -q --bare " + remote.string()) ||
      !sh(git + "remote add origin " + remote.string()))
    return false;
  fs::create_directories(mine / ".velmor/.platform");
  write_file(mine / ".gitignore", ".velmor/\n");
  const auto note = [&](const std::string& id, int i) {
    write_file(dir / "note", record_line(id, i));
    return sh(git + "notes --ref velmor add -F " + (dir / "note").string() + " " + id);
  };
  std::vector<std::string> commits;
  std::set<std::string> folders;
  for (int i = 0; i < 6; ++i) {
    write_file(mine / "f.txt", "change " + std::to_string(i) + "\n");
    if (!sh(git + "add -A && " + git + "commit -q --no-verify -m 'commit " + std::to_string(i) +
            "'"))
      return false;
    commits.push_back(output_of(git + "rev-parse HEAD"));
    folders.insert(commits.back().substr(0, 2));
    if (i < 5 && !note(commits.back(), i)) return false;
  }
  if (!sh(git + "push -q --no-verify origin main refs/notes/velmor") ||
      !sh(git + "update-ref refs/notes/remotes/origin/velmor refs/notes/velmor"))
    return false;
  {
    std::ofstream out(dir / "team.fi", std::ios::binary);
    out << "commit refs/notes/velmor\ncommitter Team <team@example.com> 1767312000 +0000\n"
           "data 5\nteam\nfrom refs/notes/velmor^0\n";
    if (oversized) {
      std::string text = record_line(commits.front(), 0);
      const std::string copy = std::string(R"({"v":1,"data":{"commit":")") + commits.front() +
                               R"(","verdict":"checked","how":"commit","pad":")" +
                               std::string(574, 'x') + "\"}}\n";
      for (int i = 0; i < 100000; ++i) text += copy;
      out << "M 100644 inline " << commits.front() << "\ndata " << text.size() << "\n"
          << text << "\n";
    }
    char name[41] = {};
    for (int i = 0; i < notes; ++i) {
      std::snprintf(name, sizeof name, "%08x%032x", static_cast<unsigned>(i * 2654435761u), i);
      const std::string line = record_line(name, i);
      const std::string path =
          folders.contains(std::string(name, 2))
              ? std::string(name, 2) + "/" + std::string(name + 2, 2) + "/" + std::string(name + 4)
              : std::string(name, 2) + "/" + std::string(name + 2);
      out << "M 100644 inline " << path << "\ndata " << line.size() << "\n" << line << "\n";
    }
  }
  if (!sh("git -C " + remote.string() + " fast-import --quiet < " + (dir / "team.fi").string()))
    return false;
  fs::remove(dir / "team.fi");
  return note(commits.back(), 5);
}
// git fast-import as fast on a machine whose kernel grows a heap slowly: the heap asked for in
// large steps.
constexpr const char* kFastImport =
    "GLIBC_TUNABLES=glibc.malloc.top_pad=268435456:glibc.malloc.trim_threshold=1073741824 git "
    "fast-import --quiet";

// A clone whose remote's main branch has one commit, and `recorded` commits on other branches
// of 20 commits each (refs/remotes/origin/pr<n>, as a fetch of the pull requests' heads leaves
// them, packed as a clone packs its refs), each commit with its record; the records pushed, so that
// a sync has nothing to fetch or push. False when something failed.
bool carry_fixture(const fs::path& dir, int recorded) {
  const fs::path mine = dir / "mine";
  const fs::path remote = dir / "remote.git";
  const std::string git = "git -C " + mine.string() + " ";
  if (!sh("git init -q -b main " + mine.string()) || !sh(git + "config user.name Bench") ||
      !sh(git + "config user.email bench@example.com") ||
      !sh("git init -q --bare -b main " + remote.string()) ||
      !sh(git + "remote add origin " + remote.string()))
    return false;
  fs::create_directories(mine / ".velmor/.platform");
  write_file(mine / ".gitignore", ".velmor/\n");
  {
    std::ofstream out(dir / "branches.fi", std::ios::binary);
    long long when = 1767225600;
    out << "commit refs/heads/main\nmark :1\ncommitter Bench <bench@example.com> " << when
        << " +0000\ndata 5\nbase\nM 100644 inline .gitignore\ndata 9\n.velmor/\n\n"
        << "M 100644 inline README\ndata 5\nbase\n\n";
    int mark = 1;
    for (int i = 0; i < recorded; ++i) {
      const std::string ref = "refs/remotes/origin/pr" + std::to_string(i / 20);
      const std::string text = "change " + std::to_string(i) + "\n";
      out << "commit " << ref << "\nmark :" << ++mark << "\ncommitter Bench <bench@example.com> "
          << ++when << " +0000\ndata 6\nchange\n";
      if (i % 20 == 0) out << "from :1\n";
      out << "M 100644 inline pr" << i / 20 << "/f" << i % 5 << ".txt\ndata " << text.size() << "\n"
          << text << "\n";
    }
  }
  if (!sh("cd " + mine.string() + " && " + kFastImport +
          " --export-marks=../marks < ../branches.fi"))
    return false;
  {
    std::ifstream marks(dir / "marks");
    std::ofstream out(dir / "notes.fi", std::ios::binary);
    out << "commit refs/notes/velmor\ncommitter Bench <bench@example.com> 1767225600 +0000\n"
           "data 5\nnotes\n";
    int n = 0;
    for (std::string mark, id; marks >> mark >> id;) {
      if (mark == ":1") continue;
      const std::string line = record_line(id, n++);
      out << "N inline " << id << "\ndata " << line.size() << "\n" << line << "\n";
    }
  }
  return sh("cd " + mine.string() + " && " + kFastImport + " < ../notes.fi") &&
         sh(git + "reset -q --hard main") && sh(git + "update-ref refs/remotes/origin/main main") &&
         sh(git + "symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main") &&
         sh(git + "pack-refs --all") &&
         sh(git + "push -q --no-verify origin main refs/notes/velmor") &&
         sh(git + "update-ref refs/notes/remotes/origin/velmor refs/notes/velmor");
}

// A commit on the remote's main branch without a note, as a web edit makes it, fetched.
bool web_edit(const fs::path& dir, int n) {
  const std::string text = "edit " + std::to_string(n) + "\n";
  write_file(dir / "edit.fi", "commit refs/remotes/origin/main\ncommitter Web <web@example.com> " +
                                  std::to_string(1767312000 + n) + " +0000\ndata 5\nedit\nfrom " +
                                  "refs/remotes/origin/main^0\nM 100644 inline README\ndata " +
                                  std::to_string(text.size()) + "\n" + text + "\n");
  return sh("cd " + (dir / "mine").string() + " && " + kFastImport + " < ../edit.fi");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 100;
  const std::string velmor = fs::absolute(argc > 2 ? argv[2] : VELMOR_BINARY).string();
  const fs::path root = fs::temp_directory_path() / ("bench_records_" + std::to_string(::getpid()));
  const fs::path repo = root / "repo";
  const fs::path remote = root / "remote.git";
  fs::create_directories(repo);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("HOME", root.c_str(), 1);
  const std::string git = "git -C " + repo.string() + " ";
  if (!sh("git init -q -b main " + repo.string()) || !sh(git + "config user.name Bench") ||
      !sh(git + "config user.email bench@example.com") ||
      !sh("git init -q --bare " + remote.string()) ||
      !sh(git + "remote add origin " + remote.string()))
    return 1;
  // velmor is here: the end of each commit is judged and recorded.
  fs::create_directories(repo / ".velmor/.platform");
  if (::chdir(repo.c_str()) != 0) return 1;

  write_file(repo / ".gitignore", ".velmor/\n.commit-attestation.yaml\n");
  // 200 commits of a few files each, a few hundred lines of diff, each attested and judged after
  // it as velmor judges a commit git ran no hook for: its record vouches for it.
  std::string lines;
  for (int l = 0; l < 40; ++l) lines += "line " + std::to_string(l) + " of a source file\n";
  const std::string attestation =
      "staged_diff_hash: \"$(git diff --staged --no-ext-diff --no-color -- "
      "':(top,exclude).commit-attestation.yaml' | sed 's/\\r$//' | sha256sum | cut -d' ' -f1)\"\n"
      "agent: claude-code\nagent_id: claude-code\nagent_provider: anthropic\nagent_model: m\n"
      "agent_session_id: s1\ntimestamp: '2026-01-01T12:00:00Z'\nsummary: Change the sources\n"
      "task_type: feature\nprovenance:\n  type: ad-hoc\nrules:\n  checked: true\nchanges:\n"
      "  architecture: {changed: false}\n  data_model: {changed: false}\n"
      "  data_flows: {changed: false}\n  rules: {changed: false}\n"
      "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
      "  external_services: {changed: false}\n  tech_stack: {changed: false}\n";
  write_file(root / "attest.sh", "cat > .commit-attestation.yaml <<EOF\n" + attestation + "EOF\n");
  if (!sh(git + "commit -q --allow-empty --no-verify -m base") || !sh(git + "tag base")) return 1;
  for (int i = 0; i < 200; ++i) {
    for (int f = 0; f < 4; ++f) {
      write_file(repo / ("src/f" + std::to_string((i + f) % 25) + ".txt"),
                 lines + "changed by commit " + std::to_string(i) + "\n");
    }
    if (!sh(git + "add -A && sh " + (root / "attest.sh").string() + " && " + git +
            "commit -q --no-verify -m 'commit " + std::to_string(i) + "' && " + velmor +
            " sync --git-hook >/dev/null 2>&1"))
      return 1;
  }
  if (!sh(git + "tag tip")) return 1;
  const std::string range = "base..tip";
  if (!sh(git + "push -q --no-verify origin main refs/notes/velmor:refs/notes/velmor") ||
      !sh(git + "update-ref refs/notes/remotes/origin/velmor refs/notes/velmor"))
    return 1;
  // The record line of the newest commit: the note the handling writes is of that size.
  write_file(root / "line", "");
  if (!sh(git + "notes --ref velmor show HEAD > " + (root / "line").string())) return 1;
  write_file(root / "empty", "");

  // The post-commit handling of a new commit, and the one run of git that writes its note, on
  // a commit of its own each (git refuses a second note of one commit without -f).
  Costs handling, note;
  Costs verify, log, push, version;
  const auto commit_once = [&](int i) {
    write_file(repo / "src/bench.txt", "run " + std::to_string(i) + "\n");
    return sh(git + "add -A && " + git + "commit -q --no-verify -m run");
  };
  const int commit_runs = std::max(3, runs / 5);
  for (int i = 0; i < commit_runs; ++i) {
    if (!commit_once(2 * i) ||
        !handling.add(run_child({velmor, "sync", "--git-hook"}, (root / "empty").string())))
      return 1;
    if (!commit_once(2 * i + 1) ||
        !note.add(run_child({"git", "-C", repo.string(), "notes", "--ref", "refs/notes/velmor",
                             "add", "-F", "-", "HEAD"},
                            (root / "line").string())))
      return 1;
  }
  // The records were pushed: the pre-push hook finds nothing to push.
  for (int i = 0; i < runs; ++i) {
    const bool ok =
        version.add(run_child({velmor, "--version"}, (root / "empty").string())) &&
        push.add(run_child({velmor, "sync", "--pre-push=origin"}, (root / "empty").string())) &&
        (i >= std::max(3, runs / 10) ||
         (log.add(run_child(
              {"git", "-C", repo.string(), "log", "-p", "--no-ext-diff", "--no-color", range},
              (root / "empty").string())) &&
          verify.add(run_child({velmor, "verify", range}, (root / "empty").string()))));
    if (!ok) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
  }
  // A run that fails stops the bench (run_child takes no status but 0): verify passed each time.

  std::printf("%d runs (%d of the commit handling, %zu of verify), median wall and CPU time\n",
              runs, commit_runs, verify.wall.size());
  bool met = true;
  met = report("note written (one git notes add)", note, "rest of sync --git-hook", handling, 0.2,
               true) &&
        met;
  met = report("velmor verify, 200 commits", verify, "git log -p, same range", log, 2.0) && met;

  // The same range with the forge's merges in it, against it without them.
  const fs::path forged = root / "forged";
  if (!forge_merges_history(forged)) return 1;
  Costs with_merges, without_merges;
  const std::vector<std::string> verify_merged = {velmor, "verify", "side..merged"};
  const std::vector<std::string> verify_plain = {velmor, "verify", "base..plain"};
  for (int i = 0; i < std::max(3, runs / 10); ++i) {
    if (!with_merges.add(run_child(verify_merged, (root / "empty").string(), forged.string())) ||
        !without_merges.add(run_child(verify_plain, (root / "empty").string(), forged.string()))) {
      std::fprintf(stderr, "a verify of the forge's merges failed\n");
      return 1;
    }
  }
  met = report("verify, 200 commits + 20 clean merges", with_merges,
               "verify, the 200 commits alone", without_merges, 2.0) &&
        met;
  met = report("sync --pre-push, nothing to push", push, "velmor --version", version, 1.2) && met;

  // The notes of the range only: the same commands in a history whose every commit has a note,
  // and in the same history with notes on the range alone, taking turns.
  constexpr int kNotes = 100000;
  // sync against git fetch, notes merge and push of the same notes.
  constexpr double kExchangeTarget = 1.5;
  const fs::path many = root / "many";
  const fs::path few = root / "few";
  if (!notes_history(many, kNotes) || !notes_history(few, 0)) return 1;
  Costs verify_many, verify_few, log_many, log_few;
  const std::vector<std::string> verify_one = {velmor, "verify", "HEAD^!"};
  const std::vector<std::string> log_five = {velmor, "log", "--no-pager", "HEAD~5..HEAD"};
  for (int i = 0; i < std::max(3, runs / 5); ++i) {
    if (!verify_many.add(run_child(verify_one, (root / "empty").string(), many.string())) ||
        !verify_few.add(run_child(verify_one, (root / "empty").string(), few.string())) ||
        !log_many.add(run_child(log_five, (root / "empty").string(), many.string())) ||
        !log_few.add(run_child(log_five, (root / "empty").string(), few.string()))) {
      std::fprintf(stderr, "a run over the long history failed\n");
      return 1;
    }
  }
  std::printf("%d runs with %d notes more, against the same with 6 notes\n", std::max(3, runs / 5),
              kNotes);
  std::error_code ec;
  met = report("verify HEAD^!, 100,000 notes", verify_many, "verify HEAD^!, 6 notes", verify_few,
               1.2) &&
        met;
  met = report("log HEAD~5..HEAD, 100,000 notes", log_many, "log HEAD~5..HEAD, 6 notes", log_few,
               1.2) &&
        met;
  // `velmor sync` against git's own exchange of the same notes (fetch, notes merge, push), each
  // run from fresh copies of the clone and the remote, taking turns.
  const int remote_notes = argc > 3 ? std::max(1, std::atoi(argv[3])) : kNotes;
  // Merged as velmor merges: ours into theirs, so that git rewrites only the folders ours changes.
  const std::string by_git =
      "git fetch -q origin +refs/notes/velmor:refs/notes/remotes/origin/velmor && git update-ref "
      "refs/notes/merging refs/notes/remotes/origin/velmor && git notes --ref merging merge -q -s "
      "cat_sort_uniq refs/notes/velmor && git update-ref refs/notes/velmor refs/notes/merging && "
      "git push -q --no-verify origin refs/notes/velmor";
  // A remote far ahead: a sync by hand finishes past its bound (exit 0), fetching and merging
  // all of it in one run.
  const int far_notes = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2 * kNotes;
  struct Exchange {
    int notes;
    bool oversized;
    bool far;
    int runs;
  };
  const int exchange_runs = std::max(3, runs / 20);
  for (const Exchange& exchange :
       {Exchange{remote_notes, false, false, exchange_runs},
        Exchange{0, true, false, exchange_runs}, Exchange{far_notes, false, true, 3}}) {
    const bool oversized = exchange.oversized;
    const fs::path pristine =
        root /
        (oversized ? "exchange-oversized" : (exchange.far ? "exchange-far" : "exchange-many"));
    const fs::path work = root / "exchange";
    if (!exchange_pair(pristine, exchange.notes, oversized)) {
      std::fprintf(stderr, "the clone and its remote were not made\n");
      return 1;
    }
    const auto fresh = [&] {
      return sh("rm -rf " + work.string() + " && mkdir -p " + work.string() + " && cp -a " +
                (pristine / "mine").string() + " " + (pristine / "remote.git").string() + " " +
                work.string() + " && git -C " + (work / "mine").string() +
                " remote set-url origin " + (work / "remote.git").string());
    };
    Costs sync, git_exchange;
    double load = 0;
    for (int i = 0; i < exchange.runs; ++i) {
      double now = 0;
      if (::getloadavg(&now, 1) == 1) load = std::max(load, now);
      if (!fresh() ||
          !sync.add(
              run_child({velmor, "sync"}, (root / "empty").string(), (work / "mine").string())) ||
          !fresh() ||
          !git_exchange.add(run_child({"sh", "-c", by_git}, (root / "empty").string(),
                                      (work / "mine").string()))) {
        std::fprintf(stderr, "an exchange failed\n");
        return 1;
      }
    }
    const std::string label = oversized ? "sync, a 65 MB note of ours"
                                        : "sync, " + std::to_string(exchange.notes) + " notes" +
                                              (exchange.far ? " far ahead" : "");
    std::printf(
        "%d runs from fresh copies, against git fetch, notes merge and push (load average up to "
        "%.1f)\n",
        exchange.runs, load);
    met = report(label.c_str(), sync, "git fetch + notes merge + push", git_exchange,
                 kExchangeTarget) &&
          met;
    fs::remove_all(pristine, ec);
  }

  // `velmor sync` after a web edit of the base branch, against the same with 100 recorded
  // commits on the other branches, taking turns.
  const int carry_runs = std::max(3, runs / 10);
  struct Carried {
    int recorded;
    fs::path dir;
    Costs first;  // the first sync: each branch's commits looked at once
    Costs sync;
  };
  std::vector<Carried> carried = {{100, root / "carry-100", {}, {}},
                                  {10000, root / "carry-10000", {}, {}},
                                  {50000, root / "carry-50000", {}, {}}};
  for (Carried& one : carried) {
    // The first look may take more than the sync's bound: what it did is kept, and the next
    // sync goes on from there.
    const std::string again =
        "cd " + (one.dir / "mine").string() + " && " + velmor + " sync >/dev/null 2>&1";
    if (!carry_fixture(one.dir, one.recorded) || !web_edit(one.dir, 0) ||
        !one.first.add(run_child({velmor, "sync"}, (root / "empty").string(),
                                 (one.dir / "mine").string(), 1)) ||
        !(sh(again) || sh(again) || sh(again))) {
      std::fprintf(stderr, "the clone with %d recorded commits was not made\n", one.recorded);
      return 1;
    }
  }
  for (int i = 1; i <= carry_runs; ++i) {
    for (Carried& one : carried) {
      if (!web_edit(one.dir, i) ||
          !one.sync.add(run_child({velmor, "sync"}, (root / "empty").string(),
                                  (one.dir / "mine").string()))) {
        std::fprintf(stderr, "a sync after a web edit failed\n");
        return 1;
      }
    }
  }
  std::printf(
      "%d runs, each after a web edit of main; the first sync of each clone: %s\n", carry_runs,
      [&] {
        std::string said;
        for (const Carried& one : carried) {
          said += (said.empty() ? "" : ", ") + std::to_string(one.recorded) + " " +
                  std::to_string(static_cast<long long>(median(one.first.wall) / 1000)) + " ms";
        }
        return said;
      }()
          .c_str());
  for (std::size_t i = 1; i < carried.size(); ++i) {
    const std::string label =
        "sync, " + std::to_string(carried[i].recorded) + " recorded on branches";
    met = report(label.c_str(), carried[i].sync, "sync, 100 recorded on branches", carried[0].sync,
                 1.5) &&
          met;
  }
  fs::remove_all(root, ec);
  return met ? 0 : 2;
}
