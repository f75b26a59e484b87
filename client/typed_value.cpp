/*
 * Parses, names, sizes, reads and prints values of a chosen type. A table of fixed types ties each
 * name to its kind and width, and parse_value_type, value_type_name and value_size all look kinds
 * up in it. bytes:N and ptr are handled outside the table lookups because their size is not fixed.
 * read_value fetches the bytes through a memory_reader, and format_value turns them into text
 * according to the kind.
 */
#include "client/typed_value.h"

#include <array>
#include <bit>
#include <charconv>

#include "base/hex.h"

namespace kx::client {
namespace {

struct named_type {
  std::string_view name;
  value_type::kind what;
  std::size_t size;
};

// ptr has width 0 here because its width is the target's pointer size; value_size answers ptr
// before it reaches this table.
constexpr std::array<named_type, 9> FIXED_TYPES = {{
    {"u8", value_type::kind::u8, 1},
    {"u16", value_type::kind::u16, 2},
    {"u32", value_type::kind::u32, 4},
    {"i32", value_type::kind::i32, 4},
    {"u64", value_type::kind::u64, 8},
    {"i64", value_type::kind::i64, 8},
    {"f32", value_type::kind::f32, 4},
    {"f64", value_type::kind::f64, 8},
    {"ptr", value_type::kind::ptr, 0},
}};

constexpr std::string_view BYTES_PREFIX = "bytes:";

std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  // Bytes are taken from last to first, so {0x34, 0x12} gives 0x1234; an empty span gives 0.
  for (std::size_t i = bytes.size(); i > 0; --i) {
    value = value << 8 | bytes[i - 1];
  }
  return value;
}

template <typename T>
std::string shortest(T value) {
  char text[64];
  // With no format argument, to_chars writes the shortest text that reads back as the same value,
  // so 0.1f prints as 0.1 rather than its full expansion.
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  static_cast<void>(error);  // the shortest form of a double fits in 64 bytes
  return std::string(text, end);
}

}  // namespace

std::optional<value_type> parse_value_type(std::string_view text) {
  // Fixed names must match exactly, including case, so "U32" is refused.
  for (const named_type& t : FIXED_TYPES) {
    if (text == t.name) {
      return value_type{t.what, 0};
    }
  }
  if (!text.starts_with(BYTES_PREFIX)) {
    return std::nullopt;
  }
  const std::string_view digits = text.substr(BYTES_PREFIX.size());
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The count must be plain decimal that fills the rest of the text. from_chars takes no sign or
  // leading space, and end must reach the end of the text, so "bytes:1x", "bytes: 4" and
  // "bytes:-1" fail. A count of 0 or above MAX_VALUE_BYTES also fails.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      count == 0 || count > MAX_VALUE_BYTES) {
    return std::nullopt;
  }
  return value_type{value_type::kind::bytes, count};
}

std::string value_type_name(const value_type& type) {
  if (type.what == value_type::kind::bytes) {
    return std::string(BYTES_PREFIX) + std::to_string(type.count);
  }
  for (const named_type& t : FIXED_TYPES) {
    if (t.what == type.what) {
      return std::string(t.name);
    }
  }
  // Every kind is either bytes or in the table, so a valid kind never reaches this empty result.
  return {};
}

std::size_t value_size(const value_type& type, unsigned pointer_size) {
  if (type.what == value_type::kind::bytes) {
    return type.count;
  }
  if (type.what == value_type::kind::ptr) {
    return pointer_size;
  }
  for (const named_type& t : FIXED_TYPES) {
    if (t.what == type.what) {
      return t.size;
    }
  }
  return 0;
}

result<value_reading> read_value(const memory_reader& read, std::uint64_t address,
                                 std::size_t size) {
  value_reading reading;
  // The buffer is sized first so that the reader is asked for exactly `size` bytes.
  reading.bytes.resize(size);
  auto got = read(address, reading.bytes);
  // When the read call itself fails, that error is passed up. A read that went through but
  // reported an errno or came up short becomes a value_reading with error_number set instead.
  if (!got) {
    return std::move(got).error();
  }
  if (!got->ok() || got->count < size) {
    reading.bytes.clear();
    // A short read with no errno gets 0, which keeps partial and unreadable apart: 4 of 8 bytes
    // gives 0, while an unmapped address gives the reader's errno.
    reading.error_number = got->error_number.value_or(0);
  }
  return reading;
}

std::string format_value(const value_type& type, std::span<const std::uint8_t> bytes) {
  // At most 8 bytes go into the integer, so a longer bytes value cannot overflow it. The bytes
  // kind ignores raw and prints every byte.
  const std::uint64_t raw = little_endian(bytes.first(std::min<std::size_t>(bytes.size(), 8)));
  switch (type.what) {
    case value_type::kind::u8:
    case value_type::kind::u16:
    case value_type::kind::u32:
    case value_type::kind::u64:
      return std::to_string(raw);
    case value_type::kind::i32:
      // The value is narrowed to 32 bits before the signed cast, so 0xFFFFFFFE reads as -2 rather
      // than 4294967294.
      return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
    case value_type::kind::i64:
      return std::to_string(static_cast<std::int64_t>(raw));
    case value_type::kind::f32:
      // The low 32 bits are reinterpreted as a float: 00 00 c0 3f gives 0x3fc00000, which is 1.5.
      return shortest(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
    case value_type::kind::f64:
      return shortest(std::bit_cast<double>(raw));
    case value_type::kind::ptr:
      // A 4-byte pointer fills only the low half of raw, so 00 10 50 00 gives 0x501000.
      return base::hex_number(raw);
    case value_type::kind::bytes:
      break;
  }
  return base::hex_bytes(bytes);
}

}  // namespace kx::client
