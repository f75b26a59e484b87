#pragma once

// The ADDRESS operand of kxc's commands: an address expression as the client library reads it
// (client/address_expression.h: a number, "game.exe+0x10", pointer chains in [ ]). It is parsed
// with the command line, so a malformed one is a usage error, and resolved against the process
// when the command runs, so one that cannot be resolved now is a failure that names the step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bin/kxc/command.h"
#include "client/address_expression.h"
#include "client/modules.h"

namespace kx::kxc {

// Parses `text`; the message of a fault quotes the text and gives the offset of the fault.
base::result<client::address_expression, operand_error> parse_address_operand(
    std::string_view text);

// The address of an expression that needs neither memory nor modules (a number, or sums of
// numbers); nullopt for any other, or one that leaves the address space.
std::optional<std::uint64_t> constant_address(const client::address_expression& expression);

// A range of memory named by an address and a length: --from ADDRESS --length LENGTH, for the
// commands that otherwise work on the listed regions.
struct range_operand {
  client::address_expression start;
  std::uint64_t length = 0;
};
inline constexpr option_spec FROM_OPTION = {.name = "--from", .value_name = "ADDRESS"};
inline constexpr option_spec LENGTH_OPTION = {.name = "--length", .value_name = "LENGTH"};

// Whether `length` bytes from `address` lie within the address space.
bool range_fits(std::uint64_t address, std::uint64_t length);

// The length operand or option of a range: a byte count from 1, like 256, 0x100 or 4M.
base::result<std::uint64_t, operand_error> parse_range_length(std::string_view text);

// Which memory a command works on: the regions the helper lists (--large as kxc regions takes
// it), a PE image (--module NAME), or a range (--from ADDRESS --length LENGTH).
struct memory_choice {
  bool include_large = false;
  std::optional<std::string> module;
  std::optional<range_operand> range;
  bool listed() const { return !module && !range; }
};
inline constexpr option_spec MODULE_OPTION = {.name = "--module", .value_name = "NAME"};

// --module, --from and --length (which come together) and --large.
base::result<memory_choice, operand_error> parse_memory_choice(const command_line& line);

// Why an expression has no address now.
struct address_failure {
  std::string message;  // one line; empty when the conversation failed
  // Set when the conversation with the helper failed (not yet reported).
  std::optional<client::client_error> conversation;
};

// Resolves expressions in one process. The module map is read when an expression first needs it,
// and again when one names a module that is not in it, which may have been loaded since.
class address_resolver {
 public:
  address_resolver(client::helper& h, std::uint32_t pid, std::string_view proc_root);

  // The address and the pointers read on the way.
  base::result<client::resolution, address_failure> resolve(
      const client::address_expression& expression);
  // The same, with a failure reported on standard error; the exit status: EXIT_FAILED, or
  // EXIT_HELPER when the conversation failed.
  base::result<client::resolution, int> resolve_or_report(
      const client::address_expression& expression);
  // The range that `range` names in the process, or the exit status after the failure was
  // reported.
  base::result<client::region, int> resolve_range_or_report(const range_operand& range);
  // The module map, read if it has not been; nullopt when it cannot be read.
  base::result<const client::module_map*, address_failure> modules();

 private:
  base::result<void, address_failure> read_map();

  client::helper& helper_;
  std::uint32_t pid_;
  std::string proc_root_;
  std::optional<client::module_map> map_;
  const client::module_map no_modules_;  // for expressions that name no module
  client::memory_reader read_;
};

// The ranges that `choice` names in process `pid`: for a module its readable mappings, for a
// range that range, else the listed regions. `modules` is the module map when the caller has
// read it already. The exit status when there are none, after the failure was reported (a map
// that could not be read, a name of no module or of several, an address that cannot be
// resolved).
base::result<client::region_list, int> chosen_ranges(command_context& c, std::uint32_t pid,
                                                     const memory_choice& choice,
                                                     const client::module_map* modules);

}  // namespace kx::kxc
