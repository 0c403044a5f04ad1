/*
 * Decides whether a pattern made only of plain forms matches anywhere in a subject, and gives an
 * answer only where it agrees with the regular-expression library. parse turns the pattern into a
 * flat list of Items, each a character test or an anchor with repeat bounds, and refuses anything
 * else. Search then backtracks through that list from every start place. One step counter is
 * shared by all start places. Any nullopt (a non-ASCII subject, an unsupported pattern, or too
 * many steps) tells the caller to ask the library instead.
 */
#include "velmor/commands/hook/plain_pattern.hpp"

#include <cstddef>
#include <vector>

namespace velmor::commands::plain_pattern {

namespace {

enum class Kind {
  literal,
  any,
  space,
  not_space,
  digit,
  not_digit,
  word,
  not_word,
  start,
  end,
  boundary,
  not_boundary
};

struct Item {
  Kind kind = Kind::literal;
  char literal = 0;
  // The bounds are set by the quantifier: ? gives 0..1, * gives 0..kUnbounded, + gives
  // 1..kUnbounded. Otherwise the item matches exactly once.
  std::size_t least = 1;  // repeats
  std::size_t most = 1;   // kUnbounded for * and +
  // lazy tries the fewest repeats first; possessive takes every character it can and never gives
  // any back.
  bool lazy = false;
  bool possessive = false;
};

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
// Items a pattern may have, and backtracking steps a search may take: far below the library's
// match limit, so that a search that ends within them is one the library also ends.
constexpr std::size_t kMostItems = 256;
// The count is kept once per Search and never reset between start places, so it bounds the whole
// search, not one attempt.
constexpr std::size_t kMostSteps = 10'000;

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Covers the space character and \t, \n, \v, \f and \r (0x09 to 0x0D).
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_syntax(char c) {
  switch (c) {
    case '\\':
    case '|':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '?':
    case '*':
    case '+':
    case '^':
    case '$':
    case '.': return true;
    default: return false;
  }
}

std::optional<std::vector<Item>> parse(std::string_view pattern) {
  std::vector<Item> items;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    // A control or non-ASCII pattern byte refuses the whole pattern, even where it would be a
    // literal.
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    Item item;
    bool repeatable = true;
    if (!is_syntax(c)) {
      item.literal = c;
      ++i;
    } else if (c == '\\') {
      if (i + 1 == pattern.size()) return std::nullopt;
      const char e = pattern[i + 1];
      switch (e) {
        case 's': item.kind = Kind::space; break;
        case 'S': item.kind = Kind::not_space; break;
        case 'd': item.kind = Kind::digit; break;
        case 'D': item.kind = Kind::not_digit; break;
        case 'w': item.kind = Kind::word; break;
        case 'W': item.kind = Kind::not_word; break;
        case 'b':
          item.kind = Kind::boundary;
          repeatable = false;
          break;
        case 'B':
          item.kind = Kind::not_boundary;
          repeatable = false;
          break;
        default:
          // Only punctuation stands for itself escaped.
          if (e < 0x21 || e > 0x7E || is_word(e)) return std::nullopt;
          item.literal = e;
      }
      i += 2;
    } else if (c == '.') {
      item.kind = Kind::any;
      ++i;
    } else if (c == '^' || c == '$') {
      item.kind = c == '^' ? Kind::start : Kind::end;
      repeatable = false;
      ++i;
    } else {
      return std::nullopt;  // alternation, groups, classes, counted or stray repeats
    }
    // A quantifier directly follows its item. Anchors and boundaries refuse one.
    if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == '*' || pattern[i] == '+')) {
      if (!repeatable) return std::nullopt;
      item.least = pattern[i] == '+' ? 1 : 0;
      item.most = pattern[i] == '?' ? 1 : kUnbounded;
      ++i;
      if (i < pattern.size() && pattern[i] == '?') {
        item.lazy = true;
        ++i;
      } else if (i < pattern.size() && pattern[i] == '+') {
        item.possessive = true;
        ++i;
      }
      if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == '*' || pattern[i] == '+'))
        return std::nullopt;
    }
    items.push_back(item);
    if (items.size() > kMostItems) return std::nullopt;
  }
  return items;
}

class Search {
 public:
  Search(const std::vector<Item>& items, std::string_view subject)
      : items_(items), subject_(subject) {}

  // Whether the items from `at` on match at `place`; nullopt past the steps allowed.
  std::optional<bool> match(std::size_t at, std::size_t place) {
    // Every call counts, anchors included; past the limit, nullopt travels up through each caller.
    if (++steps_ > kMostSteps) return std::nullopt;
    if (at == items_.size()) return true;
    const Item& item = items_[at];
    switch (item.kind) {
      case Kind::start:
        if (place != 0) return false;
        return match(at + 1, place);
      case Kind::end:
        // $ matches at the end or just before a final newline: in "ab\n" it matches at places 2
        // and 3.
        if (place != subject_.size() && !(place + 1 == subject_.size() && subject_[place] == '\n'))
          return false;
        return match(at + 1, place);
      case Kind::boundary:
      case Kind::not_boundary: {
        const bool before = place > 0 && is_word(subject_[place - 1]);
        const bool after = place < subject_.size() && is_word(subject_[place]);
        // A boundary is where word-ness differs on either side. In "a b" at place 1, before is
        // true and after is false, so \b holds and \B fails.
        if ((before != after) != (item.kind == Kind::boundary)) return false;
        return match(at + 1, place);
      }
      default: break;
    }
    // run is the greedy count of fitting characters, capped by most and by the subject end.
    std::size_t run = 0;  // characters it can take from here
    while (run < item.most && place + run < subject_.size() && fits(item, subject_[place + run]))
      ++run;
    if (run < item.least) return false;
    if (item.possessive) return match(at + 1, place + run);
    // Greedy tries taken = run down to least; lazy tries least up to run. For a* on "aaa", greedy
    // tries 3, 2, 1, 0. The first success or nullopt ends the loop.
    for (std::size_t k = 0; k <= run - item.least; ++k) {
      const std::size_t taken = item.lazy ? item.least + k : run - k;
      const std::optional<bool> rest = match(at + 1, place + taken);
      if (!rest || *rest) return rest;
    }
    return false;
  }

 private:
  static bool fits(const Item& item, char c) {
    switch (item.kind) {
      case Kind::literal: return c == item.literal;
      // "." never takes a newline.
      case Kind::any: return c != '\n';
      case Kind::space: return is_space(c);
      case Kind::not_space: return !is_space(c);
      case Kind::digit: return c >= '0' && c <= '9';
      case Kind::not_digit: return !(c >= '0' && c <= '9');
      case Kind::word: return is_word(c);
      case Kind::not_word: return !is_word(c);
      default: return false;
    }
  }

  const std::vector<Item>& items_;
  std::string_view subject_;
  std::size_t steps_ = 0;
};

}  // namespace

std::optional<bool> search(std::string_view pattern, std::string_view subject) {
  for (const char c : subject) {
    // Any byte above 0x7F makes the answer undecided before the pattern is read.
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  }
  const std::optional<std::vector<Item>> items = parse(pattern);
  if (!items) return std::nullopt;
  Search search(*items, subject);
  // place runs up to and including size, so a pattern such as "$" or "\b" can match at the very
  // end. The first start place that matches decides.
  for (std::size_t place = 0; place <= subject.size(); ++place) {
    const std::optional<bool> found = search.match(0, place);
    if (!found || *found) return found;
  }
  return false;
}

}  // namespace velmor::commands::plain_pattern
