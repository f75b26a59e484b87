/*
 * Tests the maps line parsing in three ways. parse_maps_line is checked against a table of kernel
 * lines and broken ones. maps_line_reader is checked with texts cut in many ways and with a line
 * too long to keep. read_maps_lines is checked against a fake proc tree and this process's own
 * maps. Parsed lines are compared as the one text that describe builds.
 */
#include "procfs/maps_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "procfs/test_pieces.h"
#include "procfs/test_proc_tree.h"

namespace kx::procfs {
namespace {

// A parsed line as one comparable text: "start-end perms offset inode [path]".
std::string describe(const maps_line& line) {
  // The fixed fields are at most 78 bytes: two 16-digit bounds, four permission bytes, a 16-digit
  // offset and a 20-digit inode with separators. The path is appended afterwards, so it is never
  // cut.
  char text[128];
  // %.4s is needed because permissions holds four bytes with no NUL.
  std::snprintf(
      text, sizeof text, "%llx-%llx %.4s %llx %llu [", static_cast<unsigned long long>(line.start),
      static_cast<unsigned long long>(line.end), line.permissions,
      static_cast<unsigned long long>(line.offset), static_cast<unsigned long long>(line.inode));
  return std::string(text).append(line.path).append("]");
}

TEST(ParseMapsLine, KernelLinesAndBrokenOnes) {
  struct test_case {
    const char* name;
    std::string_view line;
    const char* expected;  // nullptr: not parsed
  };
  // The expected texts print the offset in hex without padding, so "00009000" shows as 9000. The
  // path stands between brackets, with "[]" for none.
  const test_case cases[] = {
      {"file-backed, padded path",
       "7b600000-7b601000 r--p 00000000 fe:00 14885325                   "
       "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/kernel32.dll",
       "7b600000-7b601000 r--p 0 14885325 "
       "[/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/kernel32.dll]"},
      {"anonymous without path", "140001000-140008000 r-xp 00000000 00:00 0 ",
       "140001000-140008000 r-xp 0 0 []"},
      {"spaces inside the path stay", "1000-2000 rw-p 00009000 08:01 7    /home/u/My Games/a b.exe",
       "1000-2000 rw-p 9000 7 [/home/u/My Games/a b.exe]"},
      {"deleted file", "1000-2000 r--p 00000000 08:01 7 /tmp/x.dll (deleted)",
       "1000-2000 r--p 0 7 [/tmp/x.dll (deleted)]"},
      {"named anonymous range", "1000-2000 rw-p 00000000 00:00 0 [heap]",
       "1000-2000 rw-p 0 0 [[heap]]"},
      {"CR before the LF", "1000-2000 rw-p 00000000 00:00 0\r", "1000-2000 rw-p 0 0 []"},
      {"top of the address space", "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0",
       "ffffffffff600000-ffffffffff601000 --xp 0 0 []"},
      {"end not above start", "2000-2000 rw-p 00000000 00:00 0", nullptr},
      {"no dash", "1000 rw-p 00000000 00:00 0", nullptr},
      {"three permission bytes", "1000-2000 rw- 00000000 00:00 0", nullptr},
      {"offset not hexadecimal", "1000-2000 rw-p 0000zz00 00:00 0", nullptr},
      {"inode not decimal", "1000-2000 rw-p 00000000 00:00 1a", nullptr},
      {"ends after the device", "1000-2000 rw-p 00000000 00:00", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_maps_line(c.line);
    if (c.expected == nullptr) {
      // gtest builds the message only when the expectation fails, that is when parsed holds a
      // value, so the dereference never sees an empty optional.
      EXPECT_FALSE(parsed.has_value()) << describe(*parsed);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(describe(*parsed), c.expected);
    }
  }
}

std::vector<std::string> read_in_pieces(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> lines;
  maps_line_reader reader([&](const maps_line& line) { lines.push_back(describe(line)); });
  for (const std::string_view piece : pieces) {
    reader.feed(piece);
  }
  reader.finish();
  return lines;
}

TEST(MapsLineReader, GivesTheSameLinesHoweverTheTextIsCut) {
  // The broken line has no dash and is dropped. The last line, lacking an LF, is handed over by
  // finish.
  const std::string_view text =
      "1000-2000 r--p 00000000 08:01 7   /a/x.exe\n"
      "broken line\n"
      "2000-3000 rw-p 00000000 00:00 0\n"
      "3000-4000 r--p 00001000 08:01 7   /a/x.exe";  // the last line has no LF
  const std::vector<std::string> expected = {
      "1000-2000 r--p 0 7 [/a/x.exe]", "2000-3000 rw-p 0 0 []", "3000-4000 r--p 1000 7 [/a/x.exe]"};
  // Every cutting must give the same three lines, so a line split across pieces and kept in held_
  // is parsed just like one that arrives whole.
  for (const auto& pieces : cuttings(text)) {
    SCOPED_TRACE(describe_cutting(pieces));
    EXPECT_EQ(read_in_pieces(pieces), expected);
  }
}

TEST(MapsLineReader, SkipsALineTooLongToKeepAndGoesOn) {
  // 33 bytes come before the a's, so the line is 16673 bytes long, past the limit of 16640.
  const std::string long_line =
      "1000-2000 r--p 00000000 08:01 7 /" + std::string(MAX_MAPS_LINE_LENGTH, 'a') + "\n";
  const std::string text = long_line + "2000-3000 rw-p 00000000 00:00 0\n";
  const std::vector<std::string> expected = {"2000-3000 rw-p 0 0 []"};
  EXPECT_EQ(read_in_pieces({text}), expected);
  // Cut inside the long line, the held part is dropped as soon as it is too long.
  const std::string_view view = text;
  // After 100 and 9000 bytes, 9100 are held. The last piece adds 7573 up to the LF, 16673 in
  // total, so the held part is cleared and skipping ends at that LF.
  EXPECT_EQ(read_in_pieces({view.substr(0, 100), view.substr(100, 9000), view.substr(9100)}),
            expected);
}

TEST(ReadMapsLines, ReadsAFakeTreeAndReportsAMissingProcess) {
  test_proc_tree tree;
  tree.write("42/maps",
             "1000-2000 r--p 00000000 08:01 7   /a/x.exe\n2000-3000 rw-p 00000000 00:00 0\n");
  std::vector<std::string> lines;
  ASSERT_TRUE(read_maps_lines(tree.root(), 42,
                              [&](const maps_line& line) { lines.push_back(describe(line)); }));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"1000-2000 r--p 0 7 [/a/x.exe]", "2000-3000 rw-p 0 0 []"}));

  // The tree has no 43 directory, so the read fails with ENOENT and no line is given.
  const auto missing = read_maps_lines(tree.root(), 43, [](const maps_line&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().number, ENOENT);
}

TEST(ReadMapsLines, SeesAFileThisProcessMapsWithItsOffset) {
  test_proc_tree tree;
  tree.write("file.bin", std::string(3 * 4096, 'x'));
  const std::string path = tree.path("file.bin").string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Maps one page at offset 8192, the file's third page, read-only and private.
  void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 8192);
  ::close(fd);
  // The fd is already closed here; the mapping outlives the close.
  ASSERT_NE(mapped, MAP_FAILED);
  const auto address = reinterpret_cast<std::uintptr_t>(mapped);

  std::vector<maps_line> found;
  std::string found_path;
  // Reads this process's own maps under the real /proc.
  ASSERT_TRUE(
      read_maps_lines("/proc", static_cast<std::uint32_t>(::getpid()), [&](const maps_line& line) {
        if (line.start == address) {
          found.push_back(line);
          // The path is copied inside the callback because the maps_line copied into found still
          // views the reader's buffer, which is gone once read_maps_lines returns.
          found_path = line.path;
        }
      }));
  ::munmap(mapped, 4096);
  // Exactly one line must start at the mapped address.
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].end, address + 4096);
  EXPECT_EQ(found[0].offset, 8192U);
  EXPECT_TRUE(found[0].is_file_backed());
  EXPECT_TRUE(found[0].is_readable());
  // The page was mapped with PROT_READ only, so its line shows no w.
  EXPECT_FALSE(found[0].is_writable());
  EXPECT_EQ(found_path, path);
}

}  // namespace
}  // namespace kx::procfs
