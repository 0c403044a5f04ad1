/*
 * Wraps PCRE2 behind Regex. The constructor may rewrite Python escapes, then compiles with UTF,
 * UCP and LF-only newlines, tries the JIT, and builds a match context holding the limits, all in
 * one Impl that copies and iterators share. search, match and full_match differ only in the
 * anchoring options they pass to match_once, which runs run_match and converts the offsets with
 * make_result. RegexMatchIterator keeps one match-data block and an offset across calls, and
 * find_all just drains one. Every construction failure leaves Impl with a null code and an error
 * text, so ok() tests only the code.
 */
#include "velmor/base/regex.hpp"

// pcre2.h requires this before inclusion; 8 selects byte code units, the width that UTF mode reads
// as UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>

#include "velmor/base/text.hpp"

namespace velmor::base {

// The destructor frees the code and the context, so copying is deleted and sharing goes through
// shared_ptr instead.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* match_context = nullptr;
    std::string pattern;
    std::string error;
    std::size_t error_offset = 0;
    std::size_t capture_count = 0;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        pcre2_match_context_free(match_context);
        pcre2_code_free(code);
    }
};

namespace {

// pcre2_get_error_message returns the message length, or a negative value for an unknown code or a
// too-small buffer; the numeric fallback covers that case.
std::string error_message(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    const int n = pcre2_get_error_message(code, buffer.data(), buffer.size());
    if (n < 0) {
        return "regular expression error " + std::to_string(code);
    }
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
}

// Resource failures, running out of memory included, map to limit_hit; every other negative code
// becomes error in make_result.
bool is_limit(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
           rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT ||
           rc == PCRE2_ERROR_NOMEMORY;
}

// pcre2_match wants a non-null pointer even for an empty subject.
PCRE2_SPTR subject_ptr(std::string_view subject) {
    // Static, so the pointer stays valid after return; a default string_view has a null data().
    static const char empty = '\0';
    return reinterpret_cast<PCRE2_SPTR>(subject.data() != nullptr ? subject.data() : &empty);
}

// One match attempt. The JIT's stack is small and fixed; when it runs out, the interpreter
// (bounded by the depth and heap limits instead) gets the same search.
int run_match(const Regex::Impl& impl, std::string_view subject, std::size_t offset,
              std::uint32_t options, pcre2_match_data* md) {
    // On a match rc is the number of set pairs plus one; negatives are errors. Only JIT stack
    // exhaustion is retried, with the same offset and options.
    int rc = pcre2_match(impl.code, subject_ptr(subject), subject.size(), offset, options, md,
                         impl.match_context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(impl.code, subject_ptr(subject), subject.size(), offset,
                         options | PCRE2_NO_JIT, md, impl.match_context);
    }
    return rc;
}

// Any rc of zero or more counts as a match. Pairs left unset keep RegexSpan's npos.
RegexMatch make_result(int rc, pcre2_match_data* md) {
    RegexMatch result;
    if (rc == PCRE2_ERROR_NOMATCH) {
        result.outcome = MatchOutcome::no_match;
        return result;
    }
    if (rc < 0) {
        result.outcome = is_limit(rc) ? MatchOutcome::limit_hit : MatchOutcome::error;
        return result;
    }
    result.outcome = MatchOutcome::match;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::uint32_t pairs = pcre2_get_ovector_count(md);
    result.groups.resize(pairs);
    for (std::uint32_t i = 0; i < pairs; ++i) {
        if (ov[2 * i] != PCRE2_UNSET) {
            result.groups[i].start = ov[2 * i];
            // With \K inside a lookahead the end can precede the start; clamping keeps end - start
            // from wrapping, e.g. start 5, end 3 becomes the empty span [5,5).
            result.groups[i].end = ov[2 * i + 1] < ov[2 * i] ? ov[2 * i] : ov[2 * i + 1];
        }
    }
    result.start = result.groups[0].start;
    result.end = result.groups[0].end;
    return result;
}

// Fresh match data on each call keeps concurrent searches on one shared Impl from touching common
// mutable state; failing to allocate it reports limit_hit.
RegexMatch match_once(const std::shared_ptr<const Regex::Impl>& impl, std::string_view subject,
                      std::size_t offset, std::uint32_t options) {
    RegexMatch result;
    if (!impl || impl->code == nullptr) {
        result.outcome = MatchOutcome::error;
        return result;
    }
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl->code, nullptr);
    if (md == nullptr) {
        result.outcome = MatchOutcome::limit_hit;
        return result;
    }
    const int rc = run_match(*impl, subject, offset, options, md);
    result = make_result(rc, md);
    pcre2_match_data_free(md);
    return result;
}

// The bounds check comes first, so a run that would pass the end of the text is false rather than
// read out of range.
bool hex_run(std::string_view s, std::size_t pos, std::size_t count) {
    if (pos + count > s.size()) {
        return false;
    }
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_ascii_hex(s[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string translate_python_regex(std::string_view pattern, bool alt_bsux) {
    std::string out;
    out.reserve(pattern.size() + 8);
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c != '\\' || i + 1 >= pattern.size()) {
            out += c;
            ++i;
            continue;
        }
        const char next = pattern[i + 1];
        if (next == 'Z') {
            out += "\\z";
            i += 2;
        } else if (next == 'u' && hex_run(pattern, i + 2, 4)) {
            out += alt_bsux ? "\\u{" : "\\x{";
            out.append(pattern.substr(i + 2, 4));
            out += '}';
            i += 6;
        } else if (next == 'U' && hex_run(pattern, i + 2, 8)) {
            out += alt_bsux ? "\\u{" : "\\x{";
            out.append(pattern.substr(i + 2, 8));
            out += '}';
            i += 10;
        } else {
            // Any other escape (an escaped backslash included) passes whole, so "\\Z" stays.
            out += c;
            out += next;
            i += 2;
        }
    }
    return out;
}

// Empty for an index past the groups, an unset group, or a span beyond the given subject (a
// shorter string than the one matched).
std::string_view RegexMatch::group(std::string_view subject, std::size_t index) const {
    if (index >= groups.size() || !groups[index].matched() || groups[index].end > subject.size()) {
        return {};
    }
    return subject.substr(groups[index].start, groups[index].end - groups[index].start);
}

// The error text lets callers see why ok() is false; code stays null.
Regex::Regex() {
    auto impl = std::make_shared<Impl>();
    impl->error = "no pattern";
    impl_ = std::move(impl);
}

// pattern() keeps the text as given, while error_offset refers to the translated text that was
// compiled.
Regex::Regex(std::string_view pattern, RegexOptions options, RegexLimits limits) {
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);
    const std::string translated =
        options.python_syntax ? translate_python_regex(pattern, options.alt_bsux) : impl->pattern;

    // MATCH_INVALID_UTF lets subjects with bad bytes be searched instead of rejected;
    // NEVER_BACKSLASH_C forbids \C, which can split a UTF-8 character.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
    if (options.case_insensitive) {
        flags |= PCRE2_CASELESS;
    }
    if (options.multiline) {
        flags |= PCRE2_MULTILINE;
    }
    if (options.dotall) {
        flags |= PCRE2_DOTALL;
    }

    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (cc == nullptr) {
        impl->error = "out of memory";
        impl_ = std::move(impl);
        return;
    }
    // Makes LF the only newline for ^, $ and the dot, whatever the library default is.
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    if (options.alt_bsux) {
        pcre2_set_compile_extra_options(cc, PCRE2_EXTRA_ALT_BSUX);
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                               flags, &error_code, &error_offset, cc);
    pcre2_compile_context_free(cc);
    if (impl->code == nullptr) {
        impl->error = error_message(error_code);
        impl->error_offset = error_offset;
        impl_ = std::move(impl);
        return;
    }
    // Without the JIT (not built, or out of executable memory) the interpreter serves.
    if (options.jit) (void)pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);

    std::uint32_t captures = 0;
    pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &captures);
    impl->capture_count = captures;

    // Without a context the limits could not be applied, so the compiled code is discarded and the
    // regex reports itself not ok.
    impl->match_context = pcre2_match_context_create(nullptr);
    if (impl->match_context == nullptr) {
        pcre2_code_free(impl->code);
        impl->code = nullptr;
        impl->error = "out of memory";
        impl_ = std::move(impl);
        return;
    }
    pcre2_set_match_limit(impl->match_context, limits.match_limit);
    pcre2_set_depth_limit(impl->match_context, limits.depth_limit);
    // PCRE2 measures this limit in kibibytes.
    pcre2_set_heap_limit(impl->match_context, limits.heap_limit_kib);
    impl_ = std::move(impl);
}

bool Regex::ok() const { return impl_->code != nullptr; }
const std::string& Regex::error() const { return impl_->error; }
std::size_t Regex::error_offset() const { return impl_->error_offset; }
const std::string& Regex::pattern() const { return impl_->pattern; }
std::size_t Regex::capture_count() const { return impl_->capture_count; }

RegexMatch Regex::search(std::string_view subject, std::size_t start_offset) const {
    return match_once(impl_, subject, start_offset, 0);
}

RegexMatch Regex::match(std::string_view subject, std::size_t start_offset) const {
    return match_once(impl_, subject, start_offset, PCRE2_ANCHORED);
}

// ENDANCHORED forces the match to end at the subject's end, ANCHORED to begin at offset 0.
RegexMatch Regex::full_match(std::string_view subject) const {
    return match_once(impl_, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// The outcome is that of the last attempt: no_match when the scan ran off the end, otherwise
// limit_hit or error, and the matches found so far are kept.
Regex::FindAllResult Regex::find_all(std::string_view subject) const {
    FindAllResult result;
    RegexMatchIterator it(*this, subject);
    while (it.next()) {
        result.matches.push_back(it.current());
    }
    result.outcome = it.outcome();
    return result;
}

// The shared Impl outlives the Regex, but subject_ is only a view the caller must keep alive. If
// match data cannot be allocated, next() reports limit_hit.
RegexMatchIterator::RegexMatchIterator(const Regex& regex, std::string_view subject)
    : impl_(regex.impl_), subject_(subject) {
    if (impl_ && impl_->code != nullptr) {
        match_data_ = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    }
}

RegexMatchIterator::~RegexMatchIterator() {
    pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
}

bool RegexMatchIterator::next() {
    if (done_) {
        return false;
    }
    if (!impl_ || impl_->code == nullptr || match_data_ == nullptr) {
        current_ = RegexMatch{};
        current_.outcome = impl_ && impl_->code != nullptr ? MatchOutcome::limit_hit
                                                           : MatchOutcome::error;
        done_ = true;
        return false;
    }
    if (offset_ > subject_.size()) {
        current_ = RegexMatch{};
        done_ = true;
        return false;
    }
    // After an empty match the next one may start at the same place only if it is not
    // empty; that steps past it without cutting a character in two.
    const std::uint32_t options = last_was_empty_ ? PCRE2_NOTEMPTY_ATSTART : 0;
    auto* md = static_cast<pcre2_match_data*>(match_data_);
    current_ = make_result(run_match(*impl_, subject_, offset_, options, md), md);
    if (!current_.matched()) {
        done_ = true;
        return false;
    }
    // Under NOTEMPTY_ATSTART a match ending where the search began makes no progress; it is
    // dropped and the scan ends as no_match.
    if (last_was_empty_ && current_.end == offset_) {
        // No progress (possible only with \K tricks): stop rather than loop.
        current_ = RegexMatch{};
        done_ = true;
        return false;
    }
    last_was_empty_ = current_.start == current_.end;
    offset_ = current_.end;
    return true;
}

}  // namespace velmor::base
