#pragma once

// The header of a PE image (a Windows executable or DLL) as it lies in memory at the image's
// base: the DOS header, the PE signature, the file header, the optional header and the section
// table. What is mapped is what counts; the file on disk may say something else.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace kx::client {

// Machine types of the file header that Wine runs.
inline constexpr std::uint16_t PE_MACHINE_I386 = 0x014C;
inline constexpr std::uint16_t PE_MACHINE_AMD64 = 0x8664;
inline constexpr std::uint16_t PE_MACHINE_ARMNT = 0x01C4;
inline constexpr std::uint16_t PE_MACHINE_ARM64 = 0xAA64;

// Section characteristics that say how the loader protects a section.
inline constexpr std::uint32_t PE_SECTION_EXECUTE = 0x20000000;
inline constexpr std::uint32_t PE_SECTION_READ = 0x40000000;
inline constexpr std::uint32_t PE_SECTION_WRITE = 0x80000000;

// Most sections the Windows loader accepts in an image.
inline constexpr std::size_t PE_MAX_SECTIONS = 96;
// Where the PE signature may start at the latest (e_lfanew), and so the most header bytes that
// reaching the end of the section table can take: the signature and file header (24 bytes), the
// largest optional header and the largest section table.
inline constexpr std::size_t PE_MAX_SIGNATURE_OFFSET = std::size_t{64} * 1024;
inline constexpr std::size_t PE_MAX_HEADER_BYTES =
    PE_MAX_SIGNATURE_OFFSET + 24 + 0xFFFF + std::size_t{40} * PE_MAX_SECTIONS;

struct pe_section_header {
  std::string name;  // up to 8 bytes, as in the table ("/4" for a name kept in a symbol table)
  std::uint32_t virtual_address = 0;  // from the image base
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_offset = 0;  // PointerToRawData: where its bytes lie in the file
  std::uint32_t raw_size = 0;
  std::uint32_t characteristics = 0;

  // Bytes the section spans in memory: VirtualSize, or SizeOfRawData when a linker left it 0.
  std::uint32_t memory_size() const { return virtual_size != 0 ? virtual_size : raw_size; }
};

struct pe_header {
  std::uint16_t machine = 0;
  // 4 for a PE32 optional header, 8 for PE32+: the width of the image's pointers.
  unsigned pointer_size = 0;
  std::uint64_t image_base = 0;  // as the header holds it; the loader writes the real base in
  std::uint32_t section_alignment = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t size_of_headers = 0;
  std::vector<pe_section_header> sections;
};

// Why bytes are not a PE header.
struct pe_header_error {
  enum class kind {
    not_an_image,  // no "MZ", or no "PE\0\0" where e_lfanew points: some other file
    truncated,     // a PE header whose section table goes on past the bytes given
    malformed,     // a PE header with values no loader takes (see `reason`)
  };
  kind what = kind::not_an_image;
  // With truncated: how many bytes from the start the whole header needs (at most
  // PE_MAX_HEADER_BYTES).
  std::size_t needed = 0;
  const char* reason = "";
};

// Parses the header at the start of `bytes`; never reads past them.
base::result<pe_header, pe_header_error> parse_pe_header(std::span<const std::uint8_t> bytes);

// A short name of a machine type: "x64", "x86", "arm64", "arm", else "0x" and four hex digits.
std::string pe_machine_name(std::uint16_t machine);

}  // namespace kx::client
