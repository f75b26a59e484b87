#pragma once

// Addresses as people write them: a number, a module and an offset, and pointer chains.
//
//   7ff6a1230000                      a number: hexadecimal, with or without "0x"
//   soulframe.x64.exe+0x16A           a module's base plus an offset
//   kernel32+10                       the same without the extension; names ignore case
//   [[game.exe+0x2F10]+0x18]+0x40     [ ] reads a pointer at the address inside it
//   u32[game.exe+0x2F10]+0x18         ... of an explicit width: u32[ ] or u64[ ]
//   "my game.exe"+0x10                a name in double quotes: any name, spaces and all
//
// Terms are joined with "+" and "-"; spaces between tokens are allowed. Every number is
// hexadecimal, so a bare word of hexadecimal digits ("add", "cafe") is a number, and a module of
// such a name needs the quotes. A module name is otherwise any run of characters but spaces,
// "+", "-", "[", "]" and '"'.
//
// A pointer that [ ] reads is as wide as the pointers of the module named inside the brackets
// (the first one, reading from the left, nested brackets included); without one, as those of the
// module that holds the address being read; outside every module, as those of the process's
// executable (module_map::default_pointer_size()). So the same chain reads 4-byte pointers in a
// 32-bit game and 8-byte ones in a 64-bit game.
//
// An expression is parsed once and resolved as often as needed, for example once per interval
// to follow an object that the game moves.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/client_error.h"
#include "client/modules.h"

namespace kx::client {

// Why a text is not an address expression: a one-line message and the byte offset in the text
// where the problem lies (the text's length when it ended too soon).
struct expression_syntax_error {
  std::string message;  // "expected ']' to close the '[' at offset 0"
  std::size_t position = 0;
};

class address_expression {
 public:
  // Parses `text`.
  static base::result<address_expression, expression_syntax_error> parse(std::string_view text);

  const std::string& text() const { return text_; }
  // Whether resolving it reads memory (it holds [ ]) or needs the module map (it names a
  // module, or holds [ ] whose pointer size the map tells); a plain number needs neither.
  bool reads_memory() const;
  bool needs_module_map() const;

  // One node of the parsed tree; for the resolver.
  struct node {
    enum class kind { number, module, dereference, add, subtract };
    kind what = kind::number;
    std::uint64_t value = 0;   // number
    std::string name;          // module
    unsigned width = 0;        // dereference: 4 or 8, or 0 for the pointer size of the context
    std::size_t position = 0;  // where the node starts in the text
    int left = -1;             // dereference: the address; add, subtract: the left operand
    int right = -1;            // add, subtract: the right operand
    int context = -1;          // dereference: the first module node inside it, or -1
  };
  const std::vector<node>& nodes() const { return nodes_; }
  int root() const { return root_; }

 private:
  friend class expression_parser;
  std::string text_;
  std::vector<node> nodes_;
  int root_ = -1;
};

// One pointer read while resolving: `width` bytes at `address` gave `value`.
struct resolved_step {
  std::uint64_t address = 0;
  unsigned width = 0;
  std::uint64_t value = 0;
};

struct resolution {
  std::uint64_t address = 0;
  std::vector<resolved_step> steps;  // in the order they were read, innermost first
};

// Why an expression has no address now.
struct resolve_error {
  enum class kind {
    module_not_mapped,   // `name` names no module of the process
    module_ambiguous,    // `name` names several (a 32-bit and a 64-bit ntdll.dll, say)
    pointer_unreadable,  // reading step `step`'s pointer at `address` failed (`error_number`,
                         // 0 when only part of it could be read)
    null_pointer,        // step `step`'s pointer at `address` is 0
    out_of_range,        // adding or subtracting left the 64-bit address space
    conversation,        // the conversation with the helper failed: `conversation`
  };
  kind what = kind::module_not_mapped;
  unsigned step = 0;  // 1-based, counted in the order of reading; for the pointer kinds
  std::uint64_t address = 0;
  std::uint32_t error_number = 0;
  std::string name;
  std::size_t position = 0;  // where in the text the failing term starts
  // One line: "step 2: cannot read the 8-byte pointer at 0x1c0001248: EFAULT (Bad address)".
  std::string message;
  client_error conversation;         // only with kind::conversation
  std::vector<resolved_step> steps;  // the pointers read before the failure
};

// Resolves `expression` against the modules of `map` and the memory that `read` reads.
base::result<resolution, resolve_error> resolve(const address_expression& expression,
                                                const module_map& map, const memory_reader& read);

}  // namespace kx::client
