#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::tests {

// The byte at `offset` of every pattern region of the test targets. 251 is prime, so the pattern
// does not repeat with the page size and a read from the wrong offset shows.
constexpr std::uint8_t pattern_byte(std::size_t offset) {
  return static_cast<std::uint8_t>((offset * 131 + 17) % 251);
}

}  // namespace kx::tests
