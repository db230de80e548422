/*
 * Reads application definitions by recursive descent over tokens scanned on demand, and calls back
 * once for each component. The scanner keeps no position of its own: it gives the token at a byte
 * offset, so the parser can look ahead freely and moves on only when it takes a token. Application
 * name, id and files are gathered first and passed along again with each component that follows. A
 * failed expectation unwinds to the loop over the definitions, which reports it and makes the
 * whole parse fail. Components handed over before that are not taken back, so the owner must be
 * ready to discard them.
 */
#include "agent/amc_parser.h"

#include <strings.h>

#include <stdexcept>

namespace {

enum class token_kind_t {
  application,
  id,
  conffile,
  components,
  endcomponents,
  endapplication,
  comma,
  number,
  word,
  invalid,  // no token pattern matches here
  end,
};

// A half-open byte range. For the kinds invalid and end it is empty, so taking such a token would
// not advance.
struct token_t {
  token_kind_t kind = token_kind_t::end;
  size_t begin = 0;
  size_t end = 0;
};

struct keyword_t {
  const char* text;
  token_kind_t kind;
};

// In priority order: on a tie of lengths the earlier pattern wins.
const keyword_t keywords[] = {
    {"application", token_kind_t::application},     {"id", token_kind_t::id},
    {"inifile", token_kind_t::conffile},             {"conffile", token_kind_t::conffile},
    {"components", token_kind_t::components},       {"endcomponents", token_kind_t::endcomponents},
    {"endapplication", token_kind_t::endapplication},
};

const uint64_t max_app_id = 4294967295u;

// The quote and the backslash are left out because the word length functions handle them
// themselves.
bool is_word_byte(char c) {
  return c != ',' && c != '#' && c != '\n' && c != '\t' && c != ' ' && c != '"' && c != '\\';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits one content into tokens on demand; positions are byte offsets into the content.
class scanner_t {
 public:
  explicit scanner_t(const std::string& text) : text_(text) {}

  // White space, comments and line continuations from pos on. A comment on the last line needs no line feed.
  size_t skip(size_t pos) const {
    while (pos < text_.size()) {
      const char c = text_[pos];
      if (c == ' ' || c == '\t' || c == '\n') {
        ++pos;
      } else if (c == '#') {
        const size_t line_end = text_.find('\n', pos);
        pos = line_end == std::string::npos ? text_.size() : line_end + 1;
      } else if (c == '\\' && pos + 1 < text_.size() && text_[pos + 1] == '\n') {
        // A backslash directly before a line feed counts as white space; before another byte it
        // starts an escape inside a word.
        pos += 2;
      } else {
        break;
      }
    }
    return pos;
  }

  // The token after the skipped text at pos: the longest match, the earliest pattern on a tie.
  token_t next(size_t pos) const {
    token_t token;
    token.begin = skip(pos);
    token.end = token.begin;
    if (token.begin == text_.size()) return token;
    // A candidate replaces the best one only when strictly longer, so the order of the checks
    // decides ties. "id" measures 2 as keyword and as word and stays a keyword, while "identity"
    // is a word with 8 against 2; "40" is a number, "40a" a word. A name spelled like a keyword
    // must be quoted: no keyword starts with a quote.
    const size_t word = word_length(token.begin);
    size_t best = 0;
    token.kind = token_kind_t::invalid;
    for (const keyword_t& keyword : keywords) {
      const size_t length = keyword_length(token.begin, keyword.text);
      if (length > best) {
        best = length;
        token.kind = keyword.kind;
      }
    }
    if (text_[token.begin] == ',') {
      best = 1;
      token.kind = token_kind_t::comma;
    }
    const size_t digits = number_length(token.begin);
    if (digits > best) {
      best = digits;
      token.kind = token_kind_t::number;
    }
    if (word > best) {
      best = word;
      token.kind = token_kind_t::word;
    }
    token.end = token.begin + best;
    return token;
  }

  std::string word_value(const token_t& token) const {
    size_t begin = token.begin;
    size_t end = token.end;
    if (end - begin >= 2 && text_[begin] == '"' && text_[end - 1] == '"') {
      ++begin;
      --end;
    }
    std::string value;
    value.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      // The backslash is dropped and the byte after it is kept as it is: a\,b gives "a,b".
      if (text_[i] == '\\' && i + 1 < end) ++i;
      value += text_[i];
    }
    return value;
  }

  // False when the digits exceed the 32-bit range.
  bool number_value(const token_t& token, uint32_t& value) const {
    uint64_t number = 0;
    for (size_t i = token.begin; i < token.end; ++i) {
      number = number * 10 + static_cast<uint64_t>(text_[i] - '0');
      // Testing after each digit keeps the number below 2^36 before the test, so a digit run of
      // any length cannot overflow the 64 bits. 4294967295 passes, 4294967296 fails at its last
      // digit.
      if (number > max_app_id) return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
  }

 private:
  size_t keyword_length(size_t pos, const char* keyword) const {
    const size_t length = strlen(keyword);
    // The size test comes first so that the comparison stays inside the text. What follows the
    // keyword is not checked here; a longer word wins later by its length.
    if (text_.size() - pos < length || strncasecmp(text_.c_str() + pos, keyword, length) != 0) return 0;
    return length;
  }

  size_t number_length(size_t pos) const {
    size_t end = pos;
    while (end < text_.size() && is_digit(text_[end])) ++end;
    return end - pos;
  }

  size_t word_length(size_t pos) const {
    return text_[pos] == '"' ? quoted_word_length(pos) : unquoted_word_length(pos);
  }

  size_t unquoted_word_length(size_t pos) const {
    size_t end = pos;
    while (end < text_.size()) {
      if (is_word_byte(text_[end])) {
        ++end;
      } else if (text_[end] == '\\' && end + 1 < text_.size() && text_[end + 1] != '\n') {
        end += 2;
      } else {
        break;
      }
    }
    return end - pos;
  }

  // Zero when the closing quote is missing.
  size_t quoted_word_length(size_t pos) const {
    size_t end = pos + 1;
    while (end < text_.size()) {
      if (text_[end] == '"') return end + 1 - pos;
      // Stepping over the escaped byte keeps \" from closing the word. The step may pass the end
      // of the text, which just ends the loop.
      end += text_[end] == '\\' ? 2 : 1;
    }
    return 0;
  }

  const std::string& text_;
};

// Raised at a failed element of a definition; carries the description of what was expected.
struct expectation_failure_t {
  const char* expected;
};

class parser_impl : public amc_parser_t {
 public:
  parser_impl(const component_callback_t& on_component, const error_callback_t& on_error)
      : on_component_(on_component), on_error_(on_error) {}

  void parse(const std::string& content) override {
    const scanner_t scanner(content);
    scanner_ = &scanner;
    pos_ = 0;
    const bool matched = parse_definitions();
    scanner_ = nullptr;
    // Only white space and comments may follow the last definition. Other trailing text throws
    // without a call of the error callback, because no expectation failed.
    const size_t end = matched ? scanner.skip(pos_) : 0;
    if (end == content.size() && matched) return;
    if (end == content.size()) throw std::runtime_error("Parse failed due to syntax errors");
    throw std::runtime_error("Not the whole file was parsed");
  }

  void reset() override {
    app_name_.clear();
    component_.clear();
    files_.clear();
    sections_.clear();
  }

 private:
  bool parse_definitions() {
    // Content that does not start with a definition, even one holding only comments, fails here
    // without a call of the error callback.
    if (peek().kind != token_kind_t::application) return false;
    try {
      while (peek().kind == token_kind_t::application) parse_definition();
    } catch (const expectation_failure_t& failure) {
      if (on_error_) on_error_(std::string("[Metaconfig data] Parse error: Expected ") + failure.expected);
      return false;
    }
    return true;
  }

  void parse_definition() {
    take();
    // Files belong to one definition; without this the paths of the previous application would be
    // passed on with this one.
    files_.clear();
    app_name_ = expect_word("<Application name>");
    expect(token_kind_t::id, "<Id>");
    app_id_ = expect_app_id();
    while (peek().kind == token_kind_t::conffile) {
      take();
      files_.push_back(expect_word("<Config file path>"));
    }
    expect(token_kind_t::components, "<Components>");
    // At least one component is required; the loop below would accept none.
    if (peek().kind != token_kind_t::word) throw expectation_failure_t{"<Component definition>"};
    while (peek().kind == token_kind_t::word) parse_component();
    expect(token_kind_t::endcomponents, "<EndComponents>");
    expect(token_kind_t::endapplication, "<EndApplication>");
  }

  // Reads a name and its comma-separated sections. A word without a comma before it starts the
  // next component: in "A x, y B z" A gets x and y, B gets z.
  void parse_component() {
    component_ = scanner_->word_value(take());
    sections_.clear();
    const char* const list = "<list><Section name><Comma>";
    sections_.push_back(expect_word(list));
    // The comma is taken only when a word follows. Otherwise it stays in place, and the caller
    // fails on it, expecting the end of the components.
    while (peek().kind == token_kind_t::comma && scanner_->next(peek().end).kind == token_kind_t::word) {
      take();
      sections_.push_back(scanner_->word_value(take()));
    }
    on_component_(app_name_, app_id_, files_, component_, sections_);
  }

  // A wrong kind and a number out of range give the same message, and the token is taken only
  // after both checks.
  uint32_t expect_app_id() {
    const token_t token = peek();
    uint32_t id = 0;
    if (token.kind != token_kind_t::number || !scanner_->number_value(token, id)) {
      throw expectation_failure_t{"<Application number>"};
    }
    take();
    return id;
  }

  std::string expect_word(const char* expected) {
    expect_kind(token_kind_t::word, expected);
    return scanner_->word_value(take());
  }

  void expect(token_kind_t kind, const char* expected) {
    expect_kind(kind, expected);
    take();
  }

  void expect_kind(token_kind_t kind, const char* expected) const {
    if (peek().kind != kind) throw expectation_failure_t{expected};
  }

  token_t peek() const { return scanner_->next(pos_); }

  token_t take() {
    const token_t token = peek();
    pos_ = token.end;
    return token;
  }

  component_callback_t on_component_;
  error_callback_t on_error_;
  const scanner_t* scanner_ = nullptr;  // valid during parse only
  size_t pos_ = 0;

  std::string app_name_;
  std::string component_;
  uint32_t app_id_ = 0;
  std::vector<std::string> files_;
  std::vector<std::string> sections_;
};

}  // namespace

std::unique_ptr<amc_parser_t> create_amc_parser(const amc_parser_t::component_callback_t& on_component,
                                                const amc_parser_t::error_callback_t& on_error) {
  return std::make_unique<parser_impl>(on_component, on_error);
}
