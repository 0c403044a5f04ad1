#include "velmor/repo/attestation_filter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/repo/diff_forms.hpp"
#include "velmor/repo/git.hpp"

namespace velmor::repo {
namespace {

constexpr const char* kName = ".commit-attestation.yaml";

// git's text of a part, as it prints it.
std::string part(std::string_view head, std::string_view rest = "@@ -1 +1 @@\n-a\n+b\n") {
  return std::string(head) + std::string(rest);
}

// A part is the attestation file's only where both sides name the top path, in any of the ways
// git names sides, and its modes say it is a regular file; a rename git pairs it in is said.
TEST(AttestationFileFilter, ReadsThePartsAsGitNamesThem) {
  const std::string other = part("diff --git a/f.txt b/f.txt\nindex 1111111..2222222 100644\n");
  struct Case {
    const char* what;
    std::string diff;
    std::string kept;
    bool paired;
  };
  const Case cases[] = {
      {"a/ b/ sides",
       part("diff --git a/.commit-attestation.yaml b/.commit-attestation.yaml\n"
            "index 1111111..2222222 100644\n--- a/.commit-attestation.yaml\n"
            "+++ b/.commit-attestation.yaml\n") +
           other,
       other, false},
      {"c/ i/ sides, a new file",
       part("diff --git c/.commit-attestation.yaml i/.commit-attestation.yaml\n"
            "new file mode 100755\nindex 0000000..2222222\n",
            "@@ -0,0 +1 @@\n+b\n") +
           other,
       other, false},
      {"no prefix, a change of mode alone, then another part",
       "diff --git .commit-attestation.yaml .commit-attestation.yaml\nold mode 100644\n"
       "new mode 100755\n" +
           other,
       other, false},
      {"a link",
       part("diff --git a/.commit-attestation.yaml b/.commit-attestation.yaml\n"
            "new file mode 120000\nindex 0000000..2222222\n"),
       part("diff --git a/.commit-attestation.yaml b/.commit-attestation.yaml\n"
            "new file mode 120000\nindex 0000000..2222222\n"),
       false},
      {"a file in a folder of the name",
       part("diff --git a/.commit-attestation.yaml/run.sh b/.commit-attestation.yaml/run.sh\n"
            "new file mode 100755\n"),
       part("diff --git a/.commit-attestation.yaml/run.sh b/.commit-attestation.yaml/run.sh\n"
            "new file mode 100755\n"),
       false},
      {"no prefix, a rename from a/ to b/ folders",
       "diff --git a/.commit-attestation.yaml b/.commit-attestation.yaml\nsimilarity index "
       "100%\nrename from a/.commit-attestation.yaml\nrename to b/.commit-attestation.yaml\n",
       "diff --git a/.commit-attestation.yaml b/.commit-attestation.yaml\nsimilarity index "
       "100%\nrename from a/.commit-attestation.yaml\nrename to b/.commit-attestation.yaml\n",
       false},
      {"the file renamed",
       "diff --git a/.commit-attestation.yaml b/x.yaml\nsimilarity index 100%\n"
       "rename from .commit-attestation.yaml\nrename to x.yaml\n",
       "diff --git a/.commit-attestation.yaml b/x.yaml\nsimilarity index 100%\n"
       "rename from .commit-attestation.yaml\nrename to x.yaml\n",
       true},
      {"a conflict", "* Unmerged path .commit-attestation.yaml\n" + other, other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, c.diff.size()}) {
      AttestationFileFilter filter;
      base::LineStream lines;
      std::string out;
      const auto each = [&](std::string_view line) { out.append(filter.line(line)); };
      for (std::size_t at = 0; at < c.diff.size(); at += piece)
        lines.feed(std::string_view(c.diff).substr(at, piece), each);
      lines.finish(each);
      out.append(filter.end());
      EXPECT_EQ(out, c.kept);
      EXPECT_EQ(filter.paired(), c.paired);
      // The next diff starts afresh.
      EXPECT_EQ(filter.line(other), other);
      EXPECT_FALSE(filter.paired());
    }
  }
}

// The hash of the staged diff, as a user's shell prints it with the given command.
std::string typed_hash(const testing::GitSandbox& sandbox) {
  testing::ScopedCwd cwd(sandbox.repo());
  base::ProcessRequest request;
  request.argv = {"sh", "-c", std::string(STAGED_DIFF_HASH_COMMAND)};
  const std::string out = base::run_process(request).out;
  return std::string(base::strip(out));
}

std::size_t count(std::string_view text, std::string_view of) {
  std::size_t n = 0;
  for (std::size_t at = text.find(of); at != std::string_view::npos; at = text.find(of, at + 1))
    ++n;
  return n;
}

// Only the regular file at the top is the attestation: a folder of its name with a script in it,
// a link and a submodule of its name are content, in the staged diff the check hashes and in a
// commit's diff as `verify` and carrying read it. Every diff without such an entry hashes as it
// did before this rule, also where git pairs the file with a renamed one.
TEST(AttestationFileFilter, OnlyTheRegularFileAtTheTopIsLeftOut) {
  using Step = std::function<void(testing::GitSandbox&)>;
  const auto add = [](testing::GitSandbox& s, const std::string& mode, const std::string& id) {
    s.git({"update-index", "--add", "--cacheinfo", mode + "," + id + "," + kName});
  };
  const auto link = [&](testing::GitSandbox& s) {
    s.write("target", "f.txt");
    add(s, "120000", std::string(base::strip(s.git({"hash-object", "-w", "target"}))));
  };
  const Step none = [](testing::GitSandbox&) {};
  const Step file = [](testing::GitSandbox& s) {
    s.write(kName, "summary: s\nstaged_diff_hash: x\nagent: a\nmore: b\n");
    s.git({"add", "-f", kName});
  };
  const Step folder = [](testing::GitSandbox& s) {
    s.write(std::string(kName) + "/run.sh", "#!/bin/sh\necho hidden\n");
    s.git({"add", "-f", kName});
    s.git({"update-index", "--chmod=+x", std::string(kName) + "/run.sh"});
  };
  const std::string header = std::string("diff --git a/") + kName + " b/" + kName + "\n";
  struct Case {
    const char* what;
    Step base;
    Step stage;
    bool as_before;       // the hash is the one taken before this rule
    std::size_t parts;    // parts of the top path in the diff
    std::string counted;  // in the diff
    bool pipeline;        // the given shell command prints the same hash
  };
  const Case cases[] = {
      {"the regular file", none, file, true, 0, "b/f.txt", true},
      {"the file made executable", none,
       [&](testing::GitSandbox& s) {
         file(s);
         s.git({"update-index", "--chmod=+x", kName});
       },
       true, 0, "b/f.txt", true},
      {"a folder holding an executable script", none, folder, false, 0,
       std::string("b/") + kName + "/run.sh\nnew file mode 100755", true},
      {"the file replaced by a folder", file,
       [&](testing::GitSandbox& s) {
         s.git({"rm", "-q", kName});
         folder(s);
       },
       false, 0, std::string("b/") + kName + "/run.sh\nnew file mode 100755", true},
      {"a symbolic link", none, link, false, 1, header + "new file mode 120000", false},
      {"a submodule", none,
       [&](testing::GitSandbox& s) {
         add(s, "160000", std::string(base::strip(s.git({"rev-parse", "HEAD"}))));
       },
       false, 1, header + "new file mode 160000", false},
      {"the file and one of its name in a folder", none,
       [&](testing::GitSandbox& s) {
         file(s);
         s.write(std::string("sub/") + kName, "summary: t\n");
         s.git({"add", "-f", "sub"});
       },
       true, 0, std::string("b/sub/") + kName, true},
      {"the file renamed", file,
       [](testing::GitSandbox& s) {
         s.git({"mv", kName, "moved.yaml"});
       },
       true, 0, "b/moved.yaml\nnew file mode 100644", true},
      {"the file replaced by a link", file,
       [&](testing::GitSandbox& s) {
         s.git({"mv", kName, "moved.yaml"});
         link(s);
       },
       false, 1, header + "new file mode 120000", false},
      {"a link renamed to the name",
       [](testing::GitSandbox& s) {
         std::filesystem::create_symlink("f.txt", s.repo() / "lnk");
         s.git({"add", "lnk"});
       },
       [](testing::GitSandbox& s) {
         s.git({"mv", "lnk", kName});
       },
       false, 0, std::string("rename to ") + kName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::GitSandbox sandbox;
    sandbox.write("f.txt", "one\n");
    sandbox.git({"add", "f.txt"});
    c.base(sandbox);
    sandbox.git({"commit", "-q", "-m", "base"});
    sandbox.write("f.txt", "two\n");
    sandbox.git({"add", "f.txt"});
    c.stage(sandbox);
    const std::string before =
        base::sha256_hex(sandbox.git({"diff", "--staged", "--no-ext-diff", "--no-color", "--",
                                      std::string(":(top,exclude)") + kName}));
    const DiffHash staged = hash_diff({"--staged"}, sandbox.repo());
    ASSERT_TRUE(staged.result.ok());
    EXPECT_EQ(staged.hex == before, c.as_before);
    EXPECT_EQ(typed_hash(sandbox) == staged.hex, c.pipeline);
    // The same change committed, as `verify` and carrying read it.
    sandbox.git({"commit", "-q", "--no-verify", "-m", "change"});
    const DiffHash made = hash_diff({"HEAD^", "HEAD"}, sandbox.repo());
    EXPECT_EQ(made.hex, staged.hex);
    EXPECT_EQ(made.patch_id, staged.patch_id);
    std::optional<DiffForms> forms =
        read_diff_forms(sandbox.repo(), "HEAD^", "HEAD", std::chrono::seconds(30));
    ASSERT_TRUE(forms.has_value());
    EXPECT_TRUE(forms->any([&](const DiffForms::Print& p) { return p.hash == made.hex; }));
    EXPECT_TRUE(forms->any([&](const DiffForms::Print& p) { return p.patch_id == made.patch_id; }));
    const std::string text = forms->form("a/", "b/", 0);
    EXPECT_EQ(count(text, header), c.parts) << text;
    EXPECT_NE(text.find(c.counted), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velmor::repo
