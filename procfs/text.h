#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kx::procfs {

// True when every byte sequence in `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF, no truncated sequence at the end).
bool is_valid_utf8(std::string_view bytes);

// is_valid_utf8 over a text that arrives in pieces: a character may be cut between two pieces.
// Holds at most the three bytes of a character begun at the end of a piece.
class utf8_validator {
 public:
  // Checks the next piece of the text.
  void feed(std::string_view piece);
  // Whether the text fed so far, taken as the whole text, is valid UTF-8.
  bool is_valid_whole() const { return valid_ && held_size_ == 0; }
  // False once an invalid sequence has turned up; later pieces cannot make the text valid.
  bool can_still_be_valid() const { return valid_; }

 private:
  unsigned char held_[4] = {};
  std::size_t held_size_ = 0;
  bool valid_ = true;
};

// Decodes `bytes` as UTF-8 and replaces each maximal invalid subpart with one U+FFFD, as the
// Unicode Standard recommends. Never fails; the result is always valid UTF-8.
std::string decode_lenient(std::string_view bytes);

// `bytes` made safe for a terminal: invalid UTF-8 becomes U+FFFD and control characters (C0, DEL
// and C1) become '?', so that a text another process chose (a command line, a file's name)
// cannot move the cursor or change colours, nor break a line in two.
std::string printable(std::string_view bytes);

// Byte length of the White_Space character that starts `text`, or 0 if it starts with anything
// else. The set is exactly Unicode's White_Space property (U+001C..U+001F, U+200B and U+FEFF are
// not in it).
std::size_t whitespace_prefix_length_slow(std::string_view text);
inline std::size_t whitespace_prefix_length(std::string_view text) {
  // ASCII first: it is almost all that /proc texts hold, and this runs once per byte.
  if (text.empty()) {
    return 0;
  }
  const auto first = static_cast<unsigned char>(text.front());
  if (first < 0x80) {
    return (first == 0x20 || (first >= 0x09 && first <= 0x0D)) ? 1 : 0;
  }
  return whitespace_prefix_length_slow(text);
}

// Byte length of the White_Space character that ends `text` (valid UTF-8), or 0.
std::size_t whitespace_suffix_length(std::string_view text);

// `text` (valid UTF-8) without White_Space at either end; whitespace inside is kept.
std::string_view trim_whitespace(std::string_view text);

// Cuts a text into lines at LF. A CR right before the LF belongs to the line ending; a last line
// without LF is a line; the empty rest after a final LF is not.
class line_splitter {
 public:
  explicit line_splitter(std::string_view text) : rest_(text) {}
  // The next line, or nullopt when none is left.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
};

// Cuts a line into fields at runs of White_Space; no empty fields at either end.
class field_splitter {
 public:
  explicit field_splitter(std::string_view line) : rest_(line) {}
  // The next field, or nullopt when none is left.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
};

// The value of each byte as a hexadecimal digit of either case; NOT_HEX for every other byte.
inline constexpr unsigned char NOT_HEX = 0xFF;
inline constexpr std::array<unsigned char, 256> HEX_DIGITS = [] {
  std::array<unsigned char, 256> digits{};
  for (int c = 0; c < 256; ++c) {
    digits[static_cast<std::size_t>(c)] =
        static_cast<unsigned char>(c >= '0' && c <= '9'   ? c - '0'
                                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                          : NOT_HEX);
  }
  return digits;
}();

// Parses unsigned hexadecimal: one optional leading "+", then at least one digit of either case;
// leading zeros in any number; nullopt for anything else ("-", "0x", spaces, non-ASCII) and for
// values that need more than 64 bits.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);

}  // namespace kx::procfs
