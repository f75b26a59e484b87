// kxc doctor against kxc_target and helpers without the capability.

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
  EXPECT_TRUE(contains(r.out, "[warn] it lacks CAP_SYS_PTRACE")) << describe(r);
  EXPECT_TRUE(contains(r.out, "fix: sudo setcap cap_sys_ptrace+ep")) << r.out;
  if (::getuid() == 0) {
    // Only root could drop it from the bounding set; doctor calls that a failure, since no
    // file capability can help then.
    EXPECT_TRUE(contains(r.out, "not in this session's bounding set")) << r.out;
    EXPECT_EQ(r.status, 1);
  }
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
  EXPECT_TRUE(contains(r.out, "belongs to uid 0, not to you (uid 65534)")) << r.out;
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

}  // namespace
}  // namespace kx::tests
