// kxc regions: the memory regions the helper offers for reading, and what the size limit leaves
// out.

#include <optional>
#include <string>
#include <vector>

#include "bin/kxc/address_operand.h"
#include "bin/kxc/command.h"
#include "bin/kxc/findings.h"
#include "bin/kxc/format.h"
#include "bin/kxc/json.h"
#include "bin/kxc/memory_reads.h"
#include "bin/kxc/summaries.h"
#include "client/modules.h"

namespace kx::kxc {
namespace {

// Parsed operands and flags. include_large goes to listed_regions and changes the limit printed,
// and json picks render_json over render_text.
struct regions_args {
  std::uint32_t pid = 0;
  bool include_large = false;
  bool json = false;
  std::optional<client::address_expression> address;  // only the region that holds it
};

// Everything `kxc regions` shows.
struct regions_report {
  // The regions shown, narrowed to one by keep_region_of. The summary has to be recomputed
  // whenever this list changes.
  client::region_list listed;
  region_summary summary;
  std::optional<unlisted_regions> unlisted;
  std::optional<client::module_map> modules;  // to name the regions that lie in an image
};

// "game.exe+0x3000" for a region that starts in an image.
std::optional<std::string> module_of(const regions_report& report, const client::region& r) {
  // Without a module map no region is named; with one, name_address decides whether the start lies
  // in an image.
  return report.modules ? client::name_address(*report.modules, r.start) : std::nullopt;
}

std::string render_json(const regions_args& args, const regions_report& report) {
  json_writer json;
  json.begin_object();
  json.key("pid").number(args.pid);
  json.key("include_large").boolean(args.include_large);
  // From the summary, which after keep_region_of covers only the kept region.
  json.key("count").number(report.summary.count);
  json.key("total_bytes").number(report.summary.total_bytes);
  json.key("regions").begin_array();
  for (const client::region& r : report.listed.regions) {
    json.begin_object().key("start").number(r.start).key("size").number(r.size);
    // Only for a region in an image, so that the others keep their shape.
    if (const auto in_module = module_of(report, r)) {
      json.key("module_address").string(*in_module);
    }
    json.end_object();
  }
  json.end_array();
  // The key is always written, and json_unlisted is given the optional as it is, also when it is
  // empty.
  json.key("unlisted_regions");
  json_unlisted(json, report.unlisted);
  json.end_object();
  return json.finish();
}

// Written in pieces: a large game lists tens of thousands of regions.
void render_text(const regions_args& args, const regions_report& report, output& out) {
  std::string text = "START             END               SIZE\n";
  for (const client::region& r : report.listed.regions) {
    const auto in_module = module_of(report, r);
    // Only a region in an image gets the module name after its size, passed through column(…, 12);
    // other lines end with the size.
    text += concat(format_address(r.start), "    ", format_address(r.start + r.size), "    ",
                   in_module ? concat(column(format_size(r.size), 12), printable(*in_module))
                             : format_size(r.size),
                   "\n");
    // Flushed whenever the buffer passes 60,000 characters, so it never holds much more than that
    // plus one line. The rest goes out with the summary.
    if (text.size() > 60'000) {
      out.write(text);
      text.clear();
    }
  }
  text += concat(region_line(report.summary), " (", std::to_string(report.summary.total_bytes),
                 " bytes); regions of at most ", args.include_large ? "64" : "16", " MiB",
                 unlisted_note(report.unlisted), "\n");
  out.write(text);
}

// ADDRESS is optional: with only the pid, every listed region is kept.
base::result<regions_args, operand_error> parse_regions(const command_line& line) {
  const auto pid = parse_pid_operand(line.operands[0]);
  if (!pid) {
    return pid.error();
  }
  regions_args args{*pid, line.has("--large"), line.has("--json"), std::nullopt};
  if (line.operands.size() > 1) {
    auto address = parse_address_operand(line.operands[1]);
    if (!address) {
      return address.error();
    }
    args.address = *std::move(address);
  }
  return args;
}

// Keeps only the region that holds the address of `expression`; the exit status when it cannot
// be resolved or lies in no listed region, after the failure was reported.
base::result<void, int> keep_region_of(command_context& c, const regions_args& args,
                                       const client::address_expression& expression,
                                       regions_report& report) {
  address_resolver resolver(*c.helper, args.pid, c.proc_root);
  const auto resolved = resolver.resolve_or_report(expression);
  if (!resolved) {
    return resolved.error();
  }
  const std::uint64_t address = resolved->address;
  std::vector<client::region>& regions = report.listed.regions;
  std::erase_if(regions, [&](const client::region& r) {
    // Keeps r when start ≤ address < start + size. It is written as a difference so that start +
    // size cannot overflow at the top of the address space. With start 0x1000 and size 0x2000,
    // 0x2fff stays (0x1fff < 0x2000) and 0x3000 goes.
    return address < r.start || address - r.start >= r.size;
  });
  if (regions.empty()) {
    // The message adds module+offset when the module map places the address in an image.
    const auto in_module =
        report.modules ? client::name_address(*report.modules, address) : std::nullopt;
    print_error(concat(format_address(address), " ('", expression.text(), "'",
                       in_module ? concat(", ", *in_module) : std::string(),
                       ") lies in none of the regions listed for process ",
                       std::to_string(args.pid), " (kxc read still reads it if it is mapped)"));
    return EXIT_FAILED;
  }
  // Recomputed so that count and total describe only the kept region, in text and JSON alike.
  report.summary = summarize(report.listed);
  return {};
}

int run_regions(command_context& c, const regions_args& args) {
  auto listed = listed_regions(*c.helper, args.pid, args.include_large);
  if (!listed) {
    return listed.error();
  }
  regions_report report;
  // Taken before listed is moved into the report; the other order would summarize a moved-from
  // list.
  report.summary = summarize(*listed);
  report.listed = *std::move(listed);
  report.unlisted = find_unlisted_regions(c.proc_root, args.pid, args.include_large);
  // A broken conversation ends the command. A map that comes back but is not ok only leaves
  // report.modules empty, and regions are then shown without names.
  auto modules = client::read_module_map(*c.helper, args.pid, c.proc_root);
  if (!modules) {
    return report_conversation_failure(*c.helper, modules.error(), "ReadMemory");
  }
  if (modules->ok()) {
    report.modules = *std::move(modules);
  }
  // Runs after the module map is read, so the error for an address outside every region can name
  // its module.
  if (args.address) {
    if (const auto kept = keep_region_of(c, args, *args.address, report); !kept) {
      return kept.error();
    }
  }
  if (args.json) {
    c.out.write(render_json(args, report));
  } else {
    render_text(args, report, c.out);
  }
  // An empty list fails. With ADDRESS, keep_region_of has already returned before this when
  // nothing was kept.
  return report.summary.count == 0 ? EXIT_FAILED : EXIT_DONE;
}

constexpr option_spec OPTIONS[] = {LARGE_OPTION, JSON_OPTION};
// Takes the name of ADDRESS_OPERAND, but is optional and offers no completion.
constexpr operand_spec OPERANDS[] = {
    PID_OPERAND, {.name = ADDRESS_OPERAND.name, .completes = completion::none, .optional = true}};

}  // namespace

// External linkage, as registry.cpp declares each command of command_list.h extern const.
extern const command_spec REGIONS_COMMAND = {
    .name = "regions",
    .synopsis = "PID [ADDRESS] [--large]",
    .summary = "the memory regions the helper lists for a process",
    .description = R"help(
Lists the memory regions of process PID that the helper offers for reading: readable, writable,
private, anonymous, and at most 16 MiB each (64 MiB with --large); a region in a PE image (a
section that Wine read into memory) also shows as module+offset. Ends with what the size limit
leaves out, such as a heap that grew into one mapping over 64 MiB (kxc read still reads it).
With ADDRESS (an address expression, as kxc read takes it) it shows only the listed region that
holds it, and fails when none does.

examples:
  kxc regions 4242 --large
  kxc regions 4242 '[soulframe.x64.exe+0x2f10]'
)help",
    .manual = R"help(
The memory regions of process _PID_ that the helper offers for reading: readable, writable,
private and anonymous, at most 16 MiB each (64 MiB with *--large*); with _ADDRESS_ only the one
that holds it.)help",
    .options = OPTIONS,
    .operands = OPERANDS,
    .parse = parse_into<regions_args, parse_regions, run_regions>,
};

}  // namespace kx::kxc
