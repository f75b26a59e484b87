// kxc doctor against kxc_target and helpers without the capability.

#include <grp.h>
#include <gtest/gtest.h>

#include "tests/kxc_support.h"

namespace kx::tests {
namespace {

namespace fs = std::filesystem;

// --- doctor -----------------------------------------------------------------------------------

TEST(KxcDoctor, ATargetThatCanBeReadPasses) {
  target_options options;
  options.game_name = false;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const run_result r = kxc({"doctor", target.pid()});
  EXPECT_TRUE(contains(r.out, "[ok  ] process " + target.pid() + ": a test read of 8 bytes"))
      << describe(r);
  EXPECT_TRUE(contains(r.out, "ptrace_scope")) << r.out;
  if (::getuid() == 0) {
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "no problem found")) << r.out;
  }
}

TEST(KxcDoctor, AHelperWithoutTheCapabilityIsExplained) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is not installed";
  }
  const std::vector<std::string> without = {"setpriv", "--inh-caps=-sys_ptrace",
                                            "--bounding-set=-sys_ptrace", "--"};
  std::vector<std::string> probe = without;
  probe.emplace_back("true");
  if (!command_works(probe)) {
    GTEST_SKIP() << "cannot drop CAP_SYS_PTRACE from the bounding set here";
  }
  const run_result r = kxc({"doctor"}, without);
  EXPECT_TRUE(contains(r.out, "] it lacks CAP_SYS_PTRACE")) << describe(r);
  // Dropped from the bounding set, it cannot come back through a file capability: doctor calls
  // that a failure and does not advise setcap.
  EXPECT_TRUE(contains(r.out, "not in this session's bounding set")) << r.out;
  EXPECT_FALSE(contains(r.out, "fix: sudo setcap")) << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST(KxcDoctor, AGameOfAnotherUserIsExplained) {
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--"};
  // A build tree under a private home directory is out of nobody's reach.
  for (const std::string& program : {KXC, TARGET}) {
    std::vector<std::string> probe = as_nobody;
    probe.insert(probe.end(), {program, "--version"});
    if (!command_works(probe)) {
      GTEST_SKIP() << "uid 65534 cannot run " << program;
    }
  }
  // The game is root's; kxc and its helper run as nobody.
  const kxc_target game(target_options{});
  ASSERT_TRUE(game.ready());
  const run_result r = kxc({"doctor", game.pid()}, as_nobody);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, "[FAIL] process " + game.pid())) << r.out;
  EXPECT_TRUE(contains(r.out, "cause: it runs as another user, root (uid 0)")) << r.out;
  EXPECT_TRUE(contains(r.out, "fix: run the host application as the user who runs the game"))
      << r.out;

  // And from root's side the nobody-owned game is labelled.
  target_options theirs;
  theirs.with_log = false;
  theirs.wrapper = as_nobody;
  const kxc_target other(theirs);
  ASSERT_TRUE(other.ready());
  const run_result processes = kxc({"processes"});
  EXPECT_TRUE(contains(process_entry(processes.out, other.pid()), "another user's (uid 65534)"))
      << processes.out;
}

TEST(KxcDoctor, AProcessNamedThatIsMissingIsAFailure) {
  const run_result r = kxc({"doctor", "4194305"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, "[FAIL] process 4194305: no such process")) << r.out;
  EXPECT_FALSE(contains(r.out, "no problem found")) << r.out;
}

// Whether Yama keeps a helper without the capability from reading other processes here.
bool yama_restricts() {
  const std::string scope = read_file("/proc/sys/kernel/yama/ptrace_scope");
  return !scope.empty() && scope[0] != '0';
}

TEST(KxcDoctor, OtherUsersGamesAreNotTheUsersProblem) {
  if (const std::string why = cannot_run_as_nobody(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const kxc_target roots(target_options{});  // a game of root's
  ASSERT_TRUE(roots.ready());
  target_options mine_options;
  mine_options.wrapper = as_nobody();
  mine_options.with_log = false;
  const kxc_target mine(mine_options);  // and one of nobody's, who runs kxc
  ASSERT_TRUE(mine.ready());

  // Named, only that process is checked.
  const run_result named = kxc({"doctor", mine.pid()}, as_nobody());
  EXPECT_TRUE(contains(named.out, "[ok  ] process " + mine.pid() + ": a test read of 8 bytes"))
      << describe(named);
  EXPECT_FALSE(contains(named.out, "process " + roots.pid())) << named.out;
  if (!yama_restricts()) {
    EXPECT_EQ(named.status, 0) << named.out;
  }

  // Unnamed, root's game is mentioned but not held against the user.
  const run_result all = kxc({"doctor"}, as_nobody());
  EXPECT_TRUE(contains(all.out, "[info] process " + roots.pid() +
                                    ": another user's (root (uid 0)), so not yours to read"))
      << describe(all);
  EXPECT_FALSE(contains(all.out, "[FAIL] process " + roots.pid())) << all.out;
}

TEST(KxcDoctor, AHelperThatNobodyMayExecuteNeedsChmodNotAGroup) {
  const temp_dir dir("kxc-shared", 0755);
  const fs::path helper = dir.path() / "kx_linux_compat";
  fs::copy_file(HELPER, helper);
  fs::permissions(helper, static_cast<fs::perms>(0644));
  struct stat info = {};
  ASSERT_EQ(::stat(helper.c_str(), &info), 0);
  const group* g = ::getgrgid(info.st_gid);
  ASSERT_NE(g, nullptr);
  const std::string group_name = g->gr_name;

  const run_result r = kxc({"--helper", helper.string(), "doctor"});
  EXPECT_EQ(r.status, 1) << describe(r);
  // Groups by name.
  EXPECT_TRUE(contains(
      r.out, ", group " + group_name + " (gid " + std::to_string(info.st_gid) + "), mode 0644"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "[FAIL] you may not run it: nobody may execute it (mode 0644)"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "fix: sudo chmod 07")) << r.out;
  EXPECT_FALSE(contains(r.out, "usermod")) << r.out;
  EXPECT_FALSE(contains(r.out, "add your user")) << r.out;
}

// A copy of the helper that carries cap_sys_ptrace+ep, in a directory every user may enter.
struct capable_helper {
  temp_dir dir{"kxc-shared", 0755};  // every user may enter it
  fs::path path = dir.path() / "kx_linux_compat";
  bool ready = false;
  capable_helper() {
    fs::copy_file(HELPER, path);
    ready = command_works({"/usr/sbin/setcap", "cap_sys_ptrace+ep", path.string()});
  }
};

TEST(KxcDoctor, NoSetcapAdviceWhereTheKernelIgnoresTheCapability) {
  if (const std::string why = cannot_run_as_nobody(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const capable_helper helper;
  if (!helper.ready) {
    GTEST_SKIP() << "cannot give a file a capability here";
  }
  // An undumpable game of nobody's, whom kxc runs for under no_new_privs: the file's capability
  // does not reach the helper, and setcap would change nothing.
  target_options options;
  options.wrapper = as_nobody();
  options.with_log = false;  // nobody may not write in the test's directory
  options.undumpable = true;
  const kxc_target game(options);
  ASSERT_TRUE(game.ready());
  const run_result r =
      kxc({"--helper", helper.path.string(), "doctor", game.pid()}, as_nobody({"--no-new-privs"}));
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, "[ok  ] carries the file capability cap_sys_ptrace+ep")) << r.out;
  EXPECT_TRUE(contains(r.out, "[FAIL] kxc runs with no_new_privs set")) << r.out;
  EXPECT_TRUE(contains(r.out, "fix: run kxc, or the host application, outside that sandbox"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "] it lacks CAP_SYS_PTRACE")) << r.out;
  EXPECT_FALSE(contains(r.out, "fix: sudo setcap")) << r.out;
}

TEST(KxcDoctor, AnUndumpableGameSaysWhyItsPrefixAndLogAreMissing) {
  if (const std::string why = cannot_run_as_nobody(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // nobody's undumpable game, and kxc and its helper run by nobody with CAP_SYS_PTRACE, as a
  // file capability would give it.
  target_options options;
  options.wrapper = as_nobody();
  options.with_log = false;  // nobody may not write in the test's directory
  options.undumpable = true;
  const kxc_target game(options);
  ASSERT_TRUE(game.ready());
  const std::vector<std::string> capable =
      as_nobody({"--inh-caps=+sys_ptrace", "--ambient-caps=+sys_ptrace"});
  const run_result probe = kxc({"status"}, capable);
  if (!contains(probe.out, "the helper holds CAP_SYS_PTRACE")) {
    GTEST_SKIP() << "cannot hand CAP_SYS_PTRACE to another user here";
  }
  const std::string block = status_block(probe.out, game.pid());
  const std::string refused = "(unknown: its environment may not be read (EACCES";
  EXPECT_TRUE(contains(block, "  prefix  (unknown: its environment may not be read (EACCES"))
      << probe.out;
  EXPECT_TRUE(contains(block, "  log     (unknown: its open files may not be read (EACCES"))
      << probe.out;
  EXPECT_TRUE(contains(block, "it is not dumpable")) << block;

  // Whether the helper may read the memory or not, doctor names the cause.
  const run_result r = kxc({"doctor", game.pid()}, capable);
  EXPECT_TRUE(contains(r.out, "not dumpable")) << describe(r);
  EXPECT_TRUE(contains(r.out, "[warn] process " + game.pid() +
                                  ": its Wine prefix and log file cannot be learned") ||
              contains(r.out, "[FAIL] process " + game.pid()))
      << r.out;
}

}  // namespace
}  // namespace kx::tests
