#pragma once

// Where the helper is, and how it is started when the host does not say: found beside this
// library, and run directly, or through a launcher: a command placed before the helper's path
// that starts it somewhere else. Inside a Flatpak sandbox that is `flatpak-spawn --host
// --watch-bus`, which starts it on the host, since the sandbox can neither see the game's /proc
// nor hold a file capability.
//
// Through a launcher the helper is not this process's child, and lives in another pid namespace:
//  - helper::pid() is the launcher's pid, not the helper's;
//  - every pid in a request or a reply (FindProcesses, ReadMemory, ...) belongs to the pid
//    namespace the helper runs in, which for flatpak-spawn --host is the host's. A sandboxed host
//    cannot look such a pid up in its own /proc, and must not mix it with pids it sees itself.
//
// A start through a launcher fails in ways of its own (client_error::kind):
//  - launcher_missing: the launcher could not be executed here (not installed, not executable);
//  - helper_missing: the launcher ran, but could not execute the helper on its side: it exited
//    with 127 or 126 (the convention of env, setsid, sudo and the shells), or, for flatpak-spawn,
//    reported "Failed to start command" (its host side's words for an exec that failed there);
//  - launcher_refused: the launcher exited with any other status from 1 to 125 before a Hello
//    came, saying why on standard error, such as flatpak-spawn when the sandbox may not talk to
//    the host (no --talk-name=org.freedesktop.Flatpak) or there is no session bus.
// Each message names the launcher and the helper's path, and quotes what the launcher wrote to
// standard error: the launcher's standard error (shared with the helper's) is captured for that.
// Any other end without a Hello remains bad_hello: an exit status from 128 up (the launcher's
// report of a helper ended by a signal), a silent failure (a program that is not the helper), a
// launcher killed by a signal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/child_process.h"
#include "client/client_error.h"
#include "client/kx_client.h"

namespace kx::client {

// The file every Flatpak sandbox has at its root, describing the app.
inline constexpr const char* FLATPAK_INFO = "/.flatpak-info";

// The launcher picked inside a Flatpak sandbox: start the helper on the host, and end it when
// this app's bus connection ends (without --watch-bus it would outlive the app).
std::vector<std::string> flatpak_launcher();

// What /.flatpak-info says about the sandbox this process runs in.
struct flatpak_sandbox {
  std::string app_id;    // [Application] name
  std::string app_path;  // [Instance] app-path: the host's path of the sandbox's /app; may be empty
};

// The sandbox described by the file at `info_path`; nullopt when there is no file there, which
// means this process runs outside a Flatpak sandbox.
std::optional<flatpak_sandbox> detect_flatpak(const std::string& info_path = FLATPAK_INFO);
// The same from the file's text (a key file: [Section] lines and key=value lines).
flatpak_sandbox parse_flatpak_info(std::string_view text);
// The host's path for `path` as the sandbox sees it: a path under /app moves to the app's files
// on the host; any other path is taken to be the same on both sides.
std::string host_path(const flatpak_sandbox& sandbox, const std::string& path);

// Where the helper was looked for beside this library, and where it was found.
struct helper_search {
  std::optional<std::string> found;
  std::vector<std::string> tried;
};
// Looks for the helper beside the file that holds this library (the shared library, or the
// program it is linked into): in the installed layout's bin directory, in a build tree's
// bin/kx_linux_compat, in the same directory, and last where this library's build installs it.
helper_search find_helper();
// The same beside `module_path`, a file (for tests).
helper_search find_helper_near(const std::string& module_path);

// How the host wants the helper started; every field may stay unset.
struct launch_choice {
  // The helper's path; unset: find_helper(). Inside a sandbox a path under /app is translated
  // to the host's (see host_path), since the launcher executes it there.
  std::optional<std::string> helper_path;
  // The launcher's argument vector; unset: flatpak_launcher() inside a Flatpak sandbox and none
  // outside; empty: none, the helper is executed directly.
  std::optional<std::vector<std::string>> launcher;
  // Where the sandbox's description is looked for (tests put a fake one elsewhere).
  std::string flatpak_info = FLATPAK_INFO;
};

// What start_helper executes.
struct launch_plan {
  std::string helper_path;  // as the launcher's side sees it: the host's path in a sandbox
  std::vector<std::string> launcher;
  std::optional<flatpak_sandbox> sandbox;
};

// Decides where the helper is and how to start it; helper_missing, naming the places tried,
// when no path is given and none is found.
result<launch_plan> plan_launch(const launch_choice& choice);

// Plans as above and starts the helper that way, with `options.launcher` set from the plan.
result<helper> start_helper(const launch_choice& choice, spawn_options options = {});

// The error for a launcher that could not be executed (`number`: the errno of exec).
client_error launcher_exec_failure(const std::vector<std::string>& launcher, int number);
// The error for a launcher that ended, with `status`, before a Hello came; `errors` is what it
// wrote to standard error.
client_error launcher_end_failure(const std::vector<std::string>& launcher,
                                  const std::string& helper_path, const exit_status& status,
                                  std::string_view errors);

}  // namespace kx::client
