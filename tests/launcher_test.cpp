// Starting the helper through a launcher, end to end: the stand-in for flatpak-spawn --host
// (tests/stand_in_launcher.cpp) starts the helper and the game on its host side, in a pid
// namespace of their own where unshare allows, and the client tells each way a launch can fail
// apart.

#include "client/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/kx_client.h"
#include "client/kx_client_c.h"
#include "tests/pattern.h"
#include "tests/test_support.h"

namespace kx::tests {
namespace {

namespace fs = std::filesystem;

// Both paths are fixed at build time through macros.
const std::string STAND_IN = KX_STAND_IN_LAUNCHER_PATH;
const std::string MEMORY_TARGET = KX_MEMORY_TARGET_PATH;

// Sets an environment variable for the scope, as the launcher reads its bus address from there.
class scoped_env {
 public:
  // The old value is kept in an optional, so a variable that was unset is unset again rather than
  // set to empty.
  scoped_env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;
  ~scoped_env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not owned; the callers here pass string literals, which outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

// The stand-in's host side, listening for as long as the object lives, with the launcher
// pointed at it.
class stand_in_host {
 public:
  // Members initialize in declaration order: the directory first, then the server listening on a
  // socket inside it, and only then KX_STAND_IN_BUS pointing there. Destruction runs in reverse,
  // so the variable is restored before the server and directory go.
  explicit stand_in_host(const std::vector<std::string>& extra = {})
      : dir_("kx-stand-in", 0755),
        server_(with_extra({STAND_IN, "--serve", (dir_.path() / "bus").string()}, extra)),
        bus_("KX_STAND_IN_BUS", (dir_.path() / "bus").string()) {}

  bool ready() const { return server_.ready(); }
  // The server reports "separate" when unshare gave it a pid namespace of its own. Otherwise both
  // sides share one namespace.
  bool separate_namespace() const { return server_.field("namespace") == "separate"; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  // Appends options such as --refuse=… after the --serve arguments.
  static std::vector<std::string> with_extra(std::vector<std::string> argv,
                                             const std::vector<std::string>& extra) {
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  temp_dir dir_;
  target_process server_;
  scoped_env bus_;
};

const std::vector<std::string> LAUNCHER = {STAND_IN, "--host", "--watch-bus"};

// The memory target run as the game on the launcher's side, with a WINEPREFIX that marks it.
class game_over_there {
 public:
  // prefix_ is declared before process_, so it is already set when argv() builds the command line
  // from it.
  explicit game_over_there(const fs::path& dir)
      : prefix_((dir / "prefix").string()), process_(argv(dir, prefix_)) {}
  const target_process& process() const { return process_; }
  const std::string& prefix() const { return prefix_; }

 private:
  static std::vector<std::string> argv(const fs::path& dir, const std::string& prefix) {
    // The memory target is reached through a symlink with a game's executable name. create_symlink
    // throws if that path already exists, so each directory can host one game.
    const fs::path program = dir / "soulframe.x64.exe";
    fs::create_symlink(MEMORY_TARGET, program);
    std::vector<std::string> all = LAUNCHER;
    all.insert(all.end(), {"--env=WINEPREFIX=" + prefix, program.string()});
    return all;
  }
  std::string prefix_;
  target_process process_;
};

// Of the games the helper finds, the one with `prefix`; 0 when none.
std::uint32_t find_game(client::helper& h, const std::string& prefix) {
  // A failed scan records a test failure but still falls through to an empty list, so the result
  // is 0.
  const auto scan = h.find_processes();
  EXPECT_TRUE(scan.has_value());
  for (const std::uint32_t pid : scan ? scan->pids : std::vector<std::uint32_t>{}) {
    const auto found = h.get_wine_prefix(pid);
    if (found && *found == prefix) {
      return pid;
    }
  }
  return 0;
}

// Both the game and the helper are started through the launcher, so the pid the helper reports
// belongs to its side's view of the processes.
TEST(Launcher, TheHelperStartedOnTheOtherSideReadsTheGameThere) {
  const stand_in_host host;
  ASSERT_TRUE(host.ready());
  const game_over_there game(host.dir());
  ASSERT_TRUE(game.process().ready());

  client::launch_choice choice;
  choice.helper_path = HELPER_PATH;
  choice.launcher = LAUNCHER;
  auto started = client::start_helper(choice);
  ASSERT_TRUE(started.has_value()) << client::describe(started.error());
  client::helper& h = *started;
  EXPECT_EQ(h.hello().version, 2);

  const std::uint32_t pid = find_game(h, game.prefix());
  ASSERT_NE(pid, 0u) << "the helper did not find the game on its side";
  // The target fills memory at "small" with pattern_byte of each offset. Reading from offset 100
  // must therefore give pattern_byte(100 + i) at index i.
  const auto small = game.process().hex_field("small");
  std::vector<std::uint8_t> bytes(64);
  const auto read = h.read_memory(pid, small + 100, bytes);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->ok()) << *read->error_number;
  ASSERT_EQ(read->count, bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], pattern_byte(100 + i)) << i;
  }

  // This side's child is the launcher, and the game's pid is one of the other namespace.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(h.pid()) + "/exe"), STAND_IN);
  // The same pid number seen from this side must not be the game: its environment lacks the
  // prefix. A pid with no such process reads as empty and passes too.
  if (host.separate_namespace()) {
    std::ifstream here("/proc/" + std::to_string(pid) + "/environ");
    const std::string environ_text((std::istreambuf_iterator<char>(here)),
                                   std::istreambuf_iterator<char>());
    EXPECT_EQ(environ_text.find(game.prefix()), std::string::npos)
        << "pid " << pid << " is the game in this namespace too";
  }
  // The helper's exit on the other side comes back as the launcher's.
  h.close_input();
  const client::exit_status status = h.wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

// In the first script, fields 1, 6 and 7 of /proc/$$/stat are the pid, session id and tty number.
// So "ready pid=123 sid=123 tty=0" means a session leader with no controlling terminal.
TEST(Launcher, TheStandInStartsCommandsAsTheRealOneDoes) {
  const stand_in_host host;
  ASSERT_TRUE(host.ready());
  // A new session (its own id), no controlling terminal, the exit status passed on as it is or
  // as 128 + the signal.
  struct {
    const char* name;
    const char* script;
    int code;
  } cases[] = {
      {"exit status", "set -- $(cat /proc/$$/stat); echo \"ready pid=$1 sid=$6 tty=$7\"; exit 3",
       3},
      {"signal", "echo ready; kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = LAUNCHER;
    argv.insert(argv.end(), {"/bin/sh", "-c", c.script});
    client::child_options options;
    options.argv = argv;
    options.out = client::stdio_setup::pipe();
    options.in = client::stdio_setup::pipe();
    auto child = client::child_process::start(options);
    ASSERT_TRUE(child.has_value());
    std::string text;
    char chunk[256];
    // Reads until end of file, which comes when the command's output closes.
    for (ssize_t n; (n = ::read(child->output().get(), chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    const client::exit_status status = child->wait();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, c.code);
    // Only the first script prints the pid, sid and tty fields. The signal case prints just
    // "ready".
    if (c.code == 3) {
      std::istringstream words(text);
      std::string ready, pid, sid, tty;
      words >> ready >> pid >> sid >> tty;
      // pid.substr(4) drops "pid=", so "pid=123" must pair with "sid=123".
      EXPECT_EQ(sid, "sid=" + pid.substr(4)) << text;
      EXPECT_EQ(tty, "tty=0") << text;
    }
  }

  // With --watch-bus, a launcher that goes away takes its command along.
  std::vector<std::string> argv = LAUNCHER;
  argv.insert(argv.end(), {"/bin/sh", "-c", "echo started; exec sleep 60"});
  client::child_options options;
  options.argv = argv;
  auto child = client::child_process::start(options);
  ASSERT_TRUE(child.has_value());
  // "started\n" is exactly 8 bytes, so this read returns only once the command is running on the
  // other side.
  char first[8];
  ASSERT_EQ(::read(child->output().get(), first, sizeof first), 8);
  ::kill(child->pid(), SIGKILL);
  child->wait();
  // The output pipe ends once the command on the other side has gone too.
  char rest;
  EXPECT_EQ(::read(child->output().get(), &rest, 1), 0);
}

TEST(Launcher, EachWayALaunchFailsHasItsOwnKindAndMessage) {
  const stand_in_host host;
  ASSERT_TRUE(host.ready());
  // Constructed after host, so its scoped_env wrote KX_STAND_IN_BUS last. It also goes first and
  // puts host's value back.
  const stand_in_host refusing(
      {"--refuse=The name org.freedesktop.Flatpak was not provided by any .service files"});
  ASSERT_TRUE(refusing.ready());
  const std::string not_executable = (host.dir() / "not-executable").string();
  // A script with a shebang but mode 0644, so executing it on the other side fails with EACCES.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);

  using kind = client::client_error::kind;
  struct {
    const char* name;
    std::vector<std::string> launcher;
    std::string helper;
    std::optional<std::string> bus;  // the stand-in's socket, when not the refusing host's
    kind expected;
    // errno for failures seen here: a launcher that could not be executed, or exit status 127.
    // Otherwise 0, when the reason came from the other side.
    int number;
    std::vector<std::string> says;
  } cases[] = {
      {"launcher missing",
       {"/nonexistent/flatpak-spawn", "--host"},
       HELPER_PATH,
       std::nullopt,
       kind::launcher_missing,
       ENOENT,
       {"cannot execute the launcher /nonexistent/flatpak-spawn: No such file or directory"}},
      {"launcher refused by its host side",
       LAUNCHER,
       HELPER_PATH,
       std::nullopt,
       kind::launcher_refused,
       0,
       {"refused to start the helper " + HELPER_PATH + " (exit status 1)",
        "Portal call failed: The name org.freedesktop.Flatpak was not provided"}},
      {"launcher without a bus",
       LAUNCHER,
       HELPER_PATH,
       (host.dir() / "no-such-bus").string(),
       kind::launcher_refused,
       0,
       {"(exit status 1): Can't find bus: Could not connect: No such file or directory"}},
      {"helper missing on the other side",
       LAUNCHER,
       "/nonexistent/kx_linux_compat",
       (host.dir() / "bus").string(),
       kind::helper_missing,
       0,
       {"could not execute the helper /nonexistent/kx_linux_compat on its side",
        "Failed to start command: Failed to execute child process", "(No such file or directory)"}},
      {"helper not executable on the other side",
       LAUNCHER,
       not_executable,
       (host.dir() / "bus").string(),
       kind::helper_missing,
       0,
       {"(Permission denied)"}},
      {"helper missing behind a launcher that exits with 127",
       {"/usr/bin/env"},
       "/nonexistent/kx_linux_compat",
       std::nullopt,
       kind::helper_missing,
       ENOENT,
       {"the launcher /usr/bin/env could not execute the helper /nonexistent/kx_linux_compat on "
        "its side (exit status 127)"}},
      {"a program that is not the helper, ending quietly",
       LAUNCHER,
       "/bin/false",
       (host.dir() / "bus").string(),
       kind::bad_hello,
       0,
       {"ended without the helper's Hello (exit status 1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusing host's bus is the default here; a case may name another.
    std::optional<scoped_env> bus;
    if (c.bus) {
      bus.emplace("KX_STAND_IN_BUS", *c.bus);
    }
    client::launch_choice choice;
    choice.helper_path = c.helper;
    choice.launcher = c.launcher;
    const auto started = client::start_helper(choice);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().what, c.expected) << started.error().message;
    EXPECT_EQ(started.error().number, c.number);
    for (const std::string& words : c.says) {
      EXPECT_NE(started.error().message.find(words), std::string::npos) << started.error().message;
    }
  }
}

// A fake sandbox: its description, the app's files on the "host" with the helper in them, and
// flatpak-spawn in PATH being the stand-in.
class fake_sandbox {
 public:
  explicit fake_sandbox(const fs::path& dir)
      : info_((dir / "flatpak-info").string()),
        app_path_((dir / "host-app-files").string()),
        path_("PATH", (dir / "sandbox-bin").string() + ":" + ::getenv("PATH")) {
    // The app-path under [Instance] is where the client maps /app paths to on the host side.
    std::ofstream(info_) << "[Application]\nname=org.example.Host\n\n[Instance]\napp-path="
                         << app_path_ << "\n";
    fs::create_directories(app_path_ + "/bin");
    fs::create_symlink(HELPER_PATH, app_path_ + "/bin/kx_linux_compat");
    fs::create_directories(dir / "sandbox-bin");
    fs::create_symlink(STAND_IN, dir / "sandbox-bin" / "flatpak-spawn");
  }
  const std::string& info() const { return info_; }
  const std::string& app_path() const { return app_path_; }

 private:
  std::string info_;
  std::string app_path_;
  scoped_env path_;
};

TEST(Launcher, InASandboxFlatpakSpawnAndTheHostPathAreTheDefault) {
  const stand_in_host host;
  ASSERT_TRUE(host.ready());
  const fake_sandbox sandbox(host.dir());
  client::launch_choice choice;
  choice.helper_path = "/app/bin/kx_linux_compat";
  choice.flatpak_info = sandbox.info();
  // Plans without starting: /app/bin/kx_linux_compat must become app-path +
  // "/bin/kx_linux_compat", with the flatpak launcher chosen since neither was given.
  const auto plan = client::plan_launch(choice);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->launcher, client::flatpak_launcher());
  EXPECT_EQ(plan->helper_path, sandbox.app_path() + "/bin/kx_linux_compat");
  auto started = client::start_helper(choice);
  ASSERT_TRUE(started.has_value()) << client::describe(started.error());
  EXPECT_TRUE(started->find_processes().has_value());

  // The same through the C interface, which also says what it started.
  kx_start_options* options = kx_start_options_new();
  ASSERT_NE(options, nullptr);
  ASSERT_EQ(kx_start_options_set_helper(options, "/app/bin/kx_linux_compat"), KX_OK);
  ASSERT_EQ(kx_start_options_set_flatpak_info(options, sandbox.info().c_str()), KX_OK);
  kx_helper* h = nullptr;
  const kx_status status = kx_start_with(options, &h);
  // The options are freed before the helper is used, so the helper holds nothing that points into
  // them.
  kx_start_options_free(options);
  EXPECT_EQ(status, KX_OK) << kx_error_message(h);
  EXPECT_EQ(kx_helper_path(h), sandbox.app_path() + "/bin/kx_linux_compat");
  // The launcher is named bare and found through PATH. Three arguments are reported, and asking
  // for index 3 gives null.
  EXPECT_STREQ(kx_launcher_arg(h, 0), "flatpak-spawn");
  EXPECT_STREQ(kx_launcher_arg(h, 2), "--watch-bus");
  EXPECT_EQ(kx_launcher_arg(h, 3), nullptr);
  EXPECT_EQ(kx_protocol_version(h), 2);
  kx_close(h);
}

// A missing launcher, a helper missing behind a launcher, and a direct spawn with no launcher each
// map to a distinct kx_status.
TEST(Launcher, TheCInterfaceReportsEachFailureAsAStatusOfItsOwn) {
  const stand_in_host host;
  ASSERT_TRUE(host.ready());
  struct {
    const char* name;
    std::vector<const char*> launcher;
    const char* helper;
    kx_status expected;
  } cases[] = {
      {"launcher missing", {"/nonexistent/launcher"}, HELPER_PATH.c_str(), KX_LAUNCHER_MISSING},
      {"helper missing", {STAND_IN.c_str(), "--host"}, "/nonexistent/helper", KX_HELPER_MISSING},
      {"no launcher, helper missing", {}, "/nonexistent/helper", KX_SPAWN_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx_start_options* options = kx_start_options_new();
    // An empty vector passes its data() with a size of 0, which means no launcher.
    ASSERT_EQ(kx_start_options_set_launcher(options, c.launcher.data(), c.launcher.size()), KX_OK);
    ASSERT_EQ(kx_start_options_set_helper(options, c.helper), KX_OK);
    kx_helper* h = nullptr;
    EXPECT_EQ(kx_start_with(options, &h), c.expected);
    // On failure, h is still filled in, carrying the status and message, which is why kx_close is
    // called for every case.
    EXPECT_EQ(kx_last_status(h), c.expected);
    // The message names the launcher's path, or the helper's when there is no launcher.
    EXPECT_NE(std::string(kx_error_message(h)).find(c.launcher.empty() ? c.helper : c.launcher[0]),
              std::string::npos)
        << kx_error_message(h);
    kx_start_options_free(options);
    kx_close(h);
  }
  // Null options are rejected with a status, and freeing null is expected to do nothing.
  EXPECT_EQ(kx_start_options_set_launcher(nullptr, nullptr, 0), KX_INVALID_ARGUMENT);
  kx_start_options_free(nullptr);
}

}  // namespace
}  // namespace kx::tests
