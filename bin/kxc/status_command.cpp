// kxc status: the helper, each game process with its prefix, log, regions and a test read.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"
#include "bin/kxc/command.h"
#include "bin/kxc/explain.h"
#include "bin/kxc/findings.h"
#include "bin/kxc/format.h"
#include "bin/kxc/json.h"
#include "bin/kxc/memory_reads.h"
#include "bin/kxc/summaries.h"
#include "client/modules.h"
#include "procfs/capabilities.h"
#include "procfs/processes.h"

namespace kx::kxc {
namespace {

// What the memory requests say about one process.
struct memory_probe {
  // first_start in this summary picks the address for the test read.
  region_summary regions;
  std::optional<read_test> test;
  // What the size limit leaves out, as kxc reads the map itself.
  std::optional<unlisted_regions> unlisted;
};

struct status_entry {
  process_facts facts;
  std::optional<std::string> prefix;
  std::optional<std::string> log;
  // Why the prefix or log is missing.
  std::optional<absence> prefix_absence;
  std::optional<absence> log_absence;
  memory_probe memory;
  // The game's executable image (name, base, size), when its module map shows one.
  std::optional<client::module> exe;
};

// Everything `kxc status` shows.
struct status_report {
  std::string helper_path;
  pid_t helper_pid = 0;
  client::hello_record hello;
  bool yama_forbids_all = false;  // ptrace_scope 3: no read of another process can work
  std::uint32_t scanned_count = 0;
  process_facts self;
  std::vector<status_entry> entries;
  std::vector<std::uint32_t> unreported;  // game processes beyond the helper's limit
  // With no game, the same check on the helper's own process.
  std::optional<memory_probe> self_check;
};

// A conversation that failed, and the request it failed in.
struct failed_request {
  client::client_error error;
  // Every request name stored here is a string literal, so the view stays valid after the function
  // returns.
  std::string_view request;
};

// The first image of `pid` whose name ends in ".exe": the game itself, where module+offset
// addresses usually start. Not found when the map cannot be read.
client::result<std::optional<client::module>> find_exe(client::helper& h,
                                                       std::string_view proc_root,
                                                       std::uint32_t pid) {
  // A failure to read the module map is passed up, and gather_status reports it as "ReadMemory".
  auto map = client::read_module_map(h, pid, proc_root);
  if (!map) {
    return std::move(map).error();
  }
  for (client::module& m : map->modules) {
    const std::string_view name = m.name;
    // The name must be longer than ".exe" itself. The suffix is compared with module_names_equal,
    // not with ==.
    if (name.size() > 4 && client::module_names_equal(name.substr(name.size() - 4), ".exe")) {
      m.sections.clear();  // only the name, base and size are shown
      m.mappings.clear();
      return std::optional<client::module>(std::move(m));
    }
  }
  // Finding no ".exe" image counts as success with an empty optional, not as an error.
  return std::optional<client::module>();
}

// Lists the regions of `pid` and reads a few bytes at the first one.
base::result<memory_probe, failed_request> probe_memory(client::helper& h,
                                                        std::string_view proc_root,
                                                        std::uint32_t pid) {
  const auto list = h.list_regions(pid);
  if (!list) {
    return failed_request{list.error(), "ListRegions"};
  }
  memory_probe probe{summarize(*list), std::nullopt, std::nullopt};
  // Regions too large to list are looked for only when the region listing itself succeeded.
  if (list->ok()) {
    probe.unlisted = find_unlisted_regions(proc_root, pid, false);
  }
  // The test read happens only if at least one region was listed. A failed read is recorded in the
  // probe; only a broken conversation aborts.
  if (probe.regions.first_start) {
    std::uint8_t bytes[TEST_READ_LENGTH];
    const auto outcome = h.read_memory(pid, *probe.regions.first_start, bytes);
    if (!outcome) {
      return failed_request{outcome.error(), "ReadMemory"};
    }
    probe.test = read_test{*probe.regions.first_start, *outcome};
  }
  return probe;
}

base::result<status_report, failed_request> gather_status(client::helper& h,
                                                          const std::string& helper_path,
                                                          std::string_view proc_root) {
  status_report report;
  report.helper_path = helper_path;
  report.helper_pid = h.pid();
  report.hello = h.hello();
  base::byte_buffer scope_buffer;
  const auto scope = procfs::read_ptrace_scope(proc_root, scope_buffer);
  // ptrace_scope counts as 3 whether or not the file ends in a newline.
  report.yama_forbids_all = scope && (*scope == "3" || *scope == "3\n");
  const auto scan = h.find_processes();
  if (!scan) {
    return failed_request{scan.error(), "FindProcesses"};
  }
  report.scanned_count = scan->scanned_count;
  report.self = own_facts(proc_root);
  // If any request fails for any process, the whole report is abandoned and the entries gathered
  // so far are discarded.
  for (const std::uint32_t pid : scan->pids) {
    status_entry e;
    e.facts = procfs::read_process_facts(proc_root, pid);
    auto prefix = h.get_wine_prefix(pid);
    if (!prefix) {
      return failed_request{prefix.error(), "GetWinePrefix"};
    }
    e.prefix = *std::move(prefix);
    auto log = h.find_log_file(pid);
    if (!log) {
      return failed_request{log.error(), "FindLogFile"};
    }
    e.log = *std::move(log);
    // The reason is looked up only when the value is missing. render_text relies on this when it
    // dereferences the absence.
    if (!e.prefix) {
      e.prefix_absence = explain_absence(proc_root, lookup_kind::prefix, pid, report.self);
    }
    if (!e.log) {
      e.log_absence = explain_absence(proc_root, lookup_kind::log, pid, report.self);
    }
    auto memory = probe_memory(h, proc_root, pid);
    if (!memory) {
      return memory.error();
    }
    e.memory = *memory;
    auto exe = find_exe(h, proc_root, pid);
    if (!exe) {
      return failed_request{exe.error(), "ReadMemory"};
    }
    e.exe = *std::move(exe);
    report.entries.push_back(std::move(e));
  }
  // When the helper's list is full, the other game processes are looked for directly.
  if (scan->pids.size() >= procfs::MAX_GAME_PROCESSES) {
    report.unreported = find_unreported_games(proc_root, scan->pids);
  }
  // With no game process found, the helper's own process is probed instead, so the report still
  // shows whether reads work.
  if (report.entries.empty()) {
    auto memory = probe_memory(h, proc_root, static_cast<std::uint32_t>(report.helper_pid));
    if (!memory) {
      return memory.error();
    }
    report.self_check = *memory;
  }
  return report;
}

std::string render_json(const status_report& report) {
  json_writer json;
  json.begin_object();
  json.key("helper").begin_object();
  json.key("path").string(report.helper_path);
  json.key("pid").number(static_cast<std::uint64_t>(report.helper_pid));
  json.key("protocol_version").number(report.hello.version);
  json.key("ptrace_capable").boolean(report.hello.ptrace_capable);
  json.end_object();
  json.key("scanned_count").number(report.scanned_count);
  // limit_reached compares the number of entries with the helper's limit.
  json.key("limit_reached").boolean(report.entries.size() >= procfs::MAX_GAME_PROCESSES);
  json.key("unreported_pids").begin_array();
  for (const std::uint32_t pid : report.unreported) {
    json.number(pid);
  }
  json.end_array();
  json.key("games").begin_array();
  for (const status_entry& e : report.entries) {
    json.begin_object();
    // Whether this process holds the log affects its labels.
    json_process_identity(json, e.facts, report.self, e.log.has_value());
    json.key("prefix");
    json_optional_text(json, e.prefix);
    json.key("prefix_missing");
    json_absence(json, e.prefix_absence);
    json.key("log");
    json_optional_text(json, e.log);
    json.key("log_missing");
    json_absence(json, e.log_absence);
    json.key("regions");
    json_regions(json, e.memory.regions);
    json.key("unlisted_regions");
    json_unlisted(json, e.memory.unlisted);
    json.key("read_test");
    json_read_test(json, e.memory.test);
    json.key("exe_module");
    if (e.exe) {
      json.begin_object().key("name").string(e.exe->name).key("base").number(e.exe->base);
      json.key("size").number(e.exe->size_of_image).end_object();
    } else {
      json.null();
    }
    json.end_object();
  }
  json.end_array();
  json.key("self_check");
  if (report.self_check) {
    json.begin_object();
    json.key("pid").number(static_cast<std::uint64_t>(report.helper_pid));
    json.key("regions");
    json_regions(json, report.self_check->regions);
    json.key("read_test");
    json_read_test(json, report.self_check->test);
    json.end_object();
  } else {
    json.null();
  }
  json.end_object();
  return json.finish();
}

std::string render_text(const status_report& report) {
  const std::string helper_pid = std::to_string(report.helper_pid);
  std::string text;
  text += concat("helper    ", report.helper_path, " (pid ", helper_pid, "), protocol version ",
                 std::to_string(report.hello.version), "\n");
  text +=
      concat("reads     ", reads_line(report.hello.ptrace_capable, report.yama_forbids_all), "\n");
  text += concat("search    ", game_count_line(report.entries.size(), report.scanned_count),
                 limit_note(report.entries.size(), report.unreported), "\n");
  for (const status_entry& e : report.entries) {
    text += concat("\nprocess ", std::to_string(e.facts.pid), "  ", state_name(e.facts.state), "  ",
                   command_line_for_people(e.facts), "\n");
    text += concat("  labels  ", joined(describe_labels(e.facts, report.self, e.log.has_value())),
                   "\n");
    // prefix_absence is always set when the prefix is missing, because gather_status fills it in
    // exactly then; the same holds for the log below.
    text +=
        concat("  prefix  ",
               e.prefix ? printable(*e.prefix)
                        : concat("(", absence_note(lookup_kind::prefix, *e.prefix_absence), ")"),
               "\n");
    text += concat("  log     ",
                   e.log ? printable(*e.log)
                         : concat("(", absence_note(lookup_kind::log, *e.log_absence), ")"),
                   "\n");
    text +=
        concat("  regions ", region_line(e.memory.regions), unlisted_note(e.memory.unlisted), "\n");
    text += concat("  read    ", read_line(e.memory.test), "\n");
    if (e.exe) {
      text += concat("  exe     ", printable(e.exe->name), " at ", format_address(e.exe->base),
                     ", ", format_size(e.exe->size_of_image), "\n");
    }
  }
  if (report.self_check) {
    text += concat("\nThe helper works: a check on its own process (pid ", helper_pid, ")\n");
    text += concat("  regions ", region_line(report.self_check->regions), "\n");
    text += concat("  read    ", read_line(report.self_check->test), "\n");
  }
  return text;
}

struct status_args {
  bool json = false;
};

base::result<status_args, operand_error> parse_status(const command_line& line) {
  return status_args{line.has("--json")};
}

int run_status(command_context& c, const status_args& args) {
  client::helper& h = *c.helper;
  const auto report = gather_status(h, c.location.path, c.proc_root);
  if (!report) {
    return report_conversation_failure(h, report.error().error, report.error().request);
  }
  // The report is written before the exit status is decided, so it is printed even on failure.
  c.out.write(args.json ? render_json(*report) : render_text(*report));
  // Game processes found but none of them read is as much a failure as none found.
  const bool any_read = std::any_of(
      report->entries.begin(), report->entries.end(),
      [](const status_entry& e) { return e.memory.test && e.memory.test->outcome.ok(); });
  // With no game process, any_of is false and the status is 1, even when the self-check read
  // works.
  return any_read ? EXIT_DONE : EXIT_FAILED;
}

constexpr option_spec OPTIONS[] = {JSON_OPTION};

}  // namespace

// parse_into connects parse_status and run_status to the option table.
extern const command_spec STATUS_COMMAND = {
    .name = "status",
    .summary = "the helper, the game's processes, their prefix, log and regions",
    .description = R"help(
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
)help",
    .manual = R"help(
The helper, each game process found with its Wine prefix, log file, memory regions and a
test read. With no game running, the helper checked on its own process instead.)help",
    .options = OPTIONS,
    .parse = parse_into<status_args, parse_status, run_status>,
};

}  // namespace kx::kxc
