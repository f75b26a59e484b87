// kxc dump: every listed region of a process into a file of its own, with an index.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "bin/kxc/address_operand.h"
#include "bin/kxc/command.h"
#include "bin/kxc/dump_directory.h"
#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"
#include "bin/kxc/interrupt_watch.h"
#include "bin/kxc/memory_reads.h"
#include "bin/kxc/progress_bar.h"

namespace kx::kxc {
namespace {

struct dump_args {
  std::uint32_t pid = 0;
  std::string directory;
  memory_choice memory;  // the listed regions, a module or a range
};

struct region_file {
  client::region region;
  std::string name;
  base::unique_fd fd;
  std::uint64_t written = 0;
  bool stopped = false;  // a piece failed or came back short; later pieces are dropped
  std::optional<std::uint32_t> error_number;
};

// What a dump did: the files, what they hold, and what stopped it.
struct dump_outcome {
  std::vector<region_file> files;
  std::uint64_t dumped = 0;
  std::optional<client::client_error> conversation_error;  // the helper went away
  int write_error = 0;
  std::string failed_file;  // the file that write_error is about
  int interrupted = 0;      // the signal that stopped it, or 0
  double seconds = 0;
};

std::string region_file_name(const client::region& r) {
  std::string start = format_address(r.start).substr(2);
  std::string end = format_address(r.start + r.size).substr(2);
  return concat(std::string(16 - std::min<std::size_t>(start.size(), 16), '0'), start, "-",
                std::string(16 - std::min<std::size_t>(end.size(), 16), '0'), end, ".bin");
}

// The files of the regions, and the one being written: replies come in request order, so a
// region's file is complete once the next one opens.
class region_files {
 public:
  region_files(dump_directory& directory, dump_outcome& outcome)
      : directory_(directory), outcome_(outcome) {}

  // Opens the file of `f` unless it is the one open already; false when it cannot be created.
  bool open(region_file& f) {
    if (open_ == &f) {
      return f.fd.is_open();
    }
    if (open_ != nullptr) {
      open_->fd.reset();
    }
    open_ = &f;
    auto created = directory_.create_file(f.name);
    if (!created) {
      outcome_.write_error = created.error().number;
      outcome_.failed_file = directory_.path_of(f.name);
      return false;
    }
    f.fd = *std::move(created);
    return true;
  }

  // Closes the last file. A reply cut short, by Ctrl-C or a helper that went away, may have left
  // bytes in it past those counted. They are the first bytes of that piece, in order after the
  // others, so they count as dumped: index.tsv then says what the file holds.
  void close_last() {
    if (open_ == nullptr || !open_->fd.is_open()) {
      return;
    }
    struct stat info = {};
    if (::fstat(open_->fd.get(), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) > open_->written) {
      outcome_.dumped += static_cast<std::uint64_t>(info.st_size) - open_->written;
      open_->written = static_cast<std::uint64_t>(info.st_size);
    }
    open_->fd.reset();
  }

 private:
  dump_directory& directory_;
  dump_outcome& outcome_;
  region_file* open_ = nullptr;
};

// Reads every region into its file, the replies spliced straight from the helper's pipe.
void dump_regions(client::helper& h, dump_directory& directory, std::uint32_t pid,
                  std::span<const client::region> regions, dump_outcome& outcome) {
  for (const client::region& r : regions) {
    region_file f;
    f.region = r;
    f.name = region_file_name(r);
    outcome.files.push_back(std::move(f));
  }
  region_reads reads(pid, regions);
  const auto file_of = [&](std::uint64_t index) -> region_file& {
    return outcome.files[reads.region_of(index)];
  };
  progress_bar progress(::isatty(STDERR_FILENO) == 1, reads.total_bytes());
  region_files files(directory, outcome);
  const auto read = h.read_memory_pipelined_to_files(
      [&] { return reads.next(); },
      [&](std::size_t index, const client::read_outcome&) {
        region_file& f = file_of(index);
        if (!files.open(f) || f.stopped) {
          return client::file_sink{};
        }
        return client::file_sink{f.fd.get(), reads.request(index).address - f.region.start};
      },
      [&](std::size_t index, const client::read_outcome& reply, int error) {
        region_file& f = file_of(index);
        const client::read_request request = reads.request(index);
        if (!files.open(f)) {
          return false;
        }
        progress.advance(request.length);
        if (f.stopped) {
          return true;
        }
        if (!reply.ok()) {
          f.error_number = reply.error_number;
          f.stopped = true;
          return true;
        }
        if (error != 0) {
          outcome.write_error = error;
          outcome.failed_file = directory.path_of(f.name);
          return false;
        }
        f.written += reply.count;
        outcome.dumped += reply.count;
        f.stopped = reply.count < request.length;
        return true;
      },
      PIPELINE_WINDOW);
  progress.finish();
  files.close_last();
  if (!read) {
    outcome.conversation_error = read.error();
  }
}

// What stopped the dump before its end, as index.tsv says it of the regions it left unfinished;
// empty when it ran to its end.
std::string stop_reason(const dump_outcome& outcome) {
  if (outcome.interrupted != 0) {
    return "interrupted";
  }
  if (outcome.conversation_error) {
    return "helper gone";
  }
  return outcome.write_error != 0 ? concat("not written: ", std::strerror(outcome.write_error))
                                  : std::string();
}

// index.tsv: a line for each region. After the dump stopped early (an interruption, the helper
// gone, a failed write) it covers what was written, and says of every region that was not read
// whole that the dump stopped there. `incomplete` counts the regions not dumped whole.
std::string index_text(const dump_outcome& outcome, std::size_t& incomplete) {
  std::string index = "start\tend\tsize\tbytes_read\tfile\tstatus\n";
  incomplete = 0;
  const std::string stopped = stop_reason(outcome);
  for (const region_file& f : outcome.files) {
    std::string status = "ok";
    if (f.error_number) {
      status = describe_errno(*f.error_number);
    } else if (f.written < f.region.size) {
      status = !stopped.empty() && !f.stopped ? stopped : "short read";
    }
    if (status != "ok") {
      ++incomplete;
    }
    index +=
        concat(format_address(f.region.start), "\t", format_address(f.region.start + f.region.size),
               "\t", std::to_string(f.region.size), "\t", std::to_string(f.written), "\t", f.name,
               "\t", status, "\n");
  }
  return index;
}

std::string summary_line(const dump_args& args, const dump_outcome& outcome,
                         std::size_t incomplete) {
  const std::size_t count = outcome.files.size();
  std::string summary =
      concat("dumped ", std::to_string(count - incomplete), " of ", std::to_string(count),
             " regions of process ", std::to_string(args.pid), " into ", args.directory, ": ",
             format_size(outcome.dumped), " (", std::to_string(outcome.dumped), " bytes) in ",
             format_seconds(outcome.seconds), ", ", format_rate(outcome.dumped, outcome.seconds));
  if (incomplete > 0) {
    summary +=
        concat("; ", std::to_string(incomplete), incomplete == 1 ? " region was" : " regions were",
               " not read whole (see index.tsv)");
  }
  return summary + "\n";
}

// Why not one byte could be read.
std::string nothing_read_message(const dump_args& args, const dump_outcome& outcome) {
  const auto failed = std::find_if(outcome.files.begin(), outcome.files.end(),
                                   [](const region_file& f) { return f.error_number; });
  return concat("cannot read any region of process ", std::to_string(args.pid),
                failed == outcome.files.end()
                    ? std::string(": not one byte of them could be read")
                    : concat(": ", format_address(failed->region.start), ": ",
                             explain_read_errno(*failed->error_number)));
}

// Says how the dump went, writes index.tsv, and removes what a dump that wrote nothing made;
// kxc's exit status.
int finish_dump(command_context& c, const dump_args& args, dump_directory& directory,
                const dump_outcome& outcome) {
  const int interrupted = outcome.interrupted;
  // A dump that failed before it wrote a byte leaves nothing behind.
  if (outcome.dumped == 0 &&
      (outcome.conversation_error || outcome.write_error != 0 || interrupted != 0)) {
    directory.remove_created();
  }
  // The status the dump ends with when something stopped it; 0 when it ran to its end. What it
  // wrote by then keeps an index.tsv that says which file is whole.
  int stopped_status = 0;
  if (interrupted != 0) {
    stopped_status = 128 + interrupted;
  } else if (outcome.conversation_error) {
    stopped_status =
        report_conversation_failure(*c.helper, *outcome.conversation_error, "ReadMemory");
  }
  if (outcome.write_error != 0) {
    print_error(
        concat("cannot write ", outcome.failed_file, ": ", std::strerror(outcome.write_error)));
    stopped_status = stopped_status != 0 ? stopped_status : EXIT_FAILED;
  }
  if (stopped_status != 0 && outcome.dumped == 0) {
    if (interrupted != 0) {
      print_error("interrupted before anything was dumped");
    }
    return stopped_status;
  }
  if (outcome.files.empty()) {
    // A zombie or a kernel thread lists no region: nothing dumped is no dump.
    directory.remove_created();
    print_error(concat("nothing to dump: process ", std::to_string(args.pid),
                       " has no region of the kind asked for"));
    return EXIT_FAILED;
  }
  std::size_t incomplete = 0;
  const std::string index = index_text(outcome, incomplete);
  if (outcome.dumped == 0 && incomplete > 0 && interrupted == 0) {
    // Not one byte could be read: a failure like the others, with nothing left behind.
    directory.remove_created();
    print_error(nothing_read_message(args, outcome));
    return EXIT_FAILED;
  }
  auto index_file = directory.create_file("index.tsv");
  const int index_error =
      index_file ? write_fully(
                       index_file->get(),
                       std::span(reinterpret_cast<const std::uint8_t*>(index.data()), index.size()))
                 : index_file.error().number;
  if (index_error != 0) {
    print_error(
        concat("cannot write ", directory.path_of("index.tsv"), ": ", std::strerror(index_error)));
    return stopped_status != 0 ? stopped_status : EXIT_FAILED;
  }
  const std::size_t count = outcome.files.size();
  if (stopped_status != 0) {
    print_error(concat(interrupted != 0 ? "interrupted: " : "", "the dump in ", args.directory,
                       " is incomplete; ", std::to_string(count - incomplete), " of ",
                       std::to_string(count), " regions were dumped whole (see index.tsv)"));
    return stopped_status;
  }
  c.out.write(summary_line(args, outcome, incomplete));
  return incomplete == 0 ? EXIT_DONE : EXIT_FAILED;
}

base::result<dump_args, operand_error> parse_dump(const command_line& line) {
  const auto pid = parse_pid_operand(line.operands[0]);
  if (!pid) {
    return pid.error();
  }
  auto memory = parse_memory_choice(line);
  if (!memory) {
    return memory.error();
  }
  if (line.operands[1].empty()) {
    return operand_error{"the dump directory is an empty name"};
  }
  return dump_args{*pid, std::string(line.operands[1]), *std::move(memory)};
}

int run_dump(command_context& c, const dump_args& args) {
  client::helper& h = *c.helper;
  // From here on Ctrl-C ends the helper instead of kxc, and the dump finishes up below.
  const interrupt_watch interrupt(h.pid());
  auto directory = dump_directory::open(args.directory);
  if (!directory) {
    print_error(
        concat("cannot use ", args.directory, " as the dump directory: ", directory.error()));
    return EXIT_FAILED;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto listed = chosen_ranges(c, args.pid, args.memory, nullptr);
  if (!listed) {
    directory->remove_created();
    return interrupt.signal() != 0 ? 128 + interrupt.signal() : listed.error();
  }
  dump_outcome outcome;
  dump_regions(h, *directory, args.pid, listed->regions, outcome);
  outcome.interrupted = interrupt.signal();
  outcome.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return finish_dump(c, args, *directory, outcome);
}

constexpr option_spec OPTIONS[] = {MODULE_OPTION, FROM_OPTION, LENGTH_OPTION, LARGE_OPTION};
constexpr operand_spec OPERANDS[] = {PID_OPERAND,
                                     {.name = "DIR", .completes = completion::directory}};

}  // namespace

extern const command_spec DUMP_COMMAND = {
    .name = "dump",
    .synopsis = "PID DIR [--module NAME | --from ADDRESS --length LENGTH]",
    .summary = "the listed regions of a process, a module or a range into files in DIR",
    .description = R"help(
Reads every region that `kxc regions PID` lists into its own file in DIR, named START-END.bin in
hex, and writes index.tsv beside them. DIR is created (mode 0700); an existing DIR must be an
empty directory of yours that no one else may write to. Shows a progress bar when standard error
is a terminal and ends with a summary line, which counts the regions that could not be read whole
(index.tsv says which). A dump that fails before it has written anything leaves nothing behind.
Ctrl-C (or SIGTERM) stops it at once: index.tsv then lists what was written, the regions not
dumped whole marked "interrupted", and kxc exits with 128 + the signal (130 for Ctrl-C). A dump
stopped by its helper going away or by a failed write also leaves an index.tsv of what was
written, those regions marked "helper gone" or "not written: " and the reason.
With --module NAME it dumps the readable mappings of that PE image instead (as kxc modules
names it; the extension may be left out), with --from ADDRESS --length LENGTH that one range
(ADDRESS an address expression, as kxc read takes it) into one file.

examples:
  kxc dump 4242 /tmp/game-memory
  kxc dump 4242 /tmp/game-image --module soulframe.x64.exe
  kxc dump 4242 /tmp/player --from '[soulframe.x64.exe+0x2f10]' --length 4K
)help",
    .manual = R"help(
Every region that *regions* lists into its own file in _DIR_, with an index.tsv; with *--module*
_NAME_ the mappings of a PE image, with *--from* _ADDRESS_ *--length* _LENGTH_ one range.)help",
    .options = OPTIONS,
    .operands = OPERANDS,
    .helper = helper_use::back_to_back,
    .parse = parse_into<dump_args, parse_dump, run_dump>,
};

}  // namespace kx::kxc
