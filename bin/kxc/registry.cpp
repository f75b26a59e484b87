/*
 * Gathers the commands that command_list.h names into one array, in the list's order, and builds
 * help texts from their specs. These are the overview, with a line per command and per option
 * described apart, and each command's usage line and help. Lookup, the overview and the option
 * index all walk that one array, so a command added to command_list.h reaches each of them.
 */
#include "bin/kxc/registry.h"

#include <algorithm>

#include "bin/kxc/format.h"

namespace kx::kxc {

// Each KXC_COMMAND(name) in command_list.h becomes an extern declaration here.
#define KXC_COMMAND(name) extern const command_spec name;
#include "bin/kxc/command_list.h"
#undef KXC_COMMAND

namespace {

// The same list, included again with the macro taking each address, so the array follows the order
// of command_list.h.
constexpr const command_spec* COMMANDS[] = {
#define KXC_COMMAND(name) &(name),
#include "bin/kxc/command_list.h"
#undef KXC_COMMAND
};

// The overview's list of commands: each name and synopsis in a column this wide.
constexpr std::size_t COMMAND_COLUMN = 29;
// Its list of options: each option in a column this wide.
constexpr std::size_t OPTION_COLUMN = 16;

constexpr std::string_view OVERVIEW_HEAD = R"help(kxc: use the kx_linux_compat helper by hand.

usage: kxc [--helper PATH] [--trace] COMMAND [ARGS] [OPTIONS]

kx_linux_compat, the helper, serves a host application over pipes in a binary protocol: run by
hand it prints KXC1 and two bytes and waits. kxc starts it and speaks that protocol for you.

commands:
)help";

constexpr std::string_view OVERVIEW_HELPER_OPTION = R"help(
options:
  --helper PATH   the helper to start; default: kx_linux_compat installed beside kxc
)help";

// Ends with the exit statuses, which bin/kxc/exit_status.txt defines for the manual page too.
constexpr std::string_view OVERVIEW_TAIL =
    R"help(  -h, --help      help; after a command, the help of that command
  --trace         every request and reply, decoded and in hex, on standard error
  --version       the version of kxc and the protocol version of the helper

)help"
#include "bin/kxc/exit_status_help.inc"
    ;

std::string padded(std::string text, std::size_t width) {
  // Pads to width but always leaves at least one space. With width 16, a 5-character text becomes
  // 16 characters and a 20-character text becomes 21.
  text.resize(std::max(text.size() + 1, width), ' ');
  return text;
}

std::string operand_usage(const operand_spec& operand) {
  if (!operand.optional) {
    return std::string(operand.name);
  }
  // Only an optional operand shows repeats, as "[NAME...]"; a required one is its bare name.
  return concat("[", operand.name, operand.repeats ? "...]" : "]");
}

std::string option_usage(const option_spec& option) {
  return option.value_name.empty() ? std::string(option.name)
                                   : concat(option.name, " ", option.value_name);
}

}  // namespace

std::span<const command_spec* const> all_commands() { return COMMANDS; }

const command_spec* find_command(std::string_view name) {
  for (const command_spec* command : COMMANDS) {
    if (command->name == name) {
      return command;
    }
  }
  return nullptr;
}

std::string usage_of(const command_spec& command, bool described_apart) {
  std::vector<std::string> words;
  for (const operand_spec& operand : command.operands) {
    words.push_back(operand_usage(operand));
  }
  for (const option_spec& option : command.options) {
    // Left out here because the overview lists options with a description in a section of their
    // own.
    if (!described_apart && !option.description.empty()) {
      continue;
    }
    // An alternative joins the bracket before it. Scan's --text, then --utf16, gives "[--text |
    // --utf16]" instead of two brackets.
    if (option.alternative && !words.empty() && words.back().ends_with("]")) {
      words.back().pop_back();
      words.back() += concat(" | ", option_usage(option), "]");
    } else {
      words.push_back(concat("[", option_usage(option), "]"));
    }
  }
  std::string text;
  for (const std::string& word : words) {
    text += concat(text.empty() ? "" : " ", word);
  }
  return text;
}

std::string help_text(const command_spec& command) {
  const std::string usage = usage_of(command);
  return concat("usage: kxc ", command.name, usage.empty() ? "" : " ", usage, "\n\n",
                text_of(command.description));
}

std::string commands_taking(std::string_view option) {
  std::string names;
  for (const command_spec* command : COMMANDS) {
    const bool takes = std::any_of(command->options.begin(), command->options.end(),
                                   [&](const option_spec& o) { return o.name == option; });
    if (takes) {
      names += concat(names.empty() ? "" : ", ", command->name);
    }
  }
  return names;
}

std::vector<option_spec> options_described_apart() {
  std::vector<option_spec> found;
  for (const command_spec* command : COMMANDS) {
    for (const option_spec& option : command->options) {
      // Deduplicated by name, so the first command that takes an option supplies its spec.
      const bool known = std::any_of(found.begin(), found.end(),
                                     [&](const option_spec& o) { return o.name == option.name; });
      if (!option.description.empty() && !known) {
        found.push_back(option);
      }
    }
  }
  return found;
}

std::string overview_text() {
  std::string text(OVERVIEW_HEAD);
  for (const command_spec* command : COMMANDS) {
    const std::string name = command->synopsis.empty()
                                 ? std::string(command->name)
                                 : concat(command->name, " ", command->synopsis);
    text += concat("  ", padded(name, COMMAND_COLUMN), command->summary, "\n");
  }
  text += OVERVIEW_HELPER_OPTION;
  // Each option's usage padded to 16 columns, then its description and, in parentheses, the
  // commands that take it.
  for (const option_spec& option : options_described_apart()) {
    text += concat("  ", padded(option_usage(option), OPTION_COLUMN), option.description, " (",
                   commands_taking(option.name), ")\n");
  }
  text += OVERVIEW_TAIL;
  return text;
}

}  // namespace kx::kxc
