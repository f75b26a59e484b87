#pragma once

// Every request and reply of the protocol, each defined once with its encoder beside its decoder.
// The helper's handlers decode requests and encode replies through these; the client encodes
// requests and decodes replies through the same definitions, and so do the fuzzers. No offset of
// any layout is written anywhere else.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "protocol/buffered_reader.h"
#include "protocol/buffered_writer.h"
#include "protocol/wire.h"

namespace kx::protocol {

// --- Requests: the opcode byte, then a fixed-size argument block ------------------------------
//
// Each request type has OPCODE, SIZE (its argument block), decode() from a block and encode()
// into one. encode_request() and read_arguments() below frame them.

struct read_memory_request {
  static constexpr opcode OPCODE = opcode::ReadMemory;
  static constexpr std::size_t SIZE = 16;
  std::uint32_t pid = 0;
  std::uint64_t address = 0;  // packed: at byte 4 of the block, not 8
  std::uint32_t length = 0;   // asked for; the helper clamps it to MAX_TRANSFER

  static constexpr read_memory_request decode(std::span<const std::uint8_t, SIZE> block) {
    return {load_u32_le(block.subspan<0, 4>()), load_u64_le(block.subspan<4, 8>()),
            load_u32_le(block.subspan<12, 4>())};
  }
  constexpr void encode(std::span<std::uint8_t, SIZE> block) const {
    store_u32_le(block.subspan<0, 4>(), pid);
    store_u64_le(block.subspan<4, 8>(), address);
    store_u32_le(block.subspan<12, 4>(), length);
  }
};

struct find_processes_request {
  static constexpr opcode OPCODE = opcode::FindProcesses;
  static constexpr std::size_t SIZE = 0;

  static constexpr find_processes_request decode(std::span<const std::uint8_t, SIZE>) { return {}; }
  constexpr void encode(std::span<std::uint8_t, SIZE>) const {}
};

struct list_regions_request {
  static constexpr opcode OPCODE = opcode::ListRegions;
  static constexpr std::size_t SIZE = 5;
  std::uint32_t pid = 0;
  // Any byte but 0 asks for the larger size limit; this side sends 1.
  bool include_large = false;

  static constexpr list_regions_request decode(std::span<const std::uint8_t, SIZE> block) {
    return {load_u32_le(block.subspan<0, 4>()), block[4] != 0};
  }
  constexpr void encode(std::span<std::uint8_t, SIZE> block) const {
    store_u32_le(block.subspan<0, 4>(), pid);
    block[4] = include_large ? 1 : 0;
  }
};

// GetWinePrefix and FindLogFile: the pid alone.
template <opcode Op>
struct pid_request {
  static constexpr opcode OPCODE = Op;
  static constexpr std::size_t SIZE = 4;
  std::uint32_t pid = 0;

  static constexpr pid_request decode(std::span<const std::uint8_t, SIZE> block) {
    return {load_u32_le(block)};
  }
  constexpr void encode(std::span<std::uint8_t, SIZE> block) const { store_u32_le(block, pid); }
};
using get_wine_prefix_request = pid_request<opcode::GetWinePrefix>;
using find_log_file_request = pid_request<opcode::FindLogFile>;

// The request types in opcode order.
using request_types = std::tuple<read_memory_request, find_processes_request, list_regions_request,
                                 get_wine_prefix_request, find_log_file_request>;
static_assert(std::tuple_size_v<request_types> == OPCODE_COUNT);

// Size of the argument block that follows each opcode byte, indexed by opcode.
inline constexpr std::array<std::size_t, OPCODE_COUNT> ARGUMENT_SIZES =
    []<std::size_t... I>(std::index_sequence<I...>) {
  static_assert(
      ((static_cast<std::size_t>(std::tuple_element_t<I, request_types>::OPCODE) == I) && ...));
  return std::array<std::size_t, OPCODE_COUNT>{std::tuple_element_t<I, request_types>::SIZE...};
}
(std::make_index_sequence<OPCODE_COUNT>());

// A whole request as it crosses the wire: the opcode byte, then the block.
template <typename Request>
constexpr std::array<std::uint8_t, 1 + Request::SIZE> encode_request(const Request& request) {
  std::array<std::uint8_t, 1 + Request::SIZE> frame{};
  frame[0] = static_cast<std::uint8_t>(Request::OPCODE);
  request.encode(std::span(frame).template subspan<1, Request::SIZE>());
  return frame;
}

// Reads the argument block of a Request whose opcode byte has been read, and decodes it.
template <typename Request>
stream_result<Request> read_arguments(buffered_reader& in) {
  std::array<std::uint8_t, Request::SIZE> block{};
  if (auto read = in.read_exact(block); !read) {
    return read.error();
  }
  return Request::decode(block);
}

// --- ReadMemory reply ------------------------------------------------------------------------

// First four bytes of a failed ReadMemory reply; never a valid count.
inline constexpr std::uint32_t READ_FAILED = 0xFFFFFFFF;

// The count and the bytes read.
stream_result<> encode_read_memory_reply(buffered_writer& out, std::span<const std::uint8_t> data);
// READ_FAILED and the errno.
stream_result<> encode_read_memory_failure(buffered_writer& out, std::uint32_t error_number);

// The head of a ReadMemory reply: how many bytes of data follow it, or why none do.
struct read_memory_head {
  std::uint32_t count = 0;
  std::optional<std::uint32_t> error_number;
};
// Reads the head of the reply to a read of `asked` bytes (already clamped); a count above it is
// a malformed reply (EPROTO), since the data could not be told from the next reply.
stream_result<read_memory_head> decode_read_memory_head(buffered_reader& in, std::uint32_t asked);

// --- FindProcesses reply ---------------------------------------------------------------------

// Most pids one reply carries.
inline constexpr std::size_t MAX_REPLY_PIDS = 16;

stream_result<> encode_find_processes_reply(buffered_writer& out, std::uint32_t scanned_count,
                                            std::span<const std::uint32_t> pids);

struct find_processes_reply {
  std::uint32_t scanned_count = 0;
  std::uint8_t pid_count = 0;
  std::array<std::uint32_t, MAX_REPLY_PIDS> pids{};
  std::span<const std::uint32_t> found() const { return {pids.data(), pid_count}; }
};
// A pid count above MAX_REPLY_PIDS is a malformed reply (EPROTO).
stream_result<find_processes_reply> decode_find_processes_reply(buffered_reader& in);

// --- ListRegions reply -----------------------------------------------------------------------

// One listed region, as it crosses the wire.
struct region {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  friend bool operator==(const region&, const region&) = default;
};

inline constexpr std::uint8_t LIST_FAILED = 0;
inline constexpr std::uint8_t LIST_OK = 1;

// Status 0 and the errno; 0 when the failure had none.
stream_result<> encode_list_regions_failure(buffered_writer& out, std::uint32_t error_number);

// Status 1, the count and every region; `Region` is any type with `start` and `size`.
template <typename Region>
stream_result<> encode_list_regions_reply(buffered_writer& out, std::span<const Region> regions) {
  out.write_u8(LIST_OK).write_u32_le(static_cast<std::uint32_t>(regions.size()));
  for (const Region& r : regions) {
    out.write_u64_le(r.start).write_u64_le(r.size);
  }
  return out.status();
}

// The head of a ListRegions reply: how many regions follow it, or why none do. A status other
// than 0 or 1 is a malformed reply (EPROTO).
struct list_regions_head {
  std::uint32_t count = 0;
  std::optional<std::uint32_t> error_number;
};
stream_result<list_regions_head> decode_list_regions_head(buffered_reader& in);
stream_result<region> decode_region(buffered_reader& in);

// --- GetWinePrefix and FindLogFile reply: an optional text -----------------------------------

inline constexpr std::uint8_t TEXT_ABSENT = 0;
inline constexpr std::uint8_t TEXT_PRESENT = 1;

// The byte 0 alone, or the byte 1, the u32 byte length and the bytes.
stream_result<> encode_optional_text(buffered_writer& out, std::optional<std::string_view> text);
// The text, grown as its bytes arrive rather than sized from the announced length. A first byte
// other than 0 or 1 is a malformed reply (EPROTO).
stream_result<std::optional<std::string>> decode_optional_text(buffered_reader& in);

}  // namespace kx::protocol
