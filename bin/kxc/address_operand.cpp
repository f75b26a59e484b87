/*
 * Turns kxc's address, range and memory options into parsed expressions, and later into concrete
 * regions of a process. Parsing runs first and yields operand_error messages, so malformed input
 * fails as usage. address_resolver then resolves expressions through the helper, reading the
 * module map only when an expression needs one and reading it once more when a module is not
 * mapped. chosen_ranges picks a module's readable mappings, one resolved range, or the listed
 * regions. The functions ending in _or_report print the failure and hand back an exit status
 * instead of an error value.
 */
#include "bin/kxc/address_operand.h"

#include <limits>
#include <utility>

#include "bin/kxc/arguments.h"
#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"
#include "bin/kxc/memory_reads.h"
#include "bin/kxc/session.h"

namespace kx::kxc {

base::result<client::address_expression, operand_error> parse_address_operand(
    std::string_view text) {
  auto parsed = client::address_expression::parse(text);
  if (!parsed) {
    return operand_error{concat("bad address '", text, "' at offset ",
                                std::to_string(parsed.error().position), ": ",
                                parsed.error().message)};
  }
  return *std::move(parsed);
}

bool range_fits(std::uint64_t address, std::uint64_t length) {
  // Compares against the room left instead of adding, so nothing overflows: at address
  // 0xFFFFFFFFFFFFFFF0 a length of 16 fits (15 <= 15, last byte at the top), 17 does not; length 0
  // always fits.
  return length == 0 || length - 1 <= std::numeric_limits<std::uint64_t>::max() - address;
}

base::result<std::uint64_t, operand_error> parse_range_length(std::string_view text) {
  const auto length = parse_length(text);
  // Zero is refused here even though range_fits accepts it.
  if (!length || *length == 0) {
    return operand_error{
        concat("bad length '", text, "' (a byte count from 1, like 256, 0x100 or 4M)")};
  }
  return *length;
}

namespace {

// --from and --length, which come together; nullopt when neither was given.
base::result<std::optional<range_operand>, operand_error> parse_range_options(
    const command_line& line) {
  const auto from = line.value(FROM_OPTION.name);
  const auto length = line.value(LENGTH_OPTION.name);
  if (!from && !length) {
    return std::optional<range_operand>();
  }
  if (!from || !length) {
    return operand_error{"give --from ADDRESS and --length LENGTH together"};
  }
  auto start = parse_address_operand(*from);
  if (!start) {
    return start.error();
  }
  const auto bytes = parse_range_length(*length);
  if (!bytes) {
    return bytes.error();
  }
  // Only a constant start can be checked while parsing; any other start is checked after
  // resolving, in resolve_range_or_report.
  if (const auto address = constant_address(*start); address && !range_fits(*address, *bytes)) {
    return operand_error{"the range runs past the end of the address space"};
  }
  return std::optional<range_operand>(range_operand{*std::move(start), *bytes});
}

// The readable mappings of the PE image that `name` names (as kxc modules names it, the extension
// may be left out).
base::result<client::region_list, int> module_ranges(const client::module_map& map,
                                                     std::uint32_t pid, std::string_view name) {
  if (!map.ok()) {
    print_error(concat("cannot read the memory map of process ", std::to_string(pid), ": ",
                       explain_list_errno(*map.error_number)));
    return EXIT_FAILED;
  }
  const auto found = map.find(name);
  // Exactly one match is required; none or several is an error naming the count.
  if (found.size() != 1) {
    print_error(concat("'", name, "' names ", found.empty() ? "no module" : "several modules",
                       " of process ", std::to_string(pid), " (see 'kxc modules ",
                       std::to_string(pid), "')"));
    return EXIT_FAILED;
  }
  client::region_list ranges;
  for (const client::image_mapping& m : found.front()->mappings) {
    // Only readable mappings are kept; the rest of the image is skipped.
    if (m.mapped.read) {
      ranges.regions.push_back({m.start, m.size});
    }
  }
  return ranges;
}

}  // namespace

base::result<memory_choice, operand_error> parse_memory_choice(const command_line& line) {
  memory_choice choice;
  choice.include_large = line.has(LARGE_OPTION.name);
  if (const auto module = line.value(MODULE_OPTION.name)) {
    choice.module = std::string(*module);
  }
  auto range = parse_range_options(line);
  if (!range) {
    return range.error();
  }
  choice.range = *std::move(range);
  if (choice.module && choice.range) {
    return operand_error{"give --module or --from, not both"};
  }
  // --large only makes sense for the listed regions, so it is refused with a module or a range.
  if (choice.include_large && !choice.listed()) {
    return operand_error{"--large is for the listed regions, not with --module or --from"};
  }
  return choice;
}

std::optional<std::uint64_t> constant_address(const client::address_expression& expression) {
  if (expression.reads_memory() || expression.needs_module_map()) {
    return std::nullopt;
  }
  // Nothing to read: a reader that is never called, and no modules.
  const client::memory_reader none = [](std::uint64_t, std::span<std::uint8_t>) {
    return client::result<client::read_outcome>(client::read_outcome{});
  };
  // With an empty module map and the reader above; a sum that leaves the address space fails here
  // and gives nullopt.
  const auto resolved = client::resolve(expression, client::module_map{}, none);
  if (!resolved) {
    return std::nullopt;
  }
  return resolved->address;
}

address_resolver::address_resolver(client::helper& h, std::uint32_t pid, std::string_view proc_root)
    : helper_(h), pid_(pid), proc_root_(proc_root), read_(client::reader_for(h, pid)) {}

base::result<void, address_failure> address_resolver::read_map() {
  auto map = client::read_module_map(helper_, pid_, proc_root_);
  if (!map) {
    // Empty message with the conversation error set: the caller reports it through the helper, not
    // as a plain line.
    return address_failure{"", map.error()};
  }
  if (!map->ok()) {
    return address_failure{concat("cannot read the memory map of process ", std::to_string(pid_),
                                  ": ", explain_list_errno(*map->error_number)),
                           std::nullopt};
  }
  map_ = *std::move(map);
  return {};
}

base::result<const client::module_map*, address_failure> address_resolver::modules() {
  // Only a successful read is cached; after a failure the next call tries again.
  if (!map_) {
    if (auto read = read_map(); !read) {
      return std::move(read).error();
    }
  }
  return &*map_;
}

base::result<client::resolution, address_failure> address_resolver::resolve(
    const client::address_expression& expression) {
  // Expressions that name no module use the empty map, so the process's map is never read for
  // them.
  const client::module_map* map = &no_modules_;
  if (expression.needs_module_map()) {
    auto got = modules();
    if (!got) {
      return std::move(got).error();
    }
    map = *got;
  }
  auto resolved = client::resolve(expression, *map, read_);
  // The retry is only for a map actually read from the process, and only once; the empty map
  // cannot grow by reading.
  if (!resolved && resolved.error().what == client::resolve_error::kind::module_not_mapped &&
      map != &no_modules_) {
    // A DLL loaded since the map was read: read it again, once.
    if (auto read = read_map(); !read) {
      return std::move(read).error();
    }
    // map_ has just been replaced by read_map, so the new map is used rather than the earlier
    // pointer.
    resolved = client::resolve(expression, *map_, read_);
  }
  if (!resolved) {
    const client::resolve_error& error = resolved.error();
    if (error.what == client::resolve_error::kind::conversation) {
      return address_failure{"", error.conversation};
    }
    return address_failure{concat("cannot resolve '", expression.text(), "': ", error.message),
                           std::nullopt};
  }
  return *std::move(resolved);
}

base::result<client::resolution, int> address_resolver::resolve_or_report(
    const client::address_expression& expression) {
  auto resolved = resolve(expression);
  if (!resolved) {
    const address_failure& failure = resolved.error();
    if (failure.conversation) {
      // A conversation failure is reported with the request name and gives that function's exit
      // status.
      return report_conversation_failure(helper_, *failure.conversation, "ReadMemory");
    }
    print_error(failure.message);
    return EXIT_FAILED;
  }
  return *std::move(resolved);
}

base::result<client::region, int> address_resolver::resolve_range_or_report(
    const range_operand& range) {
  const auto resolved = resolve_or_report(range.start);
  if (!resolved) {
    return resolved.error();
  }
  // The range is checked only now because the start's address was unknown before resolving.
  if (!range_fits(resolved->address, range.length)) {
    print_error(concat("'", range.start.text(), "' is ", format_address(resolved->address),
                       ", and the range runs past the end of the address space"));
    return EXIT_FAILED;
  }
  return client::region{resolved->address, range.length};
}

base::result<client::region_list, int> chosen_ranges(command_context& c, std::uint32_t pid,
                                                     const memory_choice& choice,
                                                     const client::module_map* modules) {
  if (choice.module) {
    // A map the caller already read is reused instead of being read again.
    if (modules != nullptr) {
      return module_ranges(*modules, pid, *choice.module);
    }
    const auto map = client::read_module_map(*c.helper, pid, c.proc_root);
    if (!map) {
      return report_conversation_failure(*c.helper, map.error(), "ReadMemory");
    }
    return module_ranges(*map, pid, *choice.module);
  }
  if (choice.range) {
    // A resolver per call, so its module map is read fresh for this range.
    address_resolver resolver(*c.helper, pid, c.proc_root);
    const auto range = resolver.resolve_range_or_report(*choice.range);
    if (!range) {
      return range.error();
    }
    client::region_list one;
    one.regions.push_back(*range);
    return one;
  }
  // Neither a module nor a range: the helper's listed regions, with --large passed on.
  return listed_regions(*c.helper, pid, choice.include_large);
}

}  // namespace kx::kxc
