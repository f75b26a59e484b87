#pragma once

// The cuts that tests of the readers fed piece by piece make in a text: at every position into
// two pieces, and into pieces of one byte.

#include <string>
#include <string_view>
#include <vector>

namespace kx::procfs {

inline std::vector<std::vector<std::string_view>> cuttings(std::string_view text) {
  std::vector<std::vector<std::string_view>> all;
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    all.push_back({text.substr(0, cut), text.substr(cut)});
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes.push_back(text.substr(i, 1));
  }
  all.push_back(bytes);
  return all;
}

// A readable name for a cutting, for SCOPED_TRACE.
inline std::string describe_cutting(const std::vector<std::string_view>& pieces) {
  // Appended piece by piece: g++ 12 gives a false -Wrestrict on chains of string operator+.
  std::string text = "pieces";
  for (const std::string_view piece : pieces) {
    text.append(text.size() == 6 ? " " : "+").append(std::to_string(piece.size()));
  }
  return text;
}

}  // namespace kx::procfs
