#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace kx::protocol {

// The first four bytes the helper ever writes.
inline constexpr std::array<std::uint8_t, 4> HELLO_MAGIC = {'K', 'X', 'C', '1'};
inline constexpr std::uint8_t PROTOCOL_VERSION = 2;
inline constexpr std::size_t HELLO_SIZE = 6;

// Largest byte count one ReadMemory moves; also the size of the transfer buffer.
inline constexpr std::uint32_t MAX_TRANSFER = 4 * 1024 * 1024;

// The enumerators spell the protocol's operation names, as its documentation and the trace do.
// NOLINTBEGIN(readability-identifier-naming)
enum class opcode : std::uint8_t {
  ReadMemory = 0,
  FindProcesses = 1,
  ListRegions = 2,
  GetWinePrefix = 3,
  FindLogFile = 4,
};
// NOLINTEND(readability-identifier-naming)

inline constexpr std::size_t OPCODE_COUNT = 5;

// The request's name, as the protocol's documentation spells it.
constexpr std::string_view opcode_name(opcode op) {
  switch (op) {
    case opcode::ReadMemory:
      return "ReadMemory";
    case opcode::FindProcesses:
      return "FindProcesses";
    case opcode::ListRegions:
      return "ListRegions";
    case opcode::GetWinePrefix:
      return "GetWinePrefix";
    case opcode::FindLogFile:
      return "FindLogFile";
  }
  return "unknown";
}

// Opcode for a byte read off the wire; nullopt for 5..255, which end the conversation.
constexpr std::optional<opcode> to_opcode(std::uint8_t byte) {
  if (byte >= OPCODE_COUNT) {
    return std::nullopt;
  }
  return static_cast<opcode>(byte);
}

// The six Hello bytes: magic, version, then the ptrace flag (0 or 1).
constexpr std::array<std::uint8_t, HELLO_SIZE> make_hello(bool ptrace_capable) {
  return {HELLO_MAGIC[0], HELLO_MAGIC[1],   HELLO_MAGIC[2],
          HELLO_MAGIC[3], PROTOCOL_VERSION, static_cast<std::uint8_t>(ptrace_capable ? 1 : 0)};
}

// What six bytes that should be a Hello say.
struct hello_record {
  std::uint8_t version = 0;
  // Whether the helper holds CAP_SYS_PTRACE in its effective set.
  bool ptrace_capable = false;
};

// Why six bytes are not a Hello this side can talk to.
struct hello_mismatch {
  enum class kind {
    not_a_helper,  // the magic is wrong, or the flag is neither 0 nor 1
    other_version  // a helper, of protocol `version`
  };
  kind what = kind::not_a_helper;
  std::uint8_t version = 0;
};

// The Hello that `bytes` hold, or why they hold none.
inline base::result<hello_record, hello_mismatch> parse_hello(
    std::span<const std::uint8_t, HELLO_SIZE> bytes) {
  const bool magic_ok = std::equal(HELLO_MAGIC.begin(), HELLO_MAGIC.end(), bytes.begin());
  if (magic_ok && bytes[4] != PROTOCOL_VERSION) {
    return hello_mismatch{hello_mismatch::kind::other_version, bytes[4]};
  }
  if (!magic_ok || bytes[5] > 1) {
    return hello_mismatch{hello_mismatch::kind::not_a_helper, bytes[4]};
  }
  return hello_record{bytes[4], bytes[5] == 1};
}

// Little-endian codecs by shifts, so the wire order never depends on the host.
constexpr std::uint32_t load_u32_le(std::span<const std::uint8_t, 4> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

constexpr std::uint64_t load_u64_le(std::span<const std::uint8_t, 8> b) {
  return static_cast<std::uint64_t>(load_u32_le(b.first<4>())) |
         static_cast<std::uint64_t>(load_u32_le(b.last<4>())) << 32;
}

constexpr void store_u32_le(std::span<std::uint8_t, 4> b, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) {
    b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

constexpr void store_u64_le(std::span<std::uint8_t, 8> b, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace kx::protocol
