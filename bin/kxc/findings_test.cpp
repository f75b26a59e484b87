/*
 * Builds small fake /proc trees and checks the findings against them. It covers every absence
 * reason for both lookups, the region counts and note under both size limits, and the games found
 * beyond a list the helper reported, together with the limit note.
 */
#include "bin/kxc/findings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "procfs/test_proc_tree.h"

namespace kx::kxc {
namespace {

using namespace std::string_view_literals;

TEST(KxcFindings, WhyAPrefixOrLogIsMissing) {
  procfs::test_proc_tree tree;
  const process_facts self;
  tree.write("42/stat", "42 (wine) S 1 42 42 0");
  tree.write("42/environ", "HOME=/home/u\0"sv);
  tree.make_directory("42/fd");
  tree.write("44/stat", "44 (wine) S 1 44 44 0");
  // Reading a directory fails with EISDIR. explain_absence files that as not_permitted and keeps
  // the errno, as the table below expects.
  tree.make_directory("44/environ");  // opens, but the read fails
  // State Z makes pid 45 a zombie, which gives exited for both lookups.
  tree.write("45/stat", "45 (soulframe.x64.e) Z 1 45 45 0");
  tree.write("46/stat", "46 (wine) S 1 46 46 0");
  tree.write("46/environ", "WINEPREFIX=/home/u/.wine\0"sv);
  tree.write("46/EE.log", "");
  // fd/3 points at a file named EE.log. Together with the WINEPREFIX, kxc's own lookups succeed
  // for pid 46, so a helper absence there means helper_refused.
  tree.link("46/fd/3", tree.path("46/EE.log").string());
  struct example {
    lookup_kind what;
    std::uint32_t pid;
    absence_reason reason;
    int error_number;
  };
  // Pid 43 has no entry in the tree, so it gives no_such_process.
  const example examples[] = {
      {lookup_kind::prefix, 42, absence_reason::not_found, 0},
      {lookup_kind::log, 42, absence_reason::not_found, 0},
      {lookup_kind::prefix, 43, absence_reason::no_such_process, 0},
      {lookup_kind::prefix, 44, absence_reason::not_permitted, EISDIR},
      {lookup_kind::prefix, 45, absence_reason::exited, 0},
      {lookup_kind::log, 45, absence_reason::exited, 0},
      // kxc finds what the helper did not: the helper may not look.
      {lookup_kind::prefix, 46, absence_reason::helper_refused, 0},
      {lookup_kind::log, 46, absence_reason::helper_refused, 0},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(std::to_string(e.pid) + (e.what == lookup_kind::prefix ? " prefix" : " log"));
    const absence why = explain_absence(tree.root(), e.what, e.pid, self);
    EXPECT_EQ(why.reason, e.reason);
    EXPECT_EQ(why.error_number, e.error_number);
  }
}

TEST(KxcFindings, RegionsLeftOutBySize) {
  procfs::test_proc_tree tree;
  // 1 MiB, 20 MiB, 40 MiB and 100 MiB, all private and anonymous.
  tree.write("7/maps",
             "10000000-10100000 rw-p 00000000 00:00 0\n"
             "20000000-21400000 rw-p 00000000 00:00 0\n"
             "30000000-32800000 rw-p 00000000 00:00 0\n"
             "40000000-46400000 rw-p 00000000 00:00 0\n");
  // Without --large, 20 and 40 MiB exceed the 16 MiB limit and 100 MiB exceeds 64 MiB.
  const auto plain = find_unlisted_regions(tree.root(), 7, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->larger_count, 2U);
  EXPECT_EQ(plain->larger_bytes, std::uint64_t{60} << 20);
  EXPECT_EQ(plain->too_large_count, 1U);
  EXPECT_EQ(unlisted_note(plain),
            "; left out: 2 regions of 60.0 MiB over 16 MiB (--large lists them), 1 region of "
            "100.0 MiB over 64 MiB, never listed (kxc read still reads it)");
  // With --large, the limit in force is the large one, so only the 100 MiB region is left out.
  const auto large = find_unlisted_regions(tree.root(), 7, true);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->larger_count, 0U);
  EXPECT_EQ(large->too_large_count, 1U);
  // Pid 8 has no maps file, so there is no answer at all rather than zero counts.
  EXPECT_FALSE(find_unlisted_regions(tree.root(), 8, false).has_value());
  EXPECT_EQ(unlisted_note(unlisted_regions{}), "");
}

TEST(KxcFindings, GamesBeyondTheHelpersLimit) {
  procfs::test_proc_tree tree;
  std::vector<std::uint32_t> games;
  // Of pids 300 to 319, the five multiples of 4 are bash, which leaves 15 game processes.
  for (std::uint32_t pid = 300; pid < 320; ++pid) {
    tree.write(std::to_string(pid) + "/comm", pid % 4 == 0 ? "bash\n" : "soulframe\n");
  }
  // The games are taken in listing order, the order the walk follows, so the last three must come
  // back exactly in that order.
  for (const std::string& name : procfs::listing_order(tree.root())) {
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (pid % 4 != 0) {
      games.push_back(pid);
    }
  }
  ASSERT_EQ(games.size(), 15U);
  const std::vector<std::uint32_t> reported(games.begin(), games.begin() + 12);
  const std::vector<std::uint32_t> rest(games.begin() + 12, games.end());
  EXPECT_EQ(find_unreported_games(tree.root(), reported), rest);
  // 16 reported pids reach the cap that the note names.
  EXPECT_EQ(limit_note(16, rest),
            "; the helper reports at most 16, and 3 more are running: " + std::to_string(rest[0]) +
                ", " + std::to_string(rest[1]) + ", " + std::to_string(rest[2]));
  // 15 is below the cap, so the note stays empty even though other pids were found.
  EXPECT_EQ(limit_note(15, rest), "");
}

}  // namespace
}  // namespace kx::kxc
