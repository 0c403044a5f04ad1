#include "velmor/hooks/hook_script.hpp"

#include <string>
#include <vector>

namespace velmor::hooks::hook_script {

namespace {

enum class Kind { word, op, newline, end };

struct Token {
  Kind kind = Kind::end;
  std::string text;
  std::size_t line = 0;
  bool quoted = false;         // a word with quotes or escapes is never a reserved word
  bool first_on_line = false;  // no token before it on its line
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool is_meta(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `NAME=` or `NAME+=` (an array assignment follows when the next character is "(").
bool is_assignment_head(std::string_view word) {
  if (word.empty() || word.back() != '=') return false;
  word.remove_suffix(1);
  if (!word.empty() && word.back() == '+') word.remove_suffix(1);
  if (word.empty() || (word[0] >= '0' && word[0] <= '9')) return false;
  for (char c : word) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }

  Token next() {
    while (true) {
      while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
      if (pos_ >= text_.size()) {
        if (!heredocs_.empty()) failed_ = true;  // a here-document that never started
        return make(Kind::end, "");
      }
      const char c = text_[pos_];
      if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        pos_ += 2;
        ++line_;
        continue;
      }
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '\n') {
        Token token = make(Kind::newline, "\n");
        ++pos_;
        ++line_;
        at_line_start_ = true;
        read_heredoc_bodies();
        return token;
      }
      if (is_meta(c)) return read_operator();
      return read_word();
    }
  }

 private:
  Token make(Kind kind, std::string text, bool quoted = false) {
    Token token{kind, std::move(text), line_, quoted, at_line_start_};
    at_line_start_ = false;
    return token;
  }

  bool starts_with(std::string_view what) const { return text_.substr(pos_, what.size()) == what; }

  Token read_operator() {
    static constexpr std::string_view kOps[] = {";;&", "<<<", "<<-", "&>>", "&&", "||", ";;", ";&",
                                                "|&",  "<<",  ">>",  "<&",  ">&", "<>", ">|", "&>",
                                                ";",   "&",   "|",   "(",   ")",  "<",  ">"};
    for (std::string_view op : kOps) {
      if (!starts_with(op)) continue;
      const std::size_t line = line_;
      Token token = make(Kind::op, std::string(op));
      token.line = line;
      pos_ += op.size();
      if (op == "<<" || op == "<<-") take_heredoc_word(op == "<<-");
      return token;
    }
    failed_ = true;
    ++pos_;
    return make(Kind::end, "");
  }

  // The delimiter word of a here-document; its body starts at the next line break.
  void take_heredoc_word(bool strip_tabs) {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    std::string delimiter;
    while (pos_ < text_.size() && !is_meta(text_[pos_])) {
      const char c = text_[pos_];
      if (c == '\'' || c == '"') {
        const std::size_t close = text_.find(c, pos_ + 1);
        if (close == std::string_view::npos) {
          failed_ = true;
          return;
        }
        delimiter.append(text_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
      } else if (c == '\\' && pos_ + 1 < text_.size()) {
        delimiter += text_[pos_ + 1];
        pos_ += 2;
      } else {
        delimiter += c;
        ++pos_;
      }
    }
    if (delimiter.empty()) {
      failed_ = true;
      return;
    }
    heredocs_.push_back({std::move(delimiter), strip_tabs});
  }

  void read_heredoc_bodies() {
    for (const Heredoc& doc : heredocs_) {
      while (true) {
        if (pos_ >= text_.size()) {
          failed_ = true;  // the shell warns and ends the document here; we do not guess
          heredocs_.clear();
          return;
        }
        const std::size_t stop = text_.find('\n', pos_);
        std::string_view body_line = text_.substr(
            pos_, stop == std::string_view::npos ? std::string_view::npos : stop - pos_);
        pos_ = stop == std::string_view::npos ? text_.size() : stop + 1;
        ++line_;
        if (doc.strip_tabs) {
          while (!body_line.empty() && body_line.front() == '\t') body_line.remove_prefix(1);
        }
        if (!body_line.empty() && body_line.back() == '\r') body_line.remove_suffix(1);
        if (body_line == doc.delimiter) break;
      }
    }
    heredocs_.clear();
  }

  // Skips a quoted or nested part that starts at `pos_`; false when it never closes.
  bool skip_single_quoted() {
    const std::size_t close = text_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) return false;
    count_lines(pos_, close);
    pos_ = close + 1;
    return true;
  }

  bool skip_double_quoted() {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++line_;
        pos_ += 2;
        continue;
      }
      if (c == '$' && pos_ + 1 < text_.size() &&
          (text_[pos_ + 1] == '(' || text_[pos_ + 1] == '{')) {
        if (!skip_dollar()) return false;
        continue;
      }
      if (c == '`') {
        if (!skip_backquoted()) return false;
        continue;
      }
      if (c == '\n') ++line_;
      ++pos_;
    }
    return false;
  }

  bool skip_backquoted() {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == '`') {
        ++pos_;
        return true;
      }
      if (c == '\n') ++line_;
      ++pos_;
    }
    return false;
  }

  // `$(...)`, `$((...))` or `${...}` starting at `pos_` (on the "$").
  bool skip_dollar() {
    const char open = text_[pos_ + 1];
    const char close = open == '(' ? ')' : '}';
    pos_ += 2;
    return skip_balanced(open, close);
  }

  // Up to the `close` that balances an `open` already passed, minding quotes and nesting.
  bool skip_balanced(char open, char close) {
    int depth = 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++line_;
        pos_ += 2;
        continue;
      }
      if (c == '\'') {
        if (!skip_single_quoted()) return false;
        continue;
      }
      if (c == '"') {
        if (!skip_double_quoted()) return false;
        continue;
      }
      if (c == '`') {
        if (!skip_backquoted()) return false;
        continue;
      }
      if (c == '#' && open == '(' && (pos_ == 0 || is_meta(text_[pos_ - 1]))) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '\n') ++line_;
      if (c == open) ++depth;
      if (c == close && --depth == 0) {
        ++pos_;
        return true;
      }
      ++pos_;
    }
    return false;
  }

  Token read_word() {
    const std::size_t start_line = line_;
    std::string word;
    bool quoted = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '(' && is_assignment_head(word)) {
        ++pos_;
        if (!skip_balanced('(', ')')) return fail();
        word += "(...)";
        continue;
      }
      if (is_meta(c)) break;
      if (c == '\'') {
        quoted = true;
        if (!skip_single_quoted()) return fail();
        word += "'...'";
        continue;
      }
      if (c == '"') {
        quoted = true;
        if (!skip_double_quoted()) return fail();
        word += "\"...\"";
        continue;
      }
      if (c == '`') {
        quoted = true;
        if (!skip_backquoted()) return fail();
        word += "`...`";
        continue;
      }
      if (c == '\\') {
        quoted = true;
        if (pos_ + 1 < text_.size()) {
          if (text_[pos_ + 1] == '\n') ++line_;
          word += text_[pos_ + 1];
        }
        pos_ += 2;
        continue;
      }
      if (c == '$' && pos_ + 1 < text_.size() &&
          (text_[pos_ + 1] == '(' || text_[pos_ + 1] == '{')) {
        if (!skip_dollar()) return fail();
        word += "$(...)";
        continue;
      }
      word += c;
      ++pos_;
    }
    // "2>&1": a descriptor number joined to its redirection.
    if (!quoted && all_digits(word) && pos_ < text_.size() &&
        (text_[pos_] == '<' || text_[pos_] == '>')) {
      Token token = read_operator();
      token.text = word + token.text;
      token.line = start_line;
      return token;
    }
    Token token = make(Kind::word, std::move(word), quoted);
    token.line = start_line;
    return token;
  }

  Token fail() {
    failed_ = true;
    pos_ = text_.size();
    return make(Kind::end, "");
  }

  void count_lines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (text_[i] == '\n') ++line_;
    }
  }

  struct Heredoc {
    std::string delimiter;
    bool strip_tabs;
  };

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 0;
  bool at_line_start_ = true;
  bool failed_ = false;
  std::vector<Heredoc> heredocs_;
};

bool is_redirection(const Token& token) {
  if (token.kind != Kind::op) return false;
  const std::string_view text = token.text;
  return text.find('<') != std::string_view::npos || text.find('>') != std::string_view::npos;
}

// A here-document operator carries its delimiter itself: no target word follows.
bool takes_target(const Token& token) {
  const std::string_view text = token.text;
  return !(text.ends_with("<<-") || (text.ends_with("<<") && !text.ends_with("<<<")));
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) { advance(); }

  Reach run() {
    Reach out;
    std::vector<std::pair<Statement, bool>> statements;
    parse_list({}, &statements);
    if (failed_ || lexer_.failed() || cur_.kind != Kind::end) return out;
    out.understood = true;
    for (const auto& [statement, ends] : statements) {
      if (ends) {
        out.end = statement;
        break;
      }
    }
    return out;
  }

 private:
  void advance() {
    last_line_ = cur_.line;
    cur_ = lexer_.next();
    if (lexer_.failed()) failed_ = true;
  }

  bool word_is(std::string_view text) const {
    return cur_.kind == Kind::word && !cur_.quoted && cur_.text == text;
  }
  bool op_is(std::string_view text) const { return cur_.kind == Kind::op && cur_.text == text; }

  void skip_newlines() {
    while (cur_.kind == Kind::newline) advance();
  }

  void expect_word(std::string_view text) {
    if (!word_is(text)) {
      failed_ = true;
      return;
    }
    advance();
  }

  bool at_stop(std::initializer_list<std::string_view> stops) const {
    if (cur_.kind == Kind::end) return true;
    if (op_is(")") || op_is(";;") || op_is(";&") || op_is(";;&")) return true;
    for (std::string_view stop : stops) {
      if (word_is(stop)) return true;
    }
    return false;
  }

  // Statements up to a stop word; whether one of them ends the script.
  bool parse_list(std::initializer_list<std::string_view> stops,
                  std::vector<std::pair<Statement, bool>>* top = nullptr) {
    if (++depth_ > kMaxDepth) failed_ = true;
    bool ends = false;
    while (!failed_) {
      while (cur_.kind == Kind::newline || op_is(";")) advance();
      if (at_stop(stops)) break;
      Statement statement{cur_.line, cur_.line, cur_.first_on_line};
      bool statement_ends = parse_and_or();
      statement.last_line = last_line_;
      if (op_is("&")) {
        statement_ends = false;  // in the background
        advance();
      } else if (op_is(";")) {
        advance();
      } else if (cur_.kind != Kind::newline && !at_stop(stops)) {
        failed_ = true;
      }
      if (top != nullptr) top->push_back({statement, statement_ends});
      ends = ends || statement_ends;
    }
    --depth_;
    return ends;
  }

  // Only the first pipeline decides: what follows "&&" or "||" may not run.
  bool parse_and_or() {
    const bool ends = parse_pipeline();
    while (!failed_ && (op_is("&&") || op_is("||"))) {
      advance();
      skip_newlines();
      parse_pipeline();
    }
    return ends;
  }

  // A pipeline of several commands runs each in its own subshell.
  bool parse_pipeline() {
    if (word_is("!")) advance();
    bool ends = parse_command();
    while (!failed_ && (op_is("|") || op_is("|&"))) {
      advance();
      skip_newlines();
      parse_command();
      ends = false;
    }
    return ends;
  }

  void trailing_redirections() {
    while (!failed_ && is_redirection(cur_)) {
      const bool target = takes_target(cur_);
      advance();
      if (target) {
        if (cur_.kind != Kind::word) {
          failed_ = true;
          return;
        }
        advance();
      }
    }
  }

  bool parse_command() {
    if (++depth_ > kMaxDepth) failed_ = true;
    bool ends = false;
    if (failed_) {
    } else if (word_is("if")) {
      ends = parse_if();
    } else if (word_is("while") || word_is("until")) {
      advance();
      ends = parse_list({"do"});
      expect_word("do");
      parse_list({"done"});
      expect_word("done");
      trailing_redirections();
    } else if (word_is("for") || word_is("select")) {
      advance();
      while (!failed_ && !word_is("do") && cur_.kind != Kind::end) advance();
      expect_word("do");
      parse_list({"done"});
      expect_word("done");
      trailing_redirections();
    } else if (word_is("case")) {
      parse_case();
    } else if (word_is("{")) {
      advance();
      ends = parse_list({"}"});
      expect_word("}");
      trailing_redirections();
    } else if (op_is("(")) {
      advance();
      if (op_is("(")) {
        skip_arithmetic();
      } else {
        parse_list({});  // a subshell: its exit ends only itself
        if (!op_is(")")) failed_ = true;
        advance();
      }
      trailing_redirections();
    } else if (word_is("[[")) {
      while (!failed_ && !word_is("]]") && cur_.kind != Kind::end) advance();
      expect_word("]]");
      trailing_redirections();
    } else if (word_is("function")) {
      advance();
      if (cur_.kind != Kind::word) failed_ = true;
      advance();
      if (op_is("(")) {
        advance();
        if (!op_is(")")) failed_ = true;
        advance();
      }
      skip_newlines();
      parse_command();  // the body runs when called, not here
    } else if (cur_.kind == Kind::word) {
      ends = parse_simple();
    } else if (is_redirection(cur_)) {
      ends = parse_simple();
    } else {
      failed_ = true;
    }
    --depth_;
    return ends;
  }

  // `((...))`: the first "(" is taken; skips to the "))" that closes it.
  void skip_arithmetic() {
    int depth = 2;
    advance();
    while (!failed_ && cur_.kind != Kind::end) {
      if (op_is("(")) ++depth;
      if (op_is(")") && --depth == 0) {
        advance();
        return;
      }
      advance();
    }
    failed_ = true;
  }

  bool parse_if() {
    advance();
    bool ends = parse_list({"then"});
    expect_word("then");
    bool every_branch = parse_list({"elif", "else", "fi"});
    while (!failed_ && word_is("elif")) {
      advance();
      parse_list({"then"});
      expect_word("then");
      every_branch = parse_list({"elif", "else", "fi"}) && every_branch;
    }
    bool has_else = false;
    if (!failed_ && word_is("else")) {
      advance();
      has_else = true;
      every_branch = parse_list({"fi"}) && every_branch;
    }
    expect_word("fi");
    trailing_redirections();
    return ends || (has_else && every_branch);
  }

  void parse_case() {
    advance();
    if (cur_.kind != Kind::word) failed_ = true;
    advance();
    skip_newlines();
    expect_word("in");
    while (!failed_) {
      skip_newlines();
      if (word_is("esac")) break;
      if (cur_.kind == Kind::end) {
        failed_ = true;
        break;
      }
      if (op_is("(")) advance();
      // The pattern: words joined by "|", up to ")".
      while (!failed_ && !op_is(")")) {
        if (cur_.kind != Kind::word && !op_is("|")) {
          failed_ = true;
          break;
        }
        advance();
      }
      advance();
      parse_list({"esac"});
      if (op_is(";;") || op_is(";&") || op_is(";;&")) advance();
    }
    expect_word("esac");
    trailing_redirections();
  }

  // Assignments and redirections, then the command's words.
  bool parse_simple() {
    std::string name;
    bool has_argument = false;
    while (!failed_) {
      if (is_redirection(cur_)) {
        const bool target = takes_target(cur_);
        advance();
        if (target) {
          if (cur_.kind != Kind::word) {
            failed_ = true;
            break;
          }
          advance();
        }
        continue;
      }
      if (cur_.kind != Kind::word) break;
      if (name.empty()) {
        const std::size_t eq = cur_.text.find('=');
        const bool assignment =
            eq != std::string::npos && eq > 0 && is_assignment_head(cur_.text.substr(0, eq + 1));
        if (assignment) {
          advance();
          continue;
        }
        name = cur_.quoted ? std::string("\"") : cur_.text;
        advance();
        // NAME () compound: a function definition.
        if (op_is("(") && name != "\"") {
          advance();
          if (!op_is(")")) {
            failed_ = true;
            break;
          }
          advance();
          skip_newlines();
          parse_command();
          return false;
        }
        continue;
      }
      has_argument = true;
      advance();
    }
    return name == "exit" || (name == "exec" && has_argument);
  }

  static constexpr int kMaxDepth = 200;

  Lexer lexer_;
  Token cur_;
  std::size_t last_line_ = 0;
  bool failed_ = false;
  int depth_ = 0;
};

}  // namespace

Reach reach(std::string_view text) { return Parser(text).run(); }

}  // namespace velmor::hooks::hook_script
