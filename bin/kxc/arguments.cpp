/*
 * Turns kxc's argument list into an invocation in stages. First, scan_arguments walks the
 * arguments once: the first operand picks the command, and each option goes either into kxc's own
 * fields or into the command line. Next, parse_arguments settles help and version, and
 * check_against matches the option names and operand count to the command's declarations. Finally,
 * the command's own parse builds the command that will run. Every failure becomes a one-line
 * usage_error from fail, ending with a pointer to the help that fits it.
 */
#include "bin/kxc/arguments.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "bin/kxc/format.h"
#include "bin/kxc/registry.h"
#include "procfs/processes.h"

namespace kx::kxc {
namespace {

std::string quoted(std::string_view text) { return concat("'", text, "'"); }

// The pointer names the command's help once a command is known. So "--lage regions 1" points at
// 'kxc --help', but "regions 1 --lage" points at 'kxc regions --help'.
usage_error fail(std::string_view message, const command_spec* command) {
  usage_error e;
  e.message = message;
  e.message += command != nullptr ? concat("; see 'kxc ", command->name, " --help'")
                                  : std::string("; see 'kxc --help'");
  return e;
}

// The option that `spelling` names in any command's declarations; nullptr when none does. Any,
// since options may come before the command that takes them.
const option_spec* find_option(std::string_view spelling) {
  // The first match in all_commands() order wins. The declarations test requires every command
  // that declares a spelling to agree on whether it takes a value and on its alias, so which
  // command's spec is found does not change scanning.
  for (const command_spec* command : all_commands()) {
    for (const option_spec& option : command->options) {
      if (option.name == spelling || (!option.alias.empty() && option.alias == spelling)) {
        return &option;
      }
    }
  }
  return nullptr;
}

bool takes_option(const command_spec& command, std::string_view name) {
  return std::any_of(command.options.begin(), command.options.end(),
                     [&](const option_spec& o) { return o.name == name; });
}

// What one pass over the arguments finds, before it is checked against the command.
struct line_scan {
  const command_spec* command = nullptr;
  bool help = false;
  bool version = false;
};

// Takes the arguments apart: options of kxc into `inv`, the first operand as the command, the
// other operands and the commands' options into inv.line.
std::optional<usage_error> scan_arguments(std::span<const std::string_view> args, invocation& inv,
                                          line_scan& found) {
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" is never an option because of the size check. After "--", every argument is an
    // operand, even one starting with a dash.
    const bool is_option = !options_ended && arg.size() > 1 && arg[0] == '-';
    if (!is_option) {
      // Only the first operand names the command; later operands, even command names, go to the
      // command.
      if (found.command == nullptr) {
        found.command = find_command(arg);
        if (found.command == nullptr) {
          return fail(concat("unknown command ", quoted(arg)), nullptr);
        }
      } else {
        inv.line.operands.push_back(arg);
      }
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only a long option is split at '='. A short "-o=x" is looked up whole, finds nothing and
    // fails as an unknown option.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const option_spec* option = find_option(name);
    // --helper belongs to kxc itself and is in no command's declarations, so it is named here
    // explicitly.
    const bool takes_value =
        name == "--helper" || (option != nullptr && !option->value_name.empty());
    if (value && !takes_value) {
      return fail(concat("option ", quoted(name), " takes no value"), found.command);
    }
    // The next argument is taken as the value whatever it looks like, so "-o -" gives "-". If no
    // argument is left, value stays empty and is reported below as missing.
    if (takes_value && !value && i + 1 < args.size()) {
      value = args[++i];
    }
    if (name == "--") {
      options_ended = true;
    } else if (name == "-h" || name == "--help") {
      found.help = true;
    } else if (name == "--version") {
      found.version = true;
    } else if (name == "--trace") {
      inv.trace = true;
    } else if (takes_value && (!value || value->empty())) {
      return fail(concat("option ", quoted(name), " needs a value"), found.command);
    } else if (name == "--helper") {
      inv.helper_path = std::string(*value);
    } else if (option != nullptr) {
      // Stored under the declared name, so "--output=a" is kept as "-o". A switch gets the empty
      // string.
      inv.line.options.emplace_back(option->name, value.value_or(""));
    } else {
      return fail(concat("unknown option ", quoted(arg)), found.command);
    }
  }
  return std::nullopt;
}

// Whether the command takes the options and as many operands as the line gives it.
std::optional<usage_error> check_against(const command_spec& command, const command_line& line) {
  // Scanning accepted any option some command declares; here each one must belong to this command.
  for (const auto& [option, value] : line.options) {
    if (!takes_option(command, option)) {
      return fail(concat("option ", quoted(option), " does not apply to ", quoted(command.name)),
                  &command);
    }
  }
  std::string needed;
  // With no repeating operand, the maximum is the number declared. Any repeating operand lifts the
  // limit entirely.
  std::size_t most = command.operands.size();
  for (const operand_spec& operand : command.operands) {
    if (!operand.optional) {
      needed += concat(needed.empty() ? "" : " ", operand.name);
    }
    if (operand.repeats) {
      most = std::numeric_limits<std::size_t>::max();
    }
  }
  // For read (PID ADDRESS LENGTH, none optional), "read 1 2" gives 2 < 3. The message then lists
  // every required operand, "'read' needs PID ADDRESS LENGTH", not just the missing one.
  const auto least =
      static_cast<std::size_t>(std::count_if(command.operands.begin(), command.operands.end(),
                                             [](const operand_spec& o) { return !o.optional; }));
  if (line.operands.size() < least) {
    return fail(concat(quoted(command.name), " needs ", needed), &command);
  }
  if (line.operands.size() > most) {
    // line.operands[most] is the first surplus operand. Status declares none, so most is 0 and
    // "status x" names 'x'.
    return fail(concat("unexpected argument ", quoted(line.operands[most])), &command);
  }
  return std::nullopt;
}

template <typename T>
std::optional<T> parse_digits(std::string_view text, int base) {
  if (text.empty()) {
    return std::nullopt;
  }
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed. A value too big for T comes back as an error from from_chars,
  // so "10000000000000000" in hex (2^64) gives nullopt.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool starts_with_hex_prefix(std::string_view text) {
  // The size check leaves a bare "0x" unstripped, so its 'x' later fails the hex-digit check.
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool is_digit_or_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // The helper's own reading of a pid, as it reads the names in /proc; no process has pid 0.
  const auto pid = procfs::parse_pid(text);
  // Zero is refused on top of the helper's reading, so both "0" and "+0" fail here.
  if (!pid || *pid == 0) {
    return std::nullopt;
  }
  return pid;
}

std::optional<std::uint64_t> parse_address(std::string_view text) {
  if (starts_with_hex_prefix(text)) {
    text.remove_prefix(2);
  }
  // After the prefix goes, every character must be a hex digit, so "0x-1" and "1 " fail. An empty
  // remainder falls through to parse_digits, which refuses it.
  for (const char c : text) {
    if (!is_digit_or_hex(c)) {
      return std::nullopt;
    }
  }
  return parse_digits<std::uint64_t>(text, 16);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  return parse_digits<std::uint64_t>(text, 10);
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    // Only the last character can be a unit. In "4KB" it is 'B', so unit stays 1 and the 'K' then
    // fails the digit check.
    switch (text.back()) {
      case 'K':
      case 'k':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = std::uint64_t{1} << 30;
        break;
      default:
        break;
    }
  }
  // "0x10K": unit 1024, text "0x10", hex value 16, result 16384. A bare "K" leaves empty text,
  // which parse_digits refuses.
  if (unit != 1) {
    text.remove_suffix(1);
  }
  std::optional<std::uint64_t> value;
  if (starts_with_hex_prefix(text)) {
    text.remove_prefix(2);
    for (const char c : text) {
      if (!is_digit_or_hex(c)) {
        return std::nullopt;
      }
    }
    value = parse_digits<std::uint64_t>(text, 16);
  } else {
    // The decimal branch accepts digits only, so "1.5M" and "+1" are refused before from_chars
    // sees them.
    for (const char c : text) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
    }
    value = parse_digits<std::uint64_t>(text, 10);
  }
  // Division keeps the product from wrapping. For G, max / 2^30 is 2^34 - 1, so "17179869184G"
  // (2^34) is refused.
  if (!value || *value > std::numeric_limits<std::uint64_t>::max() / unit) {
    return std::nullopt;
  }
  return *value * unit;
}

base::result<invocation, usage_error> parse_arguments(std::span<const std::string_view> args) {
  invocation inv;
  line_scan found;
  if (auto error = scan_arguments(args, inv, found)) {
    return *std::move(error);
  }
  // Help wins over everything else on the line, even a bad operand.
  if (found.help) {
    // The command and operand checks are skipped, so "-h dump notapid" never reaches dump's parse.
    // make_help takes the command seen on the line as the topic, or nullptr for the overview.
    inv.command = find_command("help");
    inv.parsed = make_help(found.command);
    return inv;
  }
  // --version is valid only alone. inv.command stays nullptr, which marks the invocation as a
  // version request.
  if (found.version) {
    if (found.command != nullptr) {
      return fail(concat("option '--version' does not apply to ", quoted(found.command->name)),
                  found.command);
    }
    return inv;
  }
  if (found.command == nullptr) {
    return fail("no command given", nullptr);
  }
  if (auto error = check_against(*found.command, inv.line)) {
    return *std::move(error);
  }
  auto parsed = found.command->parse(inv.line);
  if (!parsed) {
    // The command's parse decides, through see_overview, whether the pointer names the overview or
    // the command's own help.
    return fail(parsed.error().message, parsed.error().see_overview ? nullptr : found.command);
  }
  inv.command = found.command;
  inv.parsed = *std::move(parsed);
  return inv;
}

}  // namespace kx::kxc
