/*
 * Tests for child_process: each one starts a shell with chosen arguments, environment or standard
 * descriptors and checks what it prints or how it ends. One test checks that a failed exec comes
 * back as spawn_failed with its errno, not as an exit status. Two check finish(): one reaps a
 * child that leaves, and one kills a child that outlasts its grace.
 */
#include "client/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kx::client {
namespace {

// Reads until read() returns 0 or fails, so it returns only once every writer of the child's
// output has closed it, which is normally when the child exits.
std::string read_all(const base::unique_fd& fd) {
  std::string text;
  char chunk[256];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(ChildProcess, RunsTheProgramWithTheArgumentsAndEnvironmentGiven) {
  child_options options;
  options.program = "/bin/sh";
  // argv[0] is "renamed" while the program run is /bin/sh, so $0 prints "renamed". The expected
  // "no-home" shows that the given environment replaces the parent's whole, which leaves HOME
  // unset.
  options.argv = {"renamed", "-c", "echo \"$0 $FOO ${HOME:-no-home}\"; exit 3"};
  options.environment = std::vector<std::string>{"FOO=bar"};
  auto child = child_process::start(options);
  ASSERT_TRUE(child.has_value()) << describe(child.error());
  EXPECT_EQ(read_all(child->output()), "renamed bar no-home\n");
  const exit_status status = child->wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 3);
}

TEST(ChildProcess, StandardDescriptorsAreWhatWasAskedFor) {
  child_options options;
  // /proc/$$/fd/2 exists only if the shell has a descriptor 2, so this prints "closed" when
  // standard error was not set up at all.
  options.argv = {
      "sh", "-c",
      "read line; echo \"in:$line\"; test -e /proc/$$/fd/2 && echo open || echo closed"};
  options.in = stdio_setup::dev_null();
  options.err = stdio_setup::closed();
  auto child = child_process::start(options);
  ASSERT_TRUE(child.has_value()) << describe(child.error());
  // With standard input taken from /dev/null, there is no pipe to the child, so the parent holds
  // no input descriptor.
  EXPECT_FALSE(child->input().is_open());
  // Nothing to read from /dev/null, and no standard error at all.
  EXPECT_EQ(read_all(child->output()), "in:\nclosed\n");
  EXPECT_TRUE(child->wait().exited);
}

TEST(ChildProcess, NoOtherDescriptorOfTheParentReachesTheChild) {
  // Opened without close-on-exec, as a careless host might.
  const base::unique_fd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.is_open());
  child_options options;
  // $$ is the shell's own pid. test -e exits with 1 when the parent's descriptor number is not
  // open in the child, and that is the status the test expects.
  options.argv = {"sh", "-c", "test -e /proc/$$/fd/" + std::to_string(inheritable.get())};
  auto child = child_process::start(options);
  ASSERT_TRUE(child.has_value()) << describe(child.error());
  const exit_status status = child->wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
}

TEST(ChildProcess, AFailedExecIsASpawnFailureNotAnExitStatus) {
  child_options options;
  options.argv = {"/nonexistent/program"};
  const auto child = child_process::start(options);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().what, client_error::kind::spawn_failed);
  // The errno of the failed exec in the child reaches the parent as the error's number.
  EXPECT_EQ(child.error().number, ENOENT);
  EXPECT_NE(child.error().message.find("/nonexistent/program"), std::string::npos);
}

TEST(ChildProcess, FinishReapsAChildThatLeavesWhenItsInputCloses) {
  child_options options;
  // cat reads until its input reaches end of file. The expected exit code 7 shows that finish()
  // ends the child's input before it waits.
  options.argv = {"sh", "-c", "cat >/dev/null; exit 7"};
  auto child = child_process::start(options);
  ASSERT_TRUE(child.has_value()) << describe(child.error());
  const exit_status status = child->finish(std::chrono::seconds(30));
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 7);
  EXPECT_TRUE(child->reaped());
}

TEST(ChildProcess, FinishKillsAChildThatDoesNotLeave) {
  child_options options;
  // The shell ignores SIGPIPE and SIGHUP and then becomes a 60-second sleep, which outlasts the 50
  // ms grace, so finish() must end it with SIGKILL.
  options.argv = {"sh", "-c", "trap '' PIPE HUP; exec sleep 60"};
  auto child = child_process::start(options);
  ASSERT_TRUE(child.has_value());
  const exit_status status = child->finish(std::chrono::milliseconds(50));
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_TRUE(child->reaped());
}

}  // namespace
}  // namespace kx::client
