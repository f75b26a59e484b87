/*
 * Tests the text helpers that kxc prints with: sizes and rates in binary units, fixed-width
 * addresses, hex dumps that fold runs of identical lines, terminal-safe text and concatenation.
 * Each table-driven test wraps its rows in SCOPED_TRACE, so a failing row names itself. The
 * folding test feeds one hex_dump its bytes in uneven pieces before finish(). That checks that
 * line boundaries and folded runs do not depend on how the input is split.
 */
#include "bin/kxc/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

namespace kx::kxc {
namespace {

// Below 1024 a size is whole bytes, KiB and MiB take one decimal and GiB two. 1048575 bytes is
// 1023.999 KiB and prints as "1024.0 KiB", not "1.0 MiB", so the unit is chosen from the exact
// value before rounding.
TEST(KxcFormat, SizesForPeople) {
  struct example {
    std::uint64_t bytes;
    std::string_view text;
  };
  const example examples[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {16 << 20, "16.0 MiB"},
      {std::uint64_t{1} << 30, "1.00 GiB"},
      {std::uint64_t{3} << 29, "1.50 GiB"},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.bytes);
    EXPECT_EQ(format_size(e.bytes), e.text);
  }
}

// Addresses are padded to 12 hex digits, the width of 0x7fffffffffff, so columns line up. Larger
// values widen to 16 digits instead of being cut.
TEST(KxcFormat, AddressesLineUpAndGrowWhenNeeded) {
  EXPECT_EQ(format_address(0), "0x000000000000");
  EXPECT_EQ(format_address(0x7fffffffffff), "0x7fffffffffff");
  EXPECT_EQ(format_address(std::numeric_limits<std::uint64_t>::max()), "0xffffffffffffffff");
}

TEST(KxcFormat, RatesInTheUnitsOfSizes) {
  // The same binary units as the sizes they stand beside.
  EXPECT_EQ(format_rate(std::uint64_t{5} << 20, 2.0), "2.5 MiB/s");
  // 3 GiB over 2 seconds is 1.5 GiB/s, printed with the same two decimals as a GiB size.
  EXPECT_EQ(format_rate(std::uint64_t{3} << 30, 2.0), "1.50 GiB/s");
  EXPECT_EQ(format_rate(1000, 1.0), "1000 B/s");
  // A zero or vanishingly small duration gives "-" rather than a huge or infinite rate.
  EXPECT_EQ(format_rate(5, 0.0), "-");
  EXPECT_EQ(format_rate(5, 1e-300), "-");
}

// 17 bytes make one full 16-byte line and a second line of one byte. The short line is padded so
// that its ASCII column starts where a full line's does. Bytes outside printable ASCII (0x00,
// 0x7f, 0xff) show as '.', and the address takes 16 digits without 0x. Empty input writes nothing.
TEST(KxcFormat, HexDumpLines) {
  std::vector<std::uint8_t> bytes(17);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(0x3e + i);  // '>' .. 'N'
  }
  bytes[1] = 0x00;
  bytes[2] = 0x7f;
  bytes[3] = 0xff;
  std::string out;
  append_hex_dump(out, 0x7f0000001000, bytes);
  EXPECT_EQ(
      out,
      "00007f0000001000  3e 00 7f ff 42 43 44 45  46 47 48 49 4a 4b 4c 4d  |>...BCDEFGHIJKLM|\n"
      "00007f0000001010  4e                                                |N|\n");
  std::string nothing;
  append_hex_dump(nothing, 0, {});
  EXPECT_EQ(nothing, "");
}

// A run of lines identical to the one before prints as a single "*". At the end a bare address
// marks where the data stopped: 0x1000 + 64 = 0x1040. A partial last line prints even when its
// bytes match the line before.
TEST(KxcFormat, HexDumpFoldsRunsOfIdenticalLines) {
  struct example {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    // For example, {7, 30, 1} on 64 bytes gives appends of 7, 30 and 1 bytes, then the remaining
    // 26.
    std::vector<std::size_t> pieces;  // sizes the bytes arrive in; the rest in one piece
    std::string_view dump;
  };
  std::vector<std::uint8_t> zeros(64);
  std::vector<std::uint8_t> zeros_then_one(64);
  zeros_then_one[60] = 1;
  std::vector<std::uint8_t> partial(40);
  std::vector<std::uint8_t> a_b_a(48, 'a');
  std::fill(a_b_a.begin() + 16, a_b_a.begin() + 32, 'b');
  const example examples[] = {
      {"a run to the end shows where it ends",
       zeros,
       {},
       "0000000000001000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
       "*\n"
       "0000000000001040\n"},
      {"a run that ends before a different line",
       zeros_then_one,
       {7, 30, 1},
       "0000000000001000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
       "*\n"
       "0000000000001030  00 00 00 00 00 00 00 00  00 00 00 00 01 00 00 00  |................|\n"},
      {"a partial last line always shows",
       partial,
       {16, 16},
       "0000000000001000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
       "*\n"
       "0000000000001020  00 00 00 00 00 00 00 00                           |........|\n"},
      {"lines that differ from their neighbour only",
       a_b_a,
       {},
       "0000000000001000  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
       "0000000000001010  62 62 62 62 62 62 62 62  62 62 62 62 62 62 62 62  |bbbbbbbbbbbbbbbb|\n"
       "0000000000001020  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    hex_dump dump(0x1000);
    std::string out;
    std::span<const std::uint8_t> rest(e.bytes);
    for (const std::size_t piece : e.pieces) {
      // first(piece) needs piece to be at most rest.size(); the pieces of every example sum to no
      // more than its bytes.
      dump.append(out, rest.first(piece));
      rest = rest.subspan(piece);
    }
    dump.append(out, rest);
    dump.finish(out);
    EXPECT_EQ(out, e.dump);
  }
  // hex_bytes joins the bytes with single spaces, with no address or ASCII column.
  EXPECT_EQ(hex_bytes(std::vector<std::uint8_t>{0x48, 0x8b, 0x05}), "48 8b 05");
}

TEST(KxcFormat, PrintableTextKeepsTerminalsSafe) {
  struct example {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  };
  // Control characters, including ESC, DEL and the C1 control U+009B encoded as UTF-8, become '?'.
  // Invalid UTF-8 becomes U+FFFD (EF BF BD). Printable non-ASCII such as é and the no-break space
  // passes unchanged.
  const example examples[] = {
      {"escape sequence", "a\x1b[31mb", "a?[31mb"},
      {"C1 control", "x\xc2\x9by", "x?y"},
      {"invalid UTF-8", "a\xffz", "a\xef\xbf\xbdz"},
      {"accents stay", "caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
      {"delete", "\x7f", "?"},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(printable(e.in), e.out);
  }
  // The explicit length 19 keeps the embedded NULs that separate the arguments. The trailing NUL
  // adds no trailing space, and the space inside "a b.exe" is not quoted.
  EXPECT_EQ(printable_command_line(std::string_view("wine\0C:\\a b.exe\0-x\0", 19)),
            "wine C:\\a b.exe -x");
  EXPECT_EQ(printable_command_line(""), "");
}

TEST(KxcFormat, ConcatJoinsTexts) {
  const std::string middle = "b";
  // concat takes a mix of string literals, std::string and std::string_view.
  EXPECT_EQ(concat("a", middle, std::string_view("c")), "abc");
}

}  // namespace
}  // namespace kx::kxc
