// libFuzzer target for the search of the simplest regular expressions without compiling them.
//
// Input: pattern, a NUL byte, then the subject (no NUL: the subject is the pattern without its
// syntax characters). Wherever the search answers, the answer must be the one of the compiled
// pattern, bounded as the rules' command patterns are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/regex.hpp"
#include "velmor/base/regex_plain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string pattern(input.substr(0, nul));
  std::string subject;
  if (nul != std::string_view::npos) {
    subject = std::string(input.substr(nul + 1));
  } else {
    for (const char c : pattern) {
      if (std::string_view("\\|()[]{}?*+^$.").find(c) == std::string_view::npos) subject += c;
    }
  }
  const std::optional<bool> found = velmor::base::regex_plain::search(pattern, subject);
  if (!found) return 0;
  velmor::base::RegexOptions options;
  options.jit = false;
  velmor::base::RegexLimits limits;
  limits.match_limit = 1'000'000;
  limits.depth_limit = 100'000;
  limits.heap_limit_kib = 16 * 1024;
  const velmor::base::Regex regex(pattern, options, limits);
  const bool compiled = regex.ok() && regex.search(subject).matched();
  if (compiled != *found) {
    std::fprintf(stderr, "answers differ: plain %d, compiled %d (%s)\npattern: %s\nsubject: %s\n",
                 *found, compiled, regex.ok() ? "compiles" : regex.error().c_str(), pattern.c_str(),
                 subject.c_str());
    std::abort();
  }
  return 0;
}
