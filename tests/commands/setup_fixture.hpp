#pragma once
// What the tests of the set-up group share: a repository and HOME of their own, the program
// under test on PATH as the hooks need it, and a fake platform for `project` and `auth`.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/harness.hpp"
#include "support/in_process.hpp"
#include "support/test_certificates.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/yaml.hpp"

namespace velmor::testing::setup {

namespace fs = std::filesystem;
using velmor::base::Json;

// Every entry below `root`, git's folder included: its kind and mode, and a file's bytes or a
// link's target.
inline std::map<std::string, std::string> state_below(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::file_status status = it->symlink_status();
    std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                       std::to_string(static_cast<int>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      what += fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      what += std::string(std::istreambuf_iterator<char>(in), {});
    }
    entries[fs::relative(it->path(), root).generic_string()] = std::move(what);
  }
  return entries;
}

inline std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// The program that runs the commands: this test program when they run in process.
inline fs::path this_program() { return fs::read_symlink("/proc/self/exe"); }

// The environment of a run with the program under test on PATH as `velmor`, as the hooks need
// it; set-up warns when PATH finds another file.
inline std::map<std::string, std::optional<std::string>> with_velmor_on_path(
    const Sandbox& box, const fs::path& program = this_program()) {
  const fs::path bin = box.home() / "bin";
  if (!fs::exists(fs::symlink_status(bin / "velmor"))) {
    fs::create_directories(bin);
    fs::create_symlink(program, bin / "velmor");
  }
  return {{"NO_COLOR", "1"}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
}

class Setup : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, const std::string& input = "",
                std::map<std::string, std::optional<std::string>> env = {}) const {
    env.merge(with_velmor_on_path(box_));
    return call(box_, args, input, env);
  }
  // The same with the binary on PATH: a test runs either this or `run`, not both.
  RunResult run_binary(std::vector<std::string> args,
                       std::map<std::string, std::optional<std::string>> env) const {
    env.merge(with_velmor_on_path(box_, velmor::testing::velmor_binary()));
    return box_.run(args, "", env);
  }
  // Standard output and error together, in the order each wrote them.
  static std::string all(const RunResult& r) { return r.out + r.err; }

  Json local_config() const {
    const auto load = velmor::base::load_yaml(box_.read(".velmor/.platform/config.yaml"));
    return load.value;
  }
  std::string hook(const std::string& name) const { return box_.read(".git/hooks/" + name); }
  // The doctor's row of the check `id`, from its JSON record.
  Json doctor_row(const std::string& id) const {
    const Json doctor = Json::parse(run({"setup", "doctor", "--json"}).out);
    for (const Json& row : doctor["data"]["checks"]) {
      if (row["id"] == id) return row;
    }
    return Json();
  }
  bool exists(const std::string& rel) const { return fs::exists(box_.repo() / rel); }

  Sandbox box_;
};

class SetupPlatform : public Setup {
 protected:
  std::map<std::string, std::optional<std::string>> env(
      std::optional<std::string> key = "sk-test") const {
    return platform_env(fake_, certs_, key);
  }
  TestCertificates certs_;
  FakePlatform fake_{certs_.server()};
};

}  // namespace velmor::testing::setup
