// scripts/package.sh on the build folder of the binary under test (this build's, or the shipped
// one scripts/test.sh also runs the end-to-end tests against): the package holds exactly the
// files a user needs and depends on no package for building or testing.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/harness.hpp"
#include "velmor/base/text.hpp"
#include "velmor/version.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::testing::run_program;
using velmor::testing::RunOptions;
using velmor::testing::RunResult;
using velmor::testing::TempDir;

bool installed(const std::string& program) {
  return run_program({"sh", "-c", "command -v " + program}).status == 0;
}

TEST(Package, HoldsTheBinaryItsDocumentsAndRunTimeDependenciesOnly) {
  if (!installed("dpkg-deb") || !installed("dpkg-shlibdeps"))
    GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps missing";
  TempDir out;
  RunOptions options;
  options.env["DEB_COMPRESS"] = "none";  // this build's binary is large; xz would take a minute
  options.timeout_seconds = 240;
  // <build>/bin/velmor, with the documents in <build>/share.
  const std::string build = velmor::testing::velmor_binary().parent_path().parent_path().string();
  const RunResult built =
      run_program({"bash", (velmor::testing::source_root() / "scripts/package.sh").string(),
                   "--from", build, "--out", out.path().string()},
                  options);
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string deb =
      (out.path() / (std::string("velmor_") + velmor::VERSION + "_amd64.deb")).string();
  EXPECT_EQ(built.out, deb + "\n");

  const RunResult listing = run_program({"dpkg-deb", "-c", deb});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::set<std::string> files;
  for (std::string_view line : velmor::base::split_lines(listing.out)) {
    // "-rw-r--r-- root/root  1234 2026-01-01 00:00 ./usr/share/..."; folders end with "/".
    const std::size_t at = line.find(" ./");
    ASSERT_NE(at, std::string_view::npos) << line;
    EXPECT_EQ(line.substr(11, 10), "root/root ") << line;
    if (!line.ends_with("/")) files.emplace(line.substr(at + 2));
  }
  std::set<std::string> expected = {
      "/usr/bin/velmor",
      "/usr/share/man/man1/velmor.1.gz",
      "/usr/share/bash-completion/completions/velmor",
      "/usr/share/zsh/vendor-completions/_velmor",
      "/usr/share/fish/vendor_completions.d/velmor.fish",
      "/usr/share/doc/velmor/README.md.gz",
      "/usr/share/doc/velmor/changelog.gz",
      "/usr/share/doc/velmor/copyright",
  };
  // The pages of docs/ beside the README, where a user of the package looks for them.
  for (const auto& page :
       std::filesystem::directory_iterator(velmor::testing::source_root() / "docs")) {
    if (page.path().extension() == ".md") {
      expected.insert("/usr/share/doc/velmor/docs/" + page.path().filename().string() + ".gz");
    }
  }
  EXPECT_EQ(files, expected);

  const RunResult fields =
      run_program({"dpkg-deb", "-f", deb, "Package", "Version", "Depends", "Static-Built-Using"});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_NE(fields.out.find("Package: velmor\nVersion: " + std::string(velmor::VERSION) + "\n"),
            std::string::npos)
      << fields.out;
  EXPECT_NE(fields.out.find("libc6"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("libsimdjson"), std::string::npos) << fields.out;  // opened, not linked
  for (const char* tool : {"-dev", "gtest", "cmake", "ninja", "g++", "clang"}) {
    EXPECT_EQ(fields.out.find(tool), std::string::npos) << tool << " in " << fields.out;
  }
  const std::string depends = fields.out.substr(0, fields.out.find("Static-Built-Using:"));
  // A build that links OpenSSL and ICU in names their source packages, so that a system can
  // tell when their security updates need velmor built again; one that loads them depends on
  // their packages instead.
  if (fs::exists(fs::path(build) / "static-libraries.txt")) {
    EXPECT_NE(fields.out.find("\nStatic-Built-Using: "), std::string::npos) << fields.out;
    for (const char* source : {"openssl (= ", "icu (= ", "sqlite3 (= "})
      EXPECT_NE(fields.out.find(source), std::string::npos) << source << " in " << fields.out;
    EXPECT_EQ(depends.find("libssl"), std::string::npos) << fields.out;
  } else {
    EXPECT_EQ(fields.out.find("Static-Built-Using"), std::string::npos) << fields.out;
    EXPECT_NE(depends.find("libssl3"), std::string::npos) << fields.out;
  }

  // The pages are kept compressed: a link to one of them names it as the package keeps it.
  TempDir unpacked;
  ASSERT_EQ(run_program({"dpkg-deb", "-x", deb, unpacked.path().string()}).status, 0);
  const std::regex link(R"(\]\(([^():#\s]+)[#)])");
  for (const std::string& page : files) {
    if (!page.ends_with(".md.gz")) continue;
    const fs::path file = unpacked.path() / page.substr(1);
    const RunResult text = run_program({"gzip", "-dc", file.string()});
    ASSERT_EQ(text.status, 0) << page;
    for (std::sregex_iterator it(text.out.begin(), text.out.end(), link), end; it != end; ++it) {
      const std::string target =
          (fs::path(page).parent_path() / (*it)[1].str()).lexically_normal().string();
      EXPECT_EQ(files.count(target + ".gz"), 0u) << page << " links " << (*it)[1];
      if (target.ends_with(".gz")) {
        EXPECT_EQ(files.count(target), 1u) << page << " links " << (*it)[1];
      }
    }
  }
}

}  // namespace
