#include "procfs/environ.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "procfs/test_pieces.h"
#include "procfs/test_proc_tree.h"

namespace kx::procfs {
namespace {

// An environment block: the entries, each followed by a 0 byte.
std::string block(std::initializer_list<std::string_view> entries) {
  std::string out;
  for (const std::string_view entry : entries) {
    out.append(entry);
    out.push_back('\0');
  }
  return out;
}

TEST(FindWinePrefix, FirstUsableEntryWins) {
  struct test_case {
    const char* name;
    std::string environ_block;
    std::optional<std::string> prefix;
  };
  const test_case cases[] = {
      {"empty block", "", std::nullopt},
      {"no such entry", block({"HOME=/home/u", "PATH=/usr/bin"}), std::nullopt},
      {"among others", block({"HOME=/home/u", "WINEPREFIX=/home/u/pfx", "LANG=C"}), "/home/u/pfx"},
      {"first of two", block({"WINEPREFIX=/home/u/pfx", "WINEPREFIX=/other"}), "/home/u/pfx"},
      {"empty value does not stop the search", block({"WINEPREFIX=", "WINEPREFIX=/home/u/pfx"}),
       "/home/u/pfx"},
      {"blank value does not stop the search",
       block({"WINEPREFIX= \t\r\n", "WINEPREFIX=/home/u/pfx"}), "/home/u/pfx"},
      {"only an empty value", block({"WINEPREFIX="}), std::nullopt},
      {"only whitespace, U+00A0 and U+3000", block({"WINEPREFIX= \xC2\xA0\xE3\x80\x80\t"}),
       std::nullopt},
      {"whitespace at both ends is trimmed, inside it stays",
       block({"WINEPREFIX= \xC2\xA0/home/u/my pfx\t\xE3\x80\x80\n"}), "/home/u/my pfx"},
      {"key in lower case", block({"wineprefix=/x"}), std::nullopt},
      {"key without equals sign", block({"WINEPREFIX", "WINEPREFIX/x"}), std::nullopt},
      {"leading space before the key", block({" WINEPREFIX=/x"}), std::nullopt},
      {"key inside a longer name", block({"MY_WINEPREFIX=/x"}), std::nullopt},
      {"last entry without a 0 byte", std::string("HOME=/h\0WINEPREFIX=/x", 21), "/x"},
      {"the block is one entry without a 0 byte", "WINEPREFIX=/x", "/x"},
      {"equals signs belong to the value", block({"WINEPREFIX=/a=b="}), "/a=b="},
      {"empty entries between", std::string("\0\0WINEPREFIX=/x\0\0", 17), "/x"},
      {"invalid bytes become U+FFFD", block({"WINEPREFIX=/home/\xFF\xC3u"}),
       "/home/\xEF\xBF\xBD\xEF\xBF\xBDu"},
      {"an invalid byte at the end is not trimmed", block({"WINEPREFIX=/x \xFF"}),
       "/x \xEF\xBF\xBD"},
      {"an entry ends at its 0 byte", std::string("WINEPREFIX=\0/x\0", 15), std::nullopt},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_wine_prefix(c.environ_block), c.prefix);
    for (const auto& pieces : cuttings(c.environ_block)) {
      SCOPED_TRACE(describe_cutting(pieces));
      wine_prefix_finder finder;
      for (const std::string_view piece : pieces) {
        finder.feed(piece);
      }
      EXPECT_EQ(finder.result(), c.prefix);
    }
  }
}

TEST(FindWinePrefix, AValueLongerThanAPathCanBeNamesNoDirectory) {
  const std::string longest = "/" + std::string(MAX_WINEPREFIX_LENGTH - 1, 'p');
  const std::string too_long = longest + "p";
  EXPECT_EQ(find_wine_prefix(block({"WINEPREFIX=" + longest})), longest);
  EXPECT_EQ(find_wine_prefix(block({"WINEPREFIX=" + too_long})), std::nullopt);
  // Such a value does not stop the search, as an empty one does not.
  EXPECT_EQ(find_wine_prefix(block({"WINEPREFIX=" + too_long, "WINEPREFIX=/home/u/pfx"})),
            "/home/u/pfx");
  // The length is that of the value as it stands, whitespace included.
  EXPECT_EQ(find_wine_prefix(block({"WINEPREFIX= " + longest})), std::nullopt);
}

TEST(ReadWinePrefix, ABlockOfManyReadsIsWalkedAsItIsRead) {
  test_proc_tree tree;
  // Entries of every length up to a few KiB, so that keys and values straddle the cuts between
  // reads; a value that is too long on the way; the one that counts at the very end.
  std::string environ_block;
  for (std::size_t i = 0; environ_block.size() < 1024 * 1024; ++i) {
    environ_block +=
        cat({i % 5 == 0 ? "WINEPREFIX=" : "WINEPREFIXES=", std::string(i % 4099, ' ')});
    environ_block.push_back('\0');
  }
  environ_block += cat({"WINEPREFIX=", std::string(MAX_WINEPREFIX_LENGTH + 1, 'x')});
  environ_block.push_back('\0');
  environ_block += "WINEPREFIX=/home/u/last";
  tree.write("9/environ", environ_block);
  EXPECT_EQ(read_wine_prefix(tree.root(), 9), "/home/u/last");
}

TEST(ReadWinePrefix, ReadsTheEnvironFileOfThePid) {
  test_proc_tree tree;
  // Past the first read: the entry sits at the end of a block larger than one page.
  std::string padding = "FILLER=";
  padding.append(10000, 'f');
  tree.write("42/environ", block({padding, "WINEPREFIX=/home/u/pfx"}));
  EXPECT_EQ(read_wine_prefix(tree.root(), 42), "/home/u/pfx");
  EXPECT_EQ(read_wine_prefix(tree.root(), 43), std::nullopt);
  tree.make_directory("44/environ");
  EXPECT_EQ(read_wine_prefix(tree.root(), 44), std::nullopt);
}

}  // namespace
}  // namespace kx::procfs
