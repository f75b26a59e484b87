// kxc scan against kxc_target with patterns planted where reads meet.

#include <gtest/gtest.h>

#include <set>

#include "tests/kxc_support.h"

namespace kx::tests {
namespace {

// Runs kxc scan against a kxc_target whose regions carry byte patterns planted at chosen offsets.
// It then checks the match addresses parsed from the text output, the region and offset printed on
// each match line, the match counts and the JSON fields. Plants sit at region edges and just
// before multiples of PIECE, so that matches straddle two reads; other plants differ by one byte,
// to show that near misses are not reported. Further tests cover --max, status 1 when nothing
// matches, regions over 16 MiB left out unless --large is given, and the progress line written to
// a terminal.
constexpr std::size_t MIB = std::size_t{1} << 20;
// kxc reads a region in pieces of this size, so a planted pattern that starts shortly before a
// multiple of it straddles two reads.
constexpr std::size_t PIECE = 4 * MIB;

// Builds a byte string from integer values. Each value is narrowed to char, so values from 0x80 to
// 0xff keep their low eight bits, and a table can mix letters with raw bytes.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// "Soulframé Ω" as Windows holds it: UTF-16, little-endian.
const std::string SOULFRAME_UTF16 = bytes_of(
    {'S', 0, 'o', 0, 'u', 0, 'l', 0, 'f', 0, 'r', 0, 'a', 0, 'm', 0, 0xe9, 0, ' ', 0, 0xa9, 0x03});

// The addresses at the start of the match lines of kxc scan's text output.
std::vector<std::uint64_t> match_addresses(const std::string& out) {
  // Only lines that start with "0x" count. The hex digits run from after the prefix to the first
  // space, so "0x00007f0000001000  ..." gives 0x7f0000001000. On a line with no space, find
  // returns npos and substr takes the rest of the line.
  std::vector<std::uint64_t> found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("0x")) {
      found.push_back(std::stoull(line.substr(2, line.find(' ') - 2), nullptr, 16));
    }
  }
  return found;
}

// "0x00007f...-0x00007f..." as kxc prints a region.
std::string region_text(const region& r) {
  // Pads the hex digits to at least 12 with leading zeros, so a 6-digit address becomes "0x"
  // followed by six zeros and the digits. Longer addresses are printed as they are.
  const auto address = [](std::uint64_t a) {
    const std::string digits = hex(a);
    return "0x" + std::string(digits.size() < 12 ? 12 - digits.size() : 0, '0') + digits;
  };
  // The end shown is start + size, which is one past the region's last byte.
  return address(r.start) + "-" + address(r.start + r.size);
}

TEST(KxcScan, FindsEveryPlantedPatternWhereverItLies) {
  const std::string signature = bytes_of({0xde, 0xad, 0xbe, 0xef, 0x10, 0x20, 0x30, 0x40});
  const std::string wild_a = bytes_of({0x4b, 0x58, 0x43, 0xaa, 0xbb, 0xcc, 0xdd, 0x01});
  const std::string wild_b = bytes_of({0x4b, 0x58, 0x43, 0x11, 0x22, 0x33, 0x44, 0x01});
  const std::string text = "Soulframé save №7";
  target_options options;
  options.game_name = false;
  options.regions = 3;
  options.region_size = 9 * MIB;  // three reads each: 4 MiB, 4 MiB, 1 MiB
  // The signature is 8 bytes, so at PIECE - 3 it leaves 3 bytes in the first read and 5 in the
  // second. The near misses at offsets 300 and 400 appear in no expected list below, so a scan
  // that skipped a fixed byte would report extra addresses.
  options.plants = {
      {0, 0, signature},              // where a region starts
      {0, PIECE - 3, signature},      // across the first two reads
      {0, 2 * PIECE - 7, signature},  // one byte in the next read
      {0, 9 * MIB - 8, signature},    // where a region ends
      {1, PIECE - 1, signature},      // seven bytes in the next read
      {1, 2 * PIECE - 4, wild_a},     // wildcards across two reads
      {1, 100, wild_b},               //
      {1, 300, bytes_of({0x4b, 0x58, 0x44, 0x11, 0x22, 0x33, 0x44, 0x01})},  // third byte wrong
      {1, 400, bytes_of({0x4b, 0x58, 0x43, 0x11, 0x22, 0x33, 0x44, 0x02})},  // last byte wrong
      {2, PIECE - 5, text},                 // UTF-8 across two reads
      {2, 2 * PIECE - 9, SOULFRAME_UTF16},  // UTF-16 across two reads
  };
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const region r0 = target.regions().at(0);
  const region r1 = target.regions().at(1);
  const region r2 = target.regions().at(2);

  struct example {
    std::string name;
    std::vector<std::string> pattern;
    // The region is kept so that the expected offset can be derived as address minus region start.
    std::vector<std::pair<std::uint64_t, region>> matches;  // address and its region
    std::string shown;  // what the wildcards matched, on the line of the first match
  };
  // Matches are listed in ascending address order, because match_addresses keeps the order of the
  // output and is compared as a whole vector. In the wildcard entries, offset 100 therefore comes
  // before 2 * PIECE - 4.
  const example examples[] = {
      {"hex",
       {"de ad be ef 10 20 30 40"},
       {{r0.start, r0},
        {r0.start + PIECE - 3, r0},
        {r0.start + 2 * PIECE - 7, r0},
        {r0.start + 9 * MIB - 8, r0},
        {r1.start + PIECE - 1, r1}},
       ""},
      {"wildcards",
       {"4b 58 43 ?? ?? ?? ?? 01"},
       {{r1.start + 100, r1}, {r1.start + 2 * PIECE - 4, r1}},
       "  4b 58 43 11 22 33 44 01"},
      // Words after the pid make one pattern, as if quoted together.
      {"hex in words",
       {"4b", "58", "43", "??", "??", "??", "??", "01"},
       {{r1.start + 100, r1}, {r1.start + 2 * PIECE - 4, r1}},
       ""},
      {"text", {"--text", text}, {{r2.start + PIECE - 5, r2}}, ""},
      {"UTF-16", {"--utf16", "Soulframé Ω"}, {{r2.start + 2 * PIECE - 9, r2}}, ""},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    std::vector<std::string> args = {"scan", target.pid()};
    // The pattern words follow the pid.
    args.insert(args.end(), e.pattern.begin(), e.pattern.end());
    const run_result r = kxc(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::uint64_t> expected;
    for (const auto& [address, where] : e.matches) {
      expected.push_back(address);
    }
    EXPECT_EQ(match_addresses(r.out), expected) << r.out;
    // Each line names the region and the offset in it.
    for (const auto& [address, where] : e.matches) {
      // For example, the match at r0.start + PIECE - 3 must be shown with "+0x3ffffd" after its
      // region.
      EXPECT_TRUE(contains(r.out, "  " + region_text(where) + "  +0x" + hex(address - where.start)))
          << r.out;
    }
    if (!e.shown.empty()) {
      EXPECT_TRUE(contains(r.out, e.shown + "\n")) << r.out;
    }
    // The summary uses the singular "match in" only when there is exactly one match.
    EXPECT_TRUE(contains(r.out, std::to_string(e.matches.size()) +
                                    (e.matches.size() == 1 ? " match in " : " matches in ")))
        << r.out;

    // The same arguments plus --json, so the JSON run scans for the same pattern and must give the
    // same count.
    args.emplace_back("--json");
    const run_result json = kxc(args);
    ASSERT_EQ(json.status, 0) << describe(json);
    EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
    EXPECT_TRUE(contains(json.out, "\"match_count\":" + std::to_string(e.matches.size()) + ","))
        << json.out;
    for (const auto& [address, where] : e.matches) {
      EXPECT_TRUE(contains(json.out, "{\"address\":" + std::to_string(address) +
                                         ",\"region_start\":" + std::to_string(where.start)))
          << json.out;
    }
  }
}

TEST(KxcScan, StopsAfterMaxAndSaysWhenNothingMatches) {
  const std::string coffee = bytes_of({0xc0, 0xff, 0xee, 0x00, 0x5a});
  target_options options;
  options.game_name = false;
  options.regions = 1;
  options.region_size = MIB;
  // The last plant, 0xffffb, holds a 5-byte pattern and so ends exactly at the 1 MiB region end
  // (0xffffb + 5 = 0x100000).
  for (const std::size_t offset : {0x100UL, 0x2000UL, 0x30000UL, 0x40000UL, 0xffffbUL}) {
    options.plants.push_back({0, offset, coffee});
  }
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const std::uint64_t start = target.regions().at(0).start;

  const run_result all = kxc({"scan", target.pid(), "c0 ff ee 00 5a"});
  ASSERT_EQ(all.status, 0) << describe(all);
  EXPECT_EQ(match_addresses(all.out),
            (std::vector<std::uint64_t>{start + 0x100, start + 0x2000, start + 0x30000,
                                        start + 0x40000, start + 0xffffb}));

  // --max 3 keeps the first three matches in address order, not an arbitrary three.
  const run_result three = kxc({"scan", target.pid(), "c0 ff ee 00 5a", "--max", "3"});
  EXPECT_EQ(three.status, 0) << describe(three);
  EXPECT_EQ(match_addresses(three.out),
            (std::vector<std::uint64_t>{start + 0x100, start + 0x2000, start + 0x30000}));
  EXPECT_TRUE(contains(three.out, "stopped at 3 matches (--max N for more)")) << three.out;

  // --max=3 is the one-word form of the same option.
  const run_result json = kxc({"scan", target.pid(), "c0 ff ee 00 5a", "--max=3", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"match_count\":3,\"stopped_at_max\":true")) << json.out;

  // Nothing found is status 1, with the summary saying so.
  const run_result none = kxc({"scan", target.pid(), "c0 ff ee 00 5b"});
  // An empty result is not an error line: the exit status is 1, and the summary still goes to
  // standard output.
  EXPECT_EQ(none.status, 1) << describe(none);
  EXPECT_TRUE(none.out.starts_with("no match in ")) << none.out;
  const run_result none_json = kxc({"scan", target.pid(), "c0 ff ee 00 5b", "--json"});
  EXPECT_EQ(none_json.status, 1);
  EXPECT_TRUE(contains(none_json.out, "\"matches\":[],\"match_count\":0")) << none_json.out;

  // This pid lies above the kernel's pid_max, so the scan fails before reading anything and prints
  // a single error line.
  const run_result gone = kxc({"scan", "4194305", "c0 ff"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(is_one_line_error(gone));
}

TEST(KxcScan, RegionsOver16MiBOnlyWithLarge) {
  target_options options;
  options.game_name = false;
  options.regions = 1;
  options.region_size = 20 * MIB;
  // The pattern sits at 10 MiB inside a 20 MiB region, so it can only be found when that region is
  // scanned.
  options.plants = {{0, 10 * MIB, bytes_of({0xfe, 0xed, 0xfa, 0xce, 0x00, 0x07})}};
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());

  const run_result listed = kxc({"scan", target.pid(), "fe ed fa ce 00 07"});
  // Without --large the region is skipped, so nothing matches and the status is 1, while the
  // summary still counts what was left out.
  EXPECT_EQ(listed.status, 1) << describe(listed);
  EXPECT_TRUE(contains(listed.out, "no match in ")) << listed.out;
  EXPECT_TRUE(
      contains(listed.out, "; left out: 1 region of 20.0 MiB over 16 MiB (--large lists it)"))
      << listed.out;

  const run_result large = kxc({"scan", target.pid(), "fe ed fa ce 00 07", "--large"});
  EXPECT_EQ(large.status, 0) << describe(large);
  EXPECT_EQ(match_addresses(large.out),
            (std::vector<std::uint64_t>{target.regions().at(0).start + 10 * MIB}));
}

TEST(KxcScan, ShowsProgressOnATerminal) {
  target_options options;
  options.game_name = false;
  options.regions = 2;
  options.region_size = 8 * MIB;
  options.plants = {{1, MIB, bytes_of({0x12, 0x34, 0x56, 0x78, 0x9a})}};
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const run_result r = run({KXC, "scan", target.pid(), "12 34 56 78 9a"}, true);
  ASSERT_EQ(r.status, 0) << describe(r);
  // Progress goes to standard error. Each update starts with a carriage return, and the final
  // write erases the line with ESC [K, so no progress text stays on the terminal.
  EXPECT_TRUE(contains(r.err, "\r[")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\r\033[K")) << r.err;
  EXPECT_EQ(match_addresses(r.out), (std::vector<std::uint64_t>{target.regions()[1].start + MIB}));
}

}  // namespace
}  // namespace kx::tests
