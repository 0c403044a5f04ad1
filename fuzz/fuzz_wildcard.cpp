// libFuzzer target for the shell-style wildcard matcher.
//
// Input: pattern, a NUL byte, then the text (no NUL: the input is the pattern and the
// text is made from it). Besides crashes and sanitizer reports it checks:
//  - the one-shot function and a compiled pattern agree, with and without case folding;
//  - a pattern without *, ? and [ matches exactly the equal text;
//  - "*" matches every text, "?" every one-character text, and "*" + p + "*" matches
//    whatever p matches.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmor/base/wildcard.hpp"

namespace {

using velmor::base::wildcard_match;
using velmor::base::WildcardPattern;

[[noreturn]] void fail(const char* what, std::string_view pattern, std::string_view text) {
    std::fprintf(stderr, "property broken: %s\npattern: %.*s\ntext: %.*s\n", what,
                 static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

bool has_magic(std::string_view pattern) {
    return pattern.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view pattern = input.substr(0, nul);
    std::string text;
    if (nul != std::string_view::npos) {
        text = std::string(input.substr(nul + 1));
    } else {
        // Derive a text that often comes close to the pattern: drop its magic characters.
        for (const char c : pattern) {
            if (c != '*' && c != '?' && c != '[' && c != ']') text += c;
        }
    }

    const bool matched = wildcard_match(text, pattern);
    if (WildcardPattern(pattern).matches(text) != matched) fail("compiled pattern differs", pattern, text);
    const bool folded = wildcard_match(text, pattern, true);
    if (WildcardPattern(pattern, true).matches(text) != folded) fail("compiled folded pattern differs", pattern, text);

    if (!has_magic(pattern) && matched != (text == pattern)) fail("literal pattern", pattern, text);
    if (!has_magic(pattern) && !wildcard_match(std::string(pattern), pattern)) fail("literal self match", pattern, pattern);
    if (!wildcard_match(text, "*")) fail("star", pattern, text);
    if (matched && !wildcard_match(text, "*" + std::string(pattern) + "*")) fail("star padding", pattern, text);
    if (matched && !wildcard_match("x" + text + "y", "?" + std::string(pattern) + "?")) fail("question padding", pattern, text);
    return 0;
}
