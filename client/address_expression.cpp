/*
 * Parses the address-expression syntax into a flat vector of nodes that refer to each other by
 * index, and tells what resolving the result will need. expression_parser is a recursive-descent
 * parser: run calls parse_sum, which chains terms left to right, and parse_term reads a number or
 * a quoted or bare module name, or hands a '[' to parse_dereference, which recurses into
 * parse_sum. The first error is latched, and every caller checks failed_ to unwind, so the message
 * and offset always describe the earliest fault found.
 */
#include "client/address_expression.h"

#include <charconv>
#include <optional>

#include "client/expression_text.h"
#include "procfs/text.h"

namespace kx::client {
namespace {

using expression_text::concat;
using node = address_expression::node;

// Deeper nesting than any pointer chain needs; it keeps the recursion bounded.
constexpr int MAX_NESTING = 64;

// Only these four characters count as spaces; any other control character is a name character.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_char(char c) {
  return !is_space(c) && c != '+' && c != '-' && c != '[' && c != ']' && c != '"';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only `a` is lowered, so `b` must already be lowercase, as the literals "u32" and "u64" are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

class expression_parser {
 public:
  explicit expression_parser(std::string_view text) : text_(text) {}

  base::result<address_expression, expression_syntax_error> run() {
    expression_.text_ = std::string(text_);
    skip_spaces();
    if (at_end()) {
      return fail("empty expression", 0);
    }
    const int root = parse_sum(0);
    if (failed_) {
      return std::move(error_);
    }
    skip_spaces();
    if (!at_end()) {
      // A complete sum followed by something else fails here; a stray ']' gets its own message, as
      // in "game.exe+0x10]" at offset 13.
      return fail(text_[pos_] == ']' ? "']' without '['" : "expected '+', '-' or the end", pos_);
    }
    expression_.root_ = root;
    return std::move(expression_);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_spaces() {
    while (!at_end() && is_space(text_[pos_])) {
      ++pos_;
    }
  }

  // Only the first failure is kept: calls made while unwinding return that same error.
  expression_syntax_error fail(std::string message, std::size_t position) {
    if (!failed_) {
      failed_ = true;
      error_ = {std::move(message), position};
    }
    return error_;
  }

  // A node is appended after its children, so every index it holds is below its own and the root
  // is the last node added.
  int add(node n) {
    expression_.nodes_.push_back(std::move(n));
    return static_cast<int>(expression_.nodes_.size() - 1);
  }

  // Sums loop instead of recursing, so a long chain of terms uses constant stack; "a-b+c" builds
  // ((a-b)+c).
  int parse_sum(int depth) {
    int left = parse_term(depth);
    while (!failed_) {
      skip_spaces();
      if (at_end() || (text_[pos_] != '+' && text_[pos_] != '-')) {
        break;
      }
      node n;
      n.what = text_[pos_] == '+' ? node::kind::add : node::kind::subtract;
      n.position = pos_;
      ++pos_;
      n.left = left;
      // The right operand is a single term, which keeps the grouping to the left.
      n.right = parse_term(depth);
      left = add(std::move(n));
    }
    return left;
  }

  int parse_term(int depth) {
    skip_spaces();
    if (at_end()) {
      fail("expected a number, a module name or '[' at the end", pos_);
      return -1;
    }
    const std::size_t start = pos_;
    const char c = text_[pos_];
    if (c == '[') {
      return parse_dereference(0, start, depth);
    }
    if (c == '"') {
      // A quoted name ends at the next '"', with no escape, so it can hold spaces, '+' or '[' but
      // never '"'.
      const std::size_t close = text_.find('"', pos_ + 1);
      if (close == std::string_view::npos) {
        fail("'\"' without a closing '\"'", start);
        return -1;
      }
      if (close == pos_ + 1) {
        fail("empty module name", start);
        return -1;
      }
      node n;
      n.what = node::kind::module;
      n.name = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      n.position = start;
      pos_ = close + 1;
      return add(std::move(n));
    }
    if (!is_name_char(c)) {
      fail("expected a number, a module name or '['", start);
      return -1;
    }
    while (!at_end() && is_name_char(text_[pos_])) {
      ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);

    // A width before '[' makes it a dereference of that width.
    if (equals_ignoring_case(token, "u32") || equals_ignoring_case(token, "u64")) {
      // "u32" or "u64" (any case) followed, after optional spaces, by '[' is a width; otherwise
      // the token falls through and, not being all hexadecimal, becomes a module name.
      skip_spaces();
      if (!at_end() && text_[pos_] == '[') {
        // The second character picks the width: '3' gives 4 bytes, otherwise 8.
        return parse_dereference(token[1] == '3' ? 4 : 8, start, depth);
      }
    }

    std::string_view digits = token;
    const bool prefixed =
        token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
    if (prefixed) {
      digits.remove_prefix(2);
    }
    // Empty digits, as in "0x", are no number; the prefixed check below then rejects the token.
    bool all_hex = !digits.empty();
    for (const char d : digits) {
      all_hex = all_hex && is_hex_digit(d);
    }
    // A bare word of hexadecimal letters such as "dead" is always a number, never a module.
    if (all_hex) {
      node n;
      n.what = node::kind::number;
      n.position = start;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), n.value, 16);
      static_cast<void>(end);
      if (error != std::errc()) {
        fail("number too large for 64 bits", start);
        return -1;
      }
      return add(std::move(n));
    }
    if (prefixed) {
      fail(concat({"'", procfs::printable(token), "' is not a hexadecimal number"}), start);
      return -1;
    }
    node n;
    n.what = node::kind::module;
    n.name = std::string(token);
    n.position = start;
    return add(std::move(n));
  }

  // At the '[' of a dereference that starts at `start` (its width, if any, comes before).
  int parse_dereference(unsigned width, std::size_t start, int depth) {
    const std::size_t open = pos_;
    // depth counts the enclosing brackets, so 65 nested '[' fail at the 65th, offset 64.
    if (depth >= MAX_NESTING) {
      fail("pointer chain nested too deeply", open);
      return -1;
    }
    ++pos_;
    // Nodes from this index on belong to the bracket's contents, so the scan below sees only
    // those.
    const std::size_t first_inner = expression_.nodes_.size();
    const int inner = parse_sum(depth + 1);
    if (failed_) {
      return -1;
    }
    skip_spaces();
    if (at_end()) {
      fail("'[' without ']'", open);
      return -1;
    }
    if (text_[pos_] != ']') {
      fail("expected '+', '-' or ']'", pos_);
      return -1;
    }
    ++pos_;
    node n;
    n.what = node::kind::dereference;
    n.width = width;
    n.position = start;
    n.left = inner;
    // Nodes are added in parse order, left to right, so the first module node found is the
    // leftmost module inside, nested brackets included; with none, context stays -1.
    for (std::size_t i = first_inner; i < expression_.nodes_.size(); ++i) {
      if (expression_.nodes_[i].what == node::kind::module) {
        n.context = static_cast<int>(i);
        break;
      }
    }
    return add(std::move(n));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  address_expression expression_;
  bool failed_ = false;
  expression_syntax_error error_;
};

base::result<address_expression, expression_syntax_error> address_expression::parse(
    std::string_view text) {
  return expression_parser(text).run();
}

bool address_expression::reads_memory() const {
  for (const node& n : nodes_) {
    if (n.what == node::kind::dereference) {
      return true;
    }
  }
  return false;
}

// A module needs its base from the map, and a dereference without an explicit width needs the map
// for its pointer size; "u64[0x1000]" needs neither.
bool address_expression::needs_module_map() const {
  for (const node& n : nodes_) {
    if (n.what == node::kind::module || (n.what == node::kind::dereference && n.width == 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace kx::client
