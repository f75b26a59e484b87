#pragma once

// The command line of kxc: which command, its operands and options. Parsing does no input or
// output; a bad command line comes back as a one-line message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bin/kxc/pattern.h"

namespace kx::kxc {

enum class command {
  status,
  processes,
  regions,
  prefix,
  log,
  read,
  dump,
  scan,
  doctor,
  help,
  version
};

// How many matches kxc scan prints unless --max says otherwise.
inline constexpr std::uint64_t DEFAULT_MAX_MATCHES = 100;

struct invocation {
  kx::kxc::command what = command::help;
  // --help after a command, or `kxc help COMMAND`: show that command's help and do nothing else.
  bool show_help = false;
  std::optional<command> help_topic;  // for `kxc help COMMAND`; none: the overview
  std::optional<std::string> helper_path;
  bool trace = false;  // --trace: the conversation with the helper on standard error
  bool json = false;
  bool include_large = false;
  std::optional<std::string> output_file;  // read -o; "-" is standard output
  std::uint32_t pid = 0;
  std::uint64_t address = 0;
  std::uint64_t length = 0;
  std::string directory;
  std::vector<std::uint32_t> extra_pids;  // doctor's optional operands
  byte_pattern pattern;                   // scan: what to look for
  std::uint64_t max_matches = DEFAULT_MAX_MATCHES;
};

struct usage_error {
  std::string message;  // one line, without "kxc: " and without a line break
};

// Parses the arguments after the program name.
base::result<invocation, usage_error> parse_arguments(std::span<const std::string_view> args);

// A process id in decimal, 1 to 4294967295, read as the helper reads the names in /proc: one
// leading "+" and leading zeros are allowed; nothing else (no "-", no spaces, no hex).
std::optional<std::uint32_t> parse_pid(std::string_view text);

// An address in hexadecimal, with or without "0x", as kxc regions and /proc/PID/maps show them.
std::optional<std::uint64_t> parse_address(std::string_view text);

// A byte count: decimal or "0x" hex, optionally followed by K, M or G (binary multiples).
std::optional<std::uint64_t> parse_length(std::string_view text);

// The help text of one command, or of kxc as a whole.
std::string_view help_text(std::optional<command> topic);

// The name a person types for a command.
std::string_view command_name(command c);

}  // namespace kx::kxc
