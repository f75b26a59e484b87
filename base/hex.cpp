/*
 * Formats numbers and bytes in lower-case hex from one digit table. Number digits are collected
 * least significant first, then padded and reversed into the string.
 */
#include "base/hex.h"

namespace kx::base {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";

}  // namespace

std::string hex_digits(std::uint64_t value, int min_digits) {
  char digits[16];
  int n = 0;
  // The do-while emits at least one digit, so 0 gives "0". Sixteen slots hold every nibble of a
  // 64-bit value.
  do {
    digits[n++] = DIGITS[value & 0xF];
    value >>= 4;
  } while (value != 0);
  std::string out;
  // For 0x7f3a with width 10, n is 4, so six zeros come first.
  for (int i = n; i < min_digits; ++i) {
    out.push_back('0');
  }
  while (n > 0) {
    out.push_back(digits[--n]);
  }
  return out;
}

std::string hex_number(std::uint64_t value, int min_digits) {
  return "0x" + hex_digits(value, min_digits);
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0xF]);
  }
  return out;
}

}  // namespace kx::base
