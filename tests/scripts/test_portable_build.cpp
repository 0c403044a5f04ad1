// The build on any processor Debian builds for: code for one processor family only stands behind
// a preprocessor test of that family, with a portable road beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;

const std::regex kFamilyMacro(
    R"(__x86_64__|__amd64__|__i386__|_M_X64|__SSE\w*__|__AVX\w*__|__aarch64__|__arm__|__ARM_\w+|)"
    R"(__powerpc\w*|__PPC\w*|__riscv\w*|__s390x__|__mips\w*|__loongarch\w*)");
const std::regex kOneFamilyCode(
    R"(#\s*include\s*<(\w*intrin|cpuid|arm_neon|arm_acle)\.h>|)"
    R"(sys/platform/x86\.h|sys/ptrace\.h|\bptrace\s*\(|\buser_regs_struct\b|\bregs\.[re]?(ip|sp|pc)\b|)"
    R"(\b_mm\d*_\w+\s*\(|\b__m(128|256|512)\w*\b|\b__asm__\b|\basm\s*(volatile\s*)?\(|)"
    R"(\b__get_cpuid|\b__cpuid|\b__builtin_ia32_\w+|\bv(ld|st)\dq?_\w+\s*\()");

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The lines of C++ sources that use code of one processor family outside a preprocessor test
// of one, as "file:line: text". A macro defined inside such a test (a feature switch) counts
// as a test of the family itself, wherever it is tested later.
class FamilyScan {
 public:
  void learn(const std::string& source) {
    walk(source, [this](const std::string& line, bool guarded) {
      static const std::regex define(R"(^\s*#\s*define\s+(\w+))");
      std::smatch m;
      if (guarded && std::regex_search(line, m, define)) switches_.insert(m[1]);
    });
  }

  std::vector<std::string> misuses(const std::string& name, const std::string& source) {
    std::vector<std::string> found;
    int number = 0;
    walk(source, [&](const std::string& line, bool guarded) {
      ++number;
      const std::string code = line.substr(0, line.find("//"));
      if (!guarded && std::regex_search(code, kOneFamilyCode))
        found.push_back(name + ":" + std::to_string(number) + ": " + line);
    });
    return found;
  }

 private:
  bool names_family(const std::string& condition) const {
    if (std::regex_search(condition, kFamilyMacro)) return true;
    for (const std::string& s : switches_) {
      if (std::regex_search(condition, std::regex("\\b" + s + "\\b"))) return true;
    }
    return false;
  }

  // Calls `each` with every line and whether a family test guards it. The branch after #else
  // or an #elif of a family test is the portable road: not guarded by that test.
  template <typename Each>
  void walk(const std::string& source, Each each) const {
    static const std::regex directive(R"(^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*))");
    std::vector<bool> stack;  // per open #if: does its current branch stand behind a family test
    std::istringstream lines(source);
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (std::regex_search(line, m, directive)) {
        const std::string kind = m[1];
        const std::string condition = m[2];
        const bool negated = condition.find('!') != std::string::npos || kind == "ifndef";
        if (kind == "if" || kind == "ifdef" || kind == "ifndef") {
          stack.push_back(!negated && names_family(condition));
        } else if (kind == "elif" && !stack.empty()) {
          stack.back() = !negated && names_family(condition);
        } else if (kind == "else" && !stack.empty()) {
          stack.back() = false;
        } else if (kind == "endif" && !stack.empty()) {
          stack.pop_back();
        }
      }
      bool guarded = false;
      for (const bool g : stack) guarded = guarded || g;
      each(line, guarded);
    }
  }

  std::set<std::string> switches_;
};

std::vector<std::string> misuses_in(const std::vector<std::pair<std::string, std::string>>& files) {
  FamilyScan scan;
  for (const auto& [name, text] : files) scan.learn(text);
  std::vector<std::string> found;
  for (const auto& [name, text] : files) {
    for (std::string& m : scan.misuses(name, text)) found.push_back(std::move(m));
  }
  return found;
}

TEST(PortableBuild, FamilyCodeCountsOnlyBehindATestOfItsFamily) {
  struct Case {
    const char* name;
    std::string source;
    bool misused;
  };
  const std::string portable = "int count(const char* p) { return p[0]; }\n";
  const Case cases[] = {
      {"portable code", portable, false},
      {"intrinsics behind the family test",
       "#if defined(__x86_64__)\n#include <immintrin.h>\n__m128i v = "
       "_mm_setzero_si128();\n#else\n" +
           portable + "#endif\n",
       false},
      {"a feature switch set behind the test",
       "#if defined(__SSE2__)\n#define FAST 1\n#endif\n#ifdef FAST\nauto x = _mm_set1_epi8(1);\n"
       "#endif\n",
       false},
      {"an include with no test", "#include <immintrin.h>\n", true},
      {"the portable branch using intrinsics",
       "#ifdef __aarch64__\n" + portable + "#else\n__asm__ volatile(\"pause\");\n#endif\n", true},
      {"a negated test",
       "#ifndef __x86_64__\nunsigned a, b, c, d; __get_cpuid(1, &a, &b, &c, &d);\n#endif\n", true},
      {"a tracer's registers", "user_regs_struct regs{};\nauto at = regs.rip - 1;\n", true},
      {"a word in a comment", "// reads regs.rip under ptrace(2) elsewhere\n" + portable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!misuses_in({{"file.cpp", c.source}}).empty(), c.misused);
  }
}

TEST(PortableBuild, TheSourcesUseNoProcessorFamilysCodeWithoutAPortableRoad) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* folder : {"src", "tests", "bench", "fuzz"}) {
    const fs::path root = velmor::testing::source_root() / folder;
    if (!fs::is_directory(root)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      // This file names what it looks for.
      if (entry.path().filename() == fs::path(__FILE__).filename()) continue;
      files.emplace_back(fs::relative(entry.path(), velmor::testing::source_root()).string(),
                         text_of(entry.path()));
    }
  }
  ASSERT_GT(files.size(), 100u);
  EXPECT_EQ(misuses_in(files), std::vector<std::string>{});
}

}  // namespace
