// kxc help: the overview, or the help of one command.

#include "bin/kxc/command.h"
#include "bin/kxc/format.h"
#include "bin/kxc/registry.h"

namespace kx::kxc {
namespace {

struct help_args {
  const command_spec* topic = nullptr;  // nullptr: the overview
};

// Only the first operand is looked at. A name that find_command does not know becomes an
// operand_error naming it.
base::result<help_args, operand_error> parse_help(const command_line& line) {
  help_args args;
  if (!line.operands.empty()) {
    args.topic = find_command(line.operands[0]);
    if (args.topic == nullptr) {
      return operand_error{concat("unknown command '", line.operands[0], "'"), true};
    }
  }
  return args;
}

int run_help(command_context& c, const help_args& args) {
  // Either text is written, and help always ends with EXIT_DONE.
  c.out.write(args.topic != nullptr ? help_text(*args.topic) : overview_text());
  return EXIT_DONE;
}

constexpr operand_spec OPERANDS[] = {
    {.name = "COMMAND", .completes = completion::command, .optional = true}};

}  // namespace

// helper_use::none lets main run help without looking for or starting the helper.
extern const command_spec HELP_COMMAND = {
    .name = "help",
    .synopsis = "[COMMAND]",
    .summary = "this text, or the help of a command",
    .description = "Shows the overview of kxc, or the help of COMMAND.\n",
    .manual = "The overview, or the help of _COMMAND_.",
    .operands = OPERANDS,
    .helper = helper_use::none,
    .parse = parse_into<help_args, parse_help, run_help>,
};

// Builds a command_line holding the topic's name and parses it through HELP_COMMAND, so the result
// runs exactly as "kxc help NAME" would. Dereferencing the parse result relies on find_command
// knowing every registered name.
std::unique_ptr<parsed_command> make_help(const command_spec* topic) {
  command_line line;
  if (topic != nullptr) {
    line.operands.push_back(topic->name);
  }
  return *HELP_COMMAND.parse(line);  // the name of a command always parses
}

}  // namespace kx::kxc
