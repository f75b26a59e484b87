#pragma once

// What every command of kxc shares: where the helper is, the output, the exit statuses, and how
// a failed conversation is reported.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/kx_client.h"

namespace kx::kxc {

// How long kxc waits for the helper's Hello: long enough for a loaded machine; a program that is
// not the helper must not hang kxc.
inline constexpr std::chrono::milliseconds HELLO_TIMEOUT{10'000};

// Exit statuses, as the help text states them.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_HELPER = 3;

// Buffered output to a descriptor. A failed write is sticky: later writes are dropped, and
// flush() reports the errno of the first failure.
class output {
 public:
  explicit output(int fd) : fd_(fd) {}
  output(const output&) = delete;
  output& operator=(const output&) = delete;
  ~output() { static_cast<void>(flush()); }

  void write(std::string_view text);
  void write(std::span<const std::uint8_t> bytes);
  // Pushes out what is held; fails once any write has failed.
  base::result<void> flush();

 private:
  int fd_;
  std::string held_;
  int error_ = 0;
};

// Writes all of `bytes` to `fd`, retrying short writes and EINTR; 0 or the errno.
int write_fully(int fd, std::span<const std::uint8_t> bytes);

// Prints "kxc: " and the message, and a line break, to standard error.
void print_error(std::string_view message);

struct helper_location {
  std::string path;                // empty when nothing was found
  std::vector<std::string> tried;  // the places looked at, for the error message
};

// The helper that kxc starts: `given` when set; else kx_linux_compat in kxc's own directory
// (`own_dir`), as installed; else where the build tree puts it next to kxc's build directory.
helper_location find_helper(const std::optional<std::string>& given, std::string_view own_dir);

// The directory of the running kxc binary, from "{proc_root}/self/exe"; empty if it cannot be
// read.
std::string own_directory(std::string_view proc_root);

// How kxc starts the helper for one command.
struct start_options {
  // Every message of the conversation to standard error, decoded and in hex.
  bool trace = false;
  // Poll for replies before blocking (client::spawn_options): for commands that exchange many
  // requests in quick succession.
  bool poll_for_replies = false;
};

// Starts the helper at `path`, waiting a bounded time for its Hello.
client::result<client::helper> start_helper(const std::string& path, const start_options& how = {});

// Reports a conversation that failed during `request` (such as "FindProcesses"), with how the
// helper ended, and returns EXIT_HELPER.
int report_conversation_failure(client::helper& helper, const client::client_error& error,
                                std::string_view request);

}  // namespace kx::kxc
