/*
 * Tests parse_status on status texts written inline and read_status on a temporary proc tree. The
 * cases check that a field comes from the first line of its key whose value parses, that a
 * malformed or absent value leaves the field empty, and that a pid with no status file returns its
 * errno.
 */
#include "procfs/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "procfs/test_proc_tree.h"

namespace kx::procfs {
namespace {

TEST(StatusFields, TheFieldsOfAKernelText) {
  // The Uid and Gid lines hold four ids each, and only the first three become the real, effective
  // and saved ids.
  const status_fields f = parse_status(
      "Name:\tx\nUid:\t1000\t1001\t1002\t1000\nGid:\t100\t101\t102\t100\nNSpid:\t4242\t7\n"
      "NoNewPrivs:\t1\nCapEff:\t0000000000080000\nCapBnd:\t000001ffffffffff\n");
  EXPECT_EQ(f.real_uid, 1000U);
  EXPECT_EQ(f.effective_uid, 1001U);
  EXPECT_EQ(f.saved_uid, 1002U);
  EXPECT_EQ(f.real_gid, 100U);
  EXPECT_EQ(f.effective_gid, 101U);
  EXPECT_EQ(f.saved_gid, 102U);
  EXPECT_EQ(f.namespace_pids, (std::vector<std::uint32_t>{4242, 7}));
  EXPECT_EQ(f.effective_capabilities, 0x80000U);
  EXPECT_EQ(f.bounding_capabilities, 0x1ffffffffffU);
  EXPECT_TRUE(f.no_new_privileges);

  // "abc" does not parse, so real_uid stays empty, and the keys this text lacks keep their
  // defaults.
  const status_fields empty = parse_status("Name:\tx\nUid:\tabc\n");
  EXPECT_FALSE(empty.real_uid.has_value());
  EXPECT_TRUE(empty.namespace_pids.empty());
  EXPECT_FALSE(empty.no_new_privileges);
  EXPECT_FALSE(empty.effective_capabilities.has_value());
}

TEST(StatusFields, TheFirstLineThatParsesCounts) {
  // A name of invalid UTF-8 or holding a line break of its own stops nothing after it.
  const status_fields f = parse_status(
      "Name:\t\xFF\nUid:\t7\nCapEff:\tzz\nCapEff:\t80000\nCapEff:\t0\nUid:\t8\t8\t8\n"
      "NoNewPrivs:\tx\nNoNewPrivs:\t0\nNoNewPrivs:\t1\nNSpid:\nNSpid:\t5\t6\n");
  EXPECT_EQ(f.effective_capabilities, 0x80000U);
  EXPECT_EQ(f.real_uid, 7U);
  EXPECT_FALSE(f.effective_uid.has_value());  // the line that counts lacks it
  // "x" is passed over, so the line with 0 counts and the later 1 is ignored.
  EXPECT_FALSE(f.no_new_privileges);
  EXPECT_EQ(f.namespace_pids, (std::vector<std::uint32_t>{5, 6}));
}

TEST(StatusFields, ReadUnderTheRoot) {
  test_proc_tree tree;
  tree.write("42/status", "Uid:\t1\t2\t3\t4\n");
  const auto read = read_status(tree.root(), 42);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->saved_uid, 3U);
  const auto missing = read_status(tree.root(), 43);
  ASSERT_FALSE(missing.has_value());
  // Pid 43 has no status file under the root, so reading it fails with ENOENT.
  EXPECT_EQ(missing.error().number, ENOENT);
}

}  // namespace
}  // namespace kx::procfs
