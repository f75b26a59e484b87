#pragma once

// For the tests of the module map and the resolver: PE headers made to measure, and a fake
// process memory of byte blocks that a memory_reader reads like the helper would.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/modules.h"
#include "client/pe_header.h"

namespace kx::client::testing {

struct test_section {
  std::string name;
  std::uint32_t virtual_address;
  std::uint32_t virtual_size;
  std::uint32_t raw_offset;
  std::uint32_t raw_size;
  std::uint32_t characteristics;
};

inline constexpr std::uint32_t CODE = PE_SECTION_READ | PE_SECTION_EXECUTE;
inline constexpr std::uint32_t DATA = PE_SECTION_READ | PE_SECTION_WRITE;
inline constexpr std::uint32_t CONSTANTS = PE_SECTION_READ;

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// The header of an image as a linker writes it: DOS header with e_lfanew = `signature_at`, PE
// signature, file header, optional header (PE32+ when pointer_size is 8, PE32 when 4) and the
// section table, in a block of `total` bytes (4096 by default).
inline std::vector<std::uint8_t> make_header(std::uint16_t machine, unsigned pointer_size,
                                             std::uint32_t size_of_image,
                                             const std::vector<test_section>& sections,
                                             std::uint32_t signature_at = 0x80,
                                             std::size_t total = 4096) {
  const std::uint32_t optional_size = pointer_size == 8 ? 240 : 224;
  const std::size_t table_at = signature_at + 24 + optional_size;
  std::vector<std::uint8_t> b(std::max(total, table_at + 40 * sections.size()), 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, signature_at);
  b[signature_at] = 'P';
  b[signature_at + 1] = 'E';
  const std::size_t file_header = signature_at + 4;
  put16(b, file_header, machine);
  put16(b, file_header + 2, static_cast<std::uint32_t>(sections.size()));
  put16(b, file_header + 16, optional_size);
  const std::size_t optional = signature_at + 24;
  put16(b, optional, pointer_size == 8 ? 0x20B : 0x10B);
  if (pointer_size == 8) {
    put64(b, optional + 24, 0x140000000);
  } else {
    put32(b, optional + 28, 0x400000);
  }
  put32(b, optional + 32, 0x1000);
  put32(b, optional + 56, size_of_image);
  put32(b, optional + 60, 0x400);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::size_t at = table_at + 40 * i;
    const test_section& s = sections[i];
    std::memcpy(b.data() + at, s.name.data(), std::min<std::size_t>(s.name.size(), 8));
    put32(b, at + 8, s.virtual_size);
    put32(b, at + 12, s.virtual_address);
    put32(b, at + 16, s.raw_size);
    put32(b, at + 20, s.raw_offset);
    put32(b, at + 36, s.characteristics);
  }
  return b;
}

// A process's memory as blocks of bytes at addresses; reads outside every block fail with
// EFAULT, and a read that runs off a block's end is cut there, as process_vm_readv does.
class fake_memory {
 public:
  void put(std::uint64_t address, std::vector<std::uint8_t> bytes) {
    blocks_[address] = std::move(bytes);
  }
  void put_u64(std::uint64_t address, std::uint64_t value) {
    std::vector<std::uint8_t> b(8);
    put64(b, 0, value);
    put(address, std::move(b));
  }
  void put_u32(std::uint64_t address, std::uint32_t value) {
    std::vector<std::uint8_t> b(4);
    put32(b, 0, value);
    put(address, std::move(b));
  }
  int reads = 0;

  memory_reader reader() {
    return [this](std::uint64_t address, std::span<std::uint8_t> into) -> result<read_outcome> {
      ++reads;
      auto it = blocks_.upper_bound(address);
      if (it != blocks_.begin()) {
        --it;
        const std::uint64_t offset = address - it->first;
        if (offset < it->second.size()) {
          const std::size_t n = std::min<std::size_t>(into.size(), it->second.size() - offset);
          std::memcpy(into.data(), it->second.data() + offset, n);
          return read_outcome{n, std::nullopt};
        }
      }
      return read_outcome{0, EFAULT};
    };
  }

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
};

}  // namespace kx::client::testing
