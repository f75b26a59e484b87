// kxc read: a range of a process's memory as a hex dump, or raw into a file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "bin/kxc/command_support.h"
#include "bin/kxc/commands.h"

namespace kx::kxc {

int run_read(client::helper& h, const invocation& args, output& out) {
  base::unique_fd file;
  const bool raw = args.output_file.has_value();
  if (raw && *args.output_file != "-") {
    file.reset(::open(args.output_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.is_open()) {
      print_error(concat("cannot create ", *args.output_file, ": ", std::strerror(errno)));
      return EXIT_FAILED;
    }
  }
  const range_reads range{args.pid, args.address, args.length};
  std::uint64_t next_request = 0;
  std::uint64_t done = 0;
  std::optional<std::uint32_t> failure;
  int write_error = 0;
  std::string dump;
  hex_dump dumper(args.address);
  const auto read = h.read_memory_pipelined(
      [&]() -> std::optional<client::read_request> {
        if (next_request == range.count()) {
          return std::nullopt;
        }
        return range.request(next_request++);
      },
      [&](std::size_t index, const client::read_outcome& outcome,
          std::span<const std::uint8_t> bytes) {
        const client::read_request request = range.request(index);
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
          dumper.append(dump, bytes);
          out.write(dump);
        }
        done += bytes.size();
        return write_error == 0 && outcome.count == request.length;
      },
      PIPELINE_WINDOW);
  if (!read) {
    return report_conversation_failure(h, read.error(), "ReadMemory");
  }
  if (!raw) {
    dump.clear();
    dumper.finish(dump);
    out.write(dump);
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

}  // namespace kx::kxc
