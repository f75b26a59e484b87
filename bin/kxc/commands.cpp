#include "bin/kxc/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "bin/kxc/format.h"
#include "bin/kxc/process_facts.h"
#include "procfs/proc_path.h"

namespace kx::kxc {
namespace {

using client::helper;

// How much of a command line fits on a line of `kxc status` or `kxc processes`.
constexpr std::size_t COMMAND_LINE_WIDTH = 160;
// A test read is small: it proves access, not the content.
constexpr std::uint32_t TEST_READ_LENGTH = 8;
// Requests in flight for dumps and long reads. Requests are 17 bytes, so the pipe to the helper
// never fills; replies are read in order as they come.
constexpr std::size_t PIPELINE_WINDOW = 64;

struct region_summary {
  std::optional<std::uint32_t> error_number;
  std::size_t count = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> first_start;
};

struct read_test {
  std::uint64_t address = 0;
  client::read_outcome outcome;
};

process_facts own_facts() {
  return read_process_facts(procfs::PROC_ROOT, static_cast<std::uint32_t>(::getpid()));
}

// The comm file's text without its line break; it may not be valid UTF-8, so no Unicode trim.
std::string_view trim_comm(std::string_view comm) {
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) {
    comm.remove_suffix(1);
  }
  return comm;
}

std::vector<std::string_view> split_arguments(std::string_view cmdline) {
  std::vector<std::string_view> words;
  while (!cmdline.empty()) {
    const auto end = cmdline.find('\0');
    words.push_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    cmdline.remove_prefix(end + 1);
  }
  return words;
}

std::string shortened(std::string text, std::size_t width) {
  if (text.size() <= width) {
    return text;
  }
  std::size_t cut = width;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;  // not inside a UTF-8 sequence
  }
  text.resize(cut);
  text += "...";
  return text;
}

std::string command_line_for_people(const process_facts& facts) {
  if (facts.cmdline.empty()) {
    return concat("[", printable(trim_comm(facts.comm)), "]");
  }
  return shortened(printable_command_line(facts.cmdline), COMMAND_LINE_WIDTH);
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) {
      text += ", ";
    }
    text += item;
  }
  return text;
}

std::string_view match_code(match_kind m) {
  switch (m) {
    case match_kind::command_line:
      return "command_line";
    case match_kind::comm:
      return "comm";
    case match_kind::none:
      break;
  }
  return "none";
}

region_summary summarize(const client::region_list& list) {
  region_summary summary;
  summary.error_number = list.error_number;
  summary.count = list.regions.size();
  for (const client::region& r : list.regions) {
    summary.total_bytes += r.size;
  }
  if (!list.regions.empty()) {
    summary.first_start = list.regions.front().start;
  }
  return summary;
}

std::string explain_read_errno(std::uint32_t number) {
  std::string text = describe_errno(number);
  if (number == EPERM || number == EACCES) {
    text += "; the helper may not read this process, see 'kxc doctor'";
  } else if (number == ESRCH) {
    text += "; no such process";
  } else if (number == EFAULT) {
    text += "; nothing readable is mapped there";
  }
  return text;
}

std::string explain_list_errno(std::uint32_t number) {
  if (number == 0) {
    return "its memory map is not valid UTF-8 (a mapped file has such a name)";
  }
  if (number == ENOENT || number == ESRCH) {
    return concat(describe_errno(number), "; no such process");
  }
  if (number == EACCES || number == EPERM) {
    return concat(describe_errno(number), "; see 'kxc doctor'");
  }
  return describe_errno(number);
}

std::string region_line(const region_summary& s) {
  if (s.error_number) {
    return concat("cannot list: ", explain_list_errno(*s.error_number));
  }
  return concat(std::to_string(s.count), s.count == 1 ? " region, " : " regions, ",
                format_size(s.total_bytes));
}

std::string read_line(const std::optional<read_test>& test) {
  if (!test) {
    return "no listed region to try";
  }
  if (!test->outcome.ok()) {
    return concat("failed at ", format_address(test->address), ": ",
                  explain_read_errno(*test->outcome.error_number));
  }
  return concat(std::to_string(test->outcome.count), " bytes at ", format_address(test->address),
                ": ok");
}

void json_regions(json_writer& json, const region_summary& s) {
  json.begin_object();
  if (s.error_number) {
    json.key("error_number").number(*s.error_number);
    json.key("error").string(describe_errno(*s.error_number));
  } else {
    json.key("count").number(s.count);
    json.key("total_bytes").number(s.total_bytes);
  }
  json.end_object();
}

void json_read_test(json_writer& json, const std::optional<read_test>& test) {
  if (!test) {
    json.null();
    return;
  }
  json.begin_object();
  json.key("address").number(test->address);
  json.key("ok").boolean(test->outcome.ok());
  json.key("bytes_read").number(test->outcome.count);
  if (test->outcome.error_number) {
    json.key("error_number").number(*test->outcome.error_number);
    json.key("error").string(describe_errno(*test->outcome.error_number));
  } else {
    json.key("error_number").null();
  }
  json.end_object();
}

void json_optional_text(json_writer& json, const std::optional<std::string>& text) {
  if (text) {
    json.string(*text);
  } else {
    json.null();
  }
}

void json_process_identity(json_writer& json, const process_facts& facts, const process_facts& self,
                           bool holds_log) {
  json.key("pid").number(facts.pid);
  json.key("state").string(std::string(1, facts.state));
  json.key("state_name").string(state_name(facts.state));
  json.key("matched_by");
  if (facts.match == match_kind::none) {
    json.null();
  } else {
    json.string(match_code(facts.match));
  }
  json.key("labels").begin_array();
  for (const std::string& code : label_codes(facts, self, holds_log)) {
    json.string(code);
  }
  json.end_array();
  json.key("uid");
  if (facts.status.real_uid) {
    json.number(*facts.status.real_uid);
  } else {
    json.null();
  }
  json.key("comm").string(trim_comm(facts.comm));
  json.key("command_line").begin_array();
  for (const std::string_view word : split_arguments(facts.cmdline)) {
    json.string(word);
  }
  json.end_array();
}

std::string reads_line(bool capable) {
  if (!capable) {
    return "of your own processes only, and only where the kernel's ptrace rules allow: the "
           "helper lacks CAP_SYS_PTRACE (see 'kxc doctor')";
  }
  if (::getuid() == 0) {
    return "of any process: the helper holds CAP_SYS_PTRACE and runs as root";
  }
  return "of your own processes, whatever the kernel's ptrace rules: the helper holds "
         "CAP_SYS_PTRACE (it serves no other user's processes)";
}

std::string game_count_line(std::size_t games, std::uint32_t scanned) {
  if (games == 0) {
    return concat("no game process is running (", std::to_string(scanned), " processes examined)");
  }
  return concat(std::to_string(games), games == 1 ? " game process" : " game processes", " among ",
                std::to_string(scanned), " processes examined");
}

// --- status ---------------------------------------------------------------------------------

struct status_entry {
  process_facts facts;
  std::optional<std::string> prefix;
  std::optional<std::string> log;
  region_summary regions;
  std::optional<read_test> test;
};

// Lists the regions of `pid` and reads a few bytes at the first one. A conversation failure
// comes back as the name of the request it happened in.
client::result<std::pair<region_summary, std::optional<read_test>>> probe_memory(
    helper& h, std::uint32_t pid, std::string_view& request) {
  request = "ListRegions";
  const auto list = h.list_regions(pid);
  if (!list) {
    return list.error();
  }
  const region_summary summary = summarize(*list);
  std::optional<read_test> test;
  if (summary.first_start) {
    request = "ReadMemory";
    std::uint8_t bytes[TEST_READ_LENGTH];
    const auto outcome = h.read_memory(pid, *summary.first_start, bytes);
    if (!outcome) {
      return outcome.error();
    }
    test = read_test{*summary.first_start, *outcome};
  }
  return std::pair(summary, test);
}

int run_status(helper& h, const invocation& args, const std::string& helper_path, output& out) {
  const auto scan = h.find_processes();
  if (!scan) {
    return report_conversation_failure(h, scan.error(), "FindProcesses");
  }
  const process_facts self = own_facts();
  std::vector<status_entry> entries;
  std::string_view request;
  for (const std::uint32_t pid : scan->pids) {
    status_entry e;
    e.facts = read_process_facts(procfs::PROC_ROOT, pid);
    auto prefix = h.get_wine_prefix(pid);
    if (!prefix) {
      return report_conversation_failure(h, prefix.error(), "GetWinePrefix");
    }
    e.prefix = *prefix;
    auto log = h.find_log_file(pid);
    if (!log) {
      return report_conversation_failure(h, log.error(), "FindLogFile");
    }
    e.log = *log;
    const auto memory = probe_memory(h, pid, request);
    if (!memory) {
      return report_conversation_failure(h, memory.error(), request);
    }
    e.regions = memory->first;
    e.test = memory->second;
    entries.push_back(std::move(e));
  }
  // With no game the helper still shows that it works, on its own process.
  std::optional<std::pair<region_summary, std::optional<read_test>>> self_check;
  const auto helper_pid = static_cast<std::uint32_t>(h.pid());
  if (entries.empty()) {
    const auto memory = probe_memory(h, helper_pid, request);
    if (!memory) {
      return report_conversation_failure(h, memory.error(), request);
    }
    self_check = *memory;
  }

  const bool capable = h.hello().ptrace_capable;
  if (args.json) {
    json_writer json;
    json.begin_object();
    json.key("helper").begin_object();
    json.key("path").string(helper_path);
    json.key("pid").number(helper_pid);
    json.key("protocol_version").number(h.hello().version);
    json.key("ptrace_capable").boolean(capable);
    json.end_object();
    json.key("scanned_count").number(scan->scanned_count);
    json.key("games").begin_array();
    for (const status_entry& e : entries) {
      json.begin_object();
      json_process_identity(json, e.facts, self, e.log.has_value());
      json.key("prefix");
      json_optional_text(json, e.prefix);
      json.key("log");
      json_optional_text(json, e.log);
      json.key("regions");
      json_regions(json, e.regions);
      json.key("read_test");
      json_read_test(json, e.test);
      json.end_object();
    }
    json.end_array();
    json.key("self_check");
    if (self_check) {
      json.begin_object();
      json.key("pid").number(helper_pid);
      json.key("regions");
      json_regions(json, self_check->first);
      json.key("read_test");
      json_read_test(json, self_check->second);
      json.end_object();
    } else {
      json.null();
    }
    json.end_object();
    out.write(json.finish());
    return EXIT_DONE;
  }

  std::string text;
  text += concat("helper    ", helper_path, " (pid ", std::to_string(helper_pid),
                 "), protocol version ", std::to_string(h.hello().version), "\n");
  text += concat("reads     ", reads_line(capable), "\n");
  text += concat("search    ", game_count_line(entries.size(), scan->scanned_count), "\n");
  for (const status_entry& e : entries) {
    text += concat("\nprocess ", std::to_string(e.facts.pid), "  ", state_name(e.facts.state), "  ",
                   command_line_for_people(e.facts), "\n");
    text += concat("  labels  ", joined(describe_labels(e.facts, self, e.log.has_value())), "\n");
    text += concat("  prefix  ", e.prefix ? printable(*e.prefix) : "(none)", "\n");
    text += concat("  log     ", e.log ? printable(*e.log) : "(none)", "\n");
    text += concat("  regions ", region_line(e.regions), "\n");
    text += concat("  read    ", read_line(e.test), "\n");
  }
  if (self_check) {
    text += concat("\nThe helper works: a check on its own process (pid ",
                   std::to_string(helper_pid), ")\n");
    text += concat("  regions ", region_line(self_check->first), "\n");
    text += concat("  read    ", read_line(self_check->second), "\n");
  }
  out.write(text);
  return EXIT_DONE;
}

// --- processes ------------------------------------------------------------------------------

int run_processes(helper& h, const invocation& args, output& out) {
  const auto scan = h.find_processes();
  if (!scan) {
    return report_conversation_failure(h, scan.error(), "FindProcesses");
  }
  const process_facts self = own_facts();
  std::vector<std::pair<process_facts, std::optional<std::string>>> found;
  for (const std::uint32_t pid : scan->pids) {
    auto log = h.find_log_file(pid);
    if (!log) {
      return report_conversation_failure(h, log.error(), "FindLogFile");
    }
    found.emplace_back(read_process_facts(procfs::PROC_ROOT, pid), *log);
  }
  if (args.json) {
    json_writer json;
    json.begin_object();
    json.key("scanned_count").number(scan->scanned_count);
    json.key("processes").begin_array();
    for (const auto& [facts, log] : found) {
      json.begin_object();
      json_process_identity(json, facts, self, log.has_value());
      json.key("log");
      json_optional_text(json, log);
      json.end_object();
    }
    json.end_array();
    json.end_object();
    out.write(json.finish());
    return EXIT_DONE;
  }
  std::string text;
  for (const auto& [facts, log] : found) {
    const std::string pid = std::to_string(facts.pid);
    text += concat(pid, "  ", state_name(facts.state), "  ", command_line_for_people(facts), "\n");
    text += concat(std::string(pid.size(), ' '), "  ",
                   joined(describe_labels(facts, self, log.has_value())), "\n");
  }
  text += concat(game_count_line(found.size(), scan->scanned_count), "\n");
  out.write(text);
  return EXIT_DONE;
}

// --- regions, prefix, log -------------------------------------------------------------------

// The regions of the requested process, or the exit status after the failure was reported.
base::result<client::region_list, int> listed_regions(helper& h, const invocation& args) {
  auto list = h.list_regions(args.pid, args.include_large);
  if (!list) {
    return report_conversation_failure(h, list.error(), "ListRegions");
  }
  if (list->error_number) {
    print_error(concat("cannot list the regions of process ", std::to_string(args.pid), ": ",
                       explain_list_errno(*list->error_number)));
    return EXIT_FAILED;
  }
  return std::move(*list);
}

int run_regions(helper& h, const invocation& args, output& out) {
  const auto listed = listed_regions(h, args);
  if (!listed) {
    return listed.error();
  }
  const region_summary summary = summarize(*listed);
  if (args.json) {
    json_writer json;
    json.begin_object();
    json.key("pid").number(args.pid);
    json.key("include_large").boolean(args.include_large);
    json.key("count").number(summary.count);
    json.key("total_bytes").number(summary.total_bytes);
    json.key("regions").begin_array();
    for (const client::region& r : listed->regions) {
      json.begin_object().key("start").number(r.start).key("size").number(r.size).end_object();
    }
    json.end_array();
    json.end_object();
    out.write(json.finish());
    return EXIT_DONE;
  }
  std::string text = "START             END               SIZE\n";
  for (const client::region& r : listed->regions) {
    text += concat(format_address(r.start), "    ", format_address(r.start + r.size), "    ",
                   format_size(r.size), "\n");
    if (text.size() > 60'000) {
      out.write(text);
      text.clear();
    }
  }
  text += concat(region_line(summary), " (", std::to_string(summary.total_bytes),
                 " bytes); regions of at most ", args.include_large ? "64" : "16", " MiB\n");
  out.write(text);
  return EXIT_DONE;
}

int run_text_lookup(helper& h, const invocation& args, output& out) {
  const bool is_prefix = args.what == command::prefix;
  const auto text = is_prefix ? h.get_wine_prefix(args.pid) : h.find_log_file(args.pid);
  if (!text) {
    return report_conversation_failure(h, text.error(),
                                       is_prefix ? "GetWinePrefix" : "FindLogFile");
  }
  if (args.json) {
    json_writer json;
    json.begin_object();
    json.key("pid").number(args.pid);
    json.key(is_prefix ? "prefix" : "log");
    json_optional_text(json, *text);
    json.end_object();
    out.write(json.finish());
    return EXIT_DONE;
  }
  if (!*text) {
    print_error(concat("process ", std::to_string(args.pid),
                       is_prefix ? " has no Wine prefix (no WINEPREFIX in its environment, or "
                                   "its environment cannot be read)"
                                 : " holds no log file open (none whose name ends in EE.log or "
                                   "ee.log, or its descriptors cannot be read)"));
    return EXIT_FAILED;
  }
  out.write(concat(printable(**text), "\n"));
  return EXIT_DONE;
}

// --- read -----------------------------------------------------------------------------------

// The requests that read `length` bytes from `address` in pieces of at most MAX_READ.
std::vector<client::read_request> split_range(std::uint32_t pid, std::uint64_t address,
                                              std::uint64_t length) {
  std::vector<client::read_request> requests;
  for (std::uint64_t offset = 0; offset < length; offset += client::MAX_READ) {
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(length - offset, client::MAX_READ));
    requests.push_back({pid, address + offset, piece});
  }
  return requests;
}

int run_read(helper& h, const invocation& args, output& out) {
  base::unique_fd file;
  const bool raw = args.output_file.has_value();
  if (raw && *args.output_file != "-") {
    file.reset(::open(args.output_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.is_open()) {
      print_error(concat("cannot create ", *args.output_file, ": ", std::strerror(errno)));
      return EXIT_FAILED;
    }
  }
  const auto requests = split_range(args.pid, args.address, args.length);
  std::uint64_t done = 0;
  std::optional<std::uint32_t> failure;
  int write_error = 0;
  std::string dump;
  const auto read = h.read_memory_pipelined(
      requests,
      [&](std::size_t index, const client::read_outcome& outcome,
          std::span<const std::uint8_t> bytes) {
        if (!outcome.ok()) {
          failure = outcome.error_number;
          return false;
        }
        if (file.is_open()) {
          write_error = write_fully(file.get(), bytes);
        } else if (raw) {
          out.write(bytes);
        } else {
          dump.clear();
          append_hex_dump(dump, requests[index].address, bytes);
          out.write(dump);
        }
        done += bytes.size();
        return write_error == 0 && outcome.count == requests[index].length;
      },
      PIPELINE_WINDOW);
  if (!read) {
    return report_conversation_failure(h, read.error(), "ReadMemory");
  }
  if (write_error != 0) {
    print_error(concat("cannot write ", *args.output_file, ": ", std::strerror(write_error)));
    return EXIT_FAILED;
  }
  const std::string where =
      concat("process ", std::to_string(args.pid), " at ", format_address(args.address + done));
  if (failure) {
    print_error(done == 0 ? concat("cannot read ", where, ": ", explain_read_errno(*failure))
                          : concat("the read stopped after ", std::to_string(done), " bytes, at ",
                                   where, ": ", explain_read_errno(*failure)));
    return EXIT_FAILED;
  }
  if (done < args.length) {
    print_error(concat("only ", std::to_string(done), " of ", std::to_string(args.length),
                       " bytes could be read; nothing readable follows in ", where));
    return EXIT_FAILED;
  }
  return EXIT_DONE;
}

// --- dump -----------------------------------------------------------------------------------

// A progress bar on standard error, redrawn at most ten times a second.
class progress_bar {
 public:
  progress_bar(bool enabled, std::uint64_t total) : enabled_(enabled), total_(total) {}
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

  void advance(std::uint64_t bytes) {
    done_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (!enabled_ || now - last_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_ = now;
    constexpr std::size_t WIDTH = 30;
    const std::size_t percent =
        total_ == 0 ? 100
                    : static_cast<std::size_t>(std::min(done_ * 100 / total_, std::uint64_t{100}));
    const std::size_t filled = percent * WIDTH / 100;
    const std::string line = concat("\r[", std::string(filled, '#'),
                                    std::string(WIDTH - filled, '.'), "] ", std::to_string(percent),
                                    "%  ", format_size(done_), " of ", format_size(total_), "   ");
    static_cast<void>(write_fully(
        STDERR_FILENO, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
    drawn_ = true;
  }

  // Clears the bar so that the summary line starts on a clean line.
  void finish() {
    if (drawn_) {
      constexpr std::string_view CLEAR = "\r\033[K";
      static_cast<void>(write_fully(
          STDERR_FILENO,
          std::span(reinterpret_cast<const std::uint8_t*>(CLEAR.data()), CLEAR.size())));
    }
  }

 private:
  bool enabled_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

struct region_file {
  client::region region;
  std::string name;
  base::unique_fd fd;
  std::uint64_t written = 0;
  bool stopped = false;  // a piece failed or came back short; later pieces are dropped
  std::optional<std::uint32_t> error_number;
};

std::string region_file_name(const client::region& r) {
  std::string start = format_address(r.start).substr(2);
  std::string end = format_address(r.start + r.size).substr(2);
  return concat(std::string(16 - std::min<std::size_t>(start.size(), 16), '0'), start, "-",
                std::string(16 - std::min<std::size_t>(end.size(), 16), '0'), end, ".bin");
}

int make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    return 0;
  }
  const int error = errno;
  struct stat info = {};
  if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return 0;
  }
  return error == EEXIST ? ENOTDIR : error;
}

int run_dump(helper& h, const invocation& args, output& out) {
  if (const int error = make_directory(args.directory); error != 0) {
    print_error(
        concat("cannot use ", args.directory, " as the dump directory: ", std::strerror(error)));
    return EXIT_FAILED;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto listed = listed_regions(h, args);
  if (!listed) {
    return listed.error();
  }

  std::vector<region_file> files;
  std::vector<client::read_request> requests;
  std::vector<std::size_t> file_of_request;
  std::uint64_t total = 0;
  for (const client::region& r : listed->regions) {
    region_file f;
    f.region = r;
    f.name = region_file_name(r);
    files.push_back(std::move(f));
    for (const client::read_request& piece : split_range(args.pid, r.start, r.size)) {
      requests.push_back(piece);
      file_of_request.push_back(files.size() - 1);
    }
    total += r.size;
  }

  progress_bar progress(::isatty(STDERR_FILENO) == 1, total);
  std::uint64_t dumped = 0;
  int write_error = 0;
  std::string failed_file;
  std::size_t open_index = files.size();
  // Replies come in request order, so a region's file is complete once the next one opens.
  const auto open_file = [&](std::size_t index) {
    if (open_index == index) {
      return files[index].fd.is_open();
    }
    if (open_index < files.size()) {
      files[open_index].fd.reset();
    }
    open_index = index;
    region_file& f = files[index];
    const std::string path = concat(args.directory, "/", f.name);
    f.fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!f.fd.is_open()) {
      write_error = errno;
      failed_file = path;
      return false;
    }
    return true;
  };
  const auto read = h.read_memory_pipelined_to_files(
      requests,
      [&](std::size_t index, const client::read_outcome&) {
        region_file& f = files[file_of_request[index]];
        if (!open_file(file_of_request[index]) || f.stopped) {
          return client::file_sink{};
        }
        return client::file_sink{f.fd.get(), requests[index].address - f.region.start};
      },
      [&](std::size_t index, const client::read_outcome& outcome, int error) {
        region_file& f = files[file_of_request[index]];
        if (!open_file(file_of_request[index])) {
          return false;
        }
        progress.advance(requests[index].length);
        if (f.stopped) {
          return true;
        }
        if (!outcome.ok()) {
          f.error_number = outcome.error_number;
          f.stopped = true;
          return true;
        }
        if (error != 0) {
          write_error = error;
          failed_file = concat(args.directory, "/", f.name);
          return false;
        }
        f.written += outcome.count;
        dumped += outcome.count;
        f.stopped = outcome.count < requests[index].length;
        return true;
      },
      PIPELINE_WINDOW);
  progress.finish();
  if (!read) {
    return report_conversation_failure(h, read.error(), "ReadMemory");
  }
  if (write_error != 0) {
    print_error(concat("cannot write ", failed_file, ": ", std::strerror(write_error)));
    return EXIT_FAILED;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::string index = "start\tend\tsize\tbytes_read\tfile\tstatus\n";
  std::size_t incomplete = 0;
  for (const region_file& f : files) {
    std::string status = "ok";
    if (f.error_number) {
      status = describe_errno(*f.error_number);
    } else if (f.written < f.region.size) {
      status = "short read";
    }
    if (status != "ok") {
      ++incomplete;
    }
    index +=
        concat(format_address(f.region.start), "\t", format_address(f.region.start + f.region.size),
               "\t", std::to_string(f.region.size), "\t", std::to_string(f.written), "\t", f.name,
               "\t", status, "\n");
  }
  const std::string index_path = concat(args.directory, "/index.tsv");
  const base::unique_fd index_file(
      ::open(index_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const int index_error =
      index_file.is_open()
          ? write_fully(
                index_file.get(),
                std::span(reinterpret_cast<const std::uint8_t*>(index.data()), index.size()))
          : errno;
  if (index_error != 0) {
    print_error(concat("cannot write ", index_path, ": ", std::strerror(index_error)));
    return EXIT_FAILED;
  }

  std::string summary = concat("dumped ", std::to_string(files.size() - incomplete), " of ",
                               std::to_string(files.size()), " regions of process ",
                               std::to_string(args.pid), " into ", args.directory, ": ",
                               format_size(dumped), " (", std::to_string(dumped), " bytes) in ");
  char seconds_text[32];
  std::snprintf(seconds_text, sizeof seconds_text, "%.2f s", seconds);
  summary += concat(seconds_text, ", ", format_rate(dumped, seconds));
  if (incomplete > 0) {
    summary +=
        concat("; ", std::to_string(incomplete), incomplete == 1 ? " region was" : " regions were",
               " not read whole (see index.tsv)");
  }
  summary += "\n";
  out.write(summary);
  return incomplete == 0 ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace

int run_command(helper& h, const invocation& args, const std::string& helper_path, output& out) {
  switch (args.what) {
    case command::status:
      return run_status(h, args, helper_path, out);
    case command::processes:
      return run_processes(h, args, out);
    case command::regions:
      return run_regions(h, args, out);
    case command::prefix:
    case command::log:
      return run_text_lookup(h, args, out);
    case command::read:
      return run_read(h, args, out);
    case command::dump:
      return run_dump(h, args, out);
    case command::doctor:
    case command::help:
    case command::version:
      break;
  }
  return EXIT_USAGE;
}

}  // namespace kx::kxc
