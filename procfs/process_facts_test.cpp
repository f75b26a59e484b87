/*
 * Checks the game test on command lines and comm texts, the launcher test, the stat state parser,
 * reading one process's facts from a fake tree, and the self/exe link.
 */
#include "procfs/process_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "procfs/test_proc_tree.h"

namespace kx::procfs {
namespace {

using namespace std::string_view_literals;

TEST(ProcessFacts, GameTestAsTheHelperMakesIt) {
  struct example {
    std::string_view name;
    std::string_view cmdline;
    std::string_view comm;
    match_kind match;
  };
  // The byte search needs the name's bytes together: a 0 byte between arguments breaks a match,
  // while capitals are lowered first. A comm matches by its prefix after trimming and lowercasing,
  // so the 15-byte cut form passes and one letter short does not.
  const example examples[] = {
      {"capitals", "Z:\\GAMES\\SOULFRAME.X64.EXE\0-x\0"sv, "wine\n", match_kind::command_line},
      {"short name", "soulframe.exe\0"sv, "", match_kind::command_line},
      {"split by a 0 byte", "soulframe.x64\0.exe\0"sv, "", match_kind::none},
      {"comm cut to 15 bytes", "", "soulframe.x64.e\n", match_kind::comm},
      {"comm with space and capitals", "", "  SoulFrame\n", match_kind::comm},
      {"comm one letter short", "", "soulfram\n", match_kind::none},
      {"comm not UTF-8", "", "soulframe\xff\n", match_kind::none},
      {"neither", "bash\0"sv, "bash\n", match_kind::none},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(classify_match(e.cmdline, e.comm), e.match);
  }
}

TEST(ProcessFacts, LaunchersNameTheGameOnlyInAnArgument) {
  EXPECT_TRUE(names_game_only_in_arguments("C:\\windows\\cmd.exe\0/c\0SoulFrame.x64.exe\0"sv));
  EXPECT_FALSE(names_game_only_in_arguments("Z:\\g\\soulframe.x64.exe\0-log\0"sv));
  EXPECT_FALSE(names_game_only_in_arguments("soulframe.x64.exe"));
  EXPECT_FALSE(names_game_only_in_arguments(""));
  EXPECT_FALSE(names_game_only_in_arguments("bash\0-c\0true\0"sv));
}

TEST(ProcessFacts, StateLetterAfterTheLastParenthesis) {
  EXPECT_EQ(parse_stat_state("123 (soulframe.x64.e) S 1 123 123 0"), 'S');
  // The comm "a) b" holds a parenthesis, so only the last one ends it.
  EXPECT_EQ(parse_stat_state("9 (a) b) Z 1 2"), 'Z');
  // Nothing follows the closing parenthesis, so there is no state letter.
  EXPECT_FALSE(parse_stat_state("9 (a)").has_value());
  EXPECT_FALSE(parse_stat_state("garbage").has_value());
  EXPECT_FALSE(parse_stat_state("").has_value());
}

TEST(ProcessFacts, ReadFromATreeFileByFile) {
  test_proc_tree tree;
  // Pid 9 has no cmdline file, so its match can come only from comm.
  tree.write("9/stat", "9 (soulframe.x64.e) Z 1 9 9 0");
  tree.write("9/comm", "soulframe.x64.e\n");
  tree.write("9/status", "Uid:\t1000\t1000\t1000\t1000\nNSpid:\t9\t2\n");
  tree.write("9/environ", "");
  const process_facts zombie = read_process_facts(tree.root(), 9);
  EXPECT_TRUE(zombie.exists);
  EXPECT_EQ(zombie.state, 'Z');
  EXPECT_EQ(zombie.match, match_kind::comm);
  EXPECT_EQ(zombie.status.namespace_pids, (std::vector<std::uint32_t>{9, 2}));
  // The test wrote environ itself, so its owner is the test's own uid.
  EXPECT_EQ(zombie.proc_owner, ::getuid());
  EXPECT_TRUE(zombie.cmdline.empty());  // unreadable: nothing kept, nothing counted
  EXPECT_EQ(zombie.cmdline_length, 0U);
  EXPECT_TRUE(has_process_entry(tree.root(), 9));

  const process_facts gone = read_process_facts(tree.root(), 10);
  EXPECT_FALSE(gone.exists);
  EXPECT_EQ(gone.state, '?');
  EXPECT_FALSE(gone.proc_owner.has_value());
  EXPECT_FALSE(has_process_entry(tree.root(), 10));
}

TEST(ProcessFacts, OwnProgramThroughSelf) {
  test_proc_tree tree;
  // Before the link exists, the read fails and gives nullopt.
  EXPECT_FALSE(read_own_program(tree.root()).has_value());
  const std::string long_path = "/opt/" + std::string(300, 'p') + "/kxc";
  tree.link("self/exe", long_path);
  // The expected text is over 300 bytes long and must come back whole.
  EXPECT_EQ(read_own_program(tree.root()), long_path);
}

}  // namespace
}  // namespace kx::procfs
