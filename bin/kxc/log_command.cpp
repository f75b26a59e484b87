// kxc log: the log file that a process holds open, or why kxc can name none.

#include "bin/kxc/command.h"
#include "bin/kxc/text_lookup.h"

namespace kx::kxc {
namespace {

// The lookup, its output and its exit status all come from run_text_lookup with lookup_kind::log.
// Parsing is shared too, through parse_text_lookup.
int run_log(command_context& c, const text_lookup_args& args) {
  return run_text_lookup(c, args, lookup_kind::log);
}

// The shared JSON_OPTION and PID_OPERAND specs make --json and PID behave here as they do in other
// commands.
constexpr option_spec OPTIONS[] = {JSON_OPTION};
constexpr operand_spec OPERANDS[] = {PID_OPERAND};

}  // namespace

extern const command_spec LOG_COMMAND = {
    .name = "log",
    .synopsis = "PID",
    .summary = "the log file that a process holds open",
    .description = R"help(
Prints the path of the log file (a name ending in EE.log or ee.log) that process PID holds
open. Without one, kxc says why: there is no such process, its open files may not be read, or
none of them is a log. With --json the log is null and "missing" gives the reason.

example:
  tail -f "$(kxc log 4242)"
)help",
    .manual = R"help(
The log file that process _PID_ holds open.)help",
    .options = OPTIONS,
    .operands = OPERANDS,
    .parse = parse_into<text_lookup_args, parse_text_lookup, run_log>,
};

}  // namespace kx::kxc
