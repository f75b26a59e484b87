#include "client/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/eintr.h"

namespace kx::client {
namespace {

client_error spawn_error(int number, std::string what) {
  return {client_error::kind::spawn_failed, number, std::move(what) + ": " + std::strerror(number)};
}

// The strings of `words` as the null-terminated array exec wants; `words` must outlive it.
std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (std::string& w : words) {
    out.push_back(w.data());
  }
  out.push_back(nullptr);
  return out;
}

// Moves a descriptor above the standard ones, so that no dup2() onto 0, 1 or 2 can clobber it
// before it is used, and so that dup2() always makes a new descriptor without close-on-exec.
int lift(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

struct pipe_ends {
  base::unique_fd read_end;
  base::unique_fd write_end;
};

result<pipe_ends> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return spawn_error(errno, "cannot create pipes");
  }
  return pipe_ends{base::unique_fd(fds[0]), base::unique_fd(fds[1])};
}

// Marks every descriptor above the standard ones close-on-exec (those of this library are
// already). Before Linux 5.11 close_range lacks the flag; then each one up to the limit.
void keep_only_standard_descriptors() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  rlimit limit{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur
                          : 65536;
  for (rlim_t fd = 3; fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

// Runs in the child between fork and exec: async-signal-safe calls only. Returns the errno of
// what failed; on success it does not return.
int exec_child(const std::array<stdio_setup, 3>& setup, const std::array<int, 3>& sources,
               const child_options& options, char* const* argv, char* const* envp) {
  std::array<int, 3> lifted{-1, -1, -1};
  for (std::size_t i = 0; i < 3; ++i) {
    int source = sources[i];
    if (setup[i].what == stdio_setup::kind::dev_null) {
      source = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    if (source >= 0 && (lifted[i] = lift(source)) < 0) {
      return errno;
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const int slot = static_cast<int>(i);
    if (lifted[i] >= 0 && ::dup2(lifted[i], slot) < 0) {
      return errno;
    }
    if (setup[i].what == stdio_setup::kind::closed) {
      ::close(slot);
    }
  }
  // Nothing of the parent's but the three standard descriptors reaches the program, which may
  // hold a capability: a host's descriptor opened without close-on-exec would go with it.
  keep_only_standard_descriptors();
  if (options.address_space_limit) {
    const rlimit limit = {*options.address_space_limit, *options.address_space_limit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      return errno;
    }
  }
  // The parent may ignore or block SIGPIPE; the child starts from the defaults.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const char* file = options.program ? options.program->c_str() : argv[0];
  if (options.program && envp != nullptr) {
    ::execve(file, argv, envp);
  } else if (options.program) {
    ::execv(file, argv);
  } else if (envp != nullptr) {
    ::execvpe(file, argv, envp);
  } else {
    ::execvp(file, argv);
  }
  return errno;
}

}  // namespace

result<child_process> child_process::start(const child_options& options) {
  if (options.argv.empty()) {
    return spawn_error(EINVAL, "cannot start a program without arguments");
  }
  const std::array<stdio_setup, 3> setup = {options.in, options.out, options.err};
  // Pipes first, for the descriptors that want them: [i] is the child's end, the other ours.
  std::array<std::optional<pipe_ends>, 3> pipes;
  std::array<int, 3> sources{-1, -1, -1};
  for (std::size_t i = 0; i < 3; ++i) {
    if (setup[i].what == stdio_setup::kind::pipe) {
      auto made = make_pipe();
      if (!made) {
        return std::move(made).error();
      }
      pipes[i] = std::move(*made);
      sources[i] = i == 0 ? pipes[i]->read_end.get() : pipes[i]->write_end.get();
    } else if (setup[i].what == stdio_setup::kind::descriptor) {
      sources[i] = setup[i].fd;
    }
  }
  auto exec_report = make_pipe();
  if (!exec_report) {
    return std::move(exec_report).error();
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> words = options.argv;
  const std::vector<char*> argv = c_strings(words);
  std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>());
  const std::vector<char*> envp = c_strings(environment);

  const pid_t pid = ::fork();
  if (pid < 0) {
    return spawn_error(errno, "cannot fork");
  }
  if (pid == 0) {
    const int failure = exec_child(setup, sources, options, argv.data(),
                                   options.environment ? envp.data() : nullptr);
    // Should even the report fail, the parent sees no errno, and then exit status 127.
    [[maybe_unused]] const ssize_t reported =
        ::write(exec_report->write_end.get(), &failure, sizeof failure);
    ::_exit(127);
  }

  child_process child;
  child.pid_ = pid;
  if (pipes[0]) {
    child.input_ = std::move(pipes[0]->write_end);
  }
  if (pipes[1]) {
    child.output_ = std::move(pipes[1]->read_end);
  }
  if (pipes[2]) {
    child.errors_ = std::move(pipes[2]->read_end);
  }
  pipes = {};  // the child's ends close here, so our reads see its exit
  exec_report->write_end.reset();
  int failure = 0;
  const ssize_t n = base::retry_on_eintr(
      [&] { return ::read(exec_report->read_end.get(), &failure, sizeof failure); });
  if (n == static_cast<ssize_t>(sizeof failure)) {
    child.wait();
    return spawn_error(failure,
                       "cannot start " + (options.program ? *options.program : options.argv[0]));
  }
  return child;
}

child_process::child_process(child_process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)) {}

child_process& child_process::operator=(child_process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      finish();
    }
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    errors_ = std::move(other.errors_);
  }
  return *this;
}

child_process::~child_process() {
  if (pid_ > 0 && !reaped_) {
    finish();
  }
}

exit_status child_process::record(int raw) {
  reaped_ = true;
  status_.exited = WIFEXITED(raw);
  status_.code = status_.exited ? WEXITSTATUS(raw) : 0;
  status_.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  return status_;
}

exit_status child_process::wait() {
  if (reaped_ || pid_ <= 0) {
    return status_;
  }
  int raw = 0;
  if (base::retry_on_eintr([&] { return ::waitpid(pid_, &raw, 0); }) != pid_) {
    reaped_ = true;  // not ours to wait for any more; nothing to report
    return status_;
  }
  return record(raw);
}

exit_status child_process::finish(std::chrono::milliseconds grace) {
  input_.reset();
  output_.reset();
  if (reaped_ || pid_ <= 0) {
    return status_;
  }
  // A child that leaves as soon as its input closes is reaped as soon as it leaves: a pidfd turns
  // the wait into one poll(). Without one (Linux before 5.3, or a filter that refuses it), short
  // sleeps that grow, so that ending a quick child never costs a whole tick.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + grace;
  const base::unique_fd exit_signal(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  constexpr std::chrono::microseconds LONGEST_PAUSE(10000);
  std::chrono::microseconds pause(50);
  for (;;) {
    int raw = 0;
    const pid_t r = base::retry_on_eintr([&] { return ::waitpid(pid_, &raw, WNOHANG); });
    if (r == pid_) {
      return record(raw);
    }
    if (r < 0) {
      reaped_ = true;
      return status_;
    }
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) {
      break;
    }
    if (exit_signal.is_open()) {
      pollfd watched = {exit_signal.get(), POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      ::poll(&watched, 1, static_cast<int>(ms));  // EINTR or not, the loop looks again
      continue;
    }
    pause = std::min(pause * 2, LONGEST_PAUSE);
    const auto nap = std::min<clock::duration>(pause, left);
    const timespec tick = {0, std::chrono::duration_cast<std::chrono::nanoseconds>(nap).count()};
    ::nanosleep(&tick, nullptr);
  }
  ::kill(pid_, SIGKILL);
  return wait();
}

}  // namespace kx::client
