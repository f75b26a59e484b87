#pragma once

// Shared by the end-to-end tests: where the built programs are, and a bare spawn for the start-up
// cases that the client library does not model (standard descriptors closed, the reply pipe
// closed by the host).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/kx_client.h"

namespace kx::tests {

inline const std::string HELPER_PATH = KX_HELPER_PATH;

// Whether this test process holds CAP_SYS_PTRACE; the helper it starts inherits the same set.
inline bool has_ptrace_capability() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      return ((std::stoull(line.substr(7), nullptr, 16) >> 19) & 1) != 0;
    }
  }
  return false;
}

// A field of /proc/{pid}/status in kB, such as "VmSize"; nullopt if absent.
inline std::optional<long> status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// Waits until the process is asleep in the kernel; for a helper past its Hello that means it has
// finished start-up and waits for a request.
inline void wait_until_sleeping(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') {
      return;
    }
    ::usleep(1000);
  }
}

// Options that collect the helper's standard error, so a test can check that it stayed empty.
inline client::spawn_options with_stderr(client::spawn_options options = {}) {
  options.capture_stderr = true;
  return options;
}

inline client::helper start_helper(const client::spawn_options& options = {}) {
  auto started = client::helper::start(HELPER_PATH, options);
  if (!started) {
    ADD_FAILURE() << "cannot start the helper: " << client::describe(started.error());
    std::abort();
  }
  return std::move(*started);
}

// The strings of `words` as the null-terminated array exec wants; `words` must outlive it.
inline std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) {
    out.push_back(w.data());
  }
  out.push_back(nullptr);
  return out;
}

// Closes the child's input, which the test targets take as the sign to exit, and reaps it; kills
// it if it has not exited within five seconds.
inline void end_child(pid_t pid, int input) {
  if (input >= 0) {
    ::close(input);
  }
  if (pid <= 0) {
    return;
  }
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) {
      return;
    }
    ::usleep(5000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A process started for a test to inspect. It prints one "ready key=value ..." line when it is set
// up and stays until its standard input closes; the destructor ends it either way.
class target_process {
 public:
  explicit target_process(const std::vector<std::string>& argv)
      : target_process(argv.front(), argv, std::nullopt) {}

  // Executes `program` with exactly `argv` (so `argv[0]` may differ from the program, and the
  // program's file name becomes the comm text) and with `env` in place of this environment.
  target_process(const std::string& program, std::vector<std::string> argv,
                 std::optional<std::vector<std::string>> env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> environment = env ? c_strings(*env) : std::vector<char*>();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (env) {
        ::execve(program.c_str(), args.data(), environment.data());
      } else {
        ::execv(program.c_str(), args.data());
      }
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    std::string text;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
      text.push_back(c);
    }
    ::close(out[0]);
    std::istringstream words_in(text);
    std::string word;
    words_in >> word;
    if (word != "ready") {
      ADD_FAILURE() << "target did not get ready: " << text;
    }
    while (words_in >> word) {
      const auto eq = word.find('=');
      fields_[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
  }
  target_process(const target_process&) = delete;
  target_process& operator=(const target_process&) = delete;
  ~target_process() { end_child(pid_, input_); }

  pid_t pid() const { return pid_; }
  std::uint32_t wire_pid() const { return static_cast<std::uint32_t>(pid_); }
  std::string field(const std::string& key) const {
    const auto it = fields_.find(key);
    return it == fields_.end() ? std::string() : it->second;
  }
  std::uint64_t hex_field(const std::string& key) const {
    return std::strtoull(field(key).c_str(), nullptr, 16);
  }
  std::uint64_t number_field(const std::string& key) const {
    return std::strtoull(field(key).c_str(), nullptr, 10);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::map<std::string, std::string> fields_;
};

// Ends the conversation with an unknown opcode and checks that nothing followed the replies
// already read, that the helper exited with status 0 and wrote nothing to standard error.
inline void expect_nothing_more(client::helper& h) {
  const std::uint8_t end[] = {5};
  ASSERT_TRUE(h.send_raw(end).has_value());
  const auto rest = h.read_until_closed();
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty()) << rest->size() << " unexpected bytes";
  const client::exit_status status = h.wait();
  EXPECT_TRUE(status.exited && status.code == 0);
  EXPECT_EQ(h.take_stderr(), "");
}

// A pid that no process can have: above the largest pid_max Linux allows.
inline constexpr std::uint32_t MISSING_PID = 0x7FFFFFF0;

// Starts the helper with some standard descriptors closed and pipes on the others.
struct raw_child {
  pid_t pid = -1;
  int to_child = -1;    // the helper's standard input, when it has one
  int from_child = -1;  // its standard output
  int errors = -1;      // its standard error

  static raw_child start(bool stdin_open, bool stdout_open) {
    int in[2];
    int out[2];
    int err[2];
    ::pipe2(in, O_CLOEXEC);
    ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    raw_child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(err[1], 2);
      if (stdin_open) {
        ::dup2(in[0], 0);
      } else {
        ::close(0);
      }
      if (stdout_open) {
        ::dup2(out[1], 1);
      } else {
        ::close(1);
      }
      ::execl(HELPER_PATH.c_str(), HELPER_PATH.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    c.to_child = in[1];
    c.from_child = out[0];
    c.errors = err[0];
    return c;
  }

  void close_input() { close_fd(to_child); }
  void close_output() { close_fd(from_child); }

  std::string read_all(int& fd) const {
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    while (fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  // Waits for the helper and returns its raw wait status.
  int wait() {
    close_input();
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  ~raw_child() {
    close_fd(to_child);
    close_fd(from_child);
    close_fd(errors);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  static void close_fd(int& fd) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

}  // namespace kx::tests
