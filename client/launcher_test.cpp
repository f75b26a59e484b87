/*
 * Tests the code that starts the helper, possibly from inside a Flatpak sandbox. It covers parsing
 * the sandbox's description, mapping /app paths to host paths, detecting a sandbox, searching for
 * the helper beside the client library, planning a launch, and classifying a launcher's failure by
 * exit status and error text. Tests with fixed inputs use plain TEST. Tests that touch the file
 * system use LauncherTest, which creates a fresh temporary directory before each test and removes
 * it afterwards; make_file builds the trees under it.
 */
#include "client/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kx::client {
namespace {

namespace fs = std::filesystem;

// What a sandbox's description looks like, shortened.
constexpr const char* FLATPAK_INFO_TEXT =
    "[Application]\n"
    "name=org.example.Host\n"
    "runtime=runtime/org.freedesktop.Platform/x86_64/23.08\n"
    "\n"
    "[Instance]\n"
    "instance-id=1234567890\n"
    "app-path = /var/lib/flatpak/app/org.example.Host/x86_64/stable/abc/files\n"
    "arch=x86_64\n";

// The app-path value of FLATPAK_INFO_TEXT with the spaces around '=' dropped; the parse test
// expects exactly this, so the value must be trimmed.
constexpr const char* APP_PATH = "/var/lib/flatpak/app/org.example.Host/x86_64/stable/abc/files";

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed and then
    // holds the created directory's name.
    std::string pattern = (fs::temp_directory_path() / "kx-launcher-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Creates the file `relative` under the root, with its directories, and returns its path.
  std::string make_file(const fs::path& relative, const std::string& text = "") {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(path) << text;
    return path.string();
  }
  fs::path root_;
};

// Only [Application] name and [Instance] app-path are read. Values are trimmed and a trailing "\r"
// is dropped. Lines without '=', empty keys, comments and keys in other groups leave the fields
// empty. A last line without a newline still counts.
TEST(FlatpakInfo, TheAppAndWhereItLiesOnTheHost) {
  struct {
    const char* name;
    const char* text;
    const char* app_id;
    const char* app_path;
  } cases[] = {
      {"a sandbox's description", FLATPAK_INFO_TEXT, "org.example.Host", APP_PATH},
      {"empty", "", "", ""},
      {"keys of other groups are not taken",
       "[Runtime]\nname=org.other\n[Instance]\nruntime-path=/r\n# app-path=/commented\n", "", ""},
      {"no line break at the end", "[Instance]\napp-path=/a/files", "", "/a/files"},
      {"carriage returns and blank names", "[Application]\r\nname= org.x \r\n=v\r\nnoequals\r\n",
       "org.x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const flatpak_sandbox sandbox = parse_flatpak_info(c.text);
    EXPECT_EQ(sandbox.app_id, c.app_id);
    EXPECT_EQ(sandbox.app_path, c.app_path);
  }
}

// Only a leading "/app" that is a whole path component is replaced: "/app/bin/x" becomes
// "/host/files/bin/x", but "/apps/..." and the relative "app/..." pass through unchanged.
TEST(FlatpakInfo, OnlyPathsUnderAppMoveToTheHost) {
  const flatpak_sandbox sandbox{"org.example.Host", "/host/files"};
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/app/bin/kx_linux_compat", "/host/files/bin/kx_linux_compat"},
      {"/app", "/host/files"},
      {"/apps/bin/kx_linux_compat", "/apps/bin/kx_linux_compat"},
      {"/usr/bin/kx_linux_compat", "/usr/bin/kx_linux_compat"},
      {"app/bin/kx_linux_compat", "app/bin/kx_linux_compat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(host_path(sandbox, c.in), c.out);
  }
  // Without the host's path nothing can be translated.
  EXPECT_EQ(host_path(flatpak_sandbox{"org.example.Host", ""}, "/app/bin/x"), "/app/bin/x");
}

// A sandbox is detected only when the file exists; a missing file, or a missing parent directory,
// gives nullopt.
TEST_F(LauncherTest, TheSandboxIsTheFilesPresence) {
  EXPECT_FALSE(detect_flatpak((root_ / "absent").string()).has_value());
  EXPECT_FALSE(detect_flatpak((root_ / "absent" / "below").string()).has_value());
  const auto sandbox = detect_flatpak(make_file(".flatpak-info", FLATPAK_INFO_TEXT));
  ASSERT_TRUE(sandbox.has_value());
  EXPECT_EQ(sandbox->app_path, APP_PATH);
  // Root ignores permission bits, so chmod 0 cannot make the file unreadable and the case is
  // skipped.
  if (::geteuid() != 0) {
    // Unreadable, it still marks a sandbox (root reads it anyway).
    const std::string locked = make_file("locked-info", FLATPAK_INFO_TEXT);
    ::chmod(locked.c_str(), 0);
    EXPECT_TRUE(detect_flatpak(locked).has_value());
  }
}

TEST_F(LauncherTest, FindsTheHelperInEachLayoutBesideTheLibrary) {
  // The installed layout uses these library and binary directory names, so the "installed" cases
  // build exactly the tree the search expects.
  const std::string libdir = KX_TEST_LIBDIR;
  const std::string bindir = KX_TEST_BINDIR;
  struct {
    const char* name;
    std::vector<std::string> files;  // under the root; the first is the module
    std::string expected;            // under the root; empty when none there
  } cases[] = {
      {"installed",
       {"usr/" + libdir + "/libkx_client.so.1", "usr/" + bindir + "/kx_linux_compat"},
       "usr/" + bindir + "/kx_linux_compat"},
      {"build tree",
       {"build/client/libkx_client.so.1", "build/bin/kx_linux_compat/kx_linux_compat"},
       "build/bin/kx_linux_compat/kx_linux_compat"},
      {"beside a program",
       {"opt/host/host", "opt/host/kx_linux_compat"},
       "opt/host/kx_linux_compat"},
      {"installed before beside",
       {"usr/" + libdir + "/libkx_client.so.1", "usr/" + libdir + "/kx_linux_compat",
        "usr/" + bindir + "/kx_linux_compat"},
       "usr/" + bindir + "/kx_linux_compat"},
      {"a directory is not the helper", {"x/lib/libkx_client.so.1", "x/lib/kx_linux_compat/a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own subtree named after it, so one case's files cannot satisfy another
    // case's search.
    const fs::path tree = root_ / c.name;
    for (const std::string& file : c.files) {
      make_file(fs::path(c.name) / file);
    }
    // The first file stands for the loaded library whose location the search starts from.
    const helper_search search = find_helper_near((tree / c.files.front()).string());
    // The candidates tried are listed even when none is found.
    EXPECT_FALSE(search.tried.empty());
    // Limits the negative check to this case's tree, since the real install directories may hold a
    // helper.
    const auto in_tree = [&](const std::string& path) { return path.starts_with(tree.string()); };
    if (!c.expected.empty()) {
      ASSERT_TRUE(search.found.has_value());
      EXPECT_EQ(*search.found, (tree / c.expected).string());
    } else {
      // Where the build installs it may hold a helper; nothing in the tree does.
      EXPECT_FALSE(search.found && in_tree(*search.found)) << *search.found;
    }
  }
}

// Only the symbolic link lies in "elsewhere", with no helper near it. The helper is found only if
// the search resolves the link to build/client and applies the build-tree layout from there.
TEST_F(LauncherTest, ALibraryReachedThroughASymbolicLinkLooksBesideItsFile) {
  const std::string real = make_file("build/client/libkx_client.so.1.0.0");
  make_file("build/bin/kx_linux_compat/kx_linux_compat");
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(real, root_ / "elsewhere" / "libkx_client.so.1");
  const helper_search search = find_helper_near((root_ / "elsewhere/libkx_client.so.1").string());
  ASSERT_TRUE(search.found.has_value());
  EXPECT_EQ(*search.found, (root_ / "build/bin/kx_linux_compat/kx_linux_compat").string());
}

// A nullopt launcher means the default: none outside a sandbox, flatpak_launcher() inside one. The
// helper path becomes the host path only inside a sandbox with a non-empty launcher. An explicitly
// empty launcher keeps "/app/bin/...".
TEST_F(LauncherTest, PlansTheLauncherAndTheHostPathInsideASandboxOnly) {
  const std::string info = make_file(".flatpak-info", FLATPAK_INFO_TEXT);
  const std::string no_info = (root_ / "absent").string();
  const std::string app_helper = "/app/bin/kx_linux_compat";
  const std::string host_helper = std::string(APP_PATH) + "/bin/kx_linux_compat";
  const std::vector<std::string> stand_in = {"stand-in", "--host"};
  struct {
    const char* name;
    std::string info;
    std::optional<std::vector<std::string>> launcher;
    std::vector<std::string> expected_launcher;
    std::string expected_helper;
  } cases[] = {
      {"outside, by default", no_info, std::nullopt, {}, app_helper},
      {"outside, a launcher given", no_info, stand_in, stand_in, app_helper},
      {"inside, by default", info, std::nullopt, flatpak_launcher(), host_helper},
      {"inside, a launcher given", info, stand_in, stand_in, host_helper},
      {"inside, no launcher", info, std::vector<std::string>{}, {}, app_helper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launch_choice choice;
    choice.helper_path = app_helper;
    choice.launcher = c.launcher;
    choice.flatpak_info = c.info;
    const auto plan = plan_launch(choice);
    // The message reads error() only when the assertion fails, that is, when the plan holds an
    // error.
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(plan->launcher, c.expected_launcher);
    EXPECT_EQ(plan->helper_path, c.expected_helper);
    // A sandbox is recorded exactly when the info file exists.
    EXPECT_EQ(plan->sandbox.has_value(), c.info == info);
  }
}

TEST_F(LauncherTest, WithoutAPathTheHelperBesideTheLibraryIsPlanned) {
  launch_choice choice;
  // Pointing at a missing info file makes the result independent of whether the test itself runs
  // inside a sandbox.
  choice.flatpak_info = (root_ / "absent").string();
  const auto plan = plan_launch(choice);
  // This test program is built beside the helper, in the build tree.
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(fs::path(plan->helper_path).filename(), "kx_linux_compat");
  EXPECT_TRUE(fs::is_regular_file(plan->helper_path));
  EXPECT_TRUE(plan->launcher.empty());
}

// Exit 127 maps to helper_missing with ENOENT and 126 to helper_missing with EACCES. Exit 137
// means the helper was killed by signal 9 (137 = 128 + 9) before its Hello. With exit 1, the error
// text decides: "Failed to start command" means helper_missing, other portal or bus errors mean
// launcher_refused, and no text means bad_hello.
TEST(LauncherFailure, ExitStatusAndMessageTellTheCausesApart) {
  const std::vector<std::string> launcher = {"flatpak-spawn", "--host"};
  using kind = client_error::kind;
  // The launcher itself ended by signal 9 rather than exiting; the message names the launcher, not
  // the helper.
  const exit_status signalled{false, 0, 9};
  struct {
    const char* name;
    exit_status status;
    const char* errors;
    kind expected;
    int number;
    const char* says;
  } cases[] = {
      {"flatpak-spawn: the command failed on the host",
       {true, 1, 0},
       "Portal call failed: Failed to start command: Failed to execute child process "
       "\xe2\x80\x9c/h/kx\xe2\x80\x9d (No such file or directory)\n",
       kind::helper_missing,
       0,
       "could not execute the helper /h/kx on its side (exit status 1): "
       "Portal call failed: Failed to start command"},
      {"command not found",
       {true, 127, 0},
       "env: '/h/kx': No such file or directory\n",
       kind::helper_missing,
       ENOENT,
       "on its side (exit status 127): env: '/h/kx'"},
      {"not executable",
       {true, 126, 0},
       "",
       kind::helper_missing,
       EACCES,
       "on its side (exit status 126)"},
      {"flatpak-spawn: the portal refused",
       {true, 1, 0},
       "Portal call failed: org.freedesktop.DBus.Error.ServiceUnknown\n",
       kind::launcher_refused,
       0,
       "refused to start the helper /h/kx (exit status 1): Portal call failed: org."},
      {"no bus",
       {true, 1, 0},
       "Can't find bus: no address\nsecond line\n",
       kind::launcher_refused,
       0,
       ": Can't find bus: no address / second line"},
      {"the helper was killed over there",
       {true, 137, 0},
       "",
       kind::bad_hello,
       0,
       "was ended by signal 9 before its Hello"},
      {"the launcher was killed", signalled, "", kind::bad_hello, 0,
       "the launcher flatpak-spawn was ended by signal 9"},
      {"ended quietly", {true, 0, 0}, "", kind::bad_hello, 0, "ended without the helper's Hello"},
      {"failed quietly: not the helper over there",
       {true, 1, 0},
       "",
       kind::bad_hello,
       0,
       "ended without the helper's Hello (exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const client_error error = launcher_end_failure(launcher, "/h/kx", c.status, c.errors);
    EXPECT_EQ(error.what, c.expected);
    EXPECT_EQ(error.number, c.number);
    EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
  }
  // A long message is cut.
  const client_error chatty =
      launcher_end_failure(launcher, "/h/kx", {true, 1, 0}, std::string(10000, 'x'));
  EXPECT_LT(chatty.message.size(), 1000u);

  // When the launcher cannot be executed at all, the kind is launcher_missing, the errno is kept,
  // and its standard text follows the launcher's name.
  const client_error missing = launcher_exec_failure(launcher, ENOENT);
  EXPECT_EQ(missing.what, kind::launcher_missing);
  EXPECT_EQ(missing.number, ENOENT);
  EXPECT_EQ(missing.message,
            "cannot execute the launcher flatpak-spawn: No such file or directory");
}

}  // namespace
}  // namespace kx::client
