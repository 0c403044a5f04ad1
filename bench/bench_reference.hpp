// What the benchmarks that stand velmor beside ccusage share: finding ccusage and the generator
// of real-looking Claude Code logs, and the output of a command.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmor::bench {

// A shell command line (the bench's own paths, quoted) ran and exited with status 0.
inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// What `argv` printed, run in `cwd`; nullopt when it did not exit with status 0.
inline std::optional<std::string> output_of(const std::vector<std::string>& argv,
                                            const std::filesystem::path& cwd) {
  std::string command = "cd '" + cwd.string() + "' &&";
  for (const std::string& a : argv) command += " '" + a + "'";
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
}

// The generator of real-looking logs: $VELMOR_BENCH_GEN, else shared/bench-data beside a folder
// above the source tree.
inline std::optional<std::filesystem::path> find_generator(
    const std::filesystem::path& source_dir) {
  if (const char* given = std::getenv("VELMOR_BENCH_GEN"); given != nullptr && *given != '\0')
    return std::filesystem::path(given);
  std::error_code ec;
  for (std::filesystem::path dir = source_dir.parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    const std::filesystem::path candidate = dir / "shared" / "bench-data" / "gen_claude_logs.py";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

// A scratch folder of the bench in the temporary folder, made at once and gone at the end,
// whatever the outcome, unless VELMOR_BENCH_KEEP asks to keep it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name)
      : path_(std::filesystem::canonical(std::filesystem::temp_directory_path()) /
              (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (std::getenv("VELMOR_BENCH_KEEP") == nullptr) std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The generator, or a line that says where it was looked for.
inline std::optional<std::filesystem::path> generator_or_say(const char* source_dir) {
  auto found = find_generator(source_dir);
  if (!found) {
    std::fprintf(
        stderr,
        "gen_claude_logs.py not found in shared/bench-data above %s: set VELMOR_BENCH_GEN\n",
        source_dir);
  }
  return found;
}

// ccusage's native binary when the npm package has one, else the command as found; nullopt when
// there is no ccusage.
inline std::optional<std::string> find_ccusage(const char* given) {
  namespace fs = std::filesystem;
  fs::path found;
  std::error_code ec;
  if (given != nullptr && *given != '\0') {
    found = given;
  } else {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "ccusage";
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      start = end + 1;
    }
    if (found.empty()) return std::nullopt;
  }
  // The npm command is a script (<package>/src/cli.js) that starts the native binary of the
  // platform package installed beside or inside it: timed without the script's start.
  const fs::path script = fs::canonical(found, ec);
  if (!ec && script.filename() == "cli.js") {
    const fs::path package = script.parent_path().parent_path();
    for (const fs::path& scope :
         {package / "node_modules" / "@ccusage", package.parent_path() / "@ccusage"}) {
      for (fs::directory_iterator it(scope, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path native = it->path() / "bin" / "ccusage";
        if (it->path().filename().string().starts_with("ccusage-") &&
            ::access(native.c_str(), X_OK) == 0) {
          return native.string();
        }
      }
      ec.clear();
    }
  }
  return found.string();
}

}  // namespace velmor::bench
