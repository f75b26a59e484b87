// kxc scan: every listed region of a process searched for a byte pattern, through the pipelined
// reads that kxc read and dump use, with the search done on each reply as it arrives.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bin/kxc/address_operand.h"
#include "bin/kxc/arguments.h"
#include "bin/kxc/command.h"
#include "bin/kxc/explain.h"
#include "bin/kxc/findings.h"
#include "bin/kxc/format.h"
#include "bin/kxc/memory_reads.h"
#include "bin/kxc/pattern.h"
#include "bin/kxc/progress_bar.h"
#include "bin/kxc/scan_report.h"

namespace kx::kxc {
namespace {

// Errors that concern the process, not one region: no later read can work either.
bool is_process_wide(std::uint32_t error_number) {
  return error_number == EPERM || error_number == EACCES || error_number == ESRCH;
}

// Reads every region in pipelined pieces and searches each piece as it arrives; the matches go
// to `printer`.
scan_outcome search_regions(client::helper& h, const scan_args& args, region_reads& reads,
                            std::span<const client::region> listed, match_printer& printer,
                            progress_bar& progress) {
  scan_outcome outcome;
  for (const client::region& r : listed) {
    outcome.regions.push_back({r, 0, false, std::nullopt});
  }
  outcome.listed_bytes = reads.total_bytes();
  std::vector<region_state>& regions = outcome.regions;
  const pattern_matcher matcher(args.pattern);
  stream_search search(matcher);
  std::size_t fed_region = regions.size();  // the region of the last piece searched
  const auto read = h.read_memory_pipelined(
      [&] { return reads.next(); },
      [&](std::size_t index, const client::read_outcome& reply,
          std::span<const std::uint8_t> bytes) {
        const client::read_request request = reads.request(index);
        const std::size_t k = reads.region_of(index);
        region_state& rs = regions[k];
        progress.advance(request.length);
        if (rs.stopped) {
          return true;
        }
        if (!reply.ok()) {
          rs.error_number = reply.error_number;
          rs.stopped = true;
          if (is_process_wide(*reply.error_number)) {
            outcome.process_error = reply.error_number;
            return false;
          }
          return true;
        }
        // A piece that starts where the last one ended continues its stream, also across two
        // adjacent regions; anything else starts afresh.
        if (request.address != search.next_address() || fed_region == regions.size()) {
          search.restart(request.address);
        }
        const std::size_t previous = fed_region;
        fed_region = k;
        const bool go_on =
            search.feed(bytes, [&](std::uint64_t address, std::span<const std::uint8_t> matched) {
              // A match that began in the bytes kept from the piece before lies in that
              // piece's region.
              const std::size_t in =
                  address < rs.region.start && previous < regions.size() ? previous : k;
              printer.match(address, regions[in].region, matched);
              ++outcome.match_count;
              outcome.at_max = outcome.match_count >= args.max_matches;
              return !outcome.at_max;
            });
        rs.searched += reply.count;
        outcome.searched += reply.count;
        if (reply.count < request.length) {
          rs.stopped = true;  // the rest of the region is not readable
        }
        return go_on;
      },
      PIPELINE_WINDOW);
  progress.finish();
  if (!read) {
    outcome.conversation_error = read.error();
  }
  return outcome;
}

// The pattern and the match limit; a message naming the fault.
base::result<scan_args, operand_error> parse_scan(const command_line& line) {
  const auto pid = parse_pid_operand(line.operands[0]);
  if (!pid) {
    return pid.error();
  }
  scan_args args;
  args.pid = *pid;
  args.json = line.has("--json");
  auto memory = parse_memory_choice(line);
  if (!memory) {
    return memory.error();
  }
  args.memory = *std::move(memory);
  const bool text = line.has("--text");
  const bool utf16 = line.has("--utf16");
  if (text && utf16) {
    return operand_error{"give --text or --utf16, not both"};
  }
  if (const auto max_text = line.value("--max")) {
    const auto max = parse_count(*max_text);
    if (!max || *max == 0) {
      return operand_error{concat("bad --max '", *max_text, "' (a number of matches from 1)")};
    }
    args.max_matches = *max;
  }
  // Words after the pid make one pattern, as if they had been quoted together.
  std::string joined_words;
  for (const std::string_view word : std::span(line.operands).subspan(1)) {
    joined_words += concat(joined_words.empty() ? "" : " ", word);
  }
  auto pattern = text    ? text_pattern(joined_words)
                 : utf16 ? utf16_pattern(joined_words)
                         : parse_hex_pattern(joined_words);
  if (!pattern) {
    return operand_error{concat("bad pattern '", printable(joined_words), "': ", pattern.error())};
  }
  args.pattern = *std::move(pattern);
  return args;
}

int run_scan(command_context& c, const scan_args& args) {
  client::helper& h = *c.helper;
  const auto started = std::chrono::steady_clock::now();
  // For naming matches in images, and for --module; a scan of the listed regions goes on
  // without names when the map cannot be had.
  const auto modules = client::read_module_map(h, args.pid, c.proc_root);
  if (!modules) {
    return report_conversation_failure(h, modules.error(), "ReadMemory");
  }
  const auto listed = chosen_ranges(c, args.pid, args.memory, &*modules);
  if (!listed) {
    return listed.error();
  }
  region_reads reads(args.pid, listed->regions);
  progress_bar progress(::isatty(STDERR_FILENO) == 1, reads.total_bytes());
  match_printer printer(args, c.out, progress, progress.enabled() && ::isatty(STDOUT_FILENO) == 1,
                        modules->ok() ? &*modules : nullptr);
  printer.begin();
  scan_outcome outcome = search_regions(h, args, reads, listed->regions, printer, progress);
  if (outcome.conversation_error) {
    return report_conversation_failure(h, *outcome.conversation_error, "ReadMemory");
  }
  outcome.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (args.memory.listed()) {
    outcome.unlisted = find_unlisted_regions(c.proc_root, args.pid, args.memory.include_large);
  }
  if (args.json) {
    json_writer& json = printer.json();
    render_json_tail(json, outcome);
    c.out.write(json.finish());
  }
  if (outcome.process_error) {
    print_error(concat("cannot read process ", std::to_string(args.pid), ": ",
                       explain_read_errno(*outcome.process_error)));
    return EXIT_FAILED;
  }
  if (!args.json) {
    c.out.write(summary_line(args, outcome));
  }
  if (outcome.at_max) {
    return EXIT_DONE;
  }
  return outcome.match_count > 0 && outcome.unread_count() == 0 ? EXIT_DONE : EXIT_FAILED;
}

constexpr option_spec OPTIONS[] = {
    {.name = "--text"},
    {.name = "--utf16", .alternative = true},
    {.name = "--max", .value_name = "N"},
    MODULE_OPTION,
    FROM_OPTION,
    LENGTH_OPTION,
    LARGE_OPTION,
    JSON_OPTION,
};
constexpr operand_spec OPERANDS[] = {PID_OPERAND, {.name = "PATTERN", .repeats = true}};

}  // namespace

extern const command_spec SCAN_COMMAND = {
    .name = "scan",
    .synopsis = "PID PATTERN",
    .summary = "search the listed regions for bytes ('48 8b ?? 05') or text",
    .description = R"help(
Searches every region that `kxc regions PID` lists (--large as there) for PATTERN and prints
each match: its address, the region it lies in, its offset there, when the pattern has
wildcards the bytes that matched, and for a match in a PE image its place as module+offset
("soulframe.x64.exe+0x2f10"; "module_address" in JSON). PATTERN is hex bytes with ?? for any
byte; quote it, since the shell reads ? as a wildcard of its own. With --text PATTERN is text,
searched as UTF-8; with --utf16 as UTF-16LE, the way Windows programs hold strings. Matches
that straddle two reads are found. Stops after N matches (--max, default 100). Shows a
progress bar when standard error is a terminal and ends with a summary line. With --module
NAME it searches that PE image instead (as kxc modules names it; the extension may be left
out), all of it that is readable: code, constants and data alike. With --from ADDRESS and
--length LENGTH it searches that range, read until its first unreadable byte: ADDRESS is an
address expression, as kxc read takes it.

examples:
  kxc scan 4242 '48 8b 05 ?? ?? ?? ??'
  kxc scan 4242 --utf16 'Soulframe' --max 10
  kxc scan 4242 --module soulframe.x64.exe '48 8b 05 ?? ?? ?? ??'
  kxc scan 4242 --from '[soulframe.x64.exe+0x2f10]' --length 64K --text 'Ranger'
)help",
    .manual = R"help(
Search every region that *regions* lists for _PATTERN_: bytes in hex with *??* for any byte
(*48 8b 05 ?? ?? ?? ??*), or with *--text* a text searched as UTF-8, with *--utf16* as
UTF-16LE, the way Windows programs hold strings. Prints each match's address and the region
it lies in, and stops after _N_ matches (100 unless *--max* says otherwise). *--module* _NAME_
searches a PE image instead, *--from* _ADDRESS_ *--length* _LENGTH_ a range.)help",
    .options = OPTIONS,
    .operands = OPERANDS,
    .helper = helper_use::back_to_back,
    .parse = parse_into<scan_args, parse_scan, run_scan>,
};

}  // namespace kx::kxc
