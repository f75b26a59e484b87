#pragma once

// kxc prefix and kxc log: one text that the helper looks up about one process, and, when it has
// none, why, as kxc finds it in /proc with the user's own rights.

#include <cstdint>

#include "bin/kxc/command.h"
#include "bin/kxc/findings.h"

namespace kx::kxc {

struct text_lookup_args {
  std::uint32_t pid = 0;
  bool json = false;
};

// The PID operand and --json.
base::result<text_lookup_args, operand_error> parse_text_lookup(const command_line& line);

// Asks the helper for the text, explains its absence, and prints it: the text, or with --json
// {"pid":..,"prefix" or "log":..,"missing":..}; a missing one on standard error.
int run_text_lookup(command_context& c, const text_lookup_args& args, lookup_kind what);

}  // namespace kx::kxc
