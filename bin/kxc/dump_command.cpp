// kxc dump: every listed region of a process into a file of its own, with an index.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "bin/kxc/command_support.h"
#include "bin/kxc/commands.h"
#include "bin/kxc/dump_directory.h"
#include "bin/kxc/interrupt_watch.h"
#include "bin/kxc/progress_bar.h"

namespace kx::kxc {
namespace {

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

}  // namespace

int run_dump(client::helper& h, const invocation& args, output& out) {
  // From here on Ctrl-C ends the helper instead of kxc, and the dump finishes up below.
  const interrupt_watch interrupt(h.pid());
  auto directory = dump_directory::open(args.directory);
  if (!directory) {
    print_error(
        concat("cannot use ", args.directory, " as the dump directory: ", directory.error()));
    return EXIT_FAILED;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto listed = listed_regions(h, args);
  if (!listed) {
    directory->remove_created();
    return interrupt.signal() != 0 ? 128 + interrupt.signal() : listed.error();
  }

  std::vector<region_file> files;
  for (const client::region& r : listed->regions) {
    region_file f;
    f.region = r;
    f.name = region_file_name(r);
    files.push_back(std::move(f));
  }
  region_reads reads(args.pid, listed->regions);
  const std::uint64_t total = reads.total_bytes();
  const auto file_of = [&](std::uint64_t index) -> region_file& {
    return files[reads.region_of(index)];
  };

  progress_bar progress(::isatty(STDERR_FILENO) == 1, total);
  std::uint64_t dumped = 0;
  int write_error = 0;
  std::string failed_file;
  region_file* open_file = nullptr;
  // Replies come in request order, so a region's file is complete once the next one opens.
  const auto open_file_of = [&](region_file& f) {
    if (open_file == &f) {
      return f.fd.is_open();
    }
    if (open_file != nullptr) {
      open_file->fd.reset();
    }
    open_file = &f;
    auto created = directory->create_file(f.name);
    if (!created) {
      write_error = created.error().number;
      failed_file = directory->path_of(f.name);
      return false;
    }
    f.fd = *std::move(created);
    return true;
  };
  const auto read = h.read_memory_pipelined_to_files(
      [&] { return reads.next(); },
      [&](std::size_t index, const client::read_outcome&) {
        region_file& f = file_of(index);
        if (!open_file_of(f) || f.stopped) {
          return client::file_sink{};
        }
        return client::file_sink{f.fd.get(), reads.request(index).address - f.region.start};
      },
      [&](std::size_t index, const client::read_outcome& outcome, int error) {
        region_file& f = file_of(index);
        const client::read_request request = reads.request(index);
        if (!open_file_of(f)) {
          return false;
        }
        progress.advance(request.length);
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
          failed_file = directory->path_of(f.name);
          return false;
        }
        f.written += outcome.count;
        dumped += outcome.count;
        f.stopped = outcome.count < request.length;
        return true;
      },
      PIPELINE_WINDOW);
  progress.finish();
  if (open_file != nullptr && open_file->fd.is_open()) {
    // A reply cut short, by Ctrl-C or a helper that went away, may have left bytes in the file
    // past those counted. They are the first bytes of that piece, in order after the others, so
    // they count as dumped: index.tsv then says what the file holds.
    struct stat info = {};
    if (::fstat(open_file->fd.get(), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) > open_file->written) {
      dumped += static_cast<std::uint64_t>(info.st_size) - open_file->written;
      open_file->written = static_cast<std::uint64_t>(info.st_size);
    }
    open_file->fd.reset();
  }
  const int interrupted = interrupt.signal();
  // A dump that failed before it wrote a byte leaves nothing behind.
  if (dumped == 0 && (!read || write_error != 0 || interrupted != 0)) {
    directory->remove_created();
  }
  if (interrupted == 0 && !read) {
    return report_conversation_failure(h, read.error(), "ReadMemory");
  }
  if (write_error != 0) {
    print_error(concat("cannot write ", failed_file, ": ", std::strerror(write_error)));
    if (interrupted == 0) {
      return EXIT_FAILED;
    }
  }
  if (interrupted != 0 && dumped == 0) {
    print_error("interrupted before anything was dumped");
    return 128 + interrupted;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // After an interruption the index covers what was written, and says of every region that was
  // not read whole that the dump stopped there.
  std::string index = "start\tend\tsize\tbytes_read\tfile\tstatus\n";
  std::size_t incomplete = 0;
  for (const region_file& f : files) {
    std::string status = "ok";
    if (f.error_number) {
      status = describe_errno(*f.error_number);
    } else if (f.written < f.region.size) {
      status = interrupted != 0 && !f.stopped ? "interrupted" : "short read";
    }
    if (status != "ok") {
      ++incomplete;
    }
    index +=
        concat(format_address(f.region.start), "\t", format_address(f.region.start + f.region.size),
               "\t", std::to_string(f.region.size), "\t", std::to_string(f.written), "\t", f.name,
               "\t", status, "\n");
  }
  if (dumped == 0 && incomplete > 0 && interrupted == 0) {
    // Not one byte could be read: a failure like the others, with nothing left behind.
    directory->remove_created();
    const auto failed = std::find_if(files.begin(), files.end(),
                                     [](const region_file& f) { return f.error_number; });
    print_error(concat("cannot read any region of process ", std::to_string(args.pid),
                       failed == files.end()
                           ? std::string(": nothing readable is mapped there")
                           : concat(": ", format_address(failed->region.start), ": ",
                                    explain_read_errno(*failed->error_number))));
    return EXIT_FAILED;
  }
  const std::string index_path = directory->path_of("index.tsv");
  auto index_file = directory->create_file("index.tsv");
  const int index_error =
      index_file ? write_fully(
                       index_file->get(),
                       std::span(reinterpret_cast<const std::uint8_t*>(index.data()), index.size()))
                 : index_file.error().number;
  if (index_error != 0) {
    print_error(concat("cannot write ", index_path, ": ", std::strerror(index_error)));
    return interrupted != 0 ? 128 + interrupted : EXIT_FAILED;
  }
  if (interrupted != 0) {
    print_error(concat("interrupted: the dump in ", args.directory, " is incomplete; ",
                       std::to_string(files.size() - incomplete), " of ",
                       std::to_string(files.size()), " regions were dumped whole (see index.tsv)"));
    return 128 + interrupted;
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

}  // namespace kx::kxc
