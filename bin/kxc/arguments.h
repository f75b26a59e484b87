#pragma once

// The command line of kxc, parsed over the commands' declarations: which command, its operands
// and options, and the options of kxc as a whole. Parsing does no input or output; a bad command
// line comes back as a one-line message.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bin/kxc/command.h"

namespace kx::kxc {

struct invocation {
  std::optional<std::string> helper_path;  // --helper
  bool trace = false;  // --trace: the conversation with the helper on standard error
  // The command to run: `help` for -h and --help, whatever else the line holds; nullptr for
  // --version.
  const command_spec* command = nullptr;
  command_line line;  // what the line gave the command
  std::unique_ptr<parsed_command> parsed;
};

struct usage_error {
  std::string message;  // one line, without "kxc: " and without a line break
};

// Parses the arguments after the program name. Options may come anywhere, before or after the
// command, until "--"; an option that takes a value takes it from "--name=value" or from the next
// argument.
base::result<invocation, usage_error> parse_arguments(std::span<const std::string_view> args);

// A process id in decimal, 1 to 4294967295, read as the helper reads the names in /proc: one
// leading "+" and leading zeros are allowed; nothing else (no "-", no spaces, no hex).
std::optional<std::uint32_t> parse_pid(std::string_view text);

// An address in hexadecimal, with or without "0x", as kxc regions and /proc/PID/maps show them.
std::optional<std::uint64_t> parse_address(std::string_view text);

// A count in decimal digits only, such as scan's --max.
std::optional<std::uint64_t> parse_count(std::string_view text);

// A byte count: decimal or "0x" hex, optionally followed by K, M or G (binary multiples).
std::optional<std::uint64_t> parse_length(std::string_view text);

}  // namespace kx::kxc
