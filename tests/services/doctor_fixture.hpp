#pragma once
// A repository folder for doctor tests, with a fake `git` first on PATH that answers
// `git config KEY` from files the test writes (answers/KEY: the output; answers/KEY.status:
// the exit status, 0 by default). Every other git command fails, so the hooks directory is
// worked out from disk. A stand-in `velmor` is on PATH too. HOME points at a folder of its own.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/agent_trust.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"

namespace velmor::testing {

class DoctorRepo {
 public:
  DoctorRepo() {
    root_ = dir_.path() / "repo";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "answers");
    std::filesystem::create_directories(dir_.path() / "empty-bin");
    use_fake_git(
        "#!/bin/sh\n"
        "while [ \"$1\" = -c ]; do shift 2; done\n"
        "a=\"" +
        (dir_.path() / "answers").string() +
        "\"\n"
        "if [ \"$1\" = config ] && [ $# -eq 2 ] && [ -f \"$a/$2\" ]; then\n"
        "  cat \"$a/$2\"\n"
        "  if [ -f \"$a/$2.status\" ]; then exit \"$(cat \"$a/$2.status\")\"; fi\n"
        "  exit 0\n"
        "fi\n"
        "exit 1\n");
    env_.set("HOME", (dir_.path() / "home").string());
    // The agents' own files are looked for under HOME only.
    for (const char* name : {"CODEX_HOME", "GEMINI_CLI_HOME", "GEMINI_CLI_TRUSTED_FOLDERS_PATH"}) {
      env_.set(name, std::nullopt);
    }
    // The hooks' own command is on PATH unless a test takes it away.
    const auto velmor = dir_.write("bin/velmor", "#!/bin/sh\nexit 0\n");
    ::chmod(velmor.c_str(), 0755);
  }

  // No velmor on PATH (the fake git stays).
  void without_velmor() const { std::filesystem::remove(dir_.path() / "bin" / "velmor"); }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  // Writes `rel` under the repository root.
  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    return dir_.write("repo/" + rel, content);
  }
  // A `.git` folder as git lays it out, so that git would take it for a repository.
  void make_git_dir() const {
    for (const char* part : {"hooks", "objects", "refs"})
      std::filesystem::create_directories(root_ / ".git" / part);
  }

  // The agents trust the project and run its rows, and a login shell finds the stand-in velmor.
  void trust_like_the_agents() const {
    velmor::testing::trust_like_the_agents(home(), root_, dir_.path() / "bin");
  }

  // What the fake git prints for `git config KEY`, and its exit status.
  void answer(const std::string& key, const std::string& output, int status = 0) const {
    dir_.write("answers/" + key, output);
    dir_.write("answers/" + key + ".status", std::to_string(status));
  }

  // Replaces the fake git with a script of the test's own.
  void use_fake_git(const std::string& script) {
    const auto git = dir_.write("bin/git", script);
    ::chmod(git.c_str(), 0755);
    env_.set("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
  }
  // No git anywhere on PATH.
  void without_git() { env_.set("PATH", (dir_.path() / "empty-bin").string()); }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  EnvGuard env_;
};

}  // namespace velmor::testing
