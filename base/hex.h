#pragma once

// Numbers and bytes in lower-case hex, as the tools, the traces and the address expressions all
// write them.

#include <cstdint>
#include <span>
#include <string>

namespace kx::base {

// The value's digits, zero-padded to at least `min_digits`: "7f3a", "0000007f3a" for 10.
std::string hex_digits(std::uint64_t value, int min_digits = 1);
// "0x" and the digits: "0x7f3a".
std::string hex_number(std::uint64_t value, int min_digits = 1);
// The bytes separated by spaces: "48 8b 05".
std::string hex_bytes(std::span<const std::uint8_t> bytes);

}  // namespace kx::base
