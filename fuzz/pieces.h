#pragma once

// Ways to cut a text into pieces, for harnesses that check a reader fed piece by piece against
// the same reader given the whole text.

#include <cstddef>
#include <string_view>
#include <vector>

namespace kx::fuzz {

// How many ways pieces() knows.
inline constexpr std::size_t PIECE_PLANS = 5;

// `text` cut into pieces by plan 0 to PIECE_PLANS - 1: pieces of 1, 2, 3 or 7 bytes, or pieces
// of 1 to 16 bytes whose sizes the text chooses (the low bits of the byte each piece starts
// with), so that the fuzzer steers where the cuts fall.
inline std::vector<std::string_view> pieces(std::string_view text, std::size_t plan) {
  constexpr std::size_t FIXED[] = {1, 2, 3, 7};
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t size = plan < std::size(FIXED)
                                 ? FIXED[plan]
                                 : 1 + (static_cast<unsigned char>(text.front()) & 0x0F);
    out.push_back(text.substr(0, size));
    text.remove_prefix(out.back().size());
  }
  return out;
}

}  // namespace kx::fuzz
