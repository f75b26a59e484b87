// kxc: the kx_linux_compat helper for people. Starts the helper, speaks its protocol and prints
// the answers as text or JSON, or explains why reads fail.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bin/kxc/arguments.h"
#include "bin/kxc/command.h"
#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"
#include "bin/kxc/session.h"
#include "procfs/proc_path.h"
#include "protocol/wire.h"

namespace {

using namespace kx::kxc;

int finish(output& out, int status) {
  const auto flushed = out.flush();
  if (flushed) {
    return status;
  }
  // A reader that went away (EPIPE) wanted no more; anything else is worth a word.
  if (flushed.error().number != EPIPE) {
    print_error(concat("cannot write the output: ", std::strerror(flushed.error().number)));
  }
  return status == EXIT_DONE ? EXIT_FAILED : status;
}

// kxc's version, then the helper's protocol version from its Hello, or why there is none. A
// helper that cannot be started fails it, as it fails every command, so that a check after an
// install catches it.
int show_version(const invocation& args, const helper_location& location, output& out) {
  out.write(concat("kxc ", KX_VERSION, " (protocol version ",
                   std::to_string(kx::protocol::PROTOCOL_VERSION), ")\n"));
  if (location.path.empty()) {
    out.write("helper    not found beside kxc; give its path with --helper PATH\n");
    return finish(out, EXIT_HELPER);
  }
  static_cast<void>(out.flush());  // the first line stands whatever the helper does
  auto started = start_helper(location.path, {.trace = args.trace});
  if (!started) {
    out.write(concat(
        "helper    not started: ", explain_start_failure(location.path, started.error()), "\n"));
    return finish(out, EXIT_HELPER);
  }
  const kx::protocol::hello_record& hello = started->hello();
  out.write(concat("helper    ", location.path, " (protocol version ",
                   std::to_string(hello.version),
                   hello.ptrace_capable ? ", holds CAP_SYS_PTRACE)\n" : ")\n"));
  return finish(out, EXIT_DONE);
}

int run(const invocation& args) {
  output out(STDOUT_FILENO);
  const helper_location location =
      find_helper(args.helper_path, own_directory(kx::procfs::PROC_ROOT));
  if (args.command == nullptr) {
    return show_version(args, location, out);
  }
  command_context context{out, location, args.trace, kx::procfs::PROC_ROOT};
  const helper_use use = args.command->helper;
  if (use == helper_use::none) {
    return finish(out, args.parsed->run(context));
  }
  if (location.path.empty()) {
    std::string tried;
    for (const std::string& place : location.tried) {
      tried += concat(tried.empty() ? "" : ", ", place);
    }
    print_error(concat("cannot find the helper kx_linux_compat (looked at: ",
                       tried.empty() ? "nothing" : tried, "); give its path with --helper PATH"));
    return EXIT_HELPER;
  }
  auto started = start_helper(
      location.path, {.trace = args.trace, .poll_for_replies = use == helper_use::back_to_back});
  if (!started) {
    print_error(explain_start_failure(location.path, started.error()));
    return EXIT_HELPER;
  }
  context.helper = &*started;
  return finish(out, args.parsed->run(context));
}

}  // namespace

// Out of memory ends kxc as std::terminate does: there is nothing better to do.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  // Started with a standard descriptor closed (by a daemon, say), kxc's first pipe to the helper
  // would take its number, and the output or the trace meant for it would go to the helper as
  // requests. /dev/null takes each such number first.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) < 0) {
      return EXIT_HELPER;
    }
  }
  // Output to a pipe that closed must fail as EPIPE, not kill kxc; the helper gets the default
  // disposition back when it starts.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = parse_arguments(args);
  if (!parsed) {
    print_error(parsed.error().message);
    return EXIT_USAGE;
  }
  return run(*parsed);
}
