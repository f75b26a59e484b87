#pragma once

// Starting a child process with pipes on its standard descriptors, and ending it. The helper
// object starts kx_linux_compat through this; tests start their target processes and the
// programs they run through it too.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "client/client_error.h"

namespace kx::client {

// What one standard descriptor of the child is.
struct stdio_setup {
  enum class kind {
    pipe,        // a pipe whose other end this side holds
    inherit,     // the same as this process's
    dev_null,    // /dev/null, for reading and writing
    closed,      // not open at all
    descriptor,  // `fd`, which stays this side's
  };
  kind what = kind::inherit;
  int fd = -1;

  static stdio_setup pipe() { return {kind::pipe}; }
  static stdio_setup inherit() { return {kind::inherit}; }
  static stdio_setup dev_null() { return {kind::dev_null}; }
  static stdio_setup closed() { return {kind::closed}; }
  static stdio_setup given(int fd) { return {kind::descriptor, fd}; }
};

struct child_options {
  // The program and its arguments. argv[0] is looked up in PATH unless it holds a '/'.
  std::vector<std::string> argv;
  // Runs this file instead of argv[0], with argv passed as it is (so argv[0] may differ).
  std::optional<std::string> program;
  // Replaces the environment; unset: the child gets this process's.
  std::optional<std::vector<std::string>> environment;
  stdio_setup in = stdio_setup::pipe();
  stdio_setup out = stdio_setup::pipe();
  stdio_setup err = stdio_setup::inherit();
  // RLIMIT_AS for the child, in bytes.
  std::optional<rlim_t> address_space_limit;
};

struct exit_status {
  bool exited = false;  // ended by exit(); `code` holds the status
  int code = 0;
  int signal = 0;  // the signal that ended it, when !exited
};

// One child process. The child starts with SIGPIPE at its default and no signal blocked, whatever
// this process does with them. The destructor ends it as finish() does.
class child_process {
 public:
  // Starts the child. Fails with spawn_failed and the errno when a pipe, fork or exec fails (an
  // exec failure is reported here, not as an exit status).
  static result<child_process> start(const child_options& options);

  child_process(child_process&& other) noexcept;
  child_process& operator=(child_process&& other) noexcept;
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process();

  pid_t pid() const { return pid_; }
  // This side's ends of the pipes: the child's standard input, output and error. Not open when
  // that descriptor is not a pipe, or after the caller closed it.
  base::unique_fd& input() { return input_; }
  base::unique_fd& output() { return output_; }
  base::unique_fd& errors() { return errors_; }

  // Waits for the child to exit, however long it takes. Keeps the pipes open.
  exit_status wait();
  // Closes this side's pipes, which well-behaved children take as the sign to exit, and waits up
  // to `grace` for that; then kills the child with SIGKILL and waits for it.
  static constexpr std::chrono::milliseconds FINISH_GRACE{3000};
  exit_status finish(std::chrono::milliseconds grace = FINISH_GRACE);
  // Whether the child has been waited for.
  bool reaped() const { return reaped_; }

 private:
  child_process() = default;
  exit_status record(int raw);

  pid_t pid_ = -1;
  bool reaped_ = false;
  exit_status status_;
  base::unique_fd input_;
  base::unique_fd output_;
  base::unique_fd errors_;
};

}  // namespace kx::client
