#pragma once

// The commands of kxc, as command_list.h registers them, and the texts made from their
// declarations: the overview, each command's usage line and help.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/kxc/command.h"

namespace kx::kxc {

// Every command, in the order of the overview.
std::span<const command_spec* const> all_commands();

// The command of that name; nullptr when there is none.
const command_spec* find_command(std::string_view name);

// What follows "kxc NAME" in the usage line: the operands, then each option in brackets, "PID
// [--large] [--json]". With `described_apart` false, options described apart are left out.
std::string usage_of(const command_spec& command, bool described_apart = true);

// The help of one command: its usage line and its description.
std::string help_text(const command_spec& command);

// The help of kxc as a whole: what it is, its commands, its options and its exit statuses.
std::string overview_text();

// The commands that take `option`, by name: "status, processes, regions".
std::string commands_taking(std::string_view option);

// The options described apart from the commands, each once, in the order the commands take them.
std::vector<option_spec> options_described_apart();

// `kxc help` for `topic`, or for kxc as a whole when it is nullptr: `kxc COMMAND --help` and
// `kxc --help` are that.
std::unique_ptr<parsed_command> make_help(const command_spec* topic);

}  // namespace kx::kxc
