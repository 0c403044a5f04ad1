#include "velmor/base/wildcard.hpp"

#include <algorithm>

#include "velmor/base/text.hpp"

namespace velmor::base {

namespace {

struct Decoded {
    char32_t cp;
    std::size_t length;
};

// Strict UTF-8. A byte that does not start a valid sequence stands for itself as
// U+DC80..U+DCFF (the surrogate escape), a value no valid text produces.
Decoded decode_at(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    const Decoded invalid{static_cast<char32_t>(0xDC00 + b0), 1};
    if (b0 < 0x80) {
        return {b0, 1};
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        min = 0x10000;
    } else {
        return invalid;
    }
    if (pos + len > s.size()) {
        return invalid;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0u) != 0x80u) {
            return invalid;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return invalid;
    }
    return {cp, len};
}

std::vector<char32_t> decode_all(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const Decoded d = decode_at(s, pos);
        out.push_back(d.cp);
        pos += d.length;
    }
    return out;
}

using Chars = std::vector<char32_t>;

// One element of a bracket set after the range clean-up: a character, or a hyphen that
// joins the characters on both sides into a range.
struct SetToken {
    char32_t ch;
    bool joiner;
};

// The set text between "[" and "]" (pat[begin, end)) reduced the way Python's fnmatch
// reduces it: split at the hyphens that can form ranges, and fold away reversed ranges.
std::vector<SetToken> reduce_set(const Chars& pat, std::size_t begin, std::size_t end) {
    std::vector<SetToken> out;
    const bool has_hyphen = std::find(pat.begin() + static_cast<std::ptrdiff_t>(begin),
                                      pat.begin() + static_cast<std::ptrdiff_t>(end),
                                      U'-') != pat.begin() + static_cast<std::ptrdiff_t>(end);
    if (!has_hyphen) {
        for (std::size_t i = begin; i < end; ++i) {
            out.push_back({pat[i], false});
        }
        return out;
    }
    std::vector<Chars> chunks;
    std::size_t i = begin;
    std::size_t k = pat[i] == U'!' ? i + 2 : i + 1;
    for (;;) {
        std::size_t found = end;
        for (std::size_t x = k; x < end; ++x) {
            if (pat[x] == U'-') {
                found = x;
                break;
            }
        }
        if (found == end) {
            break;
        }
        chunks.emplace_back(pat.begin() + static_cast<std::ptrdiff_t>(i),
                            pat.begin() + static_cast<std::ptrdiff_t>(found));
        i = found + 1;
        k = found + 3;
    }
    if (i < end) {
        chunks.emplace_back(pat.begin() + static_cast<std::ptrdiff_t>(i),
                            pat.begin() + static_cast<std::ptrdiff_t>(end));
    } else if (!chunks.empty()) {
        chunks.back().push_back(U'-');
    }
    // A range whose ends are reversed disappears together with its ends.
    for (std::size_t c = chunks.size(); c-- > 1;) {
        Chars& prev = chunks[c - 1];
        const Chars& cur = chunks[c];
        if (prev.empty() || cur.empty() || prev.back() <= cur.front()) {
            continue;
        }
        prev.pop_back();
        prev.insert(prev.end(), cur.begin() + 1, cur.end());
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
    }
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        if (c > 0) {
            out.push_back({U'-', true});
        }
        for (const char32_t ch : chunks[c]) {
            out.push_back({ch, false});
        }
    }
    return out;
}

// Appends the ranges of a bracket set's items from `s` on, read as a regular-expression class:
// an item, optionally "-" and a second item. A joiner in item position (possible once "!" is
// gone) is a plain hyphen. False for a range that runs backwards.
bool append_ranges(const std::vector<SetToken>& set, std::size_t s,
                   std::vector<std::pair<char32_t, char32_t>>& ranges) {
  while (s < set.size()) {
    const char32_t lo = set[s++].ch;
    if (s < set.size() && set[s].joiner) {
      ++s;
      if (s >= set.size()) {
        ranges.emplace_back(lo, lo);
        ranges.emplace_back(U'-', U'-');
        return true;
      }
      const char32_t hi = set[s++].ch;
      if (hi < lo) return false;
      ranges.emplace_back(lo, hi);
    } else {
      ranges.emplace_back(lo, lo);
    }
  }
  return true;
}

}  // namespace

WildcardPattern::WildcardPattern(std::string_view pattern, bool fold_case) : fold_case_(fold_case) {
    // Folding lowers both whole texts first, as the case-blind platforms' path rule does.
    const Chars pat = fold_case ? decode_all(lower(pattern)) : decode_all(pattern);
    const std::size_t n = pat.size();
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = pat[i++];
        if (c == U'*') {
            if (tokens_.empty() || tokens_.back().kind != Token::Kind::star) {
                tokens_.push_back({Token::Kind::star});
            }
            continue;
        }
        if (c == U'?') {
            tokens_.push_back({Token::Kind::any});
            continue;
        }
        if (c != U'[') {
            Token t;
            t.ch = c;
            tokens_.push_back(t);
            continue;
        }
        std::size_t j = i;
        if (j < n && pat[j] == U'!') {
            ++j;
        }
        if (j < n && pat[j] == U']') {
            ++j;
        }
        while (j < n && pat[j] != U']') {
            ++j;
        }
        if (j >= n) {
            Token t;
            t.ch = U'[';
            tokens_.push_back(t);
            continue;
        }
        const std::vector<SetToken> set = reduce_set(pat, i, j);
        i = j + 1;
        if (set.empty()) {
            tokens_.push_back({Token::Kind::never});
            continue;
        }
        if (set.size() == 1 && set[0].ch == U'!') {
            tokens_.push_back({Token::Kind::any});
            continue;
        }
        Token t;
        t.kind = Token::Kind::set;
        t.first_range = static_cast<std::uint32_t>(ranges_.size());
        std::size_t s = 0;
        if (!set[0].joiner && set[0].ch == U'!') {
            t.negated = true;
            s = 1;
        }
        if (!append_ranges(set, s, ranges_)) {
          ranges_.resize(t.first_range);
          tokens_.push_back({Token::Kind::never});
          continue;
        }
        t.range_count = static_cast<std::uint32_t>(ranges_.size() - t.first_range);
        tokens_.push_back(t);
    }
}

bool WildcardPattern::matches(std::string_view subject) const {
    std::string folded;
    if (fold_case_) {
        folded = lower(subject);
        subject = folded;
    }
    const std::string_view text = subject;
    const auto one = [&](const Token& tok, char32_t c) {
        switch (tok.kind) {
            case Token::Kind::literal:
                return tok.ch == c;
            case Token::Kind::any:
                return true;
            case Token::Kind::set: {
                bool in = false;
                for (std::uint32_t r = tok.first_range; r < tok.first_range + tok.range_count; ++r) {
                    if (c >= ranges_[r].first && c <= ranges_[r].second) {
                        in = true;
                        break;
                    }
                }
                return in != tok.negated;
            }
            case Token::Kind::star:
            case Token::Kind::never:
                break;
        }
        return false;
    };

    // Every token but "*" takes exactly one character, so remembering the last "*" is
    // enough to backtrack: linear in the text for each star.
    const std::size_t m = tokens_.size();
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star_p = m;  // none yet
    std::size_t star_t = 0;
    while (t < text.size()) {
        if (p < m && tokens_[p].kind == Token::Kind::star) {
            star_p = p++;
            star_t = t;
            continue;
        }
        const Decoded d = decode_at(text, t);
        if (p < m && one(tokens_[p], d.cp)) {
            ++p;
            t += d.length;
            continue;
        }
        if (star_p == m) {
            return false;
        }
        p = star_p + 1;
        star_t += decode_at(text, star_t).length;
        t = star_t;
    }
    while (p < m && tokens_[p].kind == Token::Kind::star) {
        ++p;
    }
    return p == m;
}

bool wildcard_match(std::string_view path, std::string_view pattern, bool fold_case) {
    return WildcardPattern(pattern, fold_case).matches(path);
}

}  // namespace velmor::base
