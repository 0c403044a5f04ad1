/*
 * Parses a pattern into a list of items with read_form and then searches for it with a recursive
 * backtracking matcher, tried at every start offset of the subject. The search returns nullopt in
 * three cases: a subject byte above 0x7F, a pattern read_form rejects, or more than kMostSteps
 * match calls across all starts. One Search object serves every start place, so its step count is
 * shared by the whole search.
 */
#include "velmor/base/regex_plain.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace velmor::base::regex_plain {

namespace {

using Kind = Form::Kind;

// One parsed form with its repeat bounds. A form without a repeat matches exactly once; "?" gives
// 0..1, "*" gives 0..kUnbounded and "+" gives 1..kUnbounded.
struct Item {
  Kind kind = Kind::literal;
  char literal = 0;
  std::size_t least = 1;  // repeats
  std::size_t most = 1;   // kUnbounded for * and +
  bool lazy = false;
  bool possessive = false;
};

// The largest size_t, so the run loop in match stops only at the subject's end or at a character
// that does not fit.
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
// Items a pattern may have, and backtracking steps a search may take: far below the library's
// match limit, so that a search that ends within them is one the library also ends.
constexpr std::size_t kMostItems = 256;
constexpr std::size_t kMostSteps = 10'000;

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The ASCII space and the bytes tab through carriage return (9..13).
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The characters that stand for themselves in a pattern.
constexpr auto kStandsForItself = [] {
  // Marks printable ASCII (0x20..0x7E) first, then clears the syntax characters.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7E; ++c) plain[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("\\|()[]{}?*+^$."))
    plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

bool is_repeat(char c) { return c == '?' || c == '*' || c == '+'; }

// Reads forms left to right, each starting where the previous one ended. Any rejected form, or a
// 257th item, makes the whole pattern nullopt.
std::optional<std::vector<Item>> parse(std::string_view pattern) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < pattern.size();) {
    const std::optional<Form> form = read_form(pattern, i);
    if (!form) return std::nullopt;
    Item item;
    item.kind = form->kind;
    // For a form that is not a literal this holds whatever character the form starts at; fits
    // never reads it.
    item.literal = pattern[form->literal_at];
    if (form->repeat != 0) {
      item.least = form->repeat == '+' ? 1 : 0;
      item.most = form->repeat == '?' ? 1 : kUnbounded;
    }
    item.lazy = form->lazy;
    item.possessive = form->possessive;
    items.push_back(item);
    // Checked after the push, so exactly kMostItems items are still accepted.
    if (items.size() > kMostItems) return std::nullopt;
    i = form->end;
  }
  return items;
}

class Search {
 public:
  Search(const std::vector<Item>& items, std::string_view subject)
      : items_(items), subject_(subject) {}

  // Whether the items from `at` on match at `place`; nullopt past the steps allowed.
  std::optional<bool> match(std::size_t at, std::size_t place) {
    // steps_ is never reset between start places, so the limit bounds the entire search, not one
    // start.
    if (++steps_ > kMostSteps) return std::nullopt;
    if (at == items_.size()) return true;
    const Item& item = items_[at];
    switch (item.kind) {
      case Kind::start:
        if (place != 0) return false;
        return match(at + 1, place);
      case Kind::end:
        // Matches at the subject's end or just before a final LF. For "ab\n" at place 2, place + 1
        // == 3 and subject_[2] is '\n', so it matches.
        if (place != subject_.size() && !(place + 1 == subject_.size() && subject_[place] == '\n'))
          return false;
        return match(at + 1, place);
      case Kind::boundary:
      case Kind::not_boundary: {
        const bool before = place > 0 && is_word(subject_[place - 1]);
        const bool after = place < subject_.size() && is_word(subject_[place]);
        // A boundary is where the word-ness differs on the two sides. At place 0 of "a", before is
        // false and after is true, so \b holds and \B fails.
        if ((before != after) != (item.kind == Kind::boundary)) return false;
        return match(at + 1, place);
      }
      default: break;
    }
    std::size_t run = 0;  // characters it can take from here
    // Greedily counts how many characters the item could take, up to its most.
    while (run < item.most && place + run < subject_.size() && fits(item, subject_[place + run]))
      ++run;
    if (run < item.least) return false;
    // A possessive item takes the whole run and never gives any back.
    if (item.possessive) return match(at + 1, place + run);
    // A greedy item tries counts from run down to least, and a lazy one from least up. With least
    // 0 and run 3, greedy tries 3, 2, 1, 0. A nullopt from deeper ends the search at once.
    for (std::size_t k = 0; k <= run - item.least; ++k) {
      const std::size_t taken = item.lazy ? item.least + k : run - k;
      const std::optional<bool> rest = match(at + 1, place + taken);
      if (!rest || *rest) return rest;
    }
    return false;
  }

 private:
  // Anchors and boundaries return earlier in match and never reach this function.
  static bool fits(const Item& item, char c) {
    switch (item.kind) {
      case Kind::literal: return c == item.literal;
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

  // Held by reference, so the vector must outlive the Search; in search() it is the local parsed
  // list.
  const std::vector<Item>& items_;
  std::string_view subject_;
  std::size_t steps_ = 0;
};

}  // namespace

// The cast lets a byte above 0x7F index the table, where it reads false.
bool stands_for_itself(char c) { return kStandsForItself[static_cast<unsigned char>(c)]; }

// Expects at < pattern.size(); parse only calls it within the pattern.
std::optional<Form> read_form(std::string_view pattern, std::size_t at) {
  Form form;
  form.literal_at = at;
  const char c = pattern[at];
  bool repeatable = true;
  std::size_t i = at + 1;
  if (stands_for_itself(c)) {
    // a literal
  } else if (c == '\\') {
    // A backslash at the very end is rejected.
    if (i == pattern.size()) return std::nullopt;
    const char e = pattern[i++];
    switch (e) {
      case 's': form.kind = Kind::space; break;
      case 'S': form.kind = Kind::not_space; break;
      case 'd': form.kind = Kind::digit; break;
      case 'D': form.kind = Kind::not_digit; break;
      case 'w': form.kind = Kind::word; break;
      case 'W': form.kind = Kind::not_word; break;
      case 'b':
        form.kind = Kind::boundary;
        repeatable = false;
        break;
      case 'B':
        form.kind = Kind::not_boundary;
        repeatable = false;
        break;
      default:
        // Only punctuation stands for itself escaped.
        if (e < 0x21 || e > 0x7E || is_word(e)) return std::nullopt;
        // Points at the escaped character, past the backslash.
        form.literal_at = at + 1;
    }
  } else if (c == '.') {
    form.kind = Kind::any;
  } else if (c == '^' || c == '$') {
    form.kind = c == '^' ? Kind::start : Kind::end;
    repeatable = false;
  } else {
    // alternation, groups, classes, counted or stray repeats, characters outside ASCII
    return std::nullopt;
  }
  if (i < pattern.size() && is_repeat(pattern[i])) {
    if (!repeatable) return std::nullopt;
    form.repeat = pattern[i++];
    if (i < pattern.size() && pattern[i] == '?') {
      form.lazy = true;
      ++i;
    } else if (i < pattern.size() && pattern[i] == '+') {
      form.possessive = true;
      ++i;
    }
    if (i < pattern.size() && is_repeat(pattern[i])) return std::nullopt;
  }
  // parse resumes reading at end.
  form.end = i;
  return form;
}

std::optional<bool> search(std::string_view pattern, std::string_view subject) {
  // Any byte outside ASCII declines the whole search.
  for (const char c : subject) {
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  }
  const std::optional<std::vector<Item>> items = parse(pattern);
  if (!items) return std::nullopt;
  Search search(*items, subject);
  // Starts are tried up to and including subject.size(), so an empty pattern or "$" also matches
  // an empty subject at place 0.
  for (std::size_t place = 0; place <= subject.size(); ++place) {
    const std::optional<bool> found = search.match(0, place);
    if (!found || *found) return found;
  }
  // Reached only when every start failed within the step limit.
  return false;
}

}  // namespace velmor::base::regex_plain
