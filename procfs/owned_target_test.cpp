/*
 * Tests the Uid line parser on kernel-style and malformed texts, then owned_target::open and
 * still_owned against a fake tree and a real forked child, including a process that disappears and
 * a status that changes between the two checks.
 */
#include "procfs/owned_target.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "procfs/test_proc_tree.h"

namespace kx::procfs {
namespace {

TEST(StatusUids, FirstUidLineGivesRealEffectiveSaved) {
  struct test_case {
    const char* name;
    std::string_view text;
    std::optional<std::array<uid_t, 3>> uids;
  };
  // "out of range": 99999999999 is above what a 32-bit uid_t holds, so from_chars reports it out
  // of range.
  const std::vector<test_case> cases = {
      {"kernel layout", "Name:\tx\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n",
       std::array<uid_t, 3>{1000, 1001, 1002}},
      {"spaces", "Uid: 0 0 0 0", std::array<uid_t, 3>{0, 0, 0}},
      {"first line decides", "Uid:\t1\t1\t1\t1\nUid:\t2\t2\t2\t2\n", std::array<uid_t, 3>{1, 1, 1}},
      {"too few fields", "Uid:\t1000\t1000\n", std::nullopt},
      {"not a number", "Uid:\t1000\tx\t1000\t1000\n", std::nullopt},
      {"negative", "Uid:\t-1\t1000\t1000\t1000\n", std::nullopt},
      {"out of range", "Uid:\t99999999999\t1\t1\t1\n", std::nullopt},
      {"no Uid line", "Name:\tx\n", std::nullopt},
      {"not UTF-8", "Name:\t\xFF\nUid:\t1\t1\t1\t1\n", std::nullopt},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_status_uids(c.text), c.uids);
  }
}

TEST(OwnedTarget, AllThreeUidsMustMatch) {
  test_proc_tree tree;
  tree.write("10/status", "Uid:\t1000\t1000\t1000\t1000\n");
  tree.write("11/status", "Uid:\t1000\t0\t1000\t1000\n");  // effective root
  tree.write("12/status", "Uid:\t1000\t1000\t0\t1000\n");  // saved root
  tree.write("13/status", "Uid:\t0\t1000\t1000\t1000\n");  // real root
  tree.write("14/status", "Uid:\t1000\t1000\t1000\t0\n");  // filesystem uid is not looked at
  tree.make_directory("15");                               // no status
  EXPECT_TRUE(owned_target::open(tree.root(), 10, 1000).has_value());
  EXPECT_FALSE(owned_target::open(tree.root(), 11, 1000).has_value());
  EXPECT_FALSE(owned_target::open(tree.root(), 12, 1000).has_value());
  EXPECT_FALSE(owned_target::open(tree.root(), 13, 1000).has_value());
  EXPECT_TRUE(owned_target::open(tree.root(), 14, 1000).has_value());
  // 15 has a directory but no status, 16 has no directory at all, and 10 checked for uid 1001
  // fails on all three uids.
  EXPECT_FALSE(owned_target::open(tree.root(), 15, 1000).has_value());
  EXPECT_FALSE(owned_target::open(tree.root(), 16, 1000).has_value());
  EXPECT_FALSE(owned_target::open(tree.root(), 10, 1001).has_value());
}

TEST(OwnedTarget, SecondCheckFailsOnceTheProcessIsGone) {
  const pid_t child = ::fork();
  // The child only waits for the signal; _exit stops it from running the rest of the test binary
  // if pause returns.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto target = owned_target::open("/proc", static_cast<std::uint32_t>(child), ::getuid());
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(target->still_owned());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // After waitpid reaps the child, status no longer reads through the held descriptor, so the
  // second check fails even though the descriptor stays open.
  EXPECT_FALSE(target->still_owned());
}

TEST(OwnedTarget, SecondCheckSeesAChangedOwner) {
  test_proc_tree tree;
  tree.write("10/status", "Uid:\t1000\t1000\t1000\t1000\n");
  auto target = owned_target::open(tree.root(), 10, 1000);
  ASSERT_TRUE(target.has_value());
  tree.write("10/status", "Uid:\t1000\t0\t0\t1000\n");  // as after exec of a set-user-id program
  // still_owned reopens status by name through the held descriptor, so it reads the rewritten
  // file.
  EXPECT_FALSE(target->still_owned());
}

}  // namespace
}  // namespace kx::procfs
