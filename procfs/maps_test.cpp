/*
 * Checks which lines of a /proc/PID/maps text become regions, kept in file order: private mappings
 * that are readable, writable and not executable, with an inode field that is absent or exactly
 * "0", and a range whose size is above zero and within a limit. Each parse_maps case is also fed
 * to a maps_parser in every cutting that cuttings yields, and must give the same list.
 * list_regions and read_regions_up_to are checked against files in a test_proc_tree, for error
 * numbers, UTF-8 rejection and texts longer than one read, and list_regions against this process's
 * own /proc.
 */
#include "procfs/maps.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "procfs/test_pieces.h"
#include "procfs/test_proc_tree.h"

namespace kx::procfs {
namespace {

using regions = std::vector<region>;

// One maps line with the usual fields after the range and permissions.
std::string line(std::string_view range, std::string_view permissions = "rw-p",
                 std::string_view inode = "0", std::string_view path = "") {
  std::string text;
  // Offset and device are fixed at zeros, so only range, permissions, inode and path vary;
  // line("1000-2000") gives "1000-2000 rw-p 00000000 00:00 0\n".
  text.append(range).append(" ").append(permissions).append(" 00000000 00:00 ").append(inode);
  if (!path.empty()) {
    text.append("    ").append(path);
  }
  return text.append("\n");
}

TEST(ParseMaps, LineTests) {
  struct test_case {
    const char* name;
    std::string text;
    regions expected;
  };
  // One page: range 1000-2000 gives start 0x1000 and size 0x2000 - 0x1000 = 0x1000.
  const regions one = {{0x1000, 0x1000}};
  // Taken together, a line passes only with at least four permission bytes reading r, w, anything
  // but x, then p, an inode that is absent or exactly "0", and a range of two hex numbers (any
  // case, an optional plus, any leading zeros, no 0x) whose end fits in 64 bits and lies above its
  // start. Tabs, runs of spaces and Unicode whitespace all separate fields, a name after inode 0
  // is kept, and bytes after the inode are not judged, even when they are not UTF-8.
  const std::vector<test_case> cases = {
      {"empty text", "", {}},
      {"plain anonymous", line("1000-2000"), one},
      {"named anonymous ranges stay", line("1000-2000", "rw-p", "0", "[heap]"), one},
      {"third permission other than x", line("1000-2000", "rw?p"), one},
      {"bytes after the fourth ignored", line("1000-2000", "rw-pxyz"), one},
      {"executable", line("1000-2000", "rwxp"), {}},
      {"read-only", line("1000-2000", "r--p"), {}},
      {"shared", line("1000-2000", "rw-s"), {}},
      {"write-only", line("1000-2000", "-w-p"), {}},
      {"short permissions", line("1000-2000", "rw"), {}},
      {"inode 00", line("1000-2000", "rw-p", "00"), {}},
      {"inode of a file", line("1000-2000", "rw-p", "12345", "/usr/lib/x.so"), {}},
      {"ends after the permissions", "1000-2000 rw-p\n", one},
      {"ends after the offset", "1000-2000 rw-p 00000000\n", one},
      {"ends after the device", "1000-2000 rw-p 00000000 00:00", one},
      {"one field", "1000-2000\n", {}},
      {"mixed-case digits", line("aBc000-AbD000"), {{0xABC000, 0x1000}}},
      {"plus signs", line("+1000-+2000"), one},
      {"0x prefix", line("0x1000-0x2000"), {}},
      {"second dash", line("1000-2000-3000"), {}},
      {"no dash", line("1000"), {}},
      {"empty end", line("1000-"), {}},
      {"empty start", line("-2000"), {}},
      {"leading zeros beyond 16 digits", line("00000000000000001000-000000000000000002000"), one},
      {"end of 2^64", line("1000-10000000000000000"), {}},
      {"end equal to start", line("2000-2000"), {}},
      {"end below start", line("3000-2000"), {}},
      {"CRLF",
       "1000-2000 rw-p 00000000 00:00 0\r\n3000-4000 rw-p 00000000 00:00 0\r\n",
       {{0x1000, 0x1000}, {0x3000, 0x1000}}},
      {"tabs and runs of spaces", "  1000-2000\t\trw-p   00000000 \t00:00\t0  \n", one},
      {"Unicode whitespace separates too",
       "1000-2000\xC2\xA0rw-p\xE3\x80\x80"
       "0 0 0\n",
       one},
      {"Unicode whitespace ends the inode", "1000-2000 rw-p 0 0 0\xC2\xA0/x\n", one},
      {"a letter outside ASCII belongs to the inode", "1000-2000 rw-p 0 0 0\xC3\xA9 /x\n", {}},
      {"anything after the inode", "1000-2000 rw-p 0 0 0 \xFF\xC3\n", one},
      {"file order, adjacent ranges kept apart",
       line("5000-6000") + line("1000-2000") + line("2000-3000"),
       {{0x5000, 0x1000}, {0x1000, 0x1000}, {0x2000, 0x1000}}},
      {"last line without LF", "1000-2000 rw-p 0 0 0", one},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every accepted range here is a single 0x1000 page, so the size limit decides none of these
    // cases.
    EXPECT_EQ(parse_maps(c.text, REGION_SIZE_LIMIT), c.expected);
    // Fed in pieces, cut anywhere (inside a field, a CR LF, a multi-byte space), the same.
    for (const auto& pieces : cuttings(c.text)) {
      SCOPED_TRACE(describe_cutting(pieces));
      maps_parser parser(REGION_SIZE_LIMIT);
      for (const std::string_view piece : pieces) {
        parser.feed(piece);
      }
      EXPECT_EQ(parser.finish(), c.expected);
    }
  }
}

TEST(ParseMaps, SizeLimits) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  // 0x11000000 - 0x10000000 = 0x1000000 = 16 MiB and 0x34000000 - 0x30000000 = 0x4000000 = 64 MiB,
  // and each other line is one byte more, so the lists below show that REGION_SIZE_LIMIT admits
  // exactly 16 MiB and LARGE_REGION_SIZE_LIMIT exactly 64 MiB, both inclusive.
  const std::string text = line("10000000-11000000") +  // 16 MiB
                           line("20000000-21000001") +  // 16 MiB + 1
                           line("30000000-34000000") +  // 64 MiB
                           line("40000000-44000001");   // 64 MiB + 1
  const regions small = {{0x10000000, 16 * MIB}};
  const regions large = {
      {0x10000000, 16 * MIB}, {0x20000000, 16 * MIB + 1}, {0x30000000, 64 * MIB}};
  EXPECT_EQ(parse_maps(text, REGION_SIZE_LIMIT), small);
  EXPECT_EQ(parse_maps(text, LARGE_REGION_SIZE_LIMIT), large);

  test_proc_tree tree;
  tree.write("7/maps", text);
  for (const bool include_large : {false, true}) {
    SCOPED_TRACE(include_large);
    const auto listed = list_regions(tree.root(), 7, include_large);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, include_large ? large : small);
  }
}

TEST(ListRegions, FailuresCarryTheirErrorNumber) {
  test_proc_tree tree;
  // The first line alone would pass, but the second path's 0xFF byte is not UTF-8, and
  // list_regions judges the whole text, not only the fields parse_maps reads.
  tree.write("1/maps", line("1000-2000") + line("3000-4000", "rw-p", "0", "/tmp/\xFF.bin"));
  tree.write("2/maps", "");
  tree.make_directory("3/maps");

  const auto invalid = list_regions(tree.root(), 1, false);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().what, maps_error::kind::not_utf8);  // and no partial list

  const auto empty = list_regions(tree.root(), 2, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const auto missing = list_regions(tree.root(), 4, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what, maps_error::kind::unreadable);
  EXPECT_EQ(missing.error().number, ENOENT);

  const auto directory = list_regions(tree.root(), 3, false);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().number, EISDIR);
}

TEST(ListRegions, TextsLargerThanOneReadAreParsedAsTheyAreRead) {
  // Lines of mapped files with long names between the passing ones, so that lines and
  // characters straddle the cuts between reads, wherever the reads fall.
  std::string text;
  regions expected;
  // Lines are added until the text passes 600 KiB. Where i % 3 is 0 the line is anonymous and must
  // be listed, and the even ones carry a name with a two-byte character. The others have inode
  // 4242 and names of 300 to 396 x's after a three-byte U+3000.
  for (std::uint64_t i = 0; text.size() < 600 * 1024; ++i) {
    // Starts step by 0x2000 and each range is 0x1000 long, so no two ranges touch: i = 1 gives
    // 12000-13000.
    const std::uint64_t start = 0x10000 + i * 0x2000;
    char range[64];
    std::snprintf(range, sizeof range, "%llx-%llx", static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(start + 0x1000));
    if (i % 3 == 0) {
      text += line(range, "rw-p", "0", i % 2 == 0 ? "[anon:caf\xC3\xA9]" : "");
      expected.push_back({start, 0x1000});
    } else {
      text += line(range, "rw-p", "4242",
                   cat({"/opt/games/\xE3\x80\x80", std::string(300 + i % 97, 'x'), ".so"}));
    }
  }
  test_proc_tree tree;
  tree.write("5/maps", text);
  const auto listed = list_regions(tree.root(), 5, false);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, expected);

  // One invalid byte far past the first read still makes the whole list fail.
  std::string spoiled = text;
  spoiled[spoiled.size() - 100] = '\xFF';
  tree.write("6/maps", spoiled);
  const auto invalid = list_regions(tree.root(), 6, false);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().what, maps_error::kind::not_utf8);
  // And a character cut short by the end of the file.
  tree.write("7/maps", text + "\xE3\x80");
  // The text ends with two of the three bytes of U+3000, so its last character is cut short.
  EXPECT_FALSE(list_regions(tree.root(), 7, false).has_value());
}

TEST(ReadRegionsUpTo, AnyLimitAndNoTestForUtf8) {
  // What kxc counts as left out by the size limit: every size, in a map the helper would refuse.
  test_proc_tree tree;
  tree.write("1/maps", line("1000-2000") + line("10000000-20000000") +
                           line("30000000-40000000", "rw-p", "0", "/tmp/\xFF.bin"));
  // UINT64_MAX admits every size; the 0x10000000-byte range and the 0xFF path both stay, because
  // this function has no UTF-8 test.
  const auto all = read_regions_up_to(tree.root(), 1, UINT64_MAX);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3U);  // the name that is not UTF-8 included
  // A limit of 0x1000 keeps the 0x1000-byte page, so the limit is inclusive, and it drops both
  // 0x10000000-byte ranges.
  const auto small = read_regions_up_to(tree.root(), 1, 0x1000);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, (regions{{0x1000, 0x1000}}));
  const auto missing = read_regions_up_to(tree.root(), 2, UINT64_MAX);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().number, ENOENT);
}

TEST(ListRegions, RealProcessListsItsOwnAnonymousMapping) {
  // A fresh anonymous writable mapping of this process must be among its listed regions. (Mapped
  // directly: a sanitizer's allocator keeps heap blocks in regions larger than the limit.)
  constexpr std::size_t SIZE = 64 * 1024;
  void* block = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  const auto address = reinterpret_cast<std::uint64_t>(block);
  // The mapping is removed right after the listing and before any ASSERT, so an early return
  // cannot leave it mapped; afterwards only its address is compared.
  const auto listed = list_regions("/proc", static_cast<std::uint32_t>(::getpid()), false);
  ::munmap(block, SIZE);
  ASSERT_TRUE(listed.has_value());
  bool found = false;
  for (const region& r : *listed) {
    // r.start + r.size is the first address past the region, so the range is half-open.
    found = found || (address >= r.start && address < r.start + r.size);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kx::procfs
