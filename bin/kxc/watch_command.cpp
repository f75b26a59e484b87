// kxc watch: a value in a process's memory, read at an interval, with a line each time it
// changes.

#include <time.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "bin/kxc/address_operand.h"
#include "bin/kxc/arguments.h"
#include "bin/kxc/command.h"
#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"
#include "bin/kxc/interrupt_watch.h"
#include "bin/kxc/json.h"
#include "client/typed_value.h"

namespace kx::kxc {
namespace {

constexpr std::uint64_t DEFAULT_INTERVAL_MS = 200;
constexpr std::uint64_t MAX_INTERVAL_MS = 3'600'000;

struct watch_args {
  std::uint32_t pid = 0;
  client::address_expression expression;
  client::value_type type;
  std::chrono::milliseconds interval{DEFAULT_INTERVAL_MS};
  std::optional<std::uint64_t> count;  // --count: stop after this many changes
  bool json = false;                   // --json: a JSON object per line
};

// What one look at the value found: the value at its address, or why there is none.
struct sample {
  std::optional<std::uint64_t> address;
  std::string text;       // the value, or "(why there is none)"
  bool readable = false;  // whether `text` is the value
  bool gone = false;      // the process has exited: no later look can find the value
  bool operator==(const sample&) const = default;
};

// "06:20:01.123" in local time for people; "2026-12-13T06:20:01.123Z" for scripts.
std::string timestamp(bool utc) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  tm broken_down{};
  if (utc) {
    ::gmtime_r(&seconds, &broken_down);
  } else {
    ::localtime_r(&seconds, &broken_down);
  }
  char text[32];
  const std::size_t n =
      std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &broken_down);
  std::string out(text, n);
  const std::string ms = std::to_string(millis);
  return concat(out, ".", std::string(3 - ms.size(), '0'), ms, utc ? "Z" : "");
}

class watcher {
 public:
  watcher(command_context& c, const watch_args& args)
      : args_(args), resolver_(*c.helper, args.pid, c.proc_root) {}

  address_resolver& resolver() { return resolver_; }

  // A look at the value now; a failed conversation is an error.
  base::result<sample, client::client_error> look(client::helper& h) {
    auto found = find_value(h);
    if (found && !found->readable) {
      // Whatever the reason given, a process that has gone (or is a zombie) ends the watch: its
      // pid may be another process's by the next look.
      std::uint8_t byte = 0;
      const auto probe = h.read_memory(args_.pid, 0, std::span(&byte, 1));
      if (!probe) {
        return probe.error();
      }
      found->gone = probe->error_number == static_cast<std::uint32_t>(ESRCH);
    }
    return found;
  }

 private:
  base::result<sample, client::client_error> find_value(client::helper& h) {
    auto resolved = resolver_.resolve(args_.expression);
    if (!resolved) {
      if (resolved.error().conversation) {
        return *resolved.error().conversation;
      }
      return sample{std::nullopt, resolved.error().message, false};
    }
    const std::uint64_t address = resolved->address;
    auto pointer_size = pointer_size_at(address);
    if (!pointer_size) {
      return std::move(pointer_size).error();
    }
    const auto reading = client::read_value(client::reader_for(h, args_.pid), address,
                                            client::value_size(args_.type, *pointer_size));
    if (!reading) {
      return reading.error();
    }
    if (!reading->ok()) {
      return sample{address,
                    concat("cannot read ", format_address(address), ": ",
                           *reading->error_number == 0 ? std::string("only part of it is readable")
                                                       : describe_errno(*reading->error_number)),
                    false};
    }
    return sample{address, client::format_value(args_.type, reading->bytes), true};
  }

  // A ptr is as wide as the pointers of the module that holds it, or of the executable.
  base::result<unsigned, client::client_error> pointer_size_at(std::uint64_t address) {
    if (args_.type.what != client::value_type::kind::ptr) {
      return 8U;
    }
    auto map = resolver_.modules();
    if (!map) {
      if (map.error().conversation) {
        return *map.error().conversation;
      }
      return 8U;
    }
    const client::module* m = (*map)->find_containing(address);
    return m != nullptr ? m->pointer_size : (*map)->default_pointer_size();
  }

  const watch_args& args_;
  address_resolver resolver_;
};

// The value, or "(why there is none)".
// The reason may quote the expression and module names: made safe for a terminal.
std::string shown(const sample& s) {
  return s.readable ? s.text : concat("(", printable(s.text), ")");
}

std::string first_line(const watch_args& args, const sample& first) {
  return concat(timestamp(false), "  ", printable(args.expression.text()), " (",
                client::value_type_name(args.type), ")",
                first.address ? concat(" at ", format_address(*first.address)) : std::string(),
                ": ", shown(first), "\n");
}

std::string change_line(const sample& before, const sample& now) {
  std::string line = concat(timestamp(false), "  ", shown(before), " \u2192 ", shown(now));
  if (now.address && now.address != before.address) {
    line += concat(" at ", format_address(*now.address));
  }
  return line + "\n";
}

// A look as the fields of a JSON object: "address" (null when the expression has none now), and
// "value" or, when there is none, "reason".
void json_sample(json_writer& json, const sample& s) {
  json.key("address");
  if (s.address) {
    json.number(*s.address);
  } else {
    json.null();
  }
  json.key(s.readable ? "value" : "reason").string(s.text);
}

// One line for scripts: the first look names the expression and type, each change adds what
// the value was before.
std::string json_line(const watch_args& args, const sample& now, const sample* before) {
  json_writer json;
  json.begin_object().key("time").string(timestamp(true));
  if (before == nullptr) {
    json.key("expression").string(args.expression.text());
    json.key("type").string(client::value_type_name(args.type));
  }
  json_sample(json, now);
  if (before != nullptr) {
    json.key("before").begin_object();
    json_sample(json, *before);
    json.end_object();
  }
  json.end_object();
  return json.finish();
}

// Sleeps for `interval`, or until a signal came; whether one came.
bool sleep_unless_interrupted(const interrupt_watch& interrupt,
                              std::chrono::milliseconds interval) {
  const auto until = std::chrono::steady_clock::now() + interval;
  while (interrupt.signal() == 0) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) {
      return false;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return true;
}

// The status for a conversation that failed: ended by Ctrl-C, or by the helper.
int ended(client::helper& h, const interrupt_watch& interrupt, const client::client_error& error) {
  if (interrupt.signal() != 0) {
    return 128 + interrupt.signal();
  }
  return report_conversation_failure(h, error, "ReadMemory");
}

int run_watch(command_context& c, const watch_args& args) {
  client::helper& h = *c.helper;
  // Ctrl-C ends the helper instead of kxc, and the watch ends with 128 + the signal.
  const interrupt_watch interrupt(h.pid());
  watcher w(c, args);
  // The first look must find the value: an expression that cannot be resolved now is an error.
  if (const auto resolved = w.resolver().resolve_or_report(args.expression); !resolved) {
    return interrupt.signal() != 0 ? 128 + interrupt.signal() : resolved.error();
  }
  auto previous = w.look(h);
  if (!previous) {
    return ended(h, interrupt, previous.error());
  }
  if (previous->gone) {
    print_error(
        concat("process ", std::to_string(args.pid), " is gone: ", printable(previous->text)));
    return EXIT_FAILED;
  }
  c.out.write(args.json ? json_line(args, *previous, nullptr) : first_line(args, *previous));
  std::uint64_t changes = 0;
  while (!args.count || changes < *args.count) {
    if (!c.out.flush()) {
      return EXIT_FAILED;
    }
    if (sleep_unless_interrupted(interrupt, args.interval)) {
      return 128 + interrupt.signal();
    }
    auto now = w.look(h);
    if (!now) {
      return ended(h, interrupt, now.error());
    }
    if (*now != *previous) {
      c.out.write(args.json ? json_line(args, *now, &*previous) : change_line(*previous, *now));
      ++changes;
      previous = std::move(now);
    }
    if (previous->gone) {
      static_cast<void>(c.out.flush());  // the message follows the last line either way
      print_error(concat("process ", std::to_string(args.pid), " has exited; the watch ends"));
      return EXIT_FAILED;
    }
  }
  return EXIT_DONE;
}

base::result<watch_args, operand_error> parse_watch(const command_line& line) {
  const auto pid = parse_pid_operand(line.operands[0]);
  if (!pid) {
    return pid.error();
  }
  auto expression = parse_address_operand(line.operands[1]);
  if (!expression) {
    return expression.error();
  }
  watch_args args;
  args.pid = *pid;
  args.expression = *std::move(expression);
  args.json = line.has("--json");
  if (const auto type = line.value("--type")) {
    const auto parsed = client::parse_value_type(*type);
    if (!parsed) {
      return operand_error{concat("bad --type '", *type,
                                  "' (u8, u16, u32, i32, u64, i64, f32, f64, ptr or bytes:N)")};
    }
    args.type = *parsed;
  }
  if (const auto interval = line.value("--interval")) {
    const auto ms = parse_count(*interval);
    if (!ms || *ms == 0 || *ms > MAX_INTERVAL_MS) {
      return operand_error{
          concat("bad --interval '", *interval, "' (milliseconds, from 1 to 3600000)")};
    }
    args.interval = std::chrono::milliseconds(*ms);
  }
  if (const auto count = line.value("--count")) {
    const auto n = parse_count(*count);
    if (!n || *n == 0) {
      return operand_error{concat("bad --count '", *count, "' (a number of changes from 1)")};
    }
    args.count = *n;
  }
  return args;
}

constexpr option_spec OPTIONS[] = {{.name = "--type",
                                    .value_name = "TYPE",
                                    .value_words = "u8 u16 u32 i32 u64 i64 f32 f64 ptr bytes:"},
                                   {.name = "--interval", .value_name = "MS"},
                                   {.name = "--count", .value_name = "N"},
                                   JSON_OPTION};
constexpr operand_spec OPERANDS[] = {PID_OPERAND, {.name = "EXPR"}};

}  // namespace

extern const command_spec WATCH_COMMAND = {
    .name = "watch",
    .synopsis = "PID EXPR [--type TYPE] [--interval MS] [--count N]",
    .summary = "a value in memory, with a line each time it changes",
    .description = R"help(
Reads the value at EXPR in process PID every MS milliseconds (200 by default) and prints a
line, with the time, when it changes: old -> new, and the new address when a pointer chain
led elsewhere. The chain is resolved again each time, so the watch follows an object that the
game moves; while it cannot be resolved, the value shows as the reason. EXPR is an address
expression, as kxc read takes it. TYPE is u32 (the default), u8, u16, i32, u64, i64, f32, f64,
ptr (as wide as the pointers of the module it lies in) or bytes:N. It runs until Ctrl-C, or
until N changes with --count. With --json each line is a JSON object: "time" (UTC), "address"
(null while the expression has none), "value" or, when there is none, "reason"; the first also
"expression" and "type", each change "before" with the address and value it replaces.

examples:
  kxc watch 4242 '[soulframe.x64.exe+0x2f10]+0x40' --type f32
  kxc watch 4242 0x7f3a12340010 --type bytes:8 --interval 1000 --count 1
)help",
    .manual = R"help(
The value at _EXPR_ (see *ADDRESSES*) in process _PID_, read every _MS_ milliseconds (200), with
a timestamped line, old and new, each time it changes, until Ctrl-C or _N_ changes. A pointer
chain is resolved again for each read. _TYPE_: u32 (the default), u8, u16, i32, u64, i64, f32,
f64, ptr or bytes:N.)help",
    .options = OPTIONS,
    .operands = OPERANDS,
    .parse = parse_into<watch_args, parse_watch, run_watch>,
};

}  // namespace kx::kxc
