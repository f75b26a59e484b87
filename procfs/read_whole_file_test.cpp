/*
 * Tests the whole-file and short-file readers on files written into a temporary tree, and on the
 * live /proc/self/maps. The tests check that content survives every boundary of the growing
 * buffer, that a reused buffer is replaced, that the errno of a failed open or read is kept, and
 * that a short read stops at the caller's span.
 */
#include "procfs/read_whole_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "procfs/test_proc_tree.h"

namespace kx::procfs {
namespace {

TEST(ReadWholeFile, ReadsPastEveryBufferSize) {
  test_proc_tree tree;
  // The sizes sit around the 4096-byte first read (empty, one byte, one short, exact, one over),
  // and 3000001 bytes forces many steps of growth.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095},
                                 std::size_t{4096}, std::size_t{4097}, std::size_t{3'000'001}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      // Since 31 is odd, i * 31 + 7 cycles through all 256 byte values, 0 bytes included, so a
      // dropped or repeated chunk shows up as a mismatch.
      content[i] = static_cast<char>(i * 31 + 7);
    }
    tree.write("f", content);
    base::byte_buffer buffer;
    const auto text = read_whole_file(tree.path("f").c_str(), buffer);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(*text == content);
  }
}

TEST(ReadWholeFile, ProcFilesReportNoSizeButAreReadWhole) {
  // st_size of a /proc file is 0; a reader that trusted it would return nothing.
  base::byte_buffer buffer;
  const auto maps = read_whole_file("/proc/self/maps", buffer);
  ASSERT_TRUE(maps.has_value());
  EXPECT_GT(maps->size(), 100U);
  EXPECT_EQ(maps->back(), '\n');
}

TEST(ReadWholeFile, KeepsTheErrnoOfTheFailure) {
  test_proc_tree tree;
  tree.make_directory("dir");
  base::byte_buffer buffer;
  const auto missing = read_whole_file(tree.path("missing").c_str(), buffer);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().number, ENOENT);
  // A directory opens read-only without error, and the EISDIR comes from the read, so this checks
  // the errno path of read_to_end rather than of the open.
  const auto directory = read_whole_file(tree.path("dir").c_str(), buffer);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().number, EISDIR);
}

TEST(ReadWholeFile, ReplacesWhatTheBufferHeld) {
  test_proc_tree tree;
  tree.write("long", std::string(10000, 'a'));
  tree.write("short", "b");
  base::byte_buffer buffer;
  ASSERT_TRUE(read_whole_file(tree.path("long").c_str(), buffer).has_value());
  // This read follows a 10000-byte one in the same buffer, so the result would start with the old
  // 'a' bytes if the buffer were not replaced.
  const auto text = read_whole_file(tree.path("short").c_str(), buffer);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "b");
}

TEST(ReadShortFile, WholeUpToTheBufferAndCutBeyondIt) {
  test_proc_tree tree;
  tree.write("comm", "soulframe.x64.e\n");
  tree.write("long", std::string(100, 'x'));
  // 64 bytes hold the 16-byte comm text whole, but cut the 100-byte file to exactly 64 'x' bytes.
  char buffer[64];
  const auto comm = read_short_file_at(AT_FDCWD, tree.path("comm").c_str(), buffer);
  ASSERT_TRUE(comm.has_value());
  EXPECT_EQ(*comm, "soulframe.x64.e\n");
  const auto cut = read_short_file_at(AT_FDCWD, tree.path("long").c_str(), buffer);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, std::string(sizeof buffer, 'x'));
  const auto missing = read_short_file_at(AT_FDCWD, tree.path("missing").c_str(), buffer);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().number, ENOENT);
}

}  // namespace
}  // namespace kx::procfs
