/*
 * Holds the plumbing shared by kxc's commands: buffered output to a descriptor, error messages on
 * standard error, and finding, starting and reporting the helper. output holds up to 64 KiB and
 * writes through write_fully. The first failed write is kept and silences all later writes, and
 * EPIPE ends kxc with SIGPIPE. find_helper searches from the directory that own_directory returns,
 * start_helper spawns what it found, and report_conversation_failure waits for the helper to learn
 * how it ended.
 */
#include "bin/kxc/session.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/eintr.h"
#include "bin/kxc/format.h"
#include "procfs/process_facts.h"

namespace kx::kxc {
namespace {

// Up to this many bytes are held before anything is written.
constexpr std::size_t OUTPUT_BUFFER = std::size_t{64} * 1024;
constexpr std::string_view HELPER_NAME = "kx_linux_compat";

// stat follows symbolic links, so a link to a regular file also counts.
bool is_regular_file(const std::string& path) {
  struct stat info = {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

int write_fully(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // A short write leaves the rest of the span to be written by the next pass of the loop.
    const ssize_t n = base::retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    // A write that returns 0 makes no progress, so it is reported as EIO instead of looping
    // forever.
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

void output::write(std::string_view text) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

// A reader that went away wants no more: kxc ends at once, as SIGPIPE ends other programs,
// instead of reading on for output that nobody takes. The helper sees its input close and ends.
void end_if_reader_gone(int error) {
  // The default disposition is restored first, so the raise ends the process even if SIGPIPE was
  // ignored or caught.
  if (error == EPIPE) {
    ::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
  }
}

}  // namespace

void output::write(std::span<const std::uint8_t> bytes) {
  // After the first failure, every later write is dropped silently.
  if (error_ != 0) {
    return;
  }
  // Output that still fits is only appended. For example, 60 KiB already held plus 3 KiB more
  // stays in memory.
  if (held_.size() + bytes.size() <= OUTPUT_BUFFER) {
    held_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  // The held bytes must go out first to keep the output in order. If flushing them fails, the new
  // bytes are dropped.
  if (!flush()) {
    return;
  }
  // A piece of 64 KiB or more is written directly instead of being copied. A smaller piece starts
  // a fresh buffer, for example 63 KiB held plus 2 KiB more flushes the 63 KiB and then holds the
  // 2 KiB.
  if (bytes.size() >= OUTPUT_BUFFER) {
    error_ = write_fully(fd_, bytes);
    end_if_reader_gone(error_);
    return;
  }
  held_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

base::result<void> output::flush() {
  // The held text is cleared even when the write fails; it could never be written later anyway,
  // since the error is sticky.
  if (error_ == 0 && !held_.empty()) {
    error_ = write_fully(
        fd_, std::span(reinterpret_cast<const std::uint8_t*>(held_.data()), held_.size()));
    held_.clear();
    end_if_reader_gone(error_);
  }
  if (error_ != 0) {
    return base::sys_error{error_};
  }
  return {};
}

void print_error(std::string_view message) {
  // Messages quote names that another process chose (its files, its modules' names): each line
  // is made safe for a terminal.
  std::string line = "kxc: ";
  // The loop condition uses <= so the text after the last newline also becomes a line. Only the
  // first line gets the "kxc: " prefix, and a message ending in "\n" prints an extra empty line:
  // "a\n" gives "kxc: a", then an empty line.
  for (std::size_t start = 0; start <= message.size();) {
    const std::size_t end = std::min(message.find('\n', start), message.size());
    line += concat(printable(message.substr(start, end - start)), "\n");
    start = end + 1;
  }
  // A failure to write to standard error is ignored, because there is nowhere left to report it.
  static_cast<void>(write_fully(
      STDERR_FILENO, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
}

std::string own_directory(std::string_view proc_root) {
  const auto path = procfs::read_own_program(proc_root);
  if (!path) {
    return {};
  }
  // The directory is everything before the last slash, with one exception: a program at "/kxc"
  // gives "/". A path with no slash gives an empty string.
  const auto slash = path->rfind('/');
  return slash == std::string::npos ? std::string() : path->substr(0, slash == 0 ? 1 : slash);
}

helper_location find_helper(const std::optional<std::string>& given, std::string_view own_dir) {
  helper_location location;
  // A path given on the command line is used as it is, without checking that it exists.
  if (given) {
    location.path = *given;
    location.tried.push_back(*given);
    return location;
  }
  // Without a known directory, nothing is tried and the returned path stays empty.
  if (own_dir.empty()) {
    return location;
  }
  // Installed: both programs in one directory. Build tree: bin/kxc/kxc and
  // bin/kx_linux_compat/kx_linux_compat.
  const std::string candidates[] = {
      concat(own_dir, "/", HELPER_NAME),
      concat(own_dir, "/../", HELPER_NAME, "/", HELPER_NAME),
  };
  for (const std::string& candidate : candidates) {
    location.tried.push_back(candidate);
    if (is_regular_file(candidate)) {
      // The path is normalised, so "/b/bin/kxc/../kx_linux_compat/kx_linux_compat" becomes
      // "/b/bin/kx_linux_compat/kx_linux_compat".
      location.path = std::filesystem::path(candidate).lexically_normal().string();
      return location;
    }
  }
  // Nothing was found: the path stays empty, and both candidate paths are recorded in tried.
  return location;
}

client::result<client::helper> start_helper(const std::string& path, const start_options& how) {
  client::spawn_options options;
  options.hello_timeout = HELLO_TIMEOUT;
  options.poll_for_replies = how.poll_for_replies;
  if (how.trace) {
    // Each trace event goes straight to standard error without buffering and bypasses any output
    // object.
    options.trace = [](const client::trace_event& event) {
      const std::string text = client::format_trace_event(event);
      static_cast<void>(
          write_fully(STDERR_FILENO,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    };
  }
  return client::helper::start(path, options);
}

int report_conversation_failure(client::helper& helper, const client::client_error& error,
                                std::string_view request) {
  // The status that wait() returns tells whether the helper exited, was killed by a signal, or
  // neither.
  const client::exit_status status = helper.wait();
  std::string how;
  if (status.exited) {
    how = concat("; it exited with status ", std::to_string(status.code));
    if (status.code == 0) {
      how += " (a helper that lacks this request ends the conversation there)";
    }
  } else if (status.signal != 0) {
    how = concat("; it was killed by signal ", std::to_string(status.signal), " (",
                 ::strsignal(status.signal), ")");
  }
  print_error(concat("the helper went away during ", request, ": ", client::describe(error), how));
  return EXIT_HELPER;
}

}  // namespace kx::kxc
