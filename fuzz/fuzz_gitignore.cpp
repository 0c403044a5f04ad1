// libFuzzer target for the gitignore matcher.
//
// Input: the ignore file's text, a NUL byte, then paths separated by NUL bytes. Besides
// crashes and sanitizer reports it checks:
//  - every line that translates to a pattern yields a regular expression that compiles
//    (a line that cannot work must be reported invalid, never compiled into garbage);
//  - the matcher holds exactly the lines that translate to patterns;
//  - for plain paths, an anchored line for the path itself, added last, ignores it, and
//    its "!" form re-includes it (the last matching line wins);
//  - a "dir/" pattern ignores what lies below the directory but not the directory's own
//    path, unless it is named a directory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/gitignore.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace {

using velmor::base::GitignoreLineRegex;
using velmor::base::GitignoreMatcher;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// Letters, digits, ".", "_" and "-" in non-empty components that are not "." or "..".
bool plain_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view comp = path.substr(start, end - start);
        if (comp.empty() || comp == "." || comp == "..") return false;
        for (const char c : comp) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
            if (!ok) return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);
    std::vector<std::string> paths;
    if (nul != std::string_view::npos) {
        std::string_view rest = input.substr(nul + 1);
        while (true) {
            const std::size_t next = rest.find('\0');
            paths.emplace_back(rest.substr(0, next));
            if (next == std::string_view::npos) break;
            rest = rest.substr(next + 1);
        }
    } else {
        // Without paths, ask about each line's own text.
        for (const auto line : velmor::base::split_lines(text)) paths.emplace_back(line);
    }

    const std::string decoded = velmor::base::decode_utf8_lossy(text);
    std::vector<std::string> lines;
    std::size_t patterns = 0;
    for (const auto line : velmor::base::split_lines(decoded)) {
        lines.emplace_back(line);
        const GitignoreLineRegex tr = velmor::base::gitignore_line_to_regex(line);
        if (tr.kind == GitignoreLineRegex::Kind::pattern) {
            velmor::base::RegexOptions options;
            options.dotall = true;
            const velmor::base::Regex re(tr.regex, options);
            if (!re.ok()) fail("translated line does not compile", tr.regex + "\n" + re.error());
            ++patterns;
        }
    }
    const GitignoreMatcher matcher = GitignoreMatcher::from_text(text);
    if (matcher.size() != patterns) fail("pattern count", text);

    for (const std::string& path : paths) {
        const bool plain = matcher.is_ignored(path);
        const bool as_dir = matcher.is_ignored(path, true);
        (void)plain;
        (void)as_dir;
        if (!plain_path(path)) continue;

        std::vector<std::string> more = lines;
        more.push_back("/" + path);
        if (!GitignoreMatcher(more).is_ignored(path)) fail("anchored self pattern", path);
        more.push_back("!/" + path);
        if (GitignoreMatcher(more).is_ignored(path)) fail("negated self pattern", path);

        const GitignoreMatcher dir({path + "/"});
        if (dir.is_ignored(path)) fail("dir pattern matched the directory's own path", path);
        if (!dir.is_ignored(path, true)) fail("dir pattern missed the named directory", path);
        if (!dir.is_ignored(path + "/x")) fail("dir pattern missed a path below", path);
    }
    return 0;
}
