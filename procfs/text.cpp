#include "procfs/text.h"

#include <algorithm>
#include <cstring>

namespace kx::procfs {
namespace {

struct utf8_step {
  std::size_t length;  // bytes consumed: the whole character, or the maximal invalid subpart
  bool valid;
};

// Decodes one character at the start of `s` (not empty). On an invalid sequence the length is
// that of the maximal subpart: the lead byte and the continuation bytes that were still
// acceptable, at least 1.
utf8_step step_utf8(const unsigned char* s, std::size_t n) {
  const unsigned char lead = s[0];
  if (lead < 0x80) {
    return {1, true};
  }
  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead == 0xE0) {
    continuation = 2;
    low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    continuation = 2;
  } else if (lead == 0xED) {
    continuation = 2;
    high = 0x9F;
  } else if (lead == 0xF0) {
    continuation = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation = 3;
  } else if (lead == 0xF4) {
    continuation = 3;
    high = 0x8F;
  } else {
    return {1, false};
  }
  // Only the first continuation byte has a narrowed range.
  for (std::size_t i = 1; i <= continuation; ++i) {
    if (i >= n || s[i] < low || s[i] > high) {
      return {i, false};
    }
    low = 0x80;
    high = 0xBF;
  }
  return {continuation + 1, true};
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Length of the run of ASCII bytes at the start of s, looked at eight at a time.
std::size_t ascii_prefix_length(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, s + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) {
      break;
    }
    i += 8;
  }
  while (i < n && s[i] < 0x80) {
    ++i;
  }
  return i;
}

// Length of the character that `lead` begins, 1 for an ASCII byte and for a byte that begins
// nothing (step_utf8 judges those).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 1;
}

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const unsigned char* s = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_prefix_length(s + i, n - i);
    if (i == n) {
      break;
    }
    const utf8_step step = step_utf8(s + i, n - i);
    if (!step.valid) {
      return false;
    }
    i += step.length;
  }
  return true;
}

void utf8_validator::feed(std::string_view piece) {
  const unsigned char* s = bytes_of(piece);
  std::size_t n = piece.size();
  if (!valid_ || n == 0) {
    return;
  }
  // First complete the character that the last piece began.
  if (held_size_ > 0) {
    const std::size_t wanted = sequence_length(held_[0]);
    const std::size_t taken = std::min(wanted - held_size_, n);
    std::memcpy(held_ + held_size_, s, taken);
    held_size_ += taken;
    s += taken;
    n -= taken;
    const utf8_step step = step_utf8(held_, held_size_);
    if (step.valid) {
      held_size_ = 0;
    } else if (step.length < held_size_ || held_size_ == wanted) {
      valid_ = false;  // a byte that cannot continue it
      return;
    } else {
      return;  // still cut short; this piece was too small to finish it
    }
  }
  // A character begun in the last three bytes and running past the end waits for the next
  // piece. A lead byte always starts a step of its own, so the text can be cut right before it.
  std::size_t cut = n;
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char byte = s[n - back];
    if (byte < 0x80) {
      break;
    }
    if (byte >= 0xC0) {
      if (sequence_length(byte) > back) {
        cut = n - back;
      }
      break;
    }
  }
  if (!is_valid_utf8({reinterpret_cast<const char*>(s), cut})) {
    valid_ = false;
    return;
  }
  held_size_ = n - cut;
  std::memcpy(held_, s + cut, held_size_);
}

std::string decode_lenient(std::string_view bytes) {
  const unsigned char* s = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t ascii = ascii_prefix_length(s + i, n - i);
    out.append(bytes.substr(i, ascii));
    i += ascii;
    if (i == n) {
      break;
    }
    const utf8_step step = step_utf8(s + i, n - i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append(REPLACEMENT_CHARACTER);
    }
    i += step.length;
  }
  return out;
}

namespace {

// Replaces terminal control characters, C0 and C1, with '?' in valid UTF-8.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back('?');
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out.push_back('?');  // U+0080..U+009F
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string printable(std::string_view bytes) { return without_controls(decode_lenient(bytes)); }

std::size_t whitespace_prefix_length_slow(std::string_view text) {
  const unsigned char* s = bytes_of(text);
  const std::size_t n = text.size();
  if (n >= 2 && s[0] == 0xC2 && (s[1] == 0x85 || s[1] == 0xA0)) {
    return 2;  // U+0085, U+00A0
  }
  if (n < 3) {
    return 0;
  }
  if (s[0] == 0xE1 && s[1] == 0x9A && s[2] == 0x80) {
    return 3;  // U+1680
  }
  if (s[0] == 0xE2 && s[1] == 0x80 &&
      ((s[2] >= 0x80 && s[2] <= 0x8A) || s[2] == 0xA8 || s[2] == 0xA9 || s[2] == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (s[0] == 0xE2 && s[1] == 0x81 && s[2] == 0x9F) {
    return 3;  // U+205F
  }
  if (s[0] == 0xE3 && s[1] == 0x80 && s[2] == 0x80) {
    return 3;  // U+3000
  }
  return 0;
}

std::size_t whitespace_suffix_length(std::string_view text) {
  // In valid UTF-8 a whitespace encoding found at the end is a whole character: its first byte
  // is a lead byte, so it cannot be the tail of a longer sequence.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view last = text.substr(text.size() - length);
    if (whitespace_prefix_length(last) == length) {
      return length;
    }
  }
  return 0;
}

std::string_view trim_whitespace(std::string_view text) {
  while (const std::size_t n = whitespace_prefix_length(text)) {
    text.remove_prefix(n);
  }
  while (const std::size_t n = whitespace_suffix_length(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::optional<std::string_view> line_splitter::next() {
  if (rest_.empty()) {
    return std::nullopt;
  }
  const std::size_t lf = rest_.find('\n');
  std::string_view line;
  if (lf == std::string_view::npos) {
    line = rest_;
    rest_ = {};
  } else {
    line = rest_.substr(0, lf);
    rest_.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
  }
  return line;
}

std::optional<std::string_view> field_splitter::next() {
  while (const std::size_t n = whitespace_prefix_length(rest_)) {
    rest_.remove_prefix(n);
  }
  if (rest_.empty()) {
    return std::nullopt;
  }
  // Runs once per byte of every maps line, so ASCII bytes are judged here without a call.
  std::size_t end = 0;
  while (end < rest_.size()) {
    const auto byte = static_cast<unsigned char>(rest_[end]);
    if (byte < 0x80) {
      if (byte == 0x20 || (byte >= 0x09 && byte <= 0x0D)) {
        break;
      }
    } else if (whitespace_prefix_length_slow({rest_.data() + end, rest_.size() - end}) != 0) {
      break;
    }
    ++end;
  }
  const std::string_view field = rest_.substr(0, end);
  rest_.remove_prefix(end);
  return field;
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const unsigned char digit = HEX_DIGITS[static_cast<unsigned char>(c)];
    if (digit == NOT_HEX || value > 0x0FFFFFFFFFFFFFFFULL) {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

}  // namespace kx::procfs
