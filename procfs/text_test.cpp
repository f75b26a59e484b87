/*
 * Tests the strict UTF-8 check and lenient decoder, the White_Space set and trimming, the line and
 * field splitters, and parse_hex_u64 against tables of inputs. The streaming utf8_validator is
 * also run over every cutting of each UTF-8 input, so its verdict must match is_valid_utf8
 * wherever a character is split.
 */
#include "procfs/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "procfs/test_pieces.h"
#include "procfs/test_proc_tree.h"

namespace kx::procfs {
namespace {

// The UTF-8 encoding of U+FFFD, which decode_lenient writes once for each maximal invalid subpart.
constexpr std::string_view FFFD = "\xEF\xBF\xBD";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

TEST(Utf8, MaximalSubpartsBecomeOneReplacementEach) {
  struct test_case {
    const char* name;
    std::string input;
    std::string decoded;
  };
  // In the surrogate ED A0 80, the byte after ED may be at most 9F. So A0 ends a one-byte subpart,
  // and A0 and 80 follow as lone continuations, giving three replacements. In the mixed case, F1
  // 80 80 is one subpart cut short by E1, E1 80 is a second and C2 a third.
  const std::vector<test_case> cases = {
      {"ascii", "plain text", "plain text"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"surrogate", "\xED\xA0\x80", repeat(FFFD, 3)},
      {"overlong", "\xC0\xAF", repeat(FFFD, 2)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeat(FFFD, 4)},
      {"truncated at the end", "ab\xE2\x82", cat({"ab", FFFD})},
      {"lone continuation", "\x80", std::string(FFFD)},
      {"F5 and FF", "\xF5\xFF", repeat(FFFD, 2)},
      {"E0 needs A0 or more", "\xE0\x9F\x80", repeat(FFFD, 3)},
      {"mixed sequence from the Unicode Standard",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       cat({"a", repeat(FFFD, 3), "b", FFFD, "c", repeat(FFFD, 2), "d"})},
      {"ascii after invalid is kept", "\xFFxyz", cat({FFFD, "xyz"})},
      {"zero bytes are characters", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string decoded = decode_lenient(c.input);
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_TRUE(is_valid_utf8(decoded));
    // An input is valid exactly when decoding leaves it unchanged, because only invalid subparts
    // are replaced.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.decoded);
    // The same verdict when the text arrives in pieces, a character cut anywhere.
    for (const auto& pieces : cuttings(c.input)) {
      SCOPED_TRACE(describe_cutting(pieces));
      utf8_validator validator;
      for (const std::string_view piece : pieces) {
        validator.feed(piece);
      }
      // Each cutting is either two pieces split at one position or pieces of one byte each, so the
      // validator must carry a held character across any boundary.
      EXPECT_EQ(validator.is_valid_whole(), c.input == c.decoded);
    }
  }
  // A character cut short at the end of what has come so far is not yet a failure.
  utf8_validator validator;
  // F0 9F begins a four-byte character, so those two bytes are held: the text can still be valid
  // but is not yet whole.
  validator.feed("ok\xF0\x9F");
  EXPECT_TRUE(validator.can_still_be_valid());
  EXPECT_FALSE(validator.is_valid_whole());
  // The first of these bytes still leaves the character short, and the second completes it and
  // empties the held bytes.
  validator.feed("\x98");
  validator.feed("\x80");
  EXPECT_TRUE(validator.is_valid_whole());
  // C3 is followed by "(" inside the same piece, so nothing is held and the check fails. After
  // that, no later piece makes the text valid again.
  validator.feed("\xC3(");
  EXPECT_FALSE(validator.can_still_be_valid());
  validator.feed("fine again");
  EXPECT_FALSE(validator.is_valid_whole());
}

TEST(Utf8, StrictCheckFindsInvalidBytesPastTheAsciiFastPath) {
  std::string text(1000, 'x');
  EXPECT_TRUE(is_valid_utf8(text));
  // Byte 997 lies in the last eight-byte word, bytes 992 to 999. The word scan stops at 992, and
  // the byte scan then reaches the C3, whose next byte is "x".
  text[997] = '\xC3';  // truncated two-byte sequence near the end
  EXPECT_FALSE(is_valid_utf8(text));
  text[998] = '\xA9';
  EXPECT_TRUE(is_valid_utf8(text));
}

TEST(Whitespace, ExactlyTheUnicodeWhiteSpaceSet) {
  const std::vector<std::string> white = {"\t",           "\n",           "\v",
                                          "\f",           "\r",           " ",
                                          "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                          "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                          "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                          "\xE3\x80\x80"};
  // Each White_Space encoding must be found whole, both before an ASCII letter and after one.
  for (const std::string& w : white) {
    SCOPED_TRACE(testing::PrintToString(w));
    EXPECT_EQ(whitespace_prefix_length(cat({w, "x"})), w.size());
    EXPECT_EQ(whitespace_suffix_length(cat({"x", w})), w.size());
  }
  // C2 A1, E2 80 8F and E3 80 81 each differ from a white encoding only in their last byte. U+200B
  // and U+FEFF are outside White_Space.
  const std::vector<std::string> not_white = {"\x1C",
                                              "\x1F",
                                              std::string(1, '\0'),
                                              "x",
                                              "\xE2\x80\x8B" /* U+200B */,
                                              "\xEF\xBB\xBF" /* U+FEFF */,
                                              "\xC2\xA1",
                                              "\xE2\x80\x8F",
                                              "\xE3\x80\x81"};
  for (const std::string& w : not_white) {
    SCOPED_TRACE(testing::PrintToString(w));
    EXPECT_EQ(whitespace_prefix_length(w), 0U);
    EXPECT_EQ(whitespace_suffix_length(w), 0U);
  }
}

TEST(Whitespace, TrimKeepsInnerWhitespace) {
  // The trailing NBSP, U+3000 and LF are stripped, while the space inside the path stays.
  EXPECT_EQ(trim_whitespace(" \t/home/u/my pfx\xC2\xA0\xE3\x80\x80\n"), "/home/u/my pfx");
  EXPECT_EQ(trim_whitespace(" \r\n\t "), "");
  EXPECT_EQ(trim_whitespace(""), "");
  EXPECT_EQ(trim_whitespace("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  line_splitter splitter(text);
  while (const auto line = splitter.next()) {
    lines.emplace_back(*line);
  }
  return lines;
}

std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> fields;
  field_splitter splitter(line);
  while (const auto field = splitter.next()) {
    fields.emplace_back(*field);
  }
  return fields;
}

TEST(Lines, LineFeedsCarriageReturnsAndTheLastLine) {
  using lines = std::vector<std::string>;
  EXPECT_EQ(lines_of(""), lines{});
  EXPECT_EQ(lines_of("\n"), lines{""});
  EXPECT_EQ(lines_of("a\nb"), (lines{"a", "b"}));
  EXPECT_EQ(lines_of("a\r\nb\r\n"), (lines{"a", "b"}));
  EXPECT_EQ(lines_of("a\n\nb\n"), (lines{"a", "", "b"}));
  EXPECT_EQ(lines_of("a\rb\r"), (lines{"a\rb\r"}));  // a CR without LF stays in the line
  // Only the CR directly before the LF is dropped; the CR before it stays in the line.
  EXPECT_EQ(lines_of("a\r\r\n"), (lines{"a\r"}));
}

TEST(Fields, RunsOfWhitespaceSeparate) {
  using fields = std::vector<std::string>;
  // The literal is split so that the hex escape \xA0 does not take the following c, itself a hex
  // digit, into its value.
  EXPECT_EQ(fields_of("  a \t b\xC2\xA0\xC2\xA0"
                      "c  "),
            (fields{"a", "b", "c"}));
  EXPECT_EQ(fields_of(" \t "), fields{});
}

TEST(ParseHex, Table) {
  struct test_case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // The 64-bit limit is checked before each shift: a digit is refused once the value so far
  // exceeds 0x0FFFFFFFFFFFFFFF. So 10000000000000000 and 1ffffffffffffffff fail at their
  // seventeenth digit, while the leading zero of 0ffffffffffffffff keeps the value small enough
  // for all seventeen.
  const std::vector<test_case> cases = {
      {"0", 0},
      {"80000", 0x80000},
      {"+80000", 0x80000},
      {"00000000000AbCdEf", 0xABCDEF},
      {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFFULL},
      {"0ffffffffffffffff", 0xFFFFFFFFFFFFFFFFULL},  // 17 digits with a leading zero
      {"0000000000000000000000001", 1},
      {"10000000000000000", std::nullopt},  // 2^64
      {"1ffffffffffffffff", std::nullopt},  // 17 significant digits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1_0", std::nullopt},
      {"1 0", std::nullopt},
      {" 10", std::nullopt},
      {"g", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // fullwidth digit one
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse_hex_u64(c.text), c.value);
  }
}

}  // namespace
}  // namespace kx::procfs
