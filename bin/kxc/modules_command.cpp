// kxc modules: the PE images mapped in a process (the game, its DLLs, Wine's own), from the
// client library's module map.

#include <string>
#include <string_view>
#include <utility>

#include "base/hex.h"
#include "bin/kxc/command.h"
#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"
#include "bin/kxc/json.h"
#include "client/modules.h"
#include "client/pe_header.h"

namespace kx::kxc {
namespace {

struct modules_args {
  std::uint32_t pid = 0;
  bool sections = false;
  bool json = false;
};

// Known machine numbers get short names; any other number is shown as "machine" followed by its
// hex value.
std::string machine_name(std::uint16_t machine) {
  switch (machine) {
    case client::PE_MACHINE_AMD64:
      return "x86-64";
    case client::PE_MACHINE_I386:
      return "i386";
    case client::PE_MACHINE_ARM64:
      return "arm64";
    case client::PE_MACHINE_ARMNT:
      return "arm";
    default:
      return concat("machine ", base::hex_number(machine));
  }
}

// Three characters in the manner of ls, such as "r-x".
std::string protection_text(const client::protection& p) {
  return concat(p.read ? "r" : "-", p.write ? "w" : "-", p.execute ? "x" : "-");
}

// unmapped, and any value the switch does not list, give "unmapped".
std::string_view backing_name(client::section_backing backing) {
  switch (backing) {
    case client::section_backing::file:
      return "file";
    case client::section_backing::anonymous:
      return "anonymous";
    case client::section_backing::mixed:
      return "mixed";
    case client::section_backing::unmapped:
      break;
  }
  return "unmapped";
}

void json_protection(json_writer& json, const client::protection& p) {
  json.string(protection_text(p));
}

// JSON always includes the sections, whether or not --sections was given.
void json_module(json_writer& json, const client::module& m) {
  json.begin_object();
  json.key("name").string(m.name).key("path").string(m.path);
  json.key("base").number(m.base).key("size").number(m.size_of_image);
  json.key("machine").number(m.machine).key("machine_name").string(machine_name(m.machine));
  json.key("pointer_size").number(m.pointer_size);
  json.key("sections").begin_array();
  for (const client::module_section& s : m.sections) {
    json.begin_object().key("name").string(s.name);
    json.key("address").number(s.address).key("size").number(s.size);
    json.key("declared");
    json_protection(json, s.declared);
    json.key("mapped");
    // A section with no single mapped protection is written as null here, where the text table
    // prints "mixed".
    if (s.mapped) {
      json_protection(json, *s.mapped);
    } else {
      json.null();
    }
    json.key("backing").string(backing_name(s.backing)).end_object();
  }
  json.end_array().end_object();
}

std::string render_json(const modules_args& args, const client::module_map& map) {
  json_writer json;
  json.begin_object();
  json.key("pid").number(args.pid);
  json.key("modules").begin_array();
  for (const client::module& m : map.modules) {
    json_module(json, m);
  }
  json.end_array();
  json.key("unread").begin_array();
  for (const client::unread_mapping& u : map.unread) {
    json.begin_object().key("start").number(u.start).key("path").string(u.path);
    // The raw errno is written, while the text output explains it in words.
    json.key("error_number").number(u.error_number).end_object();
  }
  json.end_array().end_object();
  return json.finish();
}

std::string render_text(const modules_args& args, const client::module_map& map) {
  // Each field is padded to a fixed width so that it sits under its header: addresses are fixed
  // width, the size takes 12 columns and the machine 9. Below each module comes an indented line
  // with its path and pointer size.
  std::string text = "BASE              END               SIZE        MACHINE  NAME\n";
  for (const client::module& m : map.modules) {
    text += concat(format_address(m.base), "    ", format_address(m.end()), "    ",
                   column(format_size(m.size_of_image), 12), column(machine_name(m.machine), 9),
                   printable(m.name), "\n");
    text += concat("    ", printable(m.path), " (", std::to_string(m.pointer_size),
                   "-byte pointers)\n");
    if (!args.sections) {
      continue;
    }
    for (const client::module_section& s : m.sections) {
      // The section's size is shown in hex, not in the binary units used for module sizes.
      text += concat("    ", format_address(s.address), "  ", base::hex_number(s.size), "  ",
                     s.mapped ? protection_text(*s.mapped) : std::string("mixed"), "  ",
                     backing_name(s.backing), "  ", printable(s.name), "\n");
    }
  }
  // Mappings whose first bytes could not be read follow the modules, each with its errno
  // explained.
  for (const client::unread_mapping& u : map.unread) {
    text += concat("not read: ", printable(u.path), " at ", format_address(u.start), ": ",
                   explain_read_errno(u.error_number), "\n");
  }
  text +=
      concat(std::to_string(map.modules.size()), map.modules.size() == 1 ? " module" : " modules",
             " in process ", std::to_string(args.pid), "\n");
  return text;
}

base::result<modules_args, operand_error> parse_modules(const command_line& line) {
  const auto pid = parse_pid_operand(line.operands[0]);
  if (!pid) {
    return pid.error();
  }
  // The two flags are read by their presence alone. A PID that does not parse returns its
  // operand_error unchanged.
  return modules_args{*pid, line.has("--sections"), line.has("--json")};
}

int run_modules(command_context& c, const modules_args& args) {
  const auto map = client::read_module_map(*c.helper, args.pid, c.proc_root);
  if (!map) {
    // A failed conversation with the helper is reported under the request name ReadMemory, and its
    // exit status is returned.
    return report_conversation_failure(*c.helper, map.error(), "ReadMemory");
  }
  // Here the helper answered, but the map itself could not be read, so its errno is explained
  // instead.
  if (!map->ok()) {
    print_error(concat("cannot read the memory map of process ", std::to_string(args.pid), ": ",
                       explain_list_errno(*map->error_number)));
    return EXIT_FAILED;
  }
  c.out.write(args.json ? render_json(args, *map) : render_text(args, *map));
  // The listing is written even when it holds no modules, but that case ends with EXIT_FAILED so a
  // script can tell.
  return map->modules.empty() ? EXIT_FAILED : EXIT_DONE;
}

constexpr option_spec OPTIONS[] = {{.name = "--sections"}, JSON_OPTION};
constexpr operand_spec OPERANDS[] = {PID_OPERAND};

}  // namespace

extern const command_spec MODULES_COMMAND = {
    .name = "modules",
    .synopsis = "PID [--sections]",
    .summary = "the PE images (executable and DLLs) mapped in a process",
    .description = R"help(
Lists the PE images mapped in process PID, the game's executable and its DLLs as Wine maps
them: the name Windows gives each, its base, end and size (SizeOfImage, from the header in
memory), its machine and pointer size, and the Unix path of its file. With --sections, each
section too: its address, size, protection as mapped now, and whether its bytes come from the
file or lie in anonymous memory. --json gives every field, sections included. A file whose
first bytes could not be read is listed as not read, with the reason.

The names are what an ADDRESS takes: kxc read PID 'soulframe.x64.exe+0x16a' 16.

example:
  kxc modules 4242 --sections
)help",
    .manual = R"help(
The PE images mapped in process _PID_: name, base, end, size, machine, pointer size and path;
with *--sections*, each section's address, size, protection and backing (file or anonymous).)help",
    .options = OPTIONS,
    .operands = OPERANDS,
    .parse = parse_into<modules_args, parse_modules, run_modules>,
};

}  // namespace kx::kxc
