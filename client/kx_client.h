#pragma once

// Host-side library for kx_linux_compat. It starts the helper as a child process with pipes on
// its standard input and output, checks its Hello, and offers one typed call per protocol
// request. Every call returns its outcome as a value; none throws but std::bad_alloc, or what a
// host's own callback throws.
//
// Two kinds of failure are kept apart:
//  - The helper's own work failing (a process that is gone, memory that cannot be read, a file
//    that is not there) is an ordinary answer: it arrives inside the reply value, as an
//    `error_number` or an empty optional, and the conversation goes on.
//  - The conversation itself failing (the helper could not be started, sent no valid Hello,
//    exited or crashed) is a `client_error`; after one, the helper object is only good for
//    wait().
//
// A typical host:
//
//   auto started = kx::client::helper::start("/usr/bin/kx_linux_compat");
//   if (!started) { report(kx::client::describe(started.error())); return; }
//   kx::client::helper& h = *started;
//   auto scan = h.find_processes();                    // the game's pids
//   auto regions = h.list_regions(pid);                // where its data lives
//   auto bytes = h.read_memory(pid, address, 4096);   // one read, up to MAX_READ bytes
//   h.read_memory_pipelined(requests, on_reply);       // many reads, one round trip per window
//
// One helper object is one conversation and must be used from one thread at a time. The calls
// block; a helper that stops answering without exiting blocks its caller (the Hello alone can be
// given a time limit, see spawn_options). To end such a call, send SIGKILL to pid() from another
// thread (SIGTERM through a launcher such as flatpak-spawn, which passes it on to the helper):
// the call returns `disconnected`. Destroying the object from another thread is not safe.
//
// A callback that a call runs (reply, sink, written, trace) may not call into the helper it
// serves: such a call returns `busy` and sends nothing. An exception that leaves a callback
// passes through the call and ends the conversation, since replies may be left unread.
//
// Pids in requests and replies belong to the pid namespace the helper runs in. Started directly,
// that is this process's; started through a launcher that runs it elsewhere (spawn_options::
// launcher, client/launcher.h), such as flatpak-spawn --host from a Flatpak sandbox, it is the
// host's, and the pids mean nothing to this process's own /proc.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/child_process.h"
#include "client/client_error.h"
#include "client/trace.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

namespace kx::client {

using protocol::hello_record;
// One region that ListRegions lists: readable, writable, private, anonymous memory.
using protocol::region;

// Largest byte count one ReadMemory returns.
inline constexpr std::uint32_t MAX_READ = protocol::MAX_TRANSFER;

// Outcome of one ReadMemory: `count` bytes were read, or the helper's errno when it failed.
struct read_outcome {
  std::size_t count = 0;
  std::optional<std::uint32_t> error_number;
  bool ok() const { return !error_number.has_value(); }
};

struct memory_bytes {
  std::vector<std::uint8_t> data;
  std::optional<std::uint32_t> error_number;
  bool ok() const { return !error_number.has_value(); }
};

struct process_scan {
  std::uint32_t scanned_count = 0;
  std::vector<std::uint32_t> pids;
};

// Outcome of ListRegions: the regions, or the helper's errno (0 when the maps text was not UTF-8).
struct region_list {
  std::vector<region> regions;
  std::optional<std::uint32_t> error_number;
  bool ok() const { return !error_number.has_value(); }
};

struct read_request {
  std::uint32_t pid = 0;
  std::uint64_t address = 0;
  std::uint32_t length = 0;
};

// Where the bytes of one reply go: a file descriptor and the offset in that file; fd -1 drops
// the bytes. A file opened with O_APPEND is written at its end whatever the offset (Linux does
// that for every positioned write to such a file).
struct file_sink {
  int fd = -1;
  std::uint64_t offset = 0;
};

struct spawn_options {
  // A command that runs the helper, such as {"setpriv", "--reuid=1000", "--"}; the helper's path
  // is appended to it. Empty: the helper is executed directly.
  std::vector<std::string> wrapper;
  // A command that starts the helper somewhere else, such as {"flatpak-spawn", "--host",
  // "--watch-bus"}; placed before the wrapper and the helper's path. Its failures get kinds of
  // their own (launcher_missing, launcher_refused, helper_missing; see client/launcher.h), told
  // apart by its exit status and what it writes to standard error, which is captured for that
  // (read the rest with take_stderr()). Empty: no launcher.
  std::vector<std::string> launcher;
  // RLIMIT_AS for the child, in bytes.
  std::optional<rlim_t> address_space_limit;
  // Collect the child's standard error instead of sharing ours; read it with take_stderr() once
  // it has exited. Until the Hello it is read as it comes, the first 64 KiB kept; after it, it
  // waits in the pipe, and a child that writes more than the pipe holds waits as well.
  bool capture_stderr = false;
  // How long start() waits for the six Hello bytes before it gives up with bad_hello and
  // ETIMEDOUT, and kills the child at once (as it does one whose Hello is not a helper's). Unset:
  // it waits as long as the child keeps its output open, which is forever for a program that is
  // not the helper and waits for input of its own.
  std::optional<std::chrono::milliseconds> hello_timeout;
  // Called with the Hello and with every request and reply, decoded and as bytes (see
  // client/trace.h). Empty: no trace, and no cost.
  trace_callback trace;
  // Wait for each reply by polling the pipe for a few tens of microseconds before blocking,
  // while replies follow their requests quickly (protocol/adaptive_spin.h tells when). Saves the
  // wake-up of this process on every round trip, the larger part of a small read's time when the
  // helper runs on another CPU, for at most that window of CPU time per reply; worth it for
  // chains of small reads that depend on each other. A host that waits for replies among other
  // work leaves it off.
  bool poll_for_replies = false;
};

class helper {
 public:
  // Starts the helper at `path` and reads its Hello; a path without '/' is looked up in PATH.
  static result<helper> start(const std::string& path, const spawn_options& options = {});

  helper(helper&&) noexcept;
  helper& operator=(helper&&) noexcept;
  helper(const helper&) = delete;
  helper& operator=(const helper&) = delete;
  // Closes both pipes and reaps the child, killing it if it lingers.
  ~helper();

  const hello_record& hello() const;
  // The child's pid: the helper's, or the launcher's when it was started through one.
  pid_t pid() const;

  // Reads up to into.size() bytes (at most MAX_READ) of process `pid` at `address` into `into`.
  result<read_outcome> read_memory(std::uint32_t pid, std::uint64_t address,
                                   std::span<std::uint8_t> into);
  // The same into a fresh vector of the bytes read.
  result<memory_bytes> read_memory(std::uint32_t pid, std::uint64_t address, std::uint32_t length);
  // Many reads with up to `window` requests in flight: requests are written back to back and
  // replies read in order, which saves a round trip per read. `on_reply` gets the index of the
  // request, its outcome and the bytes, valid only during the call; returning false stops early
  // (the replies still in flight are read and dropped).
  //
  // The window is an upper bound. Fewer requests are kept in flight when the two pipes could not
  // hold them: with the requests filling the pipe to the helper while its replies fill the pipe
  // back, both sides would wait for each other for ever. So at any time either all requests in
  // flight fit in half the first pipe, or the largest replies they can bring fit in a quarter of
  // the second (the rest allows for pages the kernel fills only in part).
  using reply_callback =
      std::function<bool(std::size_t index, const read_outcome&, std::span<const std::uint8_t>)>;
  result<void> read_memory_pipelined(std::span<const read_request> requests,
                                     const reply_callback& on_reply, std::size_t window = 64);
  // The same with the requests taken from `next` one at a time, only as room in the window frees
  // up: a read of any length holds no more requests than are in flight. `next` returns nullopt
  // when there are no more; the index that the callbacks get counts the requests it gave.
  using request_source = std::function<std::optional<read_request>()>;
  result<void> read_memory_pipelined(const request_source& next, const reply_callback& on_reply,
                                     std::size_t window = 64);
  // The same pipelining, for bytes that go to files: the bytes of each successful reply move
  // from the pipe into the file that `where` names, at the offset it gives, with splice(2), so
  // they are not copied through this process (a dump keeps pace with the helper that way).
  // `where` is asked only for replies that carry bytes; a sink with fd -1 drops them. Then
  // `on_written` gets the outcome and 0 or the errno of a failed write (the reply is consumed
  // either way); returning false stops early as above.
  using sink_callback = std::function<file_sink(std::size_t index, const read_outcome&)>;
  using written_callback =
      std::function<bool(std::size_t index, const read_outcome&, int write_error)>;
  result<void> read_memory_pipelined_to_files(std::span<const read_request> requests,
                                              const sink_callback& where,
                                              const written_callback& on_written,
                                              std::size_t window = 64);
  result<void> read_memory_pipelined_to_files(const request_source& next,
                                              const sink_callback& where,
                                              const written_callback& on_written,
                                              std::size_t window = 64);

  // The same pipelining, with the bytes of each reply read straight into `into`: request i's at
  // the sum of the lengths of the requests before it, so `into` holds the sum of all lengths (a
  // request whose place does not fit in it whole gets only what fits). outcomes[i] gets request
  // i's outcome; `outcomes` holds one per request. A failed or short read leaves the rest of its
  // place as it was.
  result<void> read_memory_pipelined_into(std::span<const read_request> requests,
                                          std::span<std::uint8_t> into,
                                          std::span<read_outcome> outcomes,
                                          std::size_t window = 64);

  result<process_scan> find_processes();
  result<region_list> list_regions(std::uint32_t pid, bool include_large = false);
  result<std::optional<std::string>> get_wine_prefix(std::uint32_t pid);
  result<std::optional<std::string>> find_log_file(std::uint32_t pid);

  // --- For tools and tests; a host application does not need what follows. ---

  // Raw access: send bytes as they are (flushed at once, SIGPIPE held off like every write to the
  // helper), read exactly out.size() bytes of reply.
  result<void> send_raw(std::span<const std::uint8_t> bytes);
  result<void> read_raw(std::span<std::uint8_t> out);
  // Bytes of reply that arrive before the helper closes its output, at most `limit`.
  result<std::vector<std::uint8_t>> read_until_closed(std::size_t limit = 1 << 20);

  // Ends the conversation by closing the helper's input.
  void close_input();
  // Closes both pipes and waits for the helper to exit.
  exit_status wait();
  // What the helper wrote to standard error (with capture_stderr), once it has exited.
  std::string take_stderr();

 private:
  struct state;  // the conversation's child, streams and buffers (client/helper_state.h)
  explicit helper(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace kx::client
