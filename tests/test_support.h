#pragma once

// Shared by the end-to-end tests: where the built programs are, the target processes they
// inspect, and the helper started with standard descriptors closed, which the helper object does
// not model.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/child_process.h"
#include "client/kx_client.h"

namespace kx::tests {

inline const std::string HELPER_PATH = KX_HELPER_PATH;

// A directory of its own, removed with all it holds at the end of the scope. Under /tmp rather
// than $TMPDIR, so that the other users some tests run as can reach it; `mode` 0755 lets them in.
class temp_dir {
 public:
  explicit temp_dir(const std::string& name, mode_t mode = 0700) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    ::chmod(pattern.c_str(), mode);
    // The kernel shows resolved paths in descriptor links.
    path_ = std::filesystem::canonical(pattern);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

// A process started for a test to inspect. It prints lines about itself and then one
// "ready key=value ..." line when it is set up, and stays until its standard input closes; the
// destructor ends it either way.
class target_process {
 public:
  explicit target_process(const std::vector<std::string>& argv)
      : target_process(argv.front(), argv, std::nullopt) {}

  // Executes `program` with exactly `argv` (so `argv[0]` may differ from the program, and the
  // program's file name becomes the comm text) and with `env` in place of this environment.
  target_process(const std::string& program, std::vector<std::string> argv,
                 std::optional<std::vector<std::string>> env) {
    client::child_options options;
    options.program = program;
    options.argv = std::move(argv);
    options.environment = std::move(env);
    start(options);
  }

  // Any way of starting it: through a wrapper, with a PATH lookup, and so on. Standard input and
  // output become pipes.
  explicit target_process(client::child_options options) { start(options); }

  target_process(const target_process&) = delete;
  target_process& operator=(const target_process&) = delete;
  ~target_process() {
    if (child_) {
      child_->finish(std::chrono::seconds(5));
    }
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::uint32_t wire_pid() const { return static_cast<std::uint32_t>(pid()); }
  // Whether the "ready" line came.
  bool ready() const { return ready_; }
  // Writes `text` to its standard input; whether all of it went.
  bool send(std::string_view text) {
    return child_ && ::write(child_->input().get(), text.data(), text.size()) ==
                         static_cast<ssize_t>(text.size());
  }
  // The lines it printed before "ready".
  const std::vector<std::string>& lines() const { return lines_; }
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
  void start(client::child_options options) {
    options.in = client::stdio_setup::pipe();
    options.out = client::stdio_setup::pipe();
    auto started = client::child_process::start(options);
    if (!started) {
      ADD_FAILURE() << "cannot start the target: " << client::describe(started.error());
      return;
    }
    child_.emplace(*std::move(started));
    read_lines(child_->output().get());
    child_->output().reset();
    if (!ready_) {
      ADD_FAILURE() << "the target did not get ready";
    }
  }

  // Reads lines until "ready ..." (30 s at most, for a loaded machine).
  void read_lines(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end = text.find('\n'); end != std::string::npos && !ready_;
           end = text.find('\n')) {
        const std::string line = text.substr(0, end);
        text.erase(0, end + 1);
        if (line == "ready" || line.starts_with("ready ")) {
          parse_fields(line);
          ready_ = true;
        } else {
          lines_.push_back(line);
        }
      }
    }
  }

  void parse_fields(const std::string& ready_line) {
    std::istringstream words(ready_line);
    std::string word;
    words >> word;  // "ready"
    while (words >> word) {
      const auto eq = word.find('=');
      fields_[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
  }

  std::optional<client::child_process> child_;
  bool ready_ = false;
  std::vector<std::string> lines_;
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

// Starts the helper with some standard descriptors closed and pipes on the others, and standard
// error on a pipe.
struct raw_child {
  client::child_process child;

  static raw_child start(bool stdin_open, bool stdout_open) {
    client::child_options options;
    options.argv = {HELPER_PATH};
    options.in = stdin_open ? client::stdio_setup::pipe() : client::stdio_setup::closed();
    options.out = stdout_open ? client::stdio_setup::pipe() : client::stdio_setup::closed();
    options.err = client::stdio_setup::pipe();
    auto started = client::child_process::start(options);
    if (!started) {
      ADD_FAILURE() << client::describe(started.error());
      std::abort();
    }
    return raw_child{*std::move(started)};
  }

  pid_t pid() const { return child.pid(); }
  int to_child() { return child.input().get(); }
  int from_child() { return child.output().get(); }
  void close_input() { child.input().reset(); }
  void close_output() { child.output().reset(); }

  // Everything left to read on `fd` until its writer closes it.
  static std::string read_all(const base::unique_fd& fd) {
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    while (fd.is_open() && (n = ::read(fd.get(), chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }
  std::string output() { return read_all(child.output()); }
  std::string errors() { return read_all(child.errors()); }

  // Closes the helper's input and waits for it to exit.
  client::exit_status wait() {
    close_input();
    return child.wait();
  }
};

}  // namespace kx::tests
