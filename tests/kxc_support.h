#pragma once

// What the end-to-end tests of kxc share: running kxc as a person would, reading its output, and
// kxc_target (tests/kxc_target.h), a process dressed as the game for kxc to inspect.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/kx_client.h"
#include "tests/kxc_target.h"
#include "tests/test_support.h"

namespace kx::tests {

namespace fs = std::filesystem;

inline const std::string KXC = KX_KXC_PATH;

// --- running programs -------------------------------------------------------------------------

struct run_result {
  int status = -1;  // exit status, or 128 + signal; -2 when it had to be killed for taking too long
  std::string out;
  std::string err;
};

// A pseudo-terminal as a pipe-like pair: [0] the side the test reads, [1] the terminal, `columns`
// wide (0: the width is left unset, as a terminal that reports none).
inline bool make_terminal(int ends[2], unsigned short columns = 0) {
  ends[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (ends[0] < 0 || ::grantpt(ends[0]) != 0 || ::unlockpt(ends[0]) != 0) {
    return false;
  }
  ends[1] = ::open(::ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (ends[1] >= 0 && columns > 0) {
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    ::ioctl(ends[1], TIOCSWINSZ, &size);
  }
  return ends[1] >= 0;
}

// Runs `argv` with empty input and collects both outputs; gives up after 60 s. Standard error
// can be a terminal instead of a pipe, `columns` wide.
inline run_result run(std::vector<std::string> argv, bool stderr_on_terminal = false,
                      unsigned short columns = 0) {
  int terminal[2] = {-1, -1};
  if (stderr_on_terminal && !make_terminal(terminal, columns)) {
    ADD_FAILURE() << "no terminal";
    return {};
  }
  const kx::base::unique_fd terminal_side(terminal[0]);
  kx::client::child_options options;
  options.argv = std::move(argv);
  options.in = kx::client::stdio_setup::dev_null();
  options.err = stderr_on_terminal ? kx::client::stdio_setup::given(terminal[1])
                                   : kx::client::stdio_setup::pipe();
  auto started = kx::client::child_process::start(options);
  if (terminal[1] >= 0) {
    ::close(terminal[1]);  // the child holds its own copy
  }
  if (!started) {
    ADD_FAILURE() << kx::client::describe(started.error());
    return {};
  }
  kx::client::child_process& child = *started;
  run_result result;
  pollfd fds[2] = {{child.output().get(), POLLIN, 0},
                   {stderr_on_terminal ? terminal_side.get() : child.errors().get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid(), SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, 1000) <= 0) {
      continue;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) {
        continue;
      }
      char chunk[65536];
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[&p - fds]->append(chunk, static_cast<std::size_t>(n));
      } else {
        p.fd = -1;  // the end of a pipe, or of the terminal (EIO once the child is gone)
        --open_count;
      }
    }
  }
  const kx::client::exit_status status = child.wait();
  result.status = killed ? -2 : status.exited ? status.code : 128 + status.signal;
  return result;
}

inline run_result kxc(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
  std::vector<std::string> argv = std::move(wrapper);
  argv.push_back(KXC);
  argv.insert(argv.end(), args.begin(), args.end());
  return run(std::move(argv));
}

inline std::string describe(const run_result& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

inline std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A failure message as the tool promises it: one line on standard error, nothing on standard
// output.
inline ::testing::AssertionResult is_one_line_error(const run_result& r) {
  if (!r.out.empty() || !r.err.starts_with("kxc: ") || count_lines(r.err) != 1 ||
      !r.err.ends_with("\n")) {
    return ::testing::AssertionFailure() << "not a one-line error:\n" << describe(r);
  }
  return ::testing::AssertionSuccess();
}

inline bool command_works(std::vector<std::string> argv) {
  return run(std::move(argv)).status == 0;
}

// An address as kxc prints it: "0x" and at least 12 hex digits.
inline std::string kxc_address(std::uint64_t value) {
  std::ostringstream digits;
  digits << std::hex << value;
  const std::string text = digits.str();
  return "0x" + std::string(text.size() < 12 ? 12 - text.size() : 0, '0') + text;
}

// kxc started in the background (kxc watch), its output read as it comes.
class background_kxc {
 public:
  explicit background_kxc(std::vector<std::string> args) {
    client::child_options options;
    options.argv = {KXC};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.in = client::stdio_setup::dev_null();
    auto started = client::child_process::start(options);
    if (!started) {
      ADD_FAILURE() << client::describe(started.error());
      return;
    }
    child_.emplace(*std::move(started));
  }

  // Reads until `lines` lines have come in all (30 s at most); whether they did.
  bool wait_for_lines(std::size_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child_ && count_lines(out_) < lines && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {child_->output().get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      out_.append(chunk, static_cast<std::size_t>(n));
    }
    return count_lines(out_) >= lines;
  }
  void interrupt() const { send(SIGINT); }
  void send(int sig) const { ::kill(child_->pid(), sig); }
  int wait() {
    const client::exit_status status = child_->wait();
    return status.exited ? status.code : 128 + status.signal;
  }
  const std::string& out() const { return out_; }

 private:
  std::optional<client::child_process> child_;
  std::string out_;
};

// --- a minimal JSON checker -------------------------------------------------------------------

// Accepts exactly one JSON value (RFC 8259) and surrounding whitespace.
class json_checker {
 public:
  static bool is_valid(std::string_view text) {
    json_checker c(text);
    return c.value() && (c.skip_space(), c.pos_ == text.size());
  }

 private:
  explicit json_checker(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\t' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool eat(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }
  bool value() {
    if (++depth_ > 100) {
      return false;
    }
    skip_space();
    if (pos_ >= text_.size()) {
      return false;
    }
    bool ok = false;
    switch (text_[pos_]) {
      case '{':
        ok = object();
        break;
      case '[':
        ok = array();
        break;
      case '"':
        ok = string();
        break;
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = number();
    }
    --depth_;
    return ok;
  }
  bool object() {
    ++pos_;
    if (eat('}')) {
      return true;
    }
    do {
      skip_space();
      if (!string() || !eat(':') || !value()) {
        return false;
      }
    } while (eat(','));
    return eat('}');
  }
  bool array() {
    ++pos_;
    if (eat(']')) {
      return true;
    }
    do {
      if (!value()) {
        return false;
      }
    } while (eat(','));
    return eat(']');
  }
  bool string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      return false;
    }
    ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') {
        return true;
      }
      if (c < 0x20) {
        return false;
      }
      if (c == '\\') {
        if (pos_ >= text_.size()) {
          return false;
        }
        const char e = text_[pos_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_++]))) {
              return false;
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
    }
    return pos_ > start;
  }
  bool number() {
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) {
        return false;
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      return digits();
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// --- another user ----------------------------------------------------------------------------

// setpriv's options that run a program as uid and gid 65534 (nobody), with no other groups.
inline std::vector<std::string> as_nobody(std::vector<std::string> extra = {}) {
  std::vector<std::string> wrapper = {"setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups"};
  wrapper.insert(wrapper.end(), extra.begin(), extra.end());
  wrapper.emplace_back("--");
  return wrapper;
}

// Why kxc cannot be run as nobody here, or empty when it can: that needs root, setpriv, and
// kxc, the helper and the target where nobody may run them.
inline std::string cannot_run_as_nobody() {
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    return "needs root and setpriv to run as another user";
  }
  for (const std::string& program : {KXC, HELPER, TARGET}) {
    std::vector<std::string> probe = as_nobody();
    probe.insert(probe.end(), {"test", "-x", program});
    if (!command_works(probe)) {
      return "uid 65534 cannot run " + program;
    }
  }
  return {};
}

// The stable process state letter of `pid`, waiting briefly for it to become `wanted`.
inline char wait_for_state(const std::string& pid, char wanted) {
  char state = '?';
  for (int i = 0; i < 500 && state != wanted; ++i) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const auto paren = stat.rfind(')');
    state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    if (state != wanted) {
      ::usleep(10'000);
    }
  }
  return state;
}

// The block of a text that starts at the line "process PID" and ends before the next blank line.
inline std::string status_block(const std::string& text, const std::string& pid) {
  const auto start = text.find("\nprocess " + pid + " ");
  if (start == std::string::npos) {
    return {};
  }
  const auto end = text.find("\n\n", start + 1);
  return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

// The two lines `kxc processes` prints for `pid`.
inline std::string process_entry(const std::string& text, const std::string& pid) {
  const auto start = text.starts_with(pid + "  ") ? 0 : text.find("\n" + pid + "  ");
  if (start == std::string::npos) {
    return {};
  }
  const auto from = start == 0 ? 0 : start + 1;
  const auto first_end = text.find('\n', from);
  const auto second_end = text.find('\n', first_end + 1);
  return text.substr(from, second_end - from + 1);
}

}  // namespace kx::tests
