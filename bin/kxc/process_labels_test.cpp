/*
 * Checks the labelling functions against hand-built process_facts and a fake /proc tree. It covers
 * state names, the order of label codes and their texts, and how a command line read far past the
 * kept head is shown and written as JSON. Reading goes through procfs::read_process_facts, so the
 * head limit is procfs::COMMAND_LINE_HEAD.
 */
#include "bin/kxc/process_labels.h"

#include <gtest/gtest.h>

#include <string>

#include "bin/kxc/json.h"
#include "procfs/test_proc_tree.h"

namespace kx::kxc {
namespace {

using namespace std::string_view_literals;

TEST(KxcProcessFacts, StateNames) {
  EXPECT_EQ(state_name('Z'), "zombie");
  EXPECT_EQ(state_name('?'), "unknown");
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
  zombie.status.namespace_pids = {4242, 3};
  // Codes come in a fixed order: how it matched, then zombie, holds_log, other_user and
  // nested_pid_namespace. Texts 3 and 4 follow that same order.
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
  // NSpid {600} has one level, like self's {500}. Different pids at the same depth are not nested.
  EXPECT_EQ(label_codes(plain, self, false), (std::vector<std::string>{"by_command_line"}));

  process_facts gone;
  EXPECT_EQ(label_codes(gone, self, false), (std::vector<std::string>{"gone"}));
}

TEST(KxcProcessFacts, ALongCommandLineIsTestedWholeButOnlyItsHeadIsKept) {
  // A launcher: the game's name in capitals only after a megabyte of other arguments.
  procfs::test_proc_tree tree;
  const std::string cmdline = procfs::cat(
      {"C:\\windows\\cmd.exe\0/c\0"sv, std::string(1 << 20, 'x'), "\0Z:\\SOULFRAME.X64.EXE\0"sv});
  tree.write("77/cmdline", cmdline);
  tree.write("77/comm", "cmd.exe\n");
  tree.write("77/stat", "77 (cmd.exe) S 1 77 77 0");
  const process_facts facts = procfs::read_process_facts(tree.root(), 77);
  EXPECT_EQ(facts.cmdline, cmdline.substr(0, procfs::COMMAND_LINE_HEAD));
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
  // The JSON holds only the 4096-byte head, so it stays under head plus 1000 bytes despite a 1 MiB
  // command line. It reports the whole length with command_line_truncated true.
  EXPECT_LT(text.size(), procfs::COMMAND_LINE_HEAD + 1000);
  EXPECT_TRUE(text.find(",\"command_line_length\":" + std::to_string(cmdline.size()) +
                        ",\"command_line_truncated\":true") != std::string::npos)
      << text.substr(text.size() - 200);

  // A short one is shown whole.
  tree.write("78/cmdline", std::string("soulframe.x64.exe\0-log\0", 23));
  const process_facts whole = procfs::read_process_facts(tree.root(), 78);
  EXPECT_EQ(whole.cmdline_length, 23U);
  // 23 bytes are read whole; the expected text joins the arguments with a space and has no
  // trailing space from the final 0.
  EXPECT_EQ(command_line_for_people(whole), "soulframe.x64.exe -log");
}

}  // namespace
}  // namespace kx::kxc
