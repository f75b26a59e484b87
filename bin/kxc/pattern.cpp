#include "bin/kxc/pattern.h"

#include <algorithm>

#include "bin/kxc/format.h"
#include "procfs/text.h"

namespace kx::kxc {
namespace {

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

// Commas and newlines also count as separators, so "de ad,be" parses as three bytes.
bool is_space(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\n'; }

// How common a byte is in a process's data, roughly: zeros above all, then all ones, small
// numbers, spaces and letters. The pattern's least common fixed byte is the one memchr looks for.
int commonness(std::uint8_t b) {
  if (b == 0x00) {
    return 100;
  }
  if (b == 0xFF) {
    return 60;
  }
  if (b < 0x10 || b >= 0xF0) {
    return 30;
  }
  if (b == ' ' || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
    return 20;
  }
  if (b < 0x80) {
    return 10;
  }
  // Bytes 0x80 to 0xEF score lowest. For "48 8b 05" the anchor is 0x8b (5) rather than 0x48 (10)
  // or 0x05 (30).
  return 5;
}

// `what` names the kind in each message, so an empty text gives "empty text". The empty check
// comes first, and a pattern of exactly MAX_PATTERN bytes passes.
base::result<byte_pattern, std::string> checked(byte_pattern pattern, std::string_view what) {
  if (pattern.bytes.empty()) {
    return concat("empty ", what);
  }
  if (pattern.size() > MAX_PATTERN) {
    return concat(what, " of ", std::to_string(pattern.size()), " bytes; at most ",
                  std::to_string(MAX_PATTERN), " bytes");
  }
  return pattern;
}

}  // namespace

bool byte_pattern::has_wildcards() const {
  return std::find(fixed.begin(), fixed.end(), false) != fixed.end();
}

base::result<byte_pattern, std::string> parse_hex_pattern(std::string_view text) {
  byte_pattern pattern;
  std::size_t i = 0;
  // The lambda captures i by reference, so it reports the 1-based position of whatever character
  // parsing stopped at when it is called.
  const auto fault = [&](std::string_view what) -> base::result<byte_pattern, std::string> {
    return concat(what, " at character ", std::to_string(i + 1),
                  " (hex bytes like '48 8b 05', '?\?' for any byte)");
  };
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    if (text[i] == '?') {
      // "??", or a lone "?" that stands as a byte of its own.
      const bool pair = i + 1 < text.size() && text[i + 1] == '?';
      const std::size_t after = i + (pair ? 2 : 1);
      // A lone '?' must be followed by a separator or the end, so "?4" is rejected.
      if (!pair && after < text.size() && !is_space(text[after])) {
        return fault("a '?' that is half a byte");
      }
      pattern.bytes.push_back(0);
      pattern.fixed.push_back(false);
      i = after;
      continue;
    }
    const auto high = hex_digit(text[i]);
    if (!high) {
      return fault(concat("'", printable(text.substr(i, 1)), "' is not a hex digit"));
    }
    // A digit followed by the end or a separator has no partner: "48 8" fails at character 4.
    if (i + 1 >= text.size() || is_space(text[i + 1])) {
      return fault("a single hex digit");
    }
    const auto low = hex_digit(text[i + 1]);
    if (!low) {
      // Advancing i first makes the message point at the second character, as in "4g" at character
      // 2. A '?' there gets the half-byte message, as in "4?".
      ++i;
      return fault(text[i] == '?'
                       ? "a '?' that is half a byte"
                       : concat("'", printable(text.substr(i, 1)), "' is not a hex digit"));
    }
    // The first digit is the high nibble: '8','b' gives 0x8b.
    pattern.bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    pattern.fixed.push_back(true);
    i += 2;
  }
  // An empty result skips this test and reaches checked's "empty pattern" message, so "   " is
  // reported as empty rather than as wildcards only.
  if (!pattern.bytes.empty() &&
      std::find(pattern.fixed.begin(), pattern.fixed.end(), true) == pattern.fixed.end()) {
    return std::string("a pattern of wildcards only matches everywhere; give at least one byte");
  }
  return checked(std::move(pattern), "pattern");
}

base::result<byte_pattern, std::string> text_pattern(std::string_view text) {
  byte_pattern pattern;
  pattern.bytes.assign(text.begin(), text.end());
  pattern.fixed.assign(text.size(), true);
  return checked(std::move(pattern), "text");
}

base::result<byte_pattern, std::string> utf16_pattern(std::string_view text) {
  // Validating first lets the loop below trust each lead byte and read its continuation bytes
  // without bounds checks.
  if (!procfs::is_valid_utf8(text)) {
    return std::string("the text is not valid UTF-8, so it has no UTF-16 form");
  }
  byte_pattern pattern;
  const auto unit = [&](std::uint32_t u) {
    // Each UTF-16 unit is written low byte first (little-endian).
    pattern.bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    pattern.bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    // The sequence length comes from the lead byte's range: below 0x80 one byte, below 0xE0 two,
    // below 0xF0 three, otherwise four.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = length == 1   ? lead
                       : length == 2 ? lead & 0x1FU
                       : length == 3 ? lead & 0x0FU
                                     : lead & 0x07U;
    for (std::size_t k = 1; k < length; ++k) {
      // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
      cp = cp << 6 | (static_cast<std::uint8_t>(text[i + k]) & 0x3FU);
    }
    // Code points above the BMP become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00, emitted as 3d d8 00 de.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += length;
  }
  pattern.fixed.assign(pattern.bytes.size(), true);
  return checked(std::move(pattern), "text");
}

std::string describe_pattern(const byte_pattern& pattern) {
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (i > 0) {
      text.push_back(' ');
    }
    text += pattern.fixed[i] ? hex_bytes(std::span(&pattern.bytes[i], 1)) : std::string("??");
  }
  return text;
}

pattern_matcher::pattern_matcher(const byte_pattern& pattern)
    : bytes_(pattern.bytes), size_(pattern.size()) {
  // The start value is above every commonness score, so the first fixed byte always sets the
  // anchor. With no fixed byte, runs_ stays empty and anchor_ stays 0.
  int best = 1000;
  for (std::size_t i = 0; i < size_; ++i) {
    if (!pattern.fixed[i]) {
      continue;
    }
    if (runs_.empty() || runs_.back().offset + runs_.back().length != i) {
      runs_.push_back({i, 0});
    }
    ++runs_.back().length;
    if (commonness(pattern.bytes[i]) < best) {
      best = commonness(pattern.bytes[i]);
      anchor_ = i;
      anchor_byte_ = pattern.bytes[i];
    }
  }
}

void stream_search::restart(std::uint64_t address) {
  // Clearing the tail is what keeps a match from joining old bytes to new. next_ becomes the
  // address the next piece's offsets are counted from.
  tail_.clear();
  next_ = address;
}

}  // namespace kx::kxc
