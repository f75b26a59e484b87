/*
 * Tests the /proc parsers and the labels with made-up file texts and a fake /proc tree. It covers
 * the game test, launcher detection, the stat state letter, the status fields, the label codes
 * with their words, and the reading of a command line far longer than the kept head. Each row or
 * expectation pins one case of the rules the header states.
 */
#include "bin/kxc/process_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "bin/kxc/command_support.h"
#include "procfs/test_proc_tree.h"

namespace kx::kxc {
namespace {

using namespace std::string_view_literals;

TEST(KxcProcessFacts, GameTestAsTheHelperMakesIt) {
  struct example {
    std::string_view name;
    std::string_view cmdline;
    std::string_view comm;
    match_kind match;
  };
  // The name must lie whole within one argument, so in "split by a 0 byte" the 0 between
  // "soulframe.x64" and ".exe" breaks it. A comm of "soulframe.x64.e" is 15 bytes and still
  // passes, because the comm only has to begin with the name. "soulfram" is one letter short.
  // "soulframe\xff" fails even though it begins with the name, so a byte that is not UTF-8 sinks
  // the whole comm.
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

TEST(KxcProcessFacts, LaunchersNameTheGameOnlyInAnArgument) {
  // Here cmd.exe is argument 0 and the game's name comes two arguments later, in other capitals,
  // so it is a launcher. The other cases are not: the game is argument 0, there is no 0 byte at
  // all, or the name is absent.
  EXPECT_TRUE(names_game_only_in_arguments("C:\\windows\\cmd.exe\0/c\0SoulFrame.x64.exe\0"sv));
  EXPECT_FALSE(names_game_only_in_arguments("Z:\\g\\soulframe.x64.exe\0-log\0"sv));
  EXPECT_FALSE(names_game_only_in_arguments("soulframe.x64.exe"));
  EXPECT_FALSE(names_game_only_in_arguments(""));
  EXPECT_FALSE(names_game_only_in_arguments("bash\0-c\0true\0"sv));
}

TEST(KxcProcessFacts, StateLetterAfterTheLastParenthesis) {
  EXPECT_EQ(parse_stat_state("123 (soulframe.x64.e) S 1 123 123 0"), 'S');
  // The command here is "a) b", which holds its own ')', so the letter is taken after the last ')'
  // and is Z, not b. "9 (a)" has nothing after the ')' and gives nullopt.
  EXPECT_EQ(parse_stat_state("9 (a) b) Z 1 2"), 'Z');
  EXPECT_FALSE(parse_stat_state("9 (a)").has_value());
  EXPECT_FALSE(parse_stat_state("garbage").has_value());
  EXPECT_FALSE(parse_stat_state("").has_value());
  EXPECT_EQ(state_name('Z'), "zombie");
  EXPECT_EQ(state_name('?'), "unknown");
}

TEST(KxcProcessFacts, StatusFields) {
  // The Uid line lists real, effective, saved and a fourth id, so 1000 and 1001 land in the first
  // two. NSpid 4242 then 7 keeps the outermost pid first. CapEff and CapBnd are read as
  // hexadecimal.
  const status_fields f = parse_status(
      "Name:\tx\nUid:\t1000\t1001\t1000\t1000\nNSpid:\t4242\t7\nNoNewPrivs:\t1\n"
      "CapEff:\t0000000000080000\nCapBnd:\t000001ffffffffff\n");
  EXPECT_EQ(f.real_uid, 1000U);
  EXPECT_EQ(f.effective_uid, 1001U);
  EXPECT_EQ(f.namespace_pids, (std::vector<std::uint32_t>{4242, 7}));
  EXPECT_EQ(f.effective_capabilities, 0x80000U);
  EXPECT_EQ(f.bounding_capabilities, 0x1ffffffffffU);
  EXPECT_TRUE(f.no_new_privileges);

  // A uid that is not a number leaves real_uid empty without failing the whole parse.
  const status_fields empty = parse_status("Name:\tx\nUid:\tabc\n");
  EXPECT_FALSE(empty.real_uid.has_value());
  EXPECT_TRUE(empty.namespace_pids.empty());
  EXPECT_FALSE(empty.no_new_privileges);
}

TEST(KxcProcessFacts, LabelsSayWhatSetsAProcessApart) {
  process_facts self;
  self.exists = true;
  self.status.real_uid = 1000;
  self.status.namespace_pids = {500};

  process_facts zombie;
  zombie.pid = 4242;
  zombie.exists = true;
  zombie.state = 'Z';
  zombie.match = match_kind::comm;
  zombie.status.real_uid = 1001;
  // Two NSpid levels against self's one make it nested, and its last entry, 3, is the pid the
  // label shows. Uid 1001 against self's 1000 adds other_user.
  zombie.status.namespace_pids = {4242, 3};
  EXPECT_EQ(label_codes(zombie, self, true),
            (std::vector<std::string>{"by_comm", "zombie", "holds_log", "other_user",
                                      "nested_pid_namespace"}));
  const auto text = describe_labels(zombie, self, true);
  ASSERT_EQ(text.size(), 5U);
  EXPECT_EQ(text[3], "another user's (uid 1001)");
  EXPECT_EQ(text[4], "in another pid namespace (pid 3 inside it)");

  // Same user, same namespace depth: nothing but how it matched.
  process_facts plain;
  plain.exists = true;
  plain.state = 'S';
  plain.match = match_kind::command_line;
  plain.status.real_uid = 1000;
  plain.status.namespace_pids = {600};
  EXPECT_EQ(label_codes(plain, self, false), (std::vector<std::string>{"by_command_line"}));

  // A default process_facts has exists false and match none, so it is "gone"; with no uid or NSpid
  // it gets no other label.
  process_facts gone;
  EXPECT_EQ(label_codes(gone, self, false), (std::vector<std::string>{"gone"}));
}

TEST(KxcProcessFacts, ALongCommandLineIsTestedWholeButOnlyItsHeadIsKept) {
  // A launcher: the game's name in capitals only after a megabyte of other arguments.
  procfs::test_proc_tree tree;
  // 1 << 20 puts 1048576 'x' bytes before the game's name, far past the 4096-byte head. It still
  // matches and marks a launcher because each piece is tested as it is read. cmdline keeps only
  // the head, while cmdline_length counts every byte.
  const std::string cmdline = procfs::cat(
      {"C:\\windows\\cmd.exe\0/c\0"sv, std::string(1 << 20, 'x'), "\0Z:\\SOULFRAME.X64.EXE\0"sv});
  tree.write("77/cmdline", cmdline);
  tree.write("77/comm", "cmd.exe\n");
  tree.write("77/stat", "77 (cmd.exe) S 1 77 77 0");
  const process_facts facts = read_process_facts(tree.root(), 77);
  EXPECT_EQ(facts.cmdline, cmdline.substr(0, COMMAND_LINE_HEAD));
  EXPECT_EQ(facts.cmdline_length, cmdline.size());
  EXPECT_EQ(facts.match, match_kind::command_line);
  EXPECT_TRUE(facts.launcher);

  // Shown by its head, with the length of the whole.
  const std::string shown = command_line_for_people(facts);
  EXPECT_TRUE(shown.starts_with("C:\\windows\\cmd.exe /c xxx")) << shown;
  EXPECT_TRUE(shown.ends_with("... (" + std::to_string(cmdline.size()) + " bytes in all)"))
      << shown;
  json_writer json;
  json.begin_object();
  json_process_identity(json, facts, facts, false);
  json.end_object();
  const std::string text = json.finish();
  EXPECT_LT(text.size(), COMMAND_LINE_HEAD + 1000);
  EXPECT_TRUE(text.find(",\"command_line_length\":" + std::to_string(cmdline.size()) +
                        ",\"command_line_truncated\":true") != std::string::npos)
      << text.substr(text.size() - 200);

  // A short one is shown whole.
  tree.write("78/cmdline", std::string("soulframe.x64.exe\0-log\0", 23));
  const process_facts whole = read_process_facts(tree.root(), 78);
  EXPECT_EQ(whole.cmdline_length, 23U);
  EXPECT_EQ(command_line_for_people(whole), "soulframe.x64.exe -log");
}

}  // namespace
}  // namespace kx::kxc
