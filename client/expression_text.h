#pragma once

// Text helpers that the parser and the resolver of address expressions share for their messages.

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

// A name or token as a message quotes it: on one line, control characters as '?'. The names come
// from the caller's text and from the files another process mapped.
inline std::string shown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      c = '?';
    }
  }
  return out;
}

}  // namespace kx::client::expression_text
