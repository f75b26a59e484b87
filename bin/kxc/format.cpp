/*
 * Turns sizes, rates, durations and raw bytes into text. format_size chooses B, KiB, MiB or GiB at
 * powers of 1024, and format_rate reuses it per second. append_hex_dump writes rows of 16 bytes.
 * hex_dump keeps a partial row in pending_ between append calls and passes each full row to
 * line(). line() prints the row, or folds it under "*" when it equals the last printed row.
 * finish() flushes whatever remains after the last append.
 */
#include "bin/kxc/format.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "base/hex.h"

namespace kx::kxc {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Formats with one decimal and the unit; 64 characters leave ample room for any double.
std::string with_one_decimal(double value, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  return text;
}

}  // namespace

std::string format_address(std::uint64_t address) { return base::hex_number(address, 12); }

// Below 1024 the count is exact: 1023 gives "1023 B". Above that, 1536 gives "1.5 KiB", and sizes
// from 1 GiB up get two decimals, so 1.5 GiB prints as "1.50 GiB".
std::string format_size(std::uint64_t bytes) {
  constexpr double KIB = 1024.0;
  const auto value = static_cast<double>(bytes);
  if (bytes < 1024) {
    std::string text = std::to_string(bytes);
    text += " B";
    return text;
  }
  if (bytes < std::uint64_t{1024} * 1024) {
    return with_one_decimal(value / KIB, "KiB");
  }
  if (bytes < std::uint64_t{1024} * 1024 * 1024) {
    return with_one_decimal(value / (KIB * KIB), "MiB");
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f GiB", value / (KIB * KIB * KIB));
  return text;
}

std::string format_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

std::string format_rate(std::uint64_t bytes, double seconds) {
  // Zero or negative time gives "-" instead of dividing.
  if (seconds <= 0) {
    return "-";
  }
  const double per_second = static_cast<double>(bytes) / seconds;
  // Far beyond any real rate; keeps the conversion below defined.
  if (!(per_second < 1e18)) {
    return "-";
  }
  std::string text = format_size(static_cast<std::uint64_t>(per_second));
  text += "/s";
  return text;
}

// Each row starts with the address of its first byte in 16 hex digits, and an extra space goes
// before the ninth byte. A short last row is padded with three spaces per missing byte so that the
// ASCII column lines up: 5 bytes get 33 spaces.
void append_hex_dump(std::string& out, std::uint64_t address, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t PER_LINE = 16;
  for (std::size_t line = 0; line < bytes.size(); line += PER_LINE) {
    const auto row = bytes.subspan(line, std::min(PER_LINE, bytes.size() - line));
    out += base::hex_digits(address + line, 16);
    out += "  ";
    for (std::size_t i = 0; i < PER_LINE; ++i) {
      if (i == 8) {
        out.push_back(' ');
      }
      if (i < row.size()) {
        out.push_back(HEX_DIGITS[row[i] >> 4]);
        out.push_back(HEX_DIGITS[row[i] & 0xF]);
        out.push_back(' ');
      } else {
        out += "   ";
      }
    }
    out += " |";
    for (const std::uint8_t b : row) {
      // Only printable ASCII, 0x20 to 0x7E, is shown as itself.
      out.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
    }
    out += "|\n";
  }
}

// Tops up a pending partial row first, and returns if it is still short. Whole rows are then taken
// straight from the input without copying, and the tail is kept. With 10 bytes pending and 20
// arriving, 6 complete the row and 14 wait.
void hex_dump::append(std::string& out, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t PER_LINE = sizeof pending_;
  if (pending_size_ > 0) {
    const std::size_t n = std::min(PER_LINE - pending_size_, bytes.size());
    std::copy_n(bytes.begin(), n, pending_ + pending_size_);
    pending_size_ += n;
    bytes = bytes.subspan(n);
    if (pending_size_ < PER_LINE) {
      return;
    }
    line(out, pending_);
    pending_size_ = 0;
  }
  while (bytes.size() >= PER_LINE) {
    line(out, bytes.first<PER_LINE>());
    bytes = bytes.subspan(PER_LINE);
  }
  std::copy(bytes.begin(), bytes.end(), pending_);
  pending_size_ = bytes.size();
}

void hex_dump::line(std::string& out, std::span<const std::uint8_t> row) {
  // The comparison is with the last printed row, so a run prints "*" only once. next_ moves
  // forward either way, so later addresses stay right.
  if (has_previous_ && std::equal(row.begin(), row.end(), previous_)) {
    if (!folding_) {
      out += "*\n";
      folding_ = true;
    }
  } else {
    append_hex_dump(out, next_, row);
    std::copy(row.begin(), row.end(), previous_);
    has_previous_ = true;
    folding_ = false;
  }
  next_ += row.size();
}

// A pending partial row is printed and ends any fold, so no end address follows it. Otherwise an
// open fold closes with the end address. For three equal rows at 0, the output is the row at 0,
// then "*", then 0x30 in 16 digits.
void hex_dump::finish(std::string& out) {
  if (pending_size_ > 0) {
    // A partial line never equals a whole one, so it always shows.
    append_hex_dump(out, next_, std::span(pending_, pending_size_));
    next_ += pending_size_;
    pending_size_ = 0;
    folding_ = false;
  }
  if (folding_) {
    out += base::hex_digits(next_, 16);
    out += "\n";
    folding_ = false;
  }
}

// Puts ", " only after text that is not empty: an empty vector gives "", and {"", "b"} gives "b".
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) {
      text += ", ";
    }
    text += item;
  }
  return text;
}

// "a\0b\0" loses its final 0 byte and becomes "a b" before printable() handles the other bytes.
std::string printable_command_line(std::string_view cmdline) {
  // The kernel ends the last argument with a 0 byte too; it is no separator.
  if (!cmdline.empty() && cmdline.back() == '\0') {
    cmdline.remove_suffix(1);
  }
  std::string joined(cmdline);
  for (char& c : joined) {
    if (c == '\0') {
      c = ' ';
    }
  }
  return printable(joined);
}

// Pads to `width` but always adds at least one space: "abc" at width 6 becomes "abc   ", and at
// width 2 it becomes "abc ".
std::string column(std::string text, std::size_t width) {
  text.resize(std::max(text.size() + 1, width), ' ');
  return text;
}

}  // namespace kx::kxc
