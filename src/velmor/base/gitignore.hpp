#pragma once
// Gitignore patterns ("gitwildmatch") matched against repository-relative path text.
//
// Rules, line by line (surrounding white space is dropped, except that a trailing space
// escaped as "\ " stays):
//   - blank lines, lines beginning with "#", and a lone "/" are no patterns;
//   - "!" in front re-includes what earlier lines excluded; the last matching line wins;
//   - "\" escapes the next character ("\#", "\!", "\*", "\ ");
//   - "*" and "?" never match "/"; "[...]" as in shell wildcards ("!" or "^" negates);
//   - a pattern with a "/" at its start or in its middle is anchored at the root; one
//     without matches at any depth ("*.log", "build/");
//   - "**" as a whole component: "**/x" at any depth, "x/**" everything below x,
//     "a/**/b" zero or more directories between;
//   - a trailing "/" limits the pattern to what lies below a directory: "build/" matches
//     "build/x.js" but not the path "build" itself (unless it is named a directory).
// A line that cannot be compiled (a trailing lone "\", a reversed range "[z-a]", a bare
// "!") is dropped alone; every other line keeps applying. Paths are the text "a/b/c" with
// "/" separators, no trailing "/"; one leading "/" or "./" is ignored. Bytes that are not
// valid UTF-8, in lines or paths, are read as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/regex.hpp"

namespace velmor::base {

class GitignoreMatcher {
  public:
    GitignoreMatcher() = default;
    explicit GitignoreMatcher(const std::vector<std::string>& lines);

    // Splits an ignore file's text into lines at every line boundary (LF, CR LF, CR, VT,
    // FF, 0x1C-0x1E, U+0085, U+2028, U+2029) and adds them.
    static GitignoreMatcher from_text(std::string_view text);

    // Adds one more line; later lines override earlier ones.
    void add_line(std::string_view line);

    // True when the path is excluded: the last pattern that matches it is not a "!" one.
    // With is_dir, the path names a directory, so "dir/" patterns match it too; callers that
    // match path text alone pass false.
    [[nodiscard]] bool is_ignored(std::string_view rel_path, bool is_dir = false) const;

    // Number of patterns in effect (blank, comment and dropped lines not counted).
    [[nodiscard]] std::size_t size() const { return rules_.size(); }
    [[nodiscard]] bool empty() const { return rules_.empty(); }
    // The lines that could not be compiled, as given.
    [[nodiscard]] const std::vector<std::string>& dropped_lines() const { return dropped_; }

  private:
    struct Rule {
        Regex regex;
        bool include = true;  // false for "!" lines
    };
    std::vector<Rule> rules_;
    std::vector<std::string> dropped_;
};

// One gitignore line translated into an anchored regular expression over the path text
// (PCRE2 syntax, to be compiled with dotall). Exposed for tests and diagnostics.
struct GitignoreLineRegex {
    enum class Kind { pattern, no_pattern, invalid };
    Kind kind = Kind::no_pattern;  // no_pattern: blank, comment or a lone "/"
    std::string regex;            // Pattern only
    bool negated = false;         // a "!" line
    std::string error;            // Invalid only
};
GitignoreLineRegex gitignore_line_to_regex(std::string_view line);

}  // namespace velmor::base
