// kxc processes: the game's processes, each labelled.

#include <optional>
#include <string>
#include <vector>

#include "bin/kxc/command.h"
#include "bin/kxc/findings.h"
#include "bin/kxc/format.h"
#include "bin/kxc/json.h"
#include "bin/kxc/summaries.h"
#include "procfs/processes.h"

namespace kx::kxc {
namespace {

// A game process the helper reported, with the log the helper says it holds; holds_log is judged
// from whether log has a value.
struct found_process {
  process_facts facts;
  std::optional<std::string> log;
};

// Everything `kxc processes` shows.
struct processes_report {
  // Taken from the helper's scan, not from found.size().
  std::uint32_t scanned_count = 0;
  process_facts self;
  std::vector<found_process> found;
  // Game processes beyond the helper's limit, which it does not report.
  std::vector<std::uint32_t> unreported;
};

std::string render_json(const processes_report& report) {
  json_writer json;
  json.begin_object();
  json.key("scanned_count").number(report.scanned_count);
  json.key("processes").begin_array();
  for (const found_process& p : report.found) {
    json.begin_object();
    json_process_identity(json, p.facts, report.self, p.log.has_value());
    json.key("log");
    json_optional_text(json, p.log);
    json.end_object();
  }
  json.end_array();
  json.key("limit").number(procfs::MAX_GAME_PROCESSES);
  // Judged from how many were found, so finding exactly MAX_GAME_PROCESSES counts as reached even
  // when no more exist.
  json.key("limit_reached").boolean(report.found.size() >= procfs::MAX_GAME_PROCESSES);
  json.key("unreported_pids").begin_array();
  for (const std::uint32_t pid : report.unreported) {
    json.number(pid);
  }
  json.end_array();
  json.end_object();
  return json.finish();
}

std::string render_text(const processes_report& report) {
  std::string text;
  for (const found_process& p : report.found) {
    const std::string pid = std::to_string(p.facts.pid);
    text +=
        concat(pid, "  ", state_name(p.facts.state), "  ", command_line_for_people(p.facts), "\n");
    // The labels go on a second line, indented by the pid's width plus two spaces so they start
    // under the state.
    text += concat(std::string(pid.size(), ' '), "  ",
                   joined(describe_labels(p.facts, report.self, p.log.has_value())), "\n");
  }
  text += concat(game_count_line(report.found.size(), report.scanned_count),
                 limit_note(report.found.size(), report.unreported), "\n");
  return text;
}

// Asks the helper for the game's processes and the log each holds, and looks at each in /proc;
// the exit status when the conversation failed.
base::result<processes_report, int> gather_processes(client::helper& h,
                                                     std::string_view proc_root) {
  // Any failing helper call abandons the whole report and returns the exit status from
  // report_conversation_failure; nothing gathered so far is shown.
  const auto scan = h.find_processes();
  if (!scan) {
    return report_conversation_failure(h, scan.error(), "FindProcesses");
  }
  // In order: the helper's scanned count, kxc's own facts for comparison, then found and
  // unreported, which are filled below.
  processes_report report{scan->scanned_count, own_facts(proc_root), {}, {}};
  for (const std::uint32_t pid : scan->pids) {
    // One FindLogFile call per pid, in the helper's order. The /proc facts are read after the
    // scan, so a process that exited in between shows as gone.
    auto log = h.find_log_file(pid);
    if (!log) {
      return report_conversation_failure(h, log.error(), "FindLogFile");
    }
    report.found.push_back({procfs::read_process_facts(proc_root, pid), *std::move(log)});
  }
  // Only a full list from the helper can leave game processes unreported, so /proc is searched for
  // them only then.
  if (scan->pids.size() >= procfs::MAX_GAME_PROCESSES) {
    report.unreported = find_unreported_games(proc_root, scan->pids);
  }
  return report;
}

struct processes_args {
  bool json = false;
};

base::result<processes_args, operand_error> parse_processes(const command_line& line) {
  return processes_args{line.has("--json")};
}

int run_processes(command_context& c, const processes_args& args) {
  const auto report = gather_processes(*c.helper, c.proc_root);
  if (!report) {
    return report.error();
  }
  c.out.write(args.json ? render_json(*report) : render_text(*report));
  // The report is written even when it is empty, but finding no game process makes the exit status
  // EXIT_FAILED.
  return report->found.empty() ? EXIT_FAILED : EXIT_DONE;
}

constexpr option_spec OPTIONS[] = {JSON_OPTION};

}  // namespace

extern const command_spec PROCESSES_COMMAND = {
    .name = "processes",
    .summary = "the game's processes, each labelled",
    .description = R"help(
Lists the processes that the helper takes for the game's, with their state, how they matched,
their user, whether they hold the log file, and their command line. The helper reports at most
16; kxc says so when there are more, and which.

example:
  kxc processes --json
)help",
    .manual = R"help(
The game's processes, each labelled: matched by command line or name, launcher, zombie,
holder of the log, another user's, in another pid namespace.)help",
    .options = OPTIONS,
    .parse = parse_into<processes_args, parse_processes, run_processes>,
};

}  // namespace kx::kxc
