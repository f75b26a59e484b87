/*
 * Lookups over command_line's options, where has reports any occurrence and value reports the last
 * one given. Also text_of for declaration texts, and parse_pid_operand, which turns a refused
 * process id into the message a command reports.
 */
#include "bin/kxc/command.h"

#include "bin/kxc/arguments.h"
#include "bin/kxc/format.h"

namespace kx::kxc {

bool command_line::has(std::string_view option) const {
  for (const auto& [name, value] : options) {
    if (name == option) {
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> command_line::value(std::string_view option) const {
  std::optional<std::string_view> last;
  for (const auto& [name, value] : options) {
    if (name == option) {
      // Scanning continues past a match, so "--output=a -o b" (both stored as "-o") yields "b".
      last = value;
    }
  }
  return last;
}

std::string_view text_of(std::string_view text) {
  if (text.starts_with('\n')) {
    text.remove_prefix(1);
  }
  return text;
}

base::result<std::uint32_t, operand_error> parse_pid_operand(std::string_view text) {
  const auto pid = parse_pid(text);
  if (!pid) {
    return operand_error{
        concat("bad process id '", text, "' (a decimal number from 1 to 4294967295)")};
  }
  return *pid;
}

}  // namespace kx::kxc
