/*
 * Checks hex parsing and describe_pattern against a table of inputs and expected message
 * fragments, and checks the UTF-8 and UTF-16 encoders byte by byte. The streaming search gets two
 * tests. A randomized one cuts data into random pieces and compares every reported address with a
 * brute-force scan. A small one checks stopping early and restarting.
 */
#include "bin/kxc/pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kx::kxc {
namespace {

using bytes = std::vector<std::uint8_t>;

TEST(KxcPattern, HexPatternsAndTheirFaults) {
  struct example {
    std::string_view text;
    // An empty `described` marks a row that must fail, and `fault` only has to appear somewhere in
    // the message.
    std::string_view described;  // empty: a fault
    std::string_view fault;
  };
  // The accepted rows show that describe_pattern normalises case, separators and lone '?' to
  // lowercase pairs with single spaces.
  const example examples[] = {
      {"48 8b 05 ?? ?? ?? ??", "48 8b 05 ?? ?? ?? ??", ""},
      {"488B05????", "48 8b 05 ?? ??", ""},
      {"  de ad,be\tef  ", "de ad be ef", ""},
      {"48 ? ? 05", "48 ?? ?? 05", ""},
      {"?? 00", "?? 00", ""},
      {"", "", "empty pattern"},
      {"   ", "", "empty pattern"},
      {"4", "", "a single hex digit at character 1"},
      {"48 8", "", "a single hex digit at character 4"},
      {"4g", "", "'g' is not a hex digit at character 2"},
      {"zz", "", "'z' is not a hex digit at character 1"},
      {"0x48", "", "'x' is not a hex digit"},
      {"4?", "", "a '?' that is half a byte"},
      {"?4", "", "a '?' that is half a byte"},
      {"?? ?", "", "wildcards only"},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.text);
    const auto parsed = parse_hex_pattern(e.text);
    if (e.described.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().find(e.fault), std::string::npos) << parsed.error();
    } else {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(describe_pattern(*parsed), e.described);
    }
  }
  // MAX_PATTERN * 2 digits give exactly 4096 bytes of 0xaa, the limit. Two more digits give 4097
  // bytes and must fail.
  const auto longest = parse_hex_pattern(std::string(MAX_PATTERN * 2, 'a'));
  EXPECT_TRUE(longest);
  const auto too_long = parse_hex_pattern(std::string(MAX_PATTERN * 2 + 2, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().find("at most 4096 bytes"), std::string::npos) << too_long.error();
}

TEST(KxcPattern, TextAsUtf8AndUtf16) {
  const auto plain = text_pattern("Hi \xc3\xa9");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bytes, (bytes{'H', 'i', ' ', 0xc3, 0xa9}));
  EXPECT_FALSE(plain->has_wildcards());

  // A, e-acute, Greek capital omega, and U+1F600 as a surrogate pair.
  const auto wide = utf16_pattern("A\xc3\xa9\xce\xa9\xf0\x9f\x98\x80");
  ASSERT_TRUE(wide);
  // é is U+00E9, giving e9 00. Ω is U+03A9, giving a9 03. U+1F600 becomes the pair d83d de00, each
  // unit low byte first.
  EXPECT_EQ(wide->bytes, (bytes{'A', 0, 0xe9, 0, 0xa9, 0x03, 0x3d, 0xd8, 0x00, 0xde}));
  // 0xff never occurs in valid UTF-8, so this fails before encoding. The empty cases fail in
  // checked.
  EXPECT_FALSE(utf16_pattern("a\xff"));
  EXPECT_FALSE(utf16_pattern(""));
  EXPECT_FALSE(text_pattern(""));
}

// Every start whose fixed bytes agree: the answer the search must give.
std::vector<std::uint64_t> naive_matches(const bytes& data, const byte_pattern& p) {
  std::vector<std::uint64_t> found;
  // Only starts where the whole pattern fits inside the data are counted, which is what find_all
  // and feed promise.
  for (std::size_t i = 0; i + p.size() <= data.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < p.size() && all; ++k) {
      all = !p.fixed[k] || data[i + k] == p.bytes[k];
    }
    if (all) {
      found.push_back(i);
    }
  }
  return found;
}

TEST(KxcPattern, PiecesFindWhatOneSpanWouldFind) {
  // Few distinct bytes, so that matches are many and often straddle pieces.
  std::mt19937 random(12345);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // The size may be 0. Then no piece is fed, and both sides expect no matches and next_address
    // equal to BASE.
    bytes data(std::uniform_int_distribution<std::size_t>(0, 3000)(random));
    for (std::uint8_t& b : data) {
      b = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 2)(random));
    }
    byte_pattern p;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 9)(random);
    for (std::size_t k = 0; k < length; ++k) {
      // About three bytes in four are fixed. Wildcards hold 0, as parse_hex_pattern stores them.
      const bool fixed = std::uniform_int_distribution<int>(0, 3)(random) != 0;
      p.fixed.push_back(fixed);
      p.bytes.push_back(
          fixed ? static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 2)(random)) : 0);
    }
    // Forcing one fixed byte gives the matcher a run and an anchor, as every parser-built pattern
    // has.
    if (!std::count(p.fixed.begin(), p.fixed.end(), true)) {
      const std::size_t k = std::uniform_int_distribution<std::size_t>(0, length - 1)(random);
      p.fixed[k] = true;
      p.bytes[k] = 1;
    }
    const pattern_matcher matcher(p);
    stream_search search(matcher);
    // A nonzero base makes an address reported relative to a piece rather than absolute show up as
    // a mismatch.
    constexpr std::uint64_t BASE = 0x7f0000001000;
    search.restart(BASE);
    std::vector<std::uint64_t> found;
    std::size_t at = 0;
    while (at < data.size()) {
      // Pieces of a few bytes, shorter than the pattern, in some rounds; longer in others.
      const std::size_t longest = round % 3 == 0 ? 4 : 700;
      const std::size_t piece = std::min(
          data.size() - at, std::uniform_int_distribution<std::size_t>(1, longest)(random));
      const bool go_on = search.feed(
          std::span(data).subspan(at, piece),
          [&](std::uint64_t address, std::span<const std::uint8_t> matched) {
            EXPECT_EQ(matched.size(), p.size());
            // Comparing the matched span with the data at the reported address checks that matches
            // straddling pieces hand back the joined bytes.
            EXPECT_TRUE(std::equal(matched.begin(), matched.end(),
                                   data.begin() + static_cast<std::ptrdiff_t>(address - BASE)));
            found.push_back(address - BASE);
            return true;
          });
      EXPECT_TRUE(go_on);
      at += piece;
    }
    // next_address must have advanced by the sum of all piece sizes.
    EXPECT_EQ(search.next_address(), BASE + data.size());
    EXPECT_EQ(found, naive_matches(data, p)) << describe_pattern(p);
  }
}

TEST(KxcPattern, StopsWhenAskedAndStartsOver) {
  const auto p = parse_hex_pattern("aa bb");
  ASSERT_TRUE(p);
  const pattern_matcher matcher(*p);
  stream_search search(matcher);
  search.restart(100);
  const bytes first = {0xaa, 0xbb, 0xaa};
  const bytes second = {0xbb, 0xaa, 0xbb};
  std::vector<std::uint64_t> found;
  const auto take_two = [&](std::uint64_t address, std::span<const std::uint8_t>) {
    found.push_back(address);
    return found.size() < 2;
  };
  // The first piece aa bb aa matches at 100; one address found, so the callback returns true.
  EXPECT_TRUE(search.feed(first, take_two));
  // The tail aa joined to bb matches at 102, and the callback returns false. feed stops before
  // searching the piece itself, so 104 is never reported.
  EXPECT_FALSE(search.feed(second, take_two));  // the match across the pieces, then it stops
  EXPECT_EQ(found, (std::vector<std::uint64_t>{100, 102}));

  // After a restart nothing joins the old bytes to the new.
  found.clear();
  search.restart(500);
  EXPECT_TRUE(search.feed(first, [&](std::uint64_t a, auto) {
    found.push_back(a);
    return true;
  }));
  // Restarting at 900 drops the kept aa. The straddling match at 899 is not found, only the one at
  // 901.
  search.restart(900);
  EXPECT_TRUE(search.feed(second, [&](std::uint64_t a, auto) {
    found.push_back(a);
    return true;
  }));
  EXPECT_EQ(found, (std::vector<std::uint64_t>{500, 901}));
}

}  // namespace
}  // namespace kx::kxc
