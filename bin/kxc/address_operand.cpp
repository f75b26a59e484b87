#include "bin/kxc/address_operand.h"

#include <utility>

#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"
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

std::optional<std::uint64_t> constant_address(const client::address_expression& expression) {
  if (expression.reads_memory() || expression.needs_module_map()) {
    return std::nullopt;
  }
  // Nothing to read: a reader that is never called, and no modules.
  const client::memory_reader none = [](std::uint64_t, std::span<std::uint8_t>) {
    return client::result<client::read_outcome>(client::read_outcome{});
  };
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
  if (!map_) {
    if (auto read = read_map(); !read) {
      return std::move(read).error();
    }
  }
  return &*map_;
}

base::result<client::resolution, address_failure> address_resolver::resolve(
    const client::address_expression& expression) {
  const client::module_map* map = &no_modules_;
  if (expression.needs_module_map()) {
    auto got = modules();
    if (!got) {
      return std::move(got).error();
    }
    map = *got;
  }
  auto resolved = client::resolve(expression, *map, read_);
  if (!resolved && resolved.error().what == client::resolve_error::kind::module_not_mapped &&
      map != &no_modules_) {
    // A DLL loaded since the map was read: read it again, once.
    if (auto read = read_map(); !read) {
      return std::move(read).error();
    }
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
      return report_conversation_failure(helper_, *failure.conversation, "ReadMemory");
    }
    print_error(failure.message);
    return EXIT_FAILED;
  }
  return *std::move(resolved);
}

}  // namespace kx::kxc
