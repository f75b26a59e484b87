#include "bin/kxc/arguments.h"

#include <charconv>
#include <limits>

#include "bin/kxc/format.h"
#include "procfs/processes.h"

namespace kx::kxc {
namespace {

struct command_entry {
  command what;
  std::string_view name;
  std::size_t min_operands;
  std::size_t max_operands;
  std::string_view operands;  // for messages: "PID ADDRESS LENGTH"
  bool takes_json;
  bool takes_large;
  bool takes_output;
  bool takes_pattern;  // --text, --utf16, --max
  std::string_view help;
};

constexpr std::size_t MANY = std::numeric_limits<std::size_t>::max();

// Ends with the exit statuses, which bin/kxc/exit_status.txt defines for the manual page too.
constexpr std::string_view OVERVIEW = R"help(kxc: use the kx_linux_compat helper by hand.

usage: kxc [--helper PATH] [--trace] COMMAND [ARGS] [OPTIONS]

kx_linux_compat, the helper, serves a host application over pipes in a binary protocol: run by
hand it prints KXC1 and two bytes and waits. kxc starts it and speaks that protocol for you.

commands:
  status                       the helper, the game's processes, their prefix, log and regions
  processes                    the game's processes, each labelled
  regions PID [--large]        the memory regions the helper lists for a process
  prefix PID                   the Wine prefix of a process
  log PID                      the log file that a process holds open
  read PID ADDRESS LENGTH      read memory: a hex dump, or raw bytes with -o FILE
  dump PID DIR [--large]       every listed region of a process into files in DIR
  scan PID PATTERN             search the listed regions for bytes ('48 8b ?? 05') or text
  doctor [PID...]              why reads may fail, and how to fix each cause
  help [COMMAND]               this text, or the help of a command

options:
  --helper PATH   the helper to start; default: kx_linux_compat installed beside kxc
  --json          output for scripts (status, processes, regions, prefix, log, scan)
  -h, --help      help; after a command, the help of that command
  --trace         every request and reply, decoded and in hex, on standard error
  --version       the version of kxc and the protocol version of the helper

)help"
#include "bin/kxc/exit_status_help.inc"
    ;

constexpr command_entry COMMANDS[] = {
    {command::status, "status", 0, 0, "", true, false, false, false,
     R"help(usage: kxc status [--json]

Starts the helper and shows what a host application would see: the protocol version, whether
the helper holds CAP_SYS_PTRACE, and each game process found, with its Wine prefix, its log
file (or why it is missing), a summary of its memory regions (with those that are too large to
be listed) and a test read. Each process is labelled: matched by its command line or by its
process name, a launcher that only names the game in an argument, a zombie (exited, not yet
reaped), the one that holds the log, another user's, or in another pid namespace. With no game
running it says so and checks the helper on its own process instead. Exits with 1 when it finds
no game process, or none whose test read works ('kxc doctor' says why).

example:
  kxc status
)help"},
    {command::processes, "processes", 0, 0, "", true, false, false, false,
     R"help(usage: kxc processes [--json]

Lists the processes that the helper takes for the game's, with their state, how they matched,
their user, whether they hold the log file, and their command line. The helper reports at most
16; kxc says so when there are more, and which.

example:
  kxc processes --json
)help"},
    {command::regions, "regions", 1, 1, "PID", true, true, false, false,
     R"help(usage: kxc regions PID [--large] [--json]

Lists the memory regions of process PID that the helper offers for reading: readable, writable,
private, anonymous, and at most 16 MiB each (64 MiB with --large). Ends with what the size limit
leaves out, such as a heap that grew into one mapping over 64 MiB (kxc read still reads it).

example:
  kxc regions 4242 --large
)help"},
    {command::prefix, "prefix", 1, 1, "PID", true, false, false, false,
     R"help(usage: kxc prefix PID [--json]

Prints the Wine prefix of process PID (the WINEPREFIX of its environment). Without one, kxc says
why: there is no such process, its environment may not be read, or it holds no WINEPREFIX. With
--json the prefix is null and "missing" gives the reason.

example:
  kxc prefix 4242
)help"},
    {command::log, "log", 1, 1, "PID", true, false, false, false,
     R"help(usage: kxc log PID [--json]

Prints the path of the log file (a name ending in EE.log or ee.log) that process PID holds
open. Without one, kxc says why: there is no such process, its open files may not be read, or
none of them is a log. With --json the log is null and "missing" gives the reason.

example:
  tail -f "$(kxc log 4242)"
)help"},
    {command::read, "read", 3, 3, "PID ADDRESS LENGTH", false, false, true, false,
     R"help(usage: kxc read PID ADDRESS LENGTH [-o FILE]

Reads LENGTH bytes of the memory of process PID from ADDRESS and prints them as a hex dump, or
writes them raw into FILE with -o ("-o -" writes them raw to standard output). ADDRESS is
hexadecimal, with or without 0x. LENGTH is decimal or 0x hex, with an optional K, M or G.
In the hex dump a run of identical lines shows as its first line and a "*", as hexdump -C
shows it. A read that stops early keeps what was read and says where it stopped.

examples:
  kxc read 4242 0x7f3a12340000 256
  kxc read 4242 7f3a12340000 4M -o block.bin
)help"},
    {command::dump, "dump", 2, 2, "PID DIR", false, true, false, false,
     R"help(usage: kxc dump PID DIR [--large]

Reads every region that `kxc regions PID` lists into its own file in DIR, named START-END.bin in
hex, and writes index.tsv beside them. DIR is created (mode 0700); an existing DIR must be an
empty directory of yours that no one else may write to. Shows a progress bar when standard error
is a terminal and ends with a summary line, which counts the regions that could not be read whole
(index.tsv says which). A dump that fails before it has written anything leaves nothing behind.
Ctrl-C (or SIGTERM) stops it at once: index.tsv then lists what was written, the regions not
dumped whole marked "interrupted", and kxc exits with 128 + the signal (130 for Ctrl-C).

example:
  kxc dump 4242 /tmp/game-memory
)help"},
    {command::scan, "scan", 2, MANY, "PID PATTERN", true, true, false, true,
     R"help(usage: kxc scan PID PATTERN [--text | --utf16] [--max N] [--large] [--json]

Searches every region that `kxc regions PID` lists (--large as there) for PATTERN and prints
each match: its address, the region it lies in, its offset there and, when the pattern has
wildcards, the bytes that matched. PATTERN is hex bytes with ?? for any byte; quote it, since
the shell reads ? as a wildcard of its own. With --text PATTERN is text, searched as UTF-8;
with --utf16 as UTF-16LE, the way Windows programs hold strings. Matches that straddle two
reads are found. Stops after N matches (--max, default 100). Shows a progress bar when
standard error is a terminal and ends with a summary line.

examples:
  kxc scan 4242 '48 8b 05 ?? ?? ?? ??'
  kxc scan 4242 --utf16 'Soulframe' --max 10
)help"},
    {command::doctor, "doctor", 0, MANY, "[PID...]", false, false, false, false,
     R"help(usage: kxc doctor [PID...]

Explains why reads of the game's memory may fail, and how to fix each cause: the helper's
capabilities and its file's, the kernel's ptrace restrictions (Yama), a game of another user, a
game inside a container or another pid namespace. Checks each PID given, or else each game
process the helper finds (other users' games only by name: they are not yours to read), with a
test read, and says why a prefix or log cannot be learned.

example:
  kxc doctor
)help"},
    {command::help, "help", 0, 1, "[COMMAND]", false, false, false, false,
     R"help(usage: kxc help [COMMAND]

Shows the overview of kxc, or the help of COMMAND.
)help"},
};

const command_entry* find_command(std::string_view name) {
  for (const command_entry& entry : COMMANDS) {
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

const command_entry& spec_of(command c) {
  for (const command_entry& entry : COMMANDS) {
    if (entry.what == c) {
      return entry;
    }
  }
  return COMMANDS[std::size(COMMANDS) - 1];
}

usage_error fail(std::string_view message, const command_entry* entry) {
  usage_error e;
  e.message = message;
  e.message += entry != nullptr ? "; see 'kxc " : "; see 'kxc --help'";
  if (entry != nullptr) {
    e.message += entry->name;
    e.message += " --help'";
  }
  return e;
}

std::string quoted(std::string_view text) { return concat("'", text, "'"); }

template <typename T>
std::optional<T> parse_digits(std::string_view text, int base) {
  if (text.empty()) {
    return std::nullopt;
  }
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool starts_with_hex_prefix(std::string_view text) {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool is_digit_or_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The pattern and the match limit of kxc scan; the message of a fault.
std::optional<std::string> parse_scan(invocation& inv, std::span<const std::string_view> operands,
                                      bool text, bool utf16,
                                      std::optional<std::string_view> max_text) {
  if (text && utf16) {
    return "give --text or --utf16, not both";
  }
  if (max_text) {
    const auto max = parse_digits<std::uint64_t>(*max_text, 10);
    if (!max || *max == 0) {
      return concat("bad --max ", quoted(*max_text), " (a number of matches from 1)");
    }
    inv.max_matches = *max;
  }
  // Words after the pid make one pattern, as if they had been quoted together.
  std::string joined_words;
  for (const std::string_view word : operands.subspan(1)) {
    joined_words += concat(joined_words.empty() ? "" : " ", word);
  }
  auto pattern = text    ? text_pattern(joined_words)
                 : utf16 ? utf16_pattern(joined_words)
                         : parse_hex_pattern(joined_words);
  if (!pattern) {
    return concat("bad pattern ", quoted(printable(joined_words)), ": ", pattern.error());
  }
  inv.pattern = *std::move(pattern);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // The helper's own reading of a pid, as it reads the names in /proc; no process has pid 0.
  const auto pid = procfs::parse_pid(text);
  if (!pid || *pid == 0) {
    return std::nullopt;
  }
  return pid;
}

std::optional<std::uint64_t> parse_address(std::string_view text) {
  if (starts_with_hex_prefix(text)) {
    text.remove_prefix(2);
  }
  for (const char c : text) {
    if (!is_digit_or_hex(c)) {
      return std::nullopt;
    }
  }
  return parse_digits<std::uint64_t>(text, 16);
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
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
    for (const char c : text) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
    }
    value = parse_digits<std::uint64_t>(text, 10);
  }
  if (!value || *value > std::numeric_limits<std::uint64_t>::max() / unit) {
    return std::nullopt;
  }
  return *value * unit;
}

std::string_view help_text(std::optional<command> topic) {
  if (!topic || *topic == command::version) {
    return OVERVIEW;
  }
  return spec_of(*topic).help;
}

std::string_view command_name(command c) {
  if (c == command::version) {
    return "--version";
  }
  return spec_of(c).name;
}

base::result<invocation, usage_error> parse_arguments(std::span<const std::string_view> args) {
  invocation inv;
  const command_entry* entry = nullptr;
  std::vector<std::string_view> operands;
  bool options_ended = false;
  bool help = false;
  bool version = false;
  bool as_text = false;
  bool as_utf16 = false;
  std::optional<std::string_view> max_text;
  std::vector<std::string_view> given_options;  // to check against the command afterwards

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool is_option = !options_ended && arg.size() > 1 && arg[0] == '-';
    if (!is_option) {
      if (entry == nullptr) {
        entry = find_command(arg);
        if (entry == nullptr) {
          return fail(concat("unknown command ", quoted(arg)), nullptr);
        }
        inv.what = entry->what;
      } else {
        operands.push_back(arg);
      }
      continue;
    }
    // An option with a value takes it from "--name=value" or from the next argument.
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const auto take_value = [&]() -> std::optional<std::string_view> {
      if (value) {
        return value;
      }
      if (i + 1 < args.size()) {
        return args[++i];
      }
      return std::nullopt;
    };
    const bool takes_value =
        name == "--helper" || name == "-o" || name == "--output" || name == "--max";
    if (value && !takes_value) {
      return fail(concat("option ", quoted(name), " takes no value"), entry);
    }
    if (name == "--") {
      options_ended = true;
    } else if (name == "-h" || name == "--help") {
      help = true;
    } else if (name == "--version") {
      version = true;
    } else if (name == "--trace") {
      inv.trace = true;
    } else if (name == "--json" || name == "--large") {
      given_options.push_back(name);
      (name == "--json" ? inv.json : inv.include_large) = true;
    } else if (name == "--text" || name == "--utf16") {
      given_options.push_back(name);
      (name == "--text" ? as_text : as_utf16) = true;
    } else if (takes_value) {
      const auto v = take_value();
      if (!v || v->empty()) {
        return fail(concat("option ", quoted(name), " needs a value"), entry);
      }
      if (name == "--helper") {
        inv.helper_path = std::string(*v);
      } else if (name == "--max") {
        given_options.emplace_back("--max");
        max_text = *v;
      } else {
        given_options.emplace_back("-o");
        inv.output_file = std::string(*v);
      }
    } else {
      return fail(concat("unknown option ", quoted(arg)), entry);
    }
  }

  if (help) {
    inv.show_help = true;
    if (entry != nullptr) {
      inv.help_topic = entry->what;
    }
    inv.what = command::help;
    return inv;
  }
  if (version) {
    if (entry != nullptr) {
      return fail(concat("option '--version' does not apply to ", quoted(entry->name)), entry);
    }
    inv.what = command::version;
    return inv;
  }
  if (entry == nullptr) {
    return fail("no command given", nullptr);
  }

  for (const std::string_view option : given_options) {
    const bool allowed =
        (option == "--json" && entry->takes_json) || (option == "--large" && entry->takes_large) ||
        (option == "-o" && entry->takes_output) ||
        ((option == "--text" || option == "--utf16" || option == "--max") && entry->takes_pattern);
    if (!allowed) {
      std::string message = "option ";
      message += quoted(option);
      message += " does not apply to ";
      message += quoted(entry->name);
      return fail(message, entry);
    }
  }
  if (operands.size() < entry->min_operands) {
    std::string message = quoted(entry->name);
    message += " needs ";
    message += entry->operands;
    return fail(message, entry);
  }
  if (operands.size() > entry->max_operands) {
    return fail(concat("unexpected argument ", quoted(operands[entry->max_operands])), entry);
  }

  const auto pid_at = [&](std::size_t index) -> std::optional<std::uint32_t> {
    return parse_pid(operands[index]);
  };
  const auto bad_pid = [&](std::string_view text) {
    return fail(concat("bad process id ", quoted(text), " (a decimal number from 1 to 4294967295)"),
                entry);
  };

  switch (entry->what) {
    case command::help:
      inv.show_help = true;
      if (!operands.empty()) {
        const command_entry* topic = find_command(operands[0]);
        if (topic == nullptr) {
          return fail(concat("unknown command ", quoted(operands[0])), nullptr);
        }
        inv.help_topic = topic->what;
      }
      break;
    case command::regions:
    case command::prefix:
    case command::log:
    case command::read:
    case command::dump:
    case command::scan: {
      const auto pid = pid_at(0);
      if (!pid) {
        return bad_pid(operands[0]);
      }
      inv.pid = *pid;
      if (entry->what == command::read) {
        const auto address = parse_address(operands[1]);
        if (!address) {
          return fail(
              concat("bad address ", quoted(operands[1]), " (hexadecimal, like 0x7f3a12340000)"),
              entry);
        }
        const auto length = parse_length(operands[2]);
        if (!length || *length == 0) {
          return fail(concat("bad length ", quoted(operands[2]),
                             " (a byte count from 1, like 256, 0x100 or 4M)"),
                      entry);
        }
        if (*length - 1 > std::numeric_limits<std::uint64_t>::max() - *address) {
          return fail("the range runs past the end of the address space", entry);
        }
        inv.address = *address;
        inv.length = *length;
      }
      if (entry->what == command::dump) {
        inv.directory = std::string(operands[1]);
      }
      if (entry->what == command::scan) {
        if (auto error = parse_scan(inv, operands, as_text, as_utf16, max_text)) {
          return fail(*error, entry);
        }
      }
      break;
    }
    case command::doctor:
      for (const std::string_view text : operands) {
        const auto pid = parse_pid(text);
        if (!pid) {
          return bad_pid(text);
        }
        inv.extra_pids.push_back(*pid);
      }
      break;
    case command::status:
    case command::processes:
    case command::version:
      break;
  }
  return inv;
}

}  // namespace kx::kxc
