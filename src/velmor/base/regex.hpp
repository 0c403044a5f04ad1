#pragma once
// Perl-compatible regular expressions over UTF-8 text (PCRE2).
//
// Every pattern is compiled for Unicode: UTF mode, Unicode properties for \d \w \s \b and
// case folding, LF as the only newline. Matching runs through the JIT when it is available
// and always under match, depth and heap limits, because patterns come from outside (rules,
// the remote agent). A search that runs into a limit ends with its own outcome, limit_hit:
// callers decide what that means (a search treats it as no match, a guardrail as
// "unevaluated"). Subjects may hold invalid UTF-8: the bad bytes simply match nothing.
//
// Patterns written for Python's re module: Python's `\Z` (very end of the text) is what
// PCRE2 spells `\z`; PCRE2's own `\Z` also matches before a final line break. Set
// `python_syntax` to translate `\Z`, `\uXXXX` and `\UXXXXXXXX` as Python reads them.
//
// A Regex is immutable once built, cheap to copy (shared compiled code) and may be used
// from several threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

struct RegexOptions {
    bool case_insensitive = false;  // Unicode case folding for letters of every script
    bool multiline = false;         // ^ and $ also match at every LF
    bool dotall = false;            // . also matches LF
    bool alt_bsux = false;          // \uXXXX and \u{X...} name code points, \xHH takes two digits
    bool python_syntax = false;     // translate Python-only escapes (see above) before compiling
    bool jit = true;                // machine code for the pattern; off for patterns matched once,
                                    // where compiling it costs more than it saves
};

// Resource bounds of one match call. The JIT honours the match limit only; the interpreter
// (used when the JIT is unavailable or its stack runs out) honours all three.
struct RegexLimits {
    std::uint32_t match_limit = 10'000'000;
    std::uint32_t depth_limit = 10'000'000;
    std::uint32_t heap_limit_kib = 256 * 1024;
};

enum class MatchOutcome {
    match,      // a match was found; offsets are set
    no_match,   // the subject holds no (further) match
    limit_hit,  // a match, depth, heap or JIT-stack limit stopped the search
    error,      // the pattern did not compile, or the engine reported another fault
};

// Byte offsets into the subject, [start, end). An unset group has start == npos.
struct RegexSpan {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t start = npos;
    std::size_t end = npos;
    [[nodiscard]] bool matched() const { return start != npos; }
};

struct RegexMatch {
    MatchOutcome outcome = MatchOutcome::no_match;
    std::size_t start = 0;          // whole match, byte offsets (valid when outcome == Match)
    std::size_t end = 0;
    std::vector<RegexSpan> groups;  // groups[0] is the whole match, then capture groups 1..n

    [[nodiscard]] bool matched() const { return outcome == MatchOutcome::match; }
    [[nodiscard]] std::string_view text(std::string_view subject) const {
        return subject.substr(start, end - start);
    }
    [[nodiscard]] std::string_view group(std::string_view subject, std::size_t index) const;
};

class Regex {
  public:
    // An empty, invalid regex (ok() is false).
    Regex();
    // Compiles; never throws for a bad pattern: check ok() and error().
    explicit Regex(std::string_view pattern, RegexOptions options = {}, RegexLimits limits = {});

    [[nodiscard]] bool ok() const;
    // The compiler's description of the fault ("" when ok()), and the byte offset in the
    // (translated) pattern where it was found.
    [[nodiscard]] const std::string& error() const;
    [[nodiscard]] std::size_t error_offset() const;
    [[nodiscard]] const std::string& pattern() const;  // as given
    [[nodiscard]] std::size_t capture_count() const;

    // First match anywhere in subject at or after start_offset (a byte offset).
    [[nodiscard]] RegexMatch search(std::string_view subject, std::size_t start_offset = 0) const;
    // A match that begins exactly at start_offset (Python's re.match).
    [[nodiscard]] RegexMatch match(std::string_view subject, std::size_t start_offset = 0) const;
    // A match of the whole subject (Python's re.fullmatch).
    [[nodiscard]] RegexMatch full_match(std::string_view subject) const;

    struct FindAllResult {
        std::vector<RegexMatch> matches;             // in order, non-overlapping
        MatchOutcome outcome = MatchOutcome::no_match;  // no_match when the subject was searched to its end
    };
    // Every non-overlapping match, left to right, as Python's re.finditer finds them (an empty
    // match is allowed right after a non-empty one; after an empty match the search moves on).
    [[nodiscard]] FindAllResult find_all(std::string_view subject) const;

    struct Impl;

  private:
    friend class RegexMatchIterator;
    std::shared_ptr<const Impl> impl_;
};

// Walks the matches of one subject one at a time (grep-style scans that stop early).
//   RegexMatchIterator it(re, text);
//   while (it.next()) use(it.current());
//   if (it.outcome() == MatchOutcome::limit_hit) ...
class RegexMatchIterator {
  public:
    RegexMatchIterator(const Regex& regex, std::string_view subject);
    ~RegexMatchIterator();
    RegexMatchIterator(const RegexMatchIterator&) = delete;
    RegexMatchIterator& operator=(const RegexMatchIterator&) = delete;

    // Advances to the next match; false once there is none, or a limit or error stopped
    // the scan (then outcome() says which).
    bool next();
    [[nodiscard]] const RegexMatch& current() const { return current_; }
    [[nodiscard]] MatchOutcome outcome() const { return current_.outcome; }

  private:
    std::shared_ptr<const Regex::Impl> impl_;
    std::string_view subject_;
    void* match_data_ = nullptr;
    std::size_t offset_ = 0;
    bool last_was_empty_ = false;
    bool done_ = false;
    RegexMatch current_;
};

// Translates Python-only spellings into PCRE2's: `\Z` -> `\z`, `\uXXXX` / `\UXXXXXXXX` ->
// `\x{...}` (or `\u{...}` when alt_bsux is set). Everything else is passed through unchanged.
std::string translate_python_regex(std::string_view pattern, bool alt_bsux = false);

}  // namespace velmor::base
