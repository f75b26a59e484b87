// kxc prefix, log, processes and status against kxc_target.

#include <gtest/gtest.h>

#include "tests/kxc_support.h"

namespace kx::tests {
namespace {

namespace fs = std::filesystem;

// --- discovery commands -----------------------------------------------------------------------

TEST(KxcDiscovery, PrefixAndLogOfAGameProcess) {
  // A game started with default options; the checks below rely on it having a prefix and a log
  // that kxc can report.
  const kxc_target game(target_options{});
  ASSERT_TRUE(game.ready());
  const run_result prefix = kxc({"prefix", game.pid()});
  EXPECT_EQ(prefix.status, 0) << describe(prefix);
  // Text output is exactly the value plus a newline.
  EXPECT_EQ(prefix.out, game.prefix() + "\n");
  const run_result log = kxc({"log", game.pid()});
  EXPECT_EQ(log.status, 0) << describe(log);
  EXPECT_EQ(log.out, game.log() + "\n");

  // With --json the whole line is fixed: the pid, the prefix as a string, and "missing":null
  // because nothing is missing.
  const run_result json = kxc({"prefix", game.pid(), "--json"});
  EXPECT_EQ(json.out,
            "{\"pid\":" + game.pid() + ",\"prefix\":\"" + game.prefix() + "\",\"missing\":null}\n");
}

TEST(KxcDiscovery, MissingPrefixAndLogSayWhy) {
  target_options options;
  options.with_log = false;
  options.with_prefix = false;
  // zombie asks for a child that exits without being reaped. wait_for_state then waits until its
  // state reads Z, so the zombie case never runs against a live process.
  options.zombie = true;
  const kxc_target plain(options);
  ASSERT_TRUE(plain.ready());
  ASSERT_EQ(wait_for_state(plain.zombie(), 'Z'), 'Z');
  const kxc_target root_game(target_options{});  // another user's, for nobody
  ASSERT_TRUE(root_game.ready());
  // This is empty when the test can run kxc as nobody; otherwise it holds the reason. It decides
  // both whether the other user's case is added and whether the test skips at the end.
  const std::string nobody_problem = cannot_run_as_nobody();

  struct example {
    std::string name;
    std::string pid;
    std::vector<std::string> wrapper;
    std::string reason;
    std::string prefix_says;
    std::string log_says;
  };
  // Each case gives the pid to ask about, a wrapper to run kxc under, the reason code expected in
  // the JSON and the text each command must report.
  std::vector<example> examples = {
      {"no such process",
       "4194305",
       {},
       "no_such_process",
       "no process 4194305",
       "no process 4194305"},
      {"neither set nor open",
       plain.pid(),
       {},
       "not_found",
       "process " + plain.pid() + " has no WINEPREFIX in its environment",
       "process " + plain.pid() +
           " holds no log file open (no open file whose name ends in EE.log"},
      {"a zombie",
       plain.zombie(),
       {},
       "exited",
       "process " + plain.zombie() + " has exited (a zombie, not yet reaped)",
       "process " + plain.zombie() + " has exited (a zombie, not yet reaped)"},
  };
  // This case is added only when kxc can run as nobody, so that root_game belongs to another user
  // and reading its environment and open files fails with EACCES.
  if (nobody_problem.empty()) {
    examples.push_back(
        {"another user's", root_game.pid(), as_nobody(), "not_permitted",
         "may not inspect process " + root_game.pid() + ": its environment cannot be read (EACCES",
         "may not inspect process " + root_game.pid() + ": its open files cannot be read (EACCES"});
  }
  for (const example& e : examples) {
    for (const std::string command : {"prefix", "log"}) {
      SCOPED_TRACE(e.name + ", " + command);
      // Both commands fail for every case, with status 1 and one line that names the cause.
      const run_result text = kxc({command, e.pid}, e.wrapper);
      EXPECT_EQ(text.status, 1);
      EXPECT_TRUE(is_one_line_error(text));
      EXPECT_TRUE(contains(text.err, command == "prefix" ? e.prefix_says : e.log_says)) << text.err;
      // The same answer for scripts, with the same status.
      const run_result json = kxc({command, e.pid, "--json"}, e.wrapper);
      EXPECT_EQ(json.status, 1);
      EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
      // The key named after the command is null, and missing carries the reason. For example, the
      // zombie under prefix must give "prefix":null,"missing":{"reason":"exited".
      EXPECT_TRUE(contains(json.out,
                           "\"" + command + "\":null,\"missing\":{\"reason\":\"" + e.reason + "\""))
          << json.out;
    }
  }
  // The skip comes after the loop, so the cases that need no other user are still checked.
  if (!nobody_problem.empty()) {
    GTEST_SKIP() << "not checked for another user's process: " << nobody_problem;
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
  // The launcher lacks the game's name and mentions the game's executable only as an argument. It
  // must be labelled a launcher and must not hold the log.
  launcher_options.argv0_and_extra = {"C:\\windows\\system32\\cmd.exe", "/c",
                                      "Z:\\games\\SoulFrame.x64.exe"};
  const kxc_target launcher(launcher_options);
  ASSERT_TRUE(launcher.ready());

  const run_result text = kxc({"processes"});
  ASSERT_EQ(text.status, 0) << describe(text);
  // process_entry picks out one pid's entry from the listing, so each check below looks only at
  // that process.
  const std::string game_entry = process_entry(text.out, game.pid());
  EXPECT_TRUE(contains(game_entry, "soulframe.x64.exe --log")) << text.out;
  EXPECT_TRUE(contains(game_entry, "matched by command line")) << game_entry;
  EXPECT_TRUE(contains(game_entry, "holds the log")) << game_entry;
  EXPECT_FALSE(contains(game_entry, "zombie (")) << game_entry;
  // The unreaped child keeps only its process name.
  const std::string zombie_entry = process_entry(text.out, game.zombie());
  EXPECT_TRUE(contains(zombie_entry, "zombie (exited, not yet reaped)")) << text.out;
  EXPECT_TRUE(contains(zombie_entry, "matched by process name")) << zombie_entry;
  // The kernel cuts a process name to 15 characters. soulframe.x64.exe has 17, so the zombie shows
  // as soulframe.x64.e.
  EXPECT_TRUE(contains(zombie_entry, "[soulframe.x64.e]")) << zombie_entry;
  const std::string launcher_entry = process_entry(text.out, launcher.pid());
  EXPECT_TRUE(contains(launcher_entry, "launcher")) << text.out;
  EXPECT_FALSE(contains(launcher_entry, "holds the log")) << launcher_entry;
  EXPECT_TRUE(contains(text.out, " processes examined"));

  const run_result json = kxc({"processes", "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "{\"pid\":" + game.pid() + ",\"state\":")) << json.out;
  // In JSON, the zombie's labels carry the same two facts as the text: found by process name, and
  // a zombie.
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
  // status_block cuts out the part of the status output that belongs to this pid; an empty block
  // means the game was not listed.
  const std::string block = status_block(text.out, game.pid());
  ASSERT_FALSE(block.empty()) << text.out;
  EXPECT_TRUE(contains(block, "  prefix  " + game.prefix() + "\n")) << block;
  EXPECT_TRUE(contains(block, "  log     " + game.log() + "\n")) << block;
  EXPECT_TRUE(contains(block, "matched by command line, holds the log")) << block;
  // Status reads 8 bytes from the game as a check, and the block must report the address followed
  // by ok.
  EXPECT_TRUE(contains(block, "  read    8 bytes at 0x")) << block;
  EXPECT_TRUE(contains(block, ": ok\n")) << block;
  EXPECT_FALSE(contains(text.out, "no game process is running"));

  const run_result json = kxc({"status", "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"pid\":" + game.pid() + ",")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"prefix\":\"" + game.prefix() + "\"")) << json.out;
  // With a game found, no self-check runs, so self_check is null. In the next test, with no game,
  // it is an object.
  EXPECT_TRUE(contains(json.out, "\"self_check\":null")) << json.out;
}

TEST(KxcDiscovery, StatusWithoutAGameStillShowsTheHelperWorking) {
  // A pid namespace of its own is the only place where no test elsewhere runs a game.
  if (!command_works({"unshare", "--pid", "--fork", "--mount-proc", "true"})) {
    GTEST_SKIP() << "cannot make a pid namespace here";
  }
  const std::vector<std::string> alone = {"unshare", "--pid", "--fork", "--mount-proc"};
  // Nothing found is status 1, as for every command, though the helper itself works.
  const run_result text = kxc({"status"}, alone);
  ASSERT_EQ(text.status, 1) << describe(text);
  EXPECT_TRUE(contains(text.out, "search    no game process is running (")) << text.out;
  // With no game, status checks the helper on its own process instead and still shows an 8-byte
  // read.
  EXPECT_TRUE(contains(text.out, "The helper works: a check on its own process")) << text.out;
  EXPECT_TRUE(contains(text.out, "  read    8 bytes at 0x")) << text.out;

  const run_result json = kxc({"status", "--json"}, alone);
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"games\":[],\"self_check\":{\"pid\":")) << json.out;

  const run_result processes = kxc({"processes"}, alone);
  EXPECT_EQ(processes.status, 1) << describe(processes);
  EXPECT_TRUE(processes.out.starts_with("no game process is running (")) << processes.out;
}

// Games found, but none of them read, is "could not read all of it": status 1, as doctor's.
TEST(KxcDiscovery, StatusFailsWhenNoGameFoundCanBeRead) {
  if (const std::string why = cannot_run_as_nobody(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (!command_works({"unshare", "--pid", "--fork", "--mount-proc", "true"})) {
    GTEST_SKIP() << "cannot make a pid namespace here";
  }
  // Mode 0755 lets nobody reach the game's symlink in this directory.
  const temp_dir scratch("kxc-unread", 0755);
  const fs::path& dir = scratch.path();
  // The game is started through a symlink that carries the game's executable name, so its process
  // name is the one kxc looks for.
  fs::create_symlink(TARGET, dir / "soulframe.x64.exe");
  // In a pid namespace of its own, so that no other game counts; kxc runs as nobody.
  const std::string script = R"sh(
    dir=$1; kxc=$2; shift 2
    game=$(echo "$dir"/*.exe)  # the game's name stays out of this shell's command line
    nobody="setpriv --reuid=65534 --regid=65534 --clear-groups --"
    i=0
    for whose in "$@"; do
      case $whose in
        root) sleep 600 | "$game" > "$dir/out.$i" & ;;
        nobody) sleep 600 | $nobody "$game" > "$dir/out.$i" & ;;
        nobody-undumpable) sleep 600 | $nobody "$game" --undumpable > "$dir/out.$i" & ;;
      esac
      i=$((i + 1))
    done
    until [ "$(cat "$dir"/out.* | grep -c ready)" -eq $# ]; do sleep 0.05; done
    $nobody "$kxc" status; echo "status $?")sh";
  struct example {
    std::vector<std::string> games;
    std::string_view status;
  };
  // Each word starts one game. Root's game may not be read by nobody, and nobody's undumpable game
  // cannot be read either, so each alone gives status 1. One readable game of nobody's beside
  // root's gives 0.
  const example examples[] = {
      {{"root"}, "status 1\n"},
      {{"nobody-undumpable"}, "status 1\n"},
      {{"root", "nobody"}, "status 0\n"},
  };
  for (const example& e : examples) {
    std::string games;
    for (const std::string& game : e.games) {
      games += game + " ";
    }
    SCOPED_TRACE(games);
    // Output files from the previous case are removed, because the script counts ready lines
    // across every out.* file.
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("out.")) {
        fs::remove(entry.path());
      }
    }
    // sh -c takes "sh" as $0, then the directory and kxc, which the script shifts away so the game
    // words remain in "$@". Each game reads from sleep 600, so its standard input stays open, and
    // the script waits until every out file says ready.
    std::vector<std::string> argv = {"unshare", "--pid", "--fork", "--mount-proc", "sh",
                                     "-c",      script,  "sh",     dir.string(),   KXC};
    argv.insert(argv.end(), e.games.begin(), e.games.end());
    const run_result r = run(argv);
    EXPECT_TRUE(r.out.ends_with(e.status)) << describe(r);
    // The search line counts every game found, whether it could be read or not.
    EXPECT_TRUE(contains(r.out, "search    " + std::to_string(e.games.size()) + " game process"))
        << r.out;
  }
}

TEST(KxcDiscovery, GamesBeyondTheHelpersLimitAreNamed) {
  // In a pid namespace of its own, so that no other test's game counts, 17 games: one more than
  // the helper reports.
  if (!command_works({"unshare", "--pid", "--fork", "--mount-proc", "true"})) {
    GTEST_SKIP() << "cannot make a pid namespace here";
  }
  const temp_dir scratch("kxc-games");
  const fs::path& dir = scratch.path();
  fs::create_symlink(TARGET, dir / "soulframe.x64.exe");
  // The 17 games start in the background, each reading from sleep 600 so it stays up. The script
  // waits for 17 ready lines, then prints processes in JSON and in text, and the first 3 lines of
  // status.
  const std::string script = R"sh(
    dir=$1; kxc=$2; i=0
    game=$(echo "$dir"/*.exe)  # the game's name stays out of this shell's command line
    while [ $i -lt 17 ]; do
      sleep 600 | "$game" > "$dir/out.$i" & i=$((i + 1))
    done
    until [ "$(cat "$dir"/out.* | grep -c ready)" -eq 17 ]; do sleep 0.05; done
    "$kxc" processes --json; echo "status $?"
    "$kxc" processes; echo "status $?"
    "$kxc" status > "$dir/status"; echo "status $?"; head -n 3 "$dir/status")sh";
  const run_result r = run(
      {"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", script, "sh", dir.string(), KXC});
  // r.status is that of the script's last command, head. kxc's own statuses are the echoed "status
  // N" lines, checked at the end.
  ASSERT_EQ(r.status, 0) << describe(r);

  std::istringstream lines(r.out);
  std::string json;
  // The JSON listing is the first line of output.
  std::getline(lines, json);
  EXPECT_TRUE(json_checker::is_valid(json)) << json;
  // 16 reported, the 17th named.
  std::size_t reported = 0;
  // Counts the entries that begin with {"pid":, one for each reported process.
  for (auto at = json.find("{\"pid\":"); at != std::string::npos;
       at = json.find("{\"pid\":", at + 1)) {
    ++reported;
  }
  EXPECT_EQ(reported, 16U) << json;
  EXPECT_TRUE(contains(json, "\"limit\":16,\"limit_reached\":true,\"unreported_pids\":[")) << json;
  // 19 is the length of "unreported_pids":[ so the substring starts just after the bracket and is
  // cut at the closing one.
  const std::string after = json.substr(json.find("\"unreported_pids\":[") + 19);
  const std::string unreported = after.substr(0, after.find(']'));
  EXPECT_FALSE(unreported.empty()) << json;
  // No comma means exactly one pid is listed: the one game past the limit of 16.
  EXPECT_EQ(unreported.find(','), std::string::npos) << "not one pid: " << unreported;
  EXPECT_TRUE(contains(r.out,
                       " processes examined; the helper reports at most 16, and 1 more is "
                       "running: "))
      << r.out;
  EXPECT_TRUE(contains(r.out, "search    16 game processes among ")) << r.out;
  // At least one echoed status is 0 and none is 1, although the limit was reached.
  EXPECT_TRUE(contains(r.out, "status 0\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "status 1\n")) << r.out;
}

}  // namespace
}  // namespace kx::tests
