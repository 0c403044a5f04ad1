#include "velmor/base/gitignore.hpp"

#include <cstdio>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::base {

namespace {

using Kind = GitignoreLineRegex::Kind;

void append_literal(std::string& out, char32_t c) {
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) {
        out += static_cast<char>(c);
        return;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
    out += buf;
}

// A bracket set's content (between "[" or "[!" and "]") read as a character class: every
// character stands for itself (a backslash too), and "x-y" is a range. A hyphen at the end
// is literal; a reversed range makes the line invalid. The set never matches "/": "*" and
// "?" stop at a path separator, and so does a negated set.
bool append_class(std::string& out, const std::u32string& content, bool negated,
                  std::string& error) {
    out += negated ? "[^/" : "[";
    std::size_t i = 0;
    while (i < content.size()) {
        const char32_t lo = content[i++];
        if (i < content.size() && content[i] == U'-') {
            ++i;
            if (i >= content.size()) {
                append_literal(out, lo);
                append_literal(out, U'-');
                break;
            }
            const char32_t hi = content[i++];
            if (hi < lo) {
                error = "reversed range in bracket expression";
                return false;
            }
            append_literal(out, lo);
            out += '-';
            append_literal(out, hi);
        } else {
            append_literal(out, lo);
        }
    }
    out += ']';
    return true;
}

// One path component's glob, "*" and "?" not crossing "/".
bool append_segment_glob(std::string& out, const std::u32string& seg, std::string& error) {
    bool escape = false;
    std::size_t i = 0;
    const std::size_t end = seg.size();
    while (i < end) {
        const char32_t c = seg[i++];
        if (escape) {
            escape = false;
            append_literal(out, c);
        } else if (c == U'\\') {
            escape = true;
        } else if (c == U'*') {
            out += "[^/]*";
        } else if (c == U'?') {
            out += "[^/]";
        } else if (c == U'[') {
            std::size_t j = i;
            if (j < end && (seg[j] == U'!' || seg[j] == U'^')) {
                ++j;
            }
            if (j < end && seg[j] == U']') {
                ++j;
            }
            while (j < end && seg[j] != U']') {
                ++j;
            }
            if (j >= end) {
                append_literal(out, U'[');
                continue;
            }
            bool negated = false;
            if (seg[i] == U'!' || seg[i] == U'^') {
                negated = true;
                ++i;
            }
            if (!append_class(out, seg.substr(i, j - i), negated, error)) {
                return false;
            }
            i = j + 1;
        } else {
            append_literal(out, c);
        }
    }
    if (escape) {
        error = "trailing backslash escapes nothing";
        return false;
    }
    return true;
}

std::vector<std::u32string> split_components(const std::u32string& pattern) {
    std::vector<std::u32string> segs(1);
    for (const char32_t c : pattern) {
        if (c == U'/') {
            segs.emplace_back();
        } else {
            segs.back() += c;
        }
    }
    return segs;
}

bool ends_with_escaped_space(std::string_view s) {
    return s.size() >= 2 && s.substr(s.size() - 2) == "\\ ";
}

// The regex of a pattern's path segments, anchored at both ends; false (with `error`) for a
// segment that is no valid glob.
bool segments_regex(const std::vector<std::u32string>& segs, std::string& out, std::string& error) {
  const std::u32string star2 = U"**";
  out = "^";
  bool need_slash = false;
  const std::size_t last = segs.size() - 1;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::u32string& seg = segs[i];
    if (seg == star2) {
      if (i == 0 && i == last) {
        out += "[^/]+(?:/.*)?";
      } else if (i == 0) {
        out += "(?:.+/)?";
        need_slash = false;
      } else if (i == last) {
        out += "/.*";
      } else {
        out += "(?:/.+)?";
        need_slash = true;
      }
      continue;
    }
    if (need_slash) {
      out += '/';
    }
    if (seg == U"*") {
      out += "[^/]+";
    } else if (!append_segment_glob(out, seg, error)) {
      return false;
    }
    if (i == last) {
      out += "(?:/.*)?";  // a file, or a directory with everything below it
    }
    need_slash = true;
  }
  out += "\\z";
  return true;
}

}  // namespace

GitignoreLineRegex gitignore_line_to_regex(std::string_view raw_line) {
    GitignoreLineRegex result;
    const std::string decoded = decode_utf8_lossy(raw_line);
    // White space around a pattern is not part of it, but "\ " keeps a trailing blank.
    const std::string_view text = ends_with_escaped_space(decoded) ? lstrip(decoded) : strip(decoded);
    if (text.empty() || text.front() == '#' || text == "/") {
        return result;
    }
    std::u32string pattern = to_code_points(text);
    if (pattern.front() == U'!') {
        result.negated = true;
        pattern.erase(0, 1);
    }

    std::vector<std::u32string> segs = split_components(pattern);
    const std::u32string star2 = U"**";
    // "**/**" is the same as "**".
    for (std::size_t i = segs.size(); i-- > 1;) {
        if (segs[i - 1] == star2 && segs[i] == star2) {
            segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // "**/" matches everything below the top level, but no file at the top.
    const bool everything_nested = segs.size() == 2 && segs[0] == star2 && segs[1].empty();

    if (segs[0].empty()) {
        segs.erase(segs.begin());  // a leading "/" anchors at the root
    } else if (segs.size() == 1 || (segs.size() == 2 && segs[1].empty())) {
        if (segs[0] != star2) {
            segs.insert(segs.begin(), star2);  // no inner "/": matches at any depth
        }
    }
    if (segs.empty()) {
        result.kind = Kind::invalid;
        result.error = "pattern names nothing";
        return result;
    }
    if (segs.back().empty() && segs.size() > 1) {
        segs.back() = star2;  // a trailing "/": only what lies below
    }

    if (everything_nested) {
        result.kind = Kind::pattern;
        result.regex = "^.+/.*\\z";
        return result;
    }

    std::string out;
    if (!segments_regex(segs, out, result.error)) {
      result.kind = Kind::invalid;
      return result;
    }
    result.kind = Kind::pattern;
    result.regex = std::move(out);
    return result;
}

GitignoreMatcher::GitignoreMatcher(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        add_line(line);
    }
}

GitignoreMatcher GitignoreMatcher::from_text(std::string_view text) {
    GitignoreMatcher matcher;
    const std::string decoded = decode_utf8_lossy(text);
    for (const std::string_view line : split_lines(decoded)) {
        matcher.add_line(line);
    }
    return matcher;
}

void GitignoreMatcher::add_line(std::string_view line) {
    GitignoreLineRegex translated = gitignore_line_to_regex(line);
    if (translated.kind == Kind::no_pattern) {
        return;
    }
    if (translated.kind == Kind::pattern) {
        RegexOptions options;
        options.dotall = true;  // a line break in a file name is an ordinary character
        Regex regex(translated.regex, options);
        if (regex.ok()) {
            rules_.push_back(Rule{std::move(regex), !translated.negated});
            return;
        }
    }
    dropped_.emplace_back(line);
}

bool GitignoreMatcher::is_ignored(std::string_view rel_path, bool is_dir) const {
    if (rules_.empty()) {
        return false;
    }
    std::string path = decode_utf8_lossy(rel_path);
    if (path.starts_with('/')) {
        path.erase(0, 1);
    } else if (path.starts_with("./")) {
        path.erase(0, 2);
    }
    if (is_dir && !path.empty() && !path.ends_with('/')) {
        path += '/';
    }
    // The last pattern that matches decides; a pattern that runs out of budget is skipped.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (it->regex.search(path).matched()) {
            return it->include;
        }
    }
    return false;
}

}  // namespace velmor::base
