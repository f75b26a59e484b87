#include "procfs/processes.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "procfs/read_whole_file.h"
#include "procfs/test_pieces.h"
#include "procfs/test_proc_tree.h"

namespace kx::procfs {
namespace {
std::vector<std::uint32_t> found(const game_scan& scan) {
  return {scan.found().begin(), scan.found().end()};
}

const std::string GAME_CMDLINE("Z:\\games\\soulframe.x64.exe\0-dx12\0", 33);

TEST(ParsePid, FollowsTheEntryNameRules) {
  struct test_case {
    std::string_view name;
    std::optional<std::uint32_t> pid;
  };
  const test_case cases[] = {
      {"42", 42},
      {"0042", 42},
      {"+42", 42},
      {"+0", 0},
      {"0", 0},
      {"4294967295", 4294967295U},
      {"0000000000004294967295", 4294967295U},  // leading zeros do not count against a length
      {"+4294967295", 4294967295U},
      {"4294967296", std::nullopt},
      {"18446744073709551617", std::nullopt},  // wraps a 64-bit accumulator to 1
      {"-42", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"++42", std::nullopt},
      {"+-42", std::nullopt},
      {"42a", std::nullopt},
      {" 42", std::nullopt},
      {"self", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"\xEF\xBC\x94\xEF\xBC\x92", std::nullopt},  // fullwidth digits
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pid(c.name), c.pid);
  }
}

TEST(GameTest, CommandLineIsSearchedLowercasedForAnyName) {
  struct test_case {
    const char* name;
    std::string cmdline;
    bool passes;
  };
  const test_case cases[] = {
      {"capitals in a Windows path", std::string("wine\0Z:\\GAMES\\SOULFRAME.X64.EXE\0", 32), true},
      {"inside a longer path, more arguments after",
       std::string("/home/u/Soulframe/soulframe.x64.exe\0-dx12\0", 42), true},
      {"the whole text is a name", "soulframe.x64.exe", true},
      {"second name alone", "C:\\Program Files\\SoulFrame.exe", true},
      {"one byte short of every name", "soulframe.x64.ex", false},
      {"name split by a 0 byte", std::string("soulframe.x64\0.exe", 18), false},
      {"short name split by a 0 byte", std::string("soulframe\0.exe", 14), false},
      {"invalid bytes on both sides", "\xFF\xC3soulframe.exe\xE2\x82", true},
      {"truncated sequence right before the name", "\xF0\x9F\x98soulframe.x64.exe", true},
      {"invalid byte inside the name", cat({"soul\xFF", "frame.exe"}), false},
      {"valid non-ASCII inside the name", cat({"soul\xC3\xA9", "frame.exe"}), false},
      // U+0130 and U+212A are the only characters that lowercase to ASCII ("i" with a dot above,
      // and "k"); the names hold neither letter, so they never complete or break a match.
      {"U+0130 next to the name", "\xC4\xB0soulframe.exe\xC4\xB0", true},
      {"U+212A next to the name", "\xE2\x84\xAAsoulframe.x64.exe\xE2\x84\xAA", true},
      {"U+0130 in place of a letter", "soulframe.x64.\xC4\xB0xe", false},
      {"U+212A in place of a letter", cat({"soulframe.\xE2\x84\xAA", "64.exe"}), false},
      {"other non-ASCII capitals do not fold to ASCII", "SOULFRAME.\xC3\x89XE", false},
      {"a near miss", "soulframe", false},
      {"empty, as for a kernel thread", "", false},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmdline = c.cmdline;
    EXPECT_EQ(is_game_command_line(cmdline), c.passes);
    cmdline = c.cmdline;
    EXPECT_EQ(is_game_process(cmdline, "bash\n"), c.passes);
    // Lowercased and searched piece by piece, a name cut anywhere, the same.
    for (const auto& pieces : cuttings(c.cmdline)) {
      SCOPED_TRACE(describe_cutting(pieces));
      command_line_matcher matcher;
      for (const std::string_view piece : pieces) {
        std::string copy(piece);
        matcher.feed(copy);
      }
      EXPECT_EQ(matcher.matched(), c.passes);
    }
  }
}

TEST(GameTest, CommMustBeValidAndBeginWithThePrefixOnceTrimmed) {
  struct test_case {
    const char* name;
    std::string comm;
    bool passes;
  };
  const test_case cases[] = {
      {"the 15 bytes Linux keeps, and the line feed", "soulframe.x64.e\n", true},
      {"the prefix alone", "soulframe", true},
      {"capitals", "SoulFrame.X64.E\n", true},
      {"leading spaces and a tab", "  \tsoulframe\n", true},
      {"leading U+3000 and U+00A0", "\xE3\x80\x80\xC2\xA0soulframe\n", true},
      {"anything after the prefix", "soulframe\xE2\x84\xAA!\n", true},
      {"8 bytes", "soulfram\n", false},
      {"whitespace inside the prefix", "soul frame\n", false},
      {"empty", "", false},
      {"a line feed alone", "\n", false},
      {"invalid byte after a good prefix", "soulframe\xFF\n", false},
      {"truncated sequence at the end", "soulframe.x64\xE2\x82", false},
      {"U+0130 before the prefix", "\xC4\xB0soulframe\n", false},
      {"U+212A before the prefix", "\xE2\x84\xAAsoulframe\n", false},
      {"U+001C is not whitespace", "\x1Csoulframe\n", false},
      {"U+200B is not whitespace", "\xE2\x80\x8Bsoulframe\n", false},
      {"something before the prefix", "xsoulframe\n", false},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_game_comm(c.comm), c.passes);
    std::string no_cmdline;
    EXPECT_EQ(is_game_process(no_cmdline, c.comm), c.passes);
  }
  // Invalid bytes that fail the comm text do not stop the command line.
  std::string cmdline = "soulframe.exe\xFF";
  EXPECT_TRUE(is_game_process(cmdline, "soulframe\xFF\n"));
}

TEST(FindGameProcesses, EntryNamesAreParsedAndFilesReadThroughTheNumber) {
  test_proc_tree tree;
  // Only 42 and 4294967295 have files. 0042 and +42 are examined as 42 and read 42's files, so
  // each listing of them yields 42 again. The entries that are not pids hold files that would
  // pass, so reading them would show.
  tree.write("42/cmdline", GAME_CMDLINE);
  tree.write("42/comm", "wine64-preload\n");
  tree.make_directory("0042");
  tree.make_directory("+42");
  tree.write("4294967295/comm", "soulframe.x64.e\n");
  for (const char* not_a_pid : {"-42", "+", "-", "self", "4294967296", "42a"}) {
    tree.write(cat({not_a_pid, "/cmdline"}), GAME_CMDLINE);
    tree.write(cat({not_a_pid, "/comm"}), "soulframe\n");
  }

  std::vector<std::uint32_t> expected;
  for (const std::string& name : listing_order(tree.root())) {
    if (name == "42" || name == "0042" || name == "+42") {
      expected.push_back(42);
    } else if (name == "4294967295") {
      expected.push_back(4294967295U);
    }
  }
  const game_scan scan = find_game_processes(tree.root());
  EXPECT_EQ(scan.scanned_count, 4U);
  EXPECT_EQ(found(scan), expected);
}

TEST(FindGameProcesses, UnreadableFilesCountAndLeaveTheOtherTextToTest) {
  test_proc_tree tree;
  tree.make_directory("7");                  // both files missing
  tree.write("8", "");                       // not even a directory
  tree.make_directory("9/cmdline");          // opens, but read() fails
  tree.write("9/comm", "soulframe\n");       // passes by comm alone
  tree.write("10/cmdline", GAME_CMDLINE);    // passes by command line alone
  tree.write("10/comm", "soulframe\xFF\n");  // not UTF-8: empty
  tree.write("11/cmdline", "");
  tree.write("11/comm", "kworker/0:1\n");
  std::vector<std::uint32_t> expected;
  for (const std::string& name : listing_order(tree.root())) {
    if (name == "9" || name == "10") {
      expected.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
  }
  const game_scan scan = find_game_processes(tree.root());
  EXPECT_EQ(scan.scanned_count, 5U);
  EXPECT_EQ(found(scan), expected);
}

TEST(FindGameProcesses, StopsAtTheSixteenthGamePidInListingOrder) {
  test_proc_tree tree;
  // 30 processes, 20 of them games, mixed through the listing.
  for (int pid = 100; pid < 130; ++pid) {
    const std::string name = std::to_string(pid);
    const bool game = pid % 3 != 0;
    tree.write(cat({name, "/cmdline"}), game ? GAME_CMDLINE : std::string("/usr/bin/sleep\0", 15));
    tree.write(cat({name, "/comm"}), game ? "wine64-preload\n" : "sleep\n");
  }
  std::vector<std::uint32_t> expected;
  std::uint32_t expected_scanned = 0;
  for (const std::string& name : listing_order(tree.root())) {
    ++expected_scanned;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (pid % 3 != 0) {
      expected.push_back(pid);
      if (expected.size() == MAX_GAME_PROCESSES) {
        break;
      }
    }
  }
  const game_scan scan = find_game_processes(tree.root());
  EXPECT_EQ(scan.pid_count, MAX_GAME_PROCESSES);
  EXPECT_EQ(found(scan), expected);
  EXPECT_EQ(scan.scanned_count, expected_scanned);
}

TEST(FindGameProcesses, CommandLinesOfManyReadsAreSearchedAsTheyAreRead) {
  test_proc_tree tree;
  const std::string name = "SOULFRAME.X64.EXE";
  // A name at the end of a long command line, one across the cut between the first two reads,
  // one cut by a 0 byte at that place, and a long one without any.
  std::string filler(piece_buffer::SIZE - 5, 'a');
  tree.write("20/cmdline", cat({std::string(3 * 1024 * 1024, 'x'), std::string(1, '\0'), name}));
  tree.write("21/cmdline", cat({filler, name, std::string(100000, 'b')}));
  tree.write("22/cmdline", cat({filler, "SOULF", std::string(1, '\0'), "RAME.X64.EXE"}));
  tree.write("23/cmdline", std::string(2 * 1024 * 1024, 's'));
  for (const char* pid : {"20", "21", "22", "23"}) {
    tree.write(cat({pid, "/comm"}), "wine64-preload\n");
  }
  std::vector<std::uint32_t> expected;
  for (const std::string& entry : listing_order(tree.root())) {
    if (entry == "20" || entry == "21") {
      expected.push_back(static_cast<std::uint32_t>(std::stoul(entry)));
    }
  }
  const game_scan scan = find_game_processes(tree.root());
  EXPECT_EQ(scan.scanned_count, 4U);
  EXPECT_EQ(found(scan), expected);
}

TEST(FindGameProcesses, ACommandLineLongerThanExecAllowsIsReadOnlyToTheLimit) {
  // A process may point its command line at any amount of its own memory; no exec makes one
  // this long, and what lies past the limit is not looked at.
  test_proc_tree tree;
  const std::string name = "soulframe.x64.exe";
  tree.write("30/cmdline", cat({std::string(ARGUMENT_TEXT_LIMIT - name.size(), 'x'), name}));
  tree.write("31/cmdline", cat({std::string(ARGUMENT_TEXT_LIMIT - name.size() + 1, 'x'), name}));
  for (const char* pid : {"30", "31"}) {
    tree.write(cat({pid, "/comm"}), "wine64-preload\n");
  }
  const game_scan scan = find_game_processes(tree.root());
  EXPECT_EQ(scan.scanned_count, 2U);
  EXPECT_EQ(found(scan), std::vector<std::uint32_t>{30});
}

TEST(GameProcessWalk, GoesOnPastTheLimitOfOneScan) {
  // What kxc uses to name the games beyond the helper's limit: the same test, to the end.
  test_proc_tree tree;
  for (int pid = 200; pid < 225; ++pid) {
    const std::string name = std::to_string(pid);
    tree.write(cat({name, "/comm"}), pid % 5 != 0 ? "soulframe\n" : "sleep\n");
  }
  tree.write("self/comm", "soulframe\n");
  std::vector<std::uint32_t> expected;
  for (const std::string& name : listing_order(tree.root())) {
    if (name != "self" && std::stoul(name) % 5 != 0) {
      expected.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
  }
  ASSERT_GT(expected.size(), MAX_GAME_PROCESSES);
  game_process_walk walk(tree.root());
  std::vector<std::uint32_t> walked;
  while (const auto pid = walk.next()) {
    walked.push_back(*pid);
  }
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(walk.examined(), 25U);
  EXPECT_FALSE(walk.next().has_value());  // the end stays the end
}

TEST(FindGameProcesses, ARootThatCannotBeListedGivesAnEmptyScan) {
  test_proc_tree tree;
  tree.write("file", "42");
  for (const std::string& root : {tree.root() + "/missing", tree.root() + "/file"}) {
    SCOPED_TRACE(root);
    const game_scan scan = find_game_processes(root);
    EXPECT_EQ(scan.scanned_count, 0U);
    EXPECT_EQ(scan.pid_count, 0U);
  }
}

}  // namespace
}  // namespace kx::procfs
