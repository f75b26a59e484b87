#pragma once

// Sizes, addresses, hex dumps and texts made safe for a terminal: how kxc writes numbers and
// bytes for people. Pure functions of their arguments, so that the layout can be tested without
// a helper.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "procfs/text.h"

namespace kx::kxc {

// Joins texts into one string. Used instead of chains of operator+, on which g++ 12 gives false
// -Wrestrict warnings.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// "0x" and the value in lower-case hex, zero-padded to at least 12 digits (the width of a user
// address on x86-64), so that columns of addresses line up.
std::string format_address(std::uint64_t address);

// `text` with spaces after it up to `width` characters, and at least one: a column of a table.
std::string column(std::string text, std::size_t width);

// A byte count for people: "512 B", "4.0 KiB", "12.3 MiB", "1.50 GiB".
std::string format_size(std::uint64_t bytes);

// A rate in the units of format_size, per second: "812.4 MiB/s", "2.31 GiB/s"; "-" when no time
// passed.
std::string format_rate(std::uint64_t bytes, double seconds);

// A duration with two decimals: "0.25 s".
std::string format_seconds(double seconds);

// Appends lines of 16 bytes: the address of the first byte, the bytes in hex in two groups of
// eight, and the bytes as ASCII with '.' for anything unprintable.
void append_hex_dump(std::string& out, std::uint64_t address, std::span<const std::uint8_t> bytes);

// A hex dump of consecutive pieces of memory, in the lines of append_hex_dump, that folds a run of
// identical lines into its first line and a "*", as hexdump -C does: a gigabyte of zeros is three
// lines. Pieces may end anywhere; lines are counted from the first address.
class hex_dump {
 public:
  explicit hex_dump(std::uint64_t address) : next_(address) {}
  // Appends the lines that `bytes`, which follow what came before, complete.
  void append(std::string& out, std::span<const std::uint8_t> bytes);
  // Appends the last, partial line; after a "*", also the address where the dump ends, so that
  // the length of the run shows.
  void finish(std::string& out);

 private:
  void line(std::string& out, std::span<const std::uint8_t> row);

  std::uint64_t next_;  // the address of the first byte of `pending_`
  std::uint8_t pending_[16] = {};
  std::size_t pending_size_ = 0;
  std::uint8_t previous_[16] = {};
  bool has_previous_ = false;
  bool folding_ = false;  // a "*" stands for the lines since the last one printed
};

// "a, b, c".
std::string joined(const std::vector<std::string>& items);

// The bytes in lower-case hex, separated by spaces: "48 8b 05".
using base::hex_bytes;

using procfs::printable;

// A command line (arguments separated by 0 bytes) as one printable line, arguments joined by
// spaces.
std::string printable_command_line(std::string_view cmdline);

}  // namespace kx::kxc
