#pragma once

// Values of a given type at an address: what a tool that watches a value reads and prints.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/modules.h"

namespace kx::client {

// Most bytes a bytes:N value may have.
inline constexpr std::size_t MAX_VALUE_BYTES = 4096;

struct value_type {
  enum class kind { u8, u16, u32, i32, u64, i64, f32, f64, ptr, bytes };
  kind what = kind::u32;
  std::size_t count = 0;  // bytes: how many
  friend bool operator==(const value_type&, const value_type&) = default;
};

// "u8", "u16", "u32", "i32", "u64", "i64", "f32", "f64", "ptr", or "bytes:N" with N from 1 to
// MAX_VALUE_BYTES in decimal; nullopt for anything else.
std::optional<value_type> parse_value_type(std::string_view text);

// The name parse_value_type takes for `type`.
std::string value_type_name(const value_type& type);

// How many bytes a value of `type` takes; a ptr takes `pointer_size`.
std::size_t value_size(const value_type& type, unsigned pointer_size);

struct value_reading {
  std::vector<std::uint8_t> bytes;            // all of the value's bytes, when ok()
  std::optional<std::uint32_t> error_number;  // the helper's errno; 0 when only part was readable
  bool ok() const { return !error_number.has_value(); }
};

// Reads a value of `size` bytes at `address`; a value that is only partly readable is an error
// (error_number 0).
result<value_reading> read_value(const memory_reader& read, std::uint64_t address,
                                 std::size_t size);

// The value in `bytes` (value_size of them, little-endian) as text: decimal for the integers,
// the shortest text that reads back the same for the floats ("0.1", "inf", "nan"), "0x" and hex
// digits for ptr, two hex digits per byte with spaces between for bytes.
std::string format_value(const value_type& type, std::span<const std::uint8_t> bytes);

}  // namespace kx::client
