// kxc prefix: the Wine prefix of a process, or why it has none that kxc can learn.

#include "bin/kxc/command.h"
#include "bin/kxc/text_lookup.h"

namespace kx::kxc {
namespace {

int run_prefix(command_context& c, const text_lookup_args& args) {
  return run_text_lookup(c, args, lookup_kind::prefix);
}

constexpr option_spec OPTIONS[] = {JSON_OPTION};
constexpr operand_spec OPERANDS[] = {PID_OPERAND};

}  // namespace

extern const command_spec PREFIX_COMMAND = {
    .name = "prefix",
    .synopsis = "PID",
    .summary = "the Wine prefix of a process",
    .description = R"help(
Prints the Wine prefix of process PID (the WINEPREFIX of its environment). Without one, kxc says
why: there is no such process, its environment may not be read, or it holds no WINEPREFIX. With
--json the prefix is null and "missing" gives the reason.

example:
  kxc prefix 4242
)help",
    .manual = R"help(
The Wine prefix of process _PID_.)help",
    .options = OPTIONS,
    .operands = OPERANDS,
    .parse = parse_into<text_lookup_args, parse_text_lookup, run_prefix>,
};

}  // namespace kx::kxc
