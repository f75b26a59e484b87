// kxc read: a range of a process's memory as a hex dump, or raw into a file.

#include <optional>
#include <string>

#include "bin/kxc/command_support.h"
#include "bin/kxc/commands.h"
#include "bin/kxc/output_file.h"

namespace kx::kxc {

int run_read(client::helper& h, const invocation& args, output& out) {
  const bool raw = args.output_file.has_value();
  // Opened with the first bytes: a read that brings none leaves the file as it was.
  std::optional<output_file> file;
  if (raw && *args.output_file != "-") {
    file.emplace(*args.output_file);
  }
  const range_reads range{args.pid, args.address, args.length};
  std::uint64_t next_request = 0;
  std::uint64_t done = 0;
  std::optional<std::uint32_t> failure;
  bool write_failed = false;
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
        if (file) {
          write_failed = !bytes.empty() && !file->write(bytes);
        } else if (raw) {
          out.write(bytes);
        } else {
          dump.clear();
          dumper.append(dump, bytes);
          out.write(dump);
        }
        if (write_failed) {
          return false;
        }
        done += bytes.size();
        return outcome.count == request.length;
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
  if (write_failed) {
    print_error(file->error());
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
