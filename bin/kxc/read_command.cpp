// kxc read: a range of a process's memory as a hex dump, or raw into a file.

#include <optional>
#include <string>

#include "bin/kxc/address_operand.h"
#include "bin/kxc/arguments.h"
#include "bin/kxc/command.h"
#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"
#include "bin/kxc/memory_reads.h"
#include "bin/kxc/output_file.h"

namespace kx::kxc {
namespace {

// A set output_file switches the output from a hex dump to raw bytes.
struct read_args {
  std::uint32_t pid = 0;
  client::address_expression address;
  std::uint64_t length = 0;
  std::optional<std::string> output_file;  // -o; "-" is standard output
};

// Parses PID, ADDRESS and LENGTH in the order OPERANDS declares them and returns the first operand
// error it meets. It indexes the three operands directly, and -o is looked at only after all three
// have parsed.
base::result<read_args, operand_error> parse_read(const command_line& line) {
  const auto pid = parse_pid_operand(line.operands[0]);
  if (!pid) {
    return pid.error();
  }
  auto address = parse_address_operand(line.operands[1]);
  if (!address) {
    return address.error();
  }
  const auto length = parse_range_length(line.operands[2]);
  if (!length) {
    return length.error();
  }
  // A number is checked here; the address of any other expression is known only when it runs.
  if (const auto start = constant_address(*address); start && !range_fits(*start, *length)) {
    return operand_error{"the range runs past the end of the address space"};
  }
  read_args args{*pid, *std::move(address), *length, std::nullopt};
  if (const auto file = line.value("-o")) {
    args.output_file = std::string(*file);
  }
  return args;
}

int read_range(command_context& c, const read_args& args, std::uint64_t address);

int run_read(command_context& c, const read_args& args) {
  // Turns the address expression into a start address, reading pointers from the process when the
  // expression has [ ]. The error it returns is used as the exit status, so read_range is only
  // given a resolved start.
  address_resolver resolver(*c.helper, args.pid, c.proc_root);
  const auto range = resolver.resolve_range_or_report({args.address, args.length});
  if (!range) {
    return range.error();
  }
  return read_range(c, args, range->start);
}

int read_range(command_context& c, const read_args& args, std::uint64_t address) {
  client::helper& h = *c.helper;
  output& out = c.out;
  // Any -o, "-" included, means raw output. Only a name other than "-" gets an output_file, so raw
  // output without a file goes to out.
  const bool raw = args.output_file.has_value();
  // Opened with the first bytes: a read that brings none leaves the file as it was.
  std::optional<output_file> file;
  if (raw && *args.output_file != "-") {
    file.emplace(*args.output_file);
  }
  const range_reads range{args.pid, address, args.length};
  // Shared by the two callbacks. The first hands out range.request(0), request(1) and so on until
  // range.count() pieces are out, and done counts the bytes accepted so far.
  std::uint64_t next_request = 0;
  std::uint64_t done = 0;
  std::optional<std::uint32_t> failure;
  bool write_failed = false;
  std::string dump;
  hex_dump dumper(address);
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
        // A failed reply records its errno and returns false, which ends the read; done still
        // counts only the bytes accepted before that piece.
        if (!outcome.ok()) {
          failure = outcome.error_number;
          return false;
        }
        if (file) {
          // An empty reply writes nothing, so it cannot open the file or count as a failed write.
          write_failed = !bytes.empty() && !file->write(bytes);
        } else if (raw) {
          out.write(bytes);
        } else {
          // One dump buffer for all pieces: cleared each time, then filled by the one dumper,
          // which lives across pieces.
          dump.clear();
          dumper.append(dump, bytes);
          out.write(dump);
        }
        if (write_failed) {
          return false;
        }
        done += bytes.size();
        // A reply shorter than its request means the memory past it cannot be read. Returning
        // false stops further pieces, and the check of done against args.length reports how far it
        // got.
        return outcome.count == request.length;
      },
      PIPELINE_WINDOW);
  // A broken conversation returns before the dumper is finished, so nothing more is written to
  // out.
  if (!read) {
    return report_conversation_failure(h, read.error(), "ReadMemory");
  }
  // Finished even after a failed or short read, so the bytes that were read are shown before the
  // error message.
  if (!raw) {
    dump.clear();
    dumper.finish(dump);
    out.write(dump);
  }
  if (write_failed) {
    print_error(file->error());
    return EXIT_FAILED;
  }
  // The first byte not delivered: a read from 0x1000 that stopped after 64 bytes names 0x1040.
  const std::string where =
      concat("process ", std::to_string(args.pid), " at ", format_address(address + done));
  // A failed reply is reported before a short one. With no bytes read the range cannot be read at
  // all; otherwise the message says how many bytes came first.
  if (failure) {
    print_error(done == 0 ? concat("cannot read ", where, ": ", explain_read_errno(*failure))
                          : concat("the read stopped after ", std::to_string(done), " bytes, at ",
                                   where, ": ", explain_read_errno(*failure)));
    return EXIT_FAILED;
  }
  // Without a failed reply, fewer bytes than asked means some reply came back short.
  if (done < args.length) {
    print_error(concat("only ", std::to_string(done), " of ", std::to_string(args.length),
                       " bytes could be read: the read stopped at ", where,
                       ", where memory that cannot be read begins"));
    return EXIT_FAILED;
  }
  return EXIT_DONE;
}

constexpr option_spec OPTIONS[] = {{.name = "-o",
                                    .alias = "--output",
                                    .value_name = "FILE",
                                    .value_completion = completion::file}};
constexpr operand_spec OPERANDS[] = {PID_OPERAND, ADDRESS_OPERAND, {.name = "LENGTH"}};

}  // namespace

// External linkage, since registry.cpp declares the commands of command_list.h as extern const
// command_spec and takes their addresses.
extern const command_spec READ_COMMAND = {
    .name = "read",
    .synopsis = "PID ADDRESS LENGTH",
    .summary = "read memory: a hex dump, or raw bytes with -o FILE",
    .description = R"help(
Reads LENGTH bytes of the memory of process PID from ADDRESS and prints them as a hex dump, or
writes them raw into FILE with -o ("-o -" writes them raw to standard output). ADDRESS is an
address expression: a hexadecimal number, with or without 0x, a module and an offset
("game.exe+0x2f10", the extension may be left out, names ignore case, quote a name with spaces:
'"my game.exe"+10'), and pointers read with [ ]: '[[game.exe+2f10]+18]+40' reads the pointer at
game.exe+0x2f10, adds 0x18, reads the pointer there and adds 0x40 (u32[ ] or u64[ ] for a given
width). A pointer that cannot be read, or is 0, fails with the step that failed.
LENGTH is decimal or 0x hex, with an optional K, M or G.
In the hex dump a run of identical lines shows as its first line and a "*", as hexdump -C
shows it. A read that stops early keeps what was read and says where it stopped.

examples:
  kxc read 4242 0x7f3a12340000 256
  kxc read 4242 7f3a12340000 4M -o block.bin
  kxc read 4242 'soulframe.x64.exe+0x16a' 16
  kxc read 4242 '[[soulframe.x64.exe+0x2f10]+0x18]+0x40' 4
)help",
    .manual = R"help(
_LENGTH_ bytes of the memory of process _PID_ from _ADDRESS_ (an address expression, see
*ADDRESSES*), as a hex dump, or
raw into _FILE_ (*-o -*: raw to standard output). _LENGTH_ is decimal or 0x hex, with an
optional K, M or G.)help",
    .options = OPTIONS,
    .operands = OPERANDS,
    .helper = helper_use::back_to_back,
    .parse = parse_into<read_args, parse_read, run_read>,
};

}  // namespace kx::kxc
