// kxc prefix, log, processes and status against kxc_target.

#include <gtest/gtest.h>

#include "tests/kxc_support.h"

namespace kx::tests {
namespace {

namespace fs = std::filesystem;

// --- discovery commands -----------------------------------------------------------------------

TEST(KxcDiscovery, PrefixAndLogOfAGameProcess) {
  const kxc_target game(target_options{});
  ASSERT_TRUE(game.ready());
  const run_result prefix = kxc({"prefix", game.pid()});
  EXPECT_EQ(prefix.status, 0) << describe(prefix);
  EXPECT_EQ(prefix.out, game.prefix() + "\n");
  const run_result log = kxc({"log", game.pid()});
  EXPECT_EQ(log.status, 0) << describe(log);
  EXPECT_EQ(log.out, game.log() + "\n");

  const run_result json = kxc({"prefix", game.pid(), "--json"});
  EXPECT_EQ(json.out, "{\"pid\":" + game.pid() + ",\"prefix\":\"" + game.prefix() + "\"}\n");
}

TEST(KxcDiscovery, MissingPrefixAndLogAreStatusOneOrNull) {
  target_options options;
  options.with_log = false;
  options.with_prefix = false;
  const kxc_target plain(options);
  ASSERT_TRUE(plain.ready());
  for (const std::string command : {"prefix", "log"}) {
    SCOPED_TRACE(command);
    const run_result text = kxc({command, plain.pid()});
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(is_one_line_error(text));
    const run_result json = kxc({command, plain.pid(), "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"pid\":" + plain.pid() + ",\"" + command + "\":null}\n");
  }
}

TEST(KxcDiscovery, ProcessesAreFoundAndLabelled) {
  target_options game_options;
  game_options.zombie = true;
  const kxc_target game(game_options);
  ASSERT_TRUE(game.ready());
  ASSERT_EQ(wait_for_state(game.zombie(), 'Z'), 'Z');
  target_options launcher_options;
  launcher_options.game_name = false;
  launcher_options.with_log = false;
  launcher_options.argv0_and_extra = {"C:\\windows\\system32\\cmd.exe", "/c",
                                      "Z:\\games\\SoulFrame.x64.exe"};
  const kxc_target launcher(launcher_options);
  ASSERT_TRUE(launcher.ready());

  const run_result text = kxc({"processes"});
  ASSERT_EQ(text.status, 0) << describe(text);
  const std::string game_entry = process_entry(text.out, game.pid());
  EXPECT_TRUE(contains(game_entry, "soulframe.x64.exe --log")) << text.out;
  EXPECT_TRUE(contains(game_entry, "matched by command line")) << game_entry;
  EXPECT_TRUE(contains(game_entry, "holds the log")) << game_entry;
  EXPECT_FALSE(contains(game_entry, "zombie (")) << game_entry;
  // The unreaped child keeps only its process name.
  const std::string zombie_entry = process_entry(text.out, game.zombie());
  EXPECT_TRUE(contains(zombie_entry, "zombie (exited, not yet reaped)")) << text.out;
  EXPECT_TRUE(contains(zombie_entry, "matched by process name")) << zombie_entry;
  EXPECT_TRUE(contains(zombie_entry, "[soulframe.x64.e]")) << zombie_entry;
  const std::string launcher_entry = process_entry(text.out, launcher.pid());
  EXPECT_TRUE(contains(launcher_entry, "launcher")) << text.out;
  EXPECT_FALSE(contains(launcher_entry, "holds the log")) << launcher_entry;
  EXPECT_TRUE(contains(text.out, " processes examined\n"));

  const run_result json = kxc({"processes", "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "{\"pid\":" + game.pid() + ",\"state\":")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"labels\":[\"by_comm\",\"zombie\"]")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"log\":\"" + game.log() + "\"")) << json.out;
}

TEST(KxcDiscovery, StatusShowsEachGameWithPrefixLogRegionsAndARead) {
  target_options options;
  options.regions = 2;
  const kxc_target game(options);
  ASSERT_TRUE(game.ready());

  const run_result text = kxc({"status"});
  ASSERT_EQ(text.status, 0) << describe(text);
  EXPECT_TRUE(text.out.starts_with("helper    ")) << text.out;
  EXPECT_TRUE(contains(text.out, "protocol version 2\n"));
  const std::string block = status_block(text.out, game.pid());
  ASSERT_FALSE(block.empty()) << text.out;
  EXPECT_TRUE(contains(block, "  prefix  " + game.prefix() + "\n")) << block;
  EXPECT_TRUE(contains(block, "  log     " + game.log() + "\n")) << block;
  EXPECT_TRUE(contains(block, "matched by command line, holds the log")) << block;
  EXPECT_TRUE(contains(block, "  read    8 bytes at 0x")) << block;
  EXPECT_TRUE(contains(block, ": ok\n")) << block;
  EXPECT_FALSE(contains(text.out, "no game process is running"));

  const run_result json = kxc({"status", "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"pid\":" + game.pid() + ",")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"prefix\":\"" + game.prefix() + "\"")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"self_check\":null")) << json.out;
}

TEST(KxcDiscovery, StatusWithoutAGameStillShowsTheHelperWorking) {
  // A pid namespace of its own is the only place where no test elsewhere runs a game.
  if (!command_works({"unshare", "--pid", "--fork", "--mount-proc", "true"})) {
    GTEST_SKIP() << "cannot make a pid namespace here";
  }
  const std::vector<std::string> alone = {"unshare", "--pid", "--fork", "--mount-proc"};
  const run_result text = kxc({"status"}, alone);
  ASSERT_EQ(text.status, 0) << describe(text);
  EXPECT_TRUE(contains(text.out, "search    no game process is running (")) << text.out;
  EXPECT_TRUE(contains(text.out, "The helper works: a check on its own process")) << text.out;
  EXPECT_TRUE(contains(text.out, "  read    8 bytes at 0x")) << text.out;

  const run_result json = kxc({"status", "--json"}, alone);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"games\":[],\"self_check\":{\"pid\":")) << json.out;
}

}  // namespace
}  // namespace kx::tests
