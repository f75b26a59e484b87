/*
 * Encodes and decodes the protocol's replies over buffered_writer and buffered_reader. Encoders
 * chain the writer's calls and report its sticky status once, at the end. Decoders read field by
 * field, pass on the first stream error unchanged, and turn out-of-range values into EPROTO.
 * Replies with a variable part are read as a head first, and the caller reads the data or the
 * regions that follow.
 */
#include "protocol/messages.h"

#include <algorithm>
#include <cerrno>

namespace kx::protocol {
namespace {

// Marks a reply whose bytes arrived but break the layout, apart from the errno or 0 that the
// reader reports.
constexpr stream_error MALFORMED = {EPROTO};
// Pieces in which a text of announced length grows, so that a length is never trusted for an
// allocation up front.
constexpr std::size_t TEXT_PIECE = std::size_t{64} * 1024;

stream_result<std::uint8_t> read_u8(buffered_reader& in) {
  std::uint8_t b[1];
  if (auto read = in.read_exact(b); !read) {
    return read.error();
  }
  return b[0];
}

stream_result<std::uint32_t> read_u32(buffered_reader& in) {
  std::uint8_t b[4];
  if (auto read = in.read_exact(b); !read) {
    return read.error();
  }
  return load_u32_le(b);
}

}  // namespace

stream_result<> encode_read_memory_reply(buffered_writer& out, std::span<const std::uint8_t> data) {
  // data.size() must fit in 32 bits and stay below READ_FAILED, or the decoder reads a different
  // head.
  out.write_u32_le(static_cast<std::uint32_t>(data.size())).write_bytes(data);
  return out.status();
}

stream_result<> encode_read_memory_failure(buffered_writer& out, std::uint32_t error_number) {
  out.write_u32_le(READ_FAILED).write_u32_le(error_number);
  return out.status();
}

stream_result<read_memory_head> decode_read_memory_head(buffered_reader& in, std::uint32_t asked) {
  const auto count = read_u32(in);
  if (!count) {
    return count.error();
  }
  // Tested before the bound, so a failure passes whatever was asked; the errno is in the next four
  // bytes and the count is 0.
  if (*count == READ_FAILED) {
    const auto number = read_u32(in);
    if (!number) {
      return number.error();
    }
    return read_memory_head{0, *number};
  }
  // For example, asking 4096 and receiving a count of 5000 gives EPROTO, while a count of 0 is a
  // valid empty read.
  if (*count > asked) {
    return MALFORMED;
  }
  return read_memory_head{*count, std::nullopt};
}

stream_result<> encode_find_processes_reply(buffered_writer& out, std::uint32_t scanned_count,
                                            std::span<const std::uint32_t> pids) {
  // The pid count is cast to one byte, so callers pass at most MAX_REPLY_PIDS pids, the bound the
  // decoder enforces.
  out.write_u32_le(scanned_count).write_u8(static_cast<std::uint8_t>(pids.size()));
  for (const std::uint32_t pid : pids) {
    out.write_u32_le(pid);
  }
  return out.status();
}

stream_result<find_processes_reply> decode_find_processes_reply(buffered_reader& in) {
  find_processes_reply reply;
  const auto scanned = read_u32(in);
  if (!scanned) {
    return scanned.error();
  }
  reply.scanned_count = *scanned;
  const auto count = read_u8(in);
  if (!count) {
    return count.error();
  }
  // Checked before any pid is read, so the loop below stays within the 16-entry array.
  if (*count > MAX_REPLY_PIDS) {
    return MALFORMED;
  }
  reply.pid_count = *count;
  // Only the first count entries are filled; the rest stay zero, and found() leaves them out.
  for (std::uint32_t& pid : std::span(reply.pids).first(*count)) {
    const auto read = read_u32(in);
    if (!read) {
      return read.error();
    }
    pid = *read;
  }
  return reply;
}

stream_result<> encode_list_regions_failure(buffered_writer& out, std::uint32_t error_number) {
  out.write_u8(LIST_FAILED).write_u32_le(error_number);
  return out.status();
}

stream_result<list_regions_head> decode_list_regions_head(buffered_reader& in) {
  const auto status = read_u8(in);
  if (!status) {
    return status.error();
  }
  // Checked before the four-byte field is read, so a bad status fails without consuming more
  // input.
  if (*status != LIST_OK && *status != LIST_FAILED) {
    return MALFORMED;
  }
  const auto count_or_errno = read_u32(in);
  if (!count_or_errno) {
    return count_or_errno.error();
  }
  // The same u32 is the errno on failure and the region count on success.
  if (*status == LIST_FAILED) {
    return list_regions_head{0, *count_or_errno};
  }
  return list_regions_head{*count_or_errno, std::nullopt};
}

stream_result<region> decode_region(buffered_reader& in) {
  std::uint8_t entry[16];
  if (auto read = in.read_exact(entry); !read) {
    return read.error();
  }
  // Start is in the first eight bytes and size in the last eight, each little-endian.
  return region{load_u64_le(std::span(entry).first<8>()), load_u64_le(std::span(entry).last<8>())};
}

stream_result<> encode_optional_text(buffered_writer& out, std::optional<std::string_view> text) {
  if (!text) {
    out.write_u8(TEXT_ABSENT);
  } else {
    // The length is cast to 32 bits unchecked, so a text must be shorter than 4 GiB.
    out.write_u8(TEXT_PRESENT)
        .write_u32_le(static_cast<std::uint32_t>(text->size()))
        .write_bytes({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
  }
  return out.status();
}

stream_result<std::optional<std::string>> decode_optional_text(buffered_reader& in) {
  const auto present = read_u8(in);
  if (!present) {
    return present.error();
  }
  if (*present == TEXT_ABSENT) {
    return std::optional<std::string>();
  }
  if (*present != TEXT_PRESENT) {
    return MALFORMED;
  }
  const auto length = read_u32(in);
  if (!length) {
    return length.error();
  }
  std::string text;
  // Growing by at most TEXT_PIECE bytes at a time means a huge announced length with little input
  // behind it fails at the first short read, after allocating at most 64 KiB past the bytes that
  // arrived. For example, a length of 100 KiB takes pieces of 64 and 36 KiB.
  while (text.size() < *length) {
    const std::size_t piece = std::min<std::size_t>(*length - text.size(), TEXT_PIECE);
    const std::size_t old = text.size();
    // The resize gives read_exact the bytes it fills; on failure the partly filled text is
    // dropped.
    text.resize(old + piece);
    if (auto read = in.read_exact({reinterpret_cast<std::uint8_t*>(text.data()) + old, piece});
        !read) {
      return read.error();
    }
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace kx::protocol
