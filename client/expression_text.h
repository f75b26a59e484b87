#pragma once

// A text helper that the parser and the resolver of address expressions share for their messages.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kx::client::expression_text {

// Joins pieces with append; g++ 12 gives a false -Wrestrict on chains of string operator+.
inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) {
    out.append(piece);
  }
  return out;
}

}  // namespace kx::client::expression_text
