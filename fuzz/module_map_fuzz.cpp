// The module map from a memory map's text and a memory that the process controls: the input up
// to its first 0 byte is the map's text, the rest the bytes that every 64 KiB block of memory
// starts with, so that any file mapping may hold any header. Whatever both say, the modules lie
// in address order without overlapping, every section and mapping lies inside its image, and
// each module's name and offset read back as an address expression to the same address.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "client/address_expression.h"
#include "client/modules.h"
#include "fuzz/fuzz_check.h"

using namespace kx::client;

namespace {

constexpr std::uint64_t BLOCK = 0x10000;

void check_round_trip(const module_map& map, const module& m, std::uint64_t address,
                      const memory_reader& read) {
  KX_FUZZ_CHECK(map.find_containing(address) == &m);
  const auto name = name_address(map, address);
  if (!name) {
    KX_FUZZ_CHECK(m.name.empty() || m.name.find('"') != std::string::npos);
    return;
  }
  const auto parsed = address_expression::parse(*name);
  KX_FUZZ_CHECK(parsed);
  const auto found = map.find(m.name);
  if (found.size() != 1) {
    return;  // an ambiguous name resolves to an error that says so
  }
  KX_FUZZ_CHECK(found.front() == &m);
  const auto resolved = resolve(*parsed, map, read);
  KX_FUZZ_CHECK(resolved && resolved->address == address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find('\0'), input.size());
  const std::string_view maps_text = input.substr(0, split);
  const std::span<const std::uint8_t> block(data + std::min(split + 1, size),
                                            size - std::min(split + 1, size));
  const memory_reader read = [block](std::uint64_t address,
                                     std::span<std::uint8_t> into) -> result<read_outcome> {
    const std::uint64_t offset = address % BLOCK;
    if (offset >= block.size()) {
      return read_outcome{0, EFAULT};
    }
    const std::size_t n = std::min<std::size_t>(
        {into.size(), block.size() - offset, static_cast<std::size_t>(BLOCK - offset)});
    std::memcpy(into.data(), block.data() + offset, n);
    return read_outcome{n, std::nullopt};
  };

  const auto map = build_module_map(maps_text, read);
  KX_FUZZ_CHECK(map && map->ok());
  std::uint64_t previous_end = 0;
  for (const module& m : map->modules) {
    KX_FUZZ_CHECK(m.size_of_image > 0 && m.base >= previous_end);
    KX_FUZZ_CHECK(m.pointer_size == 4 || m.pointer_size == 8);
    previous_end = m.end();
    std::uint64_t mapped_to = m.base;
    for (const image_mapping& mapping : m.mappings) {
      KX_FUZZ_CHECK(mapping.start >= mapped_to && mapping.size > 0);
      KX_FUZZ_CHECK(mapping.start + mapping.size <= m.end());
      mapped_to = mapping.start + mapping.size;
    }
    for (const module_section& s : m.sections) {
      KX_FUZZ_CHECK(s.address >= m.base && s.address + s.size <= m.end());
    }
    check_round_trip(*map, m, m.base, read);
    check_round_trip(*map, m, m.end() - 1, read);
  }
  return 0;
}
