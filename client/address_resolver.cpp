// The resolver of address expressions: an expression's tree evaluated against a module map and
// a process's memory.

#include <string.h>

#include <optional>
#include <vector>

#include "base/hex.h"
#include "client/address_expression.h"
#include "client/expression_text.h"
#include "procfs/text.h"

namespace kx::client {
namespace {

using node = address_expression::node;
using expression_text::concat;

// "EFAULT (Bad address)".
std::string error_text(std::uint32_t number) {
  // Only numbers up to 4095 are looked up. Any other number, or one glibc has no name or
  // description for, falls back to "errno " and the decimal, so 5000 gives "errno 5000".
  const int n = static_cast<int>(number);
  const char* name = number <= 4095 ? ::strerrorname_np(n) : nullptr;
  const char* description = number <= 4095 ? ::strerrordesc_np(n) : nullptr;
  if (name == nullptr || description == nullptr) {
    return concat({"errno ", std::to_string(number)});
  }
  return concat({name, " (", description, ")"});
}

// Evaluates one expression's node array in a single pass. modules_ keeps, by node index, the
// module each module node resolved to, for later pointer sizes. steps_ gathers each successful
// read in order, and error_ is filled piece by piece before fail() sets its kind.
class evaluator {
 public:
  evaluator(const address_expression& expression, const module_map& map, const memory_reader& read)
      : nodes_(expression.nodes()), map_(map), read_(read), modules_(nodes_.size(), nullptr) {}

  // On failure the steps that did read are moved into the error, so the caller sees how far the
  // chain got before it broke.
  base::result<resolution, resolve_error> run(int root) {
    const std::optional<std::uint64_t> address = evaluate(root);
    if (!address) {
      error_.steps = std::move(steps_);
      return std::move(error_);
    }
    return resolution{*address, std::move(steps_)};
  }

 private:
  // Returns nullopt so callers can return it directly. A dereference sets step and address before
  // it reads; a module or range failure that comes after such a read clears them, so it reports no
  // step.
  std::nullopt_t fail(resolve_error::kind what, const node& n, std::string message) {
    if (what == resolve_error::kind::module_not_mapped ||
        what == resolve_error::kind::module_ambiguous ||
        what == resolve_error::kind::out_of_range) {
      // Not a pointer's failure: nothing of an earlier step that read well.
      error_.step = 0;
      error_.address = 0;
    }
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
    // For "a + b - c" the tree is subtract(add(a, b), c): the loop pushes the subtract node, then
    // the add node, and stops at a, the leftmost operand.
    std::vector<int> chain;  // the operators, outermost first
    while (is_sum(index)) {
      chain.push_back(index);
      index = nodes_[static_cast<std::size_t>(index)].left;
    }
    std::optional<std::uint64_t> total = evaluate(index);
    // Reverse order applies the innermost operator first, so left to right; a failed leftmost
    // operand ends the loop at once and is returned as nullopt.
    for (auto at = chain.rbegin(); total && at != chain.rend(); ++at) {
      const node& n = nodes_[static_cast<std::size_t>(*at)];
      const auto right = evaluate(n.right);
      if (!right) {
        return std::nullopt;
      }
      const bool adding = n.what == node::kind::add;
      // Checked before the arithmetic so nothing wraps: adding fails when the right operand
      // exceeds the room left below 2^64, and subtracting fails when it exceeds the total, as in
      // 0x10 - 0x20.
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

  // Only a name matching exactly one mapped module resolves, to that module's base; none and
  // several are distinct failures, and both carry the name.
  std::optional<std::uint64_t> evaluate_module(int index, const node& n) {
    const std::vector<const module*> found = map_.find(n.name);
    if (found.size() == 1) {
      modules_[static_cast<std::size_t>(index)] = found.front();
      return found.front()->base;
    }
    error_.name = n.name;
    if (found.empty()) {
      return fail(
          resolve_error::kind::module_not_mapped, n,
          concat({"module '", procfs::printable(n.name), "' is not mapped in the process"}));
    }
    std::string message = concat(
        {"'", procfs::printable(n.name), "' names ", std::to_string(found.size()), " modules:"});
    for (const module* m : found) {
      message.append(m == found.front() ? " " : ", ")
          .append(procfs::printable(m->name))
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
    // Width 0 means the pointer size comes from a module: the one the context node resolved to,
    // else the module containing the address, else the map's default.
    unsigned width = n.width;
    if (width == 0) {
      const module* context = n.context >= 0 ? modules_[static_cast<std::size_t>(n.context)]
                                             : map_.find_containing(*address);
      width = context != nullptr ? context->pointer_size : map_.default_pointer_size();
    }
    // Steps are numbered from 1, as the count of reads that succeeded plus one. Step and address
    // are stored before the read, so every failure below reports them.
    const auto step = static_cast<unsigned>(steps_.size() + 1);
    error_.step = step;
    error_.address = *address;
    const std::string where = concat({"step ", std::to_string(step), ": "});

    std::uint8_t bytes[8] = {};
    auto got = read_(*address, std::span<std::uint8_t>(bytes, width));
    // Three failures are told apart: the helper conversation itself failed, the read reported an
    // errno, or fewer than width bytes came back.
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
    // Bytes are assembled little-endian, highest byte first: width 4 with bytes 78 56 34 12 gives
    // 0x12345678.
    std::uint64_t value = 0;
    for (unsigned i = width; i > 0; --i) {
      value = value << 8 | bytes[i - 1];
    }
    // A zero pointer ends the chain as a failure and is not recorded as a step.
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
