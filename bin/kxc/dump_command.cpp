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

}  // namespace

int run_dump(client::helper& h, const invocation& args, output& out) {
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

}  // namespace kx::kxc
