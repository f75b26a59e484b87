#include "client/address_expression.h"

#include <string.h>

#include <charconv>
#include <initializer_list>
#include <optional>

#include "base/hex.h"

namespace kx::client {
namespace {

using node = address_expression::node;

// Deeper nesting than any pointer chain needs; it keeps the recursion bounded.
constexpr int MAX_NESTING = 64;

// Joins pieces with append; g++ 12 gives a false -Wrestrict on chains of string operator+.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) {
    out.append(piece);
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_char(char c) {
  return !is_space(c) && c != '+' && c != '-' && c != '[' && c != ']' && c != '"';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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

// A name or token as a message quotes it: on one line, control characters as '?'. The names come
// from the caller's text and from the files another process mapped.
std::string shown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      c = '?';
    }
  }
  return out;
}

// "EFAULT (Bad address)".
std::string error_text(std::uint32_t number) {
  const int n = static_cast<int>(number);
  const char* name = number <= 4095 ? ::strerrorname_np(n) : nullptr;
  const char* description = number <= 4095 ? ::strerrordesc_np(n) : nullptr;
  if (name == nullptr || description == nullptr) {
    return concat({"errno ", std::to_string(number)});
  }
  return concat({name, " (", description, ")"});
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

  expression_syntax_error fail(std::string message, std::size_t position) {
    if (!failed_) {
      failed_ = true;
      error_ = {std::move(message), position};
    }
    return error_;
  }

  int add(node n) {
    expression_.nodes_.push_back(std::move(n));
    return static_cast<int>(expression_.nodes_.size() - 1);
  }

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
      skip_spaces();
      if (!at_end() && text_[pos_] == '[') {
        return parse_dereference(token[1] == '3' ? 4 : 8, start, depth);
      }
    }

    std::string_view digits = token;
    const bool prefixed =
        token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
    if (prefixed) {
      digits.remove_prefix(2);
    }
    bool all_hex = !digits.empty();
    for (const char d : digits) {
      all_hex = all_hex && is_hex_digit(d);
    }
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
      fail(concat({"'", shown(token), "' is not a hexadecimal number"}), start);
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
    if (depth >= MAX_NESTING) {
      fail("pointer chain nested too deeply", open);
      return -1;
    }
    ++pos_;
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

bool address_expression::needs_module_map() const {
  for (const node& n : nodes_) {
    if (n.what == node::kind::module || (n.what == node::kind::dereference && n.width == 0)) {
      return true;
    }
  }
  return false;
}

namespace {

class evaluator {
 public:
  evaluator(const address_expression& expression, const module_map& map, const memory_reader& read)
      : nodes_(expression.nodes()), map_(map), read_(read), modules_(nodes_.size(), nullptr) {}

  base::result<resolution, resolve_error> run(int root) {
    const std::optional<std::uint64_t> address = evaluate(root);
    if (!address) {
      error_.steps = std::move(steps_);
      return std::move(error_);
    }
    return resolution{*address, std::move(steps_)};
  }

 private:
  std::nullopt_t fail(resolve_error::kind what, const node& n, std::string message) {
    error_.what = what;
    error_.position = n.position;
    error_.message = std::move(message);
    return std::nullopt;
  }

  std::optional<std::uint64_t> evaluate(int index) {
    const node& n = nodes_[static_cast<std::size_t>(index)];
    switch (n.what) {
      case node::kind::number:
        return n.value;
      case node::kind::module:
        return evaluate_module(index, n);
      case node::kind::add:
      case node::kind::subtract:
        return evaluate_sum(index);
      case node::kind::dereference:
        return evaluate_dereference(n);
    }
    return std::nullopt;
  }

  // A sum is a left-leaning chain "a + b - c": walked in a loop, not by recursion, so that a
  // long one cannot exhaust the stack; only [ ] nests, and the parser bounds that.
  std::optional<std::uint64_t> evaluate_sum(int index) {
    std::vector<int> chain;  // the operators, outermost first
    while (is_sum(index)) {
      chain.push_back(index);
      index = nodes_[static_cast<std::size_t>(index)].left;
    }
    std::optional<std::uint64_t> total = evaluate(index);
    for (auto at = chain.rbegin(); total && at != chain.rend(); ++at) {
      const node& n = nodes_[static_cast<std::size_t>(*at)];
      const auto right = evaluate(n.right);
      if (!right) {
        return std::nullopt;
      }
      const bool adding = n.what == node::kind::add;
      if (adding ? *right > UINT64_MAX - *total : *right > *total) {
        return fail(resolve_error::kind::out_of_range, n,
                    concat({adding ? "adding " : "subtracting ", base::hex_number(*right),
                            adding ? " to " : " from ", base::hex_number(*total),
                            " leaves the 64-bit address space"}));
      }
      total = adding ? *total + *right : *total - *right;
    }
    return total;
  }

  bool is_sum(int index) const {
    const node::kind what = nodes_[static_cast<std::size_t>(index)].what;
    return what == node::kind::add || what == node::kind::subtract;
  }

  std::optional<std::uint64_t> evaluate_module(int index, const node& n) {
    const std::vector<const module*> found = map_.find(n.name);
    if (found.size() == 1) {
      modules_[static_cast<std::size_t>(index)] = found.front();
      return found.front()->base;
    }
    error_.name = n.name;
    if (found.empty()) {
      return fail(resolve_error::kind::module_not_mapped, n,
                  concat({"module '", shown(n.name), "' is not mapped in the process"}));
    }
    std::string message =
        concat({"'", shown(n.name), "' names ", std::to_string(found.size()), " modules:"});
    for (const module* m : found) {
      message.append(m == found.front() ? " " : ", ")
          .append(shown(m->name))
          .append(" at ")
          .append(base::hex_number(m->base));
    }
    return fail(resolve_error::kind::module_ambiguous, n, std::move(message));
  }

  std::optional<std::uint64_t> evaluate_dereference(const node& n) {
    const auto address = evaluate(n.left);
    if (!address) {
      return std::nullopt;
    }
    unsigned width = n.width;
    if (width == 0) {
      const module* context = n.context >= 0 ? modules_[static_cast<std::size_t>(n.context)]
                                             : map_.find_containing(*address);
      width = context != nullptr ? context->pointer_size : map_.default_pointer_size();
    }
    const auto step = static_cast<unsigned>(steps_.size() + 1);
    error_.step = step;
    error_.address = *address;
    const std::string where = concat({"step ", std::to_string(step), ": "});

    std::uint8_t bytes[8] = {};
    auto got = read_(*address, std::span<std::uint8_t>(bytes, width));
    if (!got) {
      error_.conversation = std::move(got).error();
      return fail(resolve_error::kind::conversation, n,
                  concat({where, "the helper failed: ", error_.conversation.message}));
    }
    const std::string what =
        concat({std::to_string(width), "-byte pointer at ", base::hex_number(*address)});
    if (!got->ok()) {
      error_.error_number = *got->error_number;
      return fail(resolve_error::kind::pointer_unreadable, n,
                  concat({where, "cannot read the ", what, ": ", error_text(error_.error_number)}));
    }
    if (got->count < width) {
      return fail(resolve_error::kind::pointer_unreadable, n,
                  concat({where, "cannot read the ", what, ": only ", std::to_string(got->count),
                          " bytes are readable"}));
    }
    std::uint64_t value = 0;
    for (unsigned i = width; i > 0; --i) {
      value = value << 8 | bytes[i - 1];
    }
    if (value == 0) {
      return fail(resolve_error::kind::null_pointer, n, concat({where, "the ", what, " is 0"}));
    }
    steps_.push_back({*address, width, value});
    return value;
  }

  const std::vector<node>& nodes_;
  const module_map& map_;
  const memory_reader& read_;
  std::vector<const module*> modules_;  // what each module node resolved to
  std::vector<resolved_step> steps_;
  resolve_error error_;
};

}  // namespace

base::result<resolution, resolve_error> resolve(const address_expression& expression,
                                                const module_map& map, const memory_reader& read) {
  return evaluator(expression, map, read).run(expression.root());
}

}  // namespace kx::client
