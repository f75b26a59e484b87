/*
 * Parses a PE header from the bytes found at an image's base. It checks "MZ", follows e_lfanew to
 * the "PE\0\0" signature, then reads the file header, the optional header and the section table as
 * little-endian fields. Each bounds check comes before the reads it guards. A short buffer is
 * reported as truncated, together with the byte count the current step needs, so a caller can read
 * that much and call again. pe_machine_name gives short names for the machine types listed in the
 * header.
 */
#include "client/pe_header.h"

#include "base/hex.h"

namespace kx::client {
namespace {

// Little-endian: the byte at `at` is the low one.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Low 32 bits from `at`, high 32 bits from `at` + 4.
std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return u32_at(bytes, at) | static_cast<std::uint64_t>(u32_at(bytes, at + 4)) << 32;
}

constexpr std::size_t DOS_HEADER_SIZE = 64;
constexpr std::size_t E_LFANEW_OFFSET = 0x3C;
// The 4-byte "PE\0\0" signature followed by the 20-byte file header.
constexpr std::size_t SIGNATURE_AND_FILE_HEADER_SIZE = 24;
constexpr std::size_t SECTION_HEADER_SIZE = 40;
constexpr std::uint16_t PE32_MAGIC = 0x10B;
constexpr std::uint16_t PE32_PLUS_MAGIC = 0x20B;
// The optional header up to and including SizeOfHeaders, the last field read here.
constexpr std::size_t OPTIONAL_HEADER_FIELDS_SIZE = 64;

pe_header_error truncated(std::size_t needed) {
  return {pe_header_error::kind::truncated, needed, "truncated"};
}

pe_header_error malformed(const char* reason) {
  return {pe_header_error::kind::malformed, 0, reason};
}

}  // namespace

base::result<pe_header, pe_header_error> parse_pe_header(std::span<const std::uint8_t> bytes) {
  // Fewer than 2 bytes, or no "MZ", gives the default error kind, not_an_image.
  if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') {
    return pe_header_error{};
  }
  // e_lfanew sits at 0x3C, inside the 64-byte DOS header, so all 64 bytes are needed before it is
  // read.
  if (bytes.size() < DOS_HEADER_SIZE) {
    return truncated(DOS_HEADER_SIZE);
  }
  const std::uint32_t signature_at = u32_at(bytes, E_LFANEW_OFFSET);
  if (signature_at > PE_MAX_SIGNATURE_OFFSET) {
    return pe_header_error{};  // a DOS program, or something that only starts with "MZ"
  }
  // For example, a signature at 0x80 needs 0x98 bytes. needed grows step by step: 64, then this
  // end, then the end of the section table.
  const std::size_t file_header_end = std::size_t{signature_at} + SIGNATURE_AND_FILE_HEADER_SIZE;
  if (bytes.size() < file_header_end) {
    return truncated(file_header_end);
  }
  if (bytes[signature_at] != 'P' || bytes[signature_at + 1] != 'E' ||
      bytes[signature_at + 2] != 0 || bytes[signature_at + 3] != 0) {
    return pe_header_error{};
  }

  pe_header header;
  // Machine is at +0, NumberOfSections at +2 and SizeOfOptionalHeader at +16 of the file header.
  const std::size_t file_header = std::size_t{signature_at} + 4;
  header.machine = u16_at(bytes, file_header);
  const std::size_t section_count = u16_at(bytes, file_header + 2);
  const std::size_t optional_size = u16_at(bytes, file_header + 16);
  if (section_count > PE_MAX_SECTIONS) {
    return malformed("more sections than a loader takes");
  }
  if (optional_size < OPTIONAL_HEADER_FIELDS_SIZE) {
    return malformed("optional header too short");
  }
  // The section table follows the optional header at its declared size. For example, 0x98 + 240 +
  // 2 * 40 = 0x1D8.
  const std::size_t table_at = file_header_end + optional_size;
  const std::size_t header_end = table_at + section_count * SECTION_HEADER_SIZE;
  if (bytes.size() < header_end) {
    return truncated(header_end);
  }

  const std::size_t optional = file_header_end;
  const std::uint16_t magic = u16_at(bytes, optional);
  // PE32 keeps a 32-bit ImageBase at offset 28, after BaseOfData. PE32+ has no BaseOfData and
  // keeps a 64-bit one at 24.
  if (magic == PE32_MAGIC) {
    header.pointer_size = 4;
    header.image_base = u32_at(bytes, optional + 28);
  } else if (magic == PE32_PLUS_MAGIC) {
    header.pointer_size = 8;
    header.image_base = u64_at(bytes, optional + 24);
  } else {
    return malformed("optional header neither PE32 nor PE32+");
  }
  // These offsets are the same in both kinds, and all lie below the 64 bytes that optional_size
  // was checked to hold.
  header.section_alignment = u32_at(bytes, optional + 32);
  header.size_of_image = u32_at(bytes, optional + 56);
  header.size_of_headers = u32_at(bytes, optional + 60);
  if (header.size_of_image == 0) {
    return malformed("SizeOfImage is 0");
  }

  header.sections.reserve(section_count);
  for (std::size_t i = 0; i < section_count; ++i) {
    const std::size_t at = table_at + i * SECTION_HEADER_SIZE;
    pe_section_header section;
    std::size_t name_size = 0;
    // Stops at the first NUL or after 8 bytes, so an 8-byte name with no NUL is kept whole.
    while (name_size < 8 && bytes[at + name_size] != 0) {
      ++name_size;
    }
    section.name.assign(reinterpret_cast<const char*>(bytes.data() + at), name_size);
    section.virtual_size = u32_at(bytes, at + 8);
    section.virtual_address = u32_at(bytes, at + 12);
    section.raw_size = u32_at(bytes, at + 16);
    section.raw_offset = u32_at(bytes, at + 20);
    section.characteristics = u32_at(bytes, at + 36);
    // Widened to 64 bits so that adding two 32-bit values cannot wrap past SizeOfImage.
    if (std::uint64_t{section.virtual_address} + section.memory_size() > header.size_of_image) {
      return malformed("a section ends past SizeOfImage");
    }
    header.sections.push_back(std::move(section));
  }
  return header;
}

std::string pe_machine_name(std::uint16_t machine) {
  switch (machine) {
    case PE_MACHINE_AMD64:
      return "x64";
    case PE_MACHINE_I386:
      return "x86";
    case PE_MACHINE_ARM64:
      return "arm64";
    case PE_MACHINE_ARMNT:
      return "arm";
    default:
      break;
  }
  // Unknown types come out as hex with four digits, for example "0x0200".
  return base::hex_number(machine, 4);
}

}  // namespace kx::client
