/*
 * Implements the helper class. start() builds a command line (launcher, then wrapper, then helper
 * path), spawns it with pipes, and reads the six Hello bytes under poll() while draining the
 * child's standard error, then parses that Hello. Each typed call runs inside state::guarded(),
 * sends its request through send_with() and decodes the reply from the buffered reader. Stream
 * errors are mapped to client_error kinds by read_error() and write_error(). While tracing, a
 * reply_trace records the bytes the reader consumes from its construction until done() or its
 * destructor. Destroying or move-assigning a helper reaps the child it holds.
 */
#include "client/kx_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/eintr.h"
#include "client/helper_state.h"
#include "client/launcher.h"

namespace kx::client {
namespace {

// The most of the child's standard error kept from before its Hello; more is read and dropped,
// so that a chatty launcher never fills the pipe and stops before it starts the helper.
constexpr std::size_t EARLY_ERRORS_KEPT = 65536;

// Moves what is in the pipe at `fd` now (a pipe's worth at most, so that a writer that never
// stops cannot hold this here) into `kept`, up to EARLY_ERRORS_KEPT in all; false once the
// writers have closed it. `fd` is non-blocking.
bool drain(int fd, std::string& kept) {
  // Each call makes at most 16 reads of 4096 bytes, so it moves at most 64 KiB before returning.
  char chunk[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = base::retry_on_eintr([&] { return ::read(fd, chunk, sizeof chunk); });
    // A read of 0 is end of file: every writer has closed the pipe.
    if (n == 0) {
      return false;
    }
    if (n < 0) {
      // EAGAIN only means the pipe is empty right now, so it stays watched. Any other failure
      // stops the watching.
      return errno == EAGAIN;
    }
    // Bytes beyond the cap are read and dropped. For example, with 65000 kept and 4096 read, room
    // is 536, so only 536 are appended.
    const auto room = EARLY_ERRORS_KEPT - std::min(kept.size(), EARLY_ERRORS_KEPT);
    kept.append(chunk, std::min(static_cast<std::size_t>(n), room));
  }
  return true;
}

// Reads the six Hello bytes straight from the descriptor, so that a time limit can apply; nothing
// else is in the pipe yet, since the helper reads a request before it writes anything more.
// Meanwhile what arrives on `errors` (when open) is drained into `early_errors`.
result<void> read_hello(int fd, const base::unique_fd& errors, std::string& early_errors,
                        std::span<std::uint8_t> hello,
                        std::optional<std::chrono::milliseconds> timeout) {
  using clock = std::chrono::steady_clock;
  // Without a timeout the deadline goes unused, and wait_ms stays -1 so poll() blocks.
  const auto deadline = clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  // If the descriptor cannot be made non-blocking, standard error is not watched at all, so
  // drain() can never block here.
  bool errors_open = errors.is_open() && ::fcntl(errors.get(), F_SETFL, O_NONBLOCK) == 0;
  std::size_t have = 0;
  while (have < hello.size()) {
    int wait_ms = -1;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      // A deadline already passed gives 0, so poll() returns at once with 0 and the call ends as a
      // time-out. The upper bound keeps the count within an int.
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    std::array<pollfd, 2> ready = {pollfd{fd, POLLIN, 0}, pollfd{errors.get(), POLLIN, 0}};
    // With standard error not watched, only the first entry is passed, so its fd of -1 or a stale
    // entry is never polled.
    const nfds_t watched = errors_open ? 2 : 1;
    const int polled = base::retry_on_eintr([&] { return ::poll(ready.data(), watched, wait_ms); });
    // poll() returns 0 only when it had a time limit, so timeout is set whenever this branch runs.
    if (polled == 0) {
      return client_error{
          client_error::kind::bad_hello, ETIMEDOUT,
          "no Hello from the helper within " + std::to_string(timeout->count()) + " ms"};
    }
    if (polled < 0) {
      return client_error{client_error::kind::io_failed, errno,
                          std::string("waiting for the Hello failed: ") + std::strerror(errno)};
    }
    // Standard error is drained before the Hello is checked, so a launcher that writes a lot to it
    // never blocks waiting on a full pipe.
    if (errors_open && ready[1].revents != 0) {
      errors_open = drain(errors.get(), early_errors);
    }
    // Only standard error was ready, so the loop polls again with the time left recomputed.
    if (ready[0].revents == 0) {
      continue;
    }
    const ssize_t n =
        base::retry_on_eintr([&] { return ::read(fd, hello.data() + have, hello.size() - have); });
    // End of file before six bytes gives number 0. A failed read gives its errno.
    if (n <= 0) {
      return client_error{client_error::kind::bad_hello, n < 0 ? errno : 0,
                          "the helper ended before its Hello"};
    }
    have += static_cast<std::size_t>(n);
  }
  return {};
}

// What is in the pipe at `fd` now, after what was drained before the Hello, at most 64 KiB in all,
// without waiting for its writer to close it: a helper that a launcher started elsewhere may hold
// it open still.
std::string read_available(const base::unique_fd& fd, std::string text) {
  if (fd.is_open() && ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) == 0) {
    drain(fd.get(), text);
  }
  return text;
}

}  // namespace

// The writer and reader borrow descriptors that child owns. child is declared before them, so it
// is already moved in when they read its descriptors.
helper::state::state(child_process started)
    : child(std::move(started)),
      out(std::make_unique<protocol::buffered_writer>(child.input().get())),
      in(std::make_unique<protocol::buffered_reader>(child.output().get())) {}

client_error helper::state::read_error(const protocol::stream_error& error) {
  // Number 0 is the reader's end of stream: the helper closed its output.
  if (error.number == 0) {
    return {client_error::kind::disconnected, 0, "the helper closed its output"};
  }
  // EPROTO here comes from a decoder that met a reply not matching the request.
  if (error.number == EPROTO) {
    return {client_error::kind::io_failed, EPROTO,
            "the helper sent a reply that does not fit the request"};
  }
  return {client_error::kind::io_failed, error.number,
          std::string("reading from the helper failed: ") + std::strerror(error.number)};
}

client_error helper::state::write_error(const protocol::stream_error& error) {
  // EPIPE arrives instead of a fatal SIGPIPE because every write happens under send_with()'s
  // guard.
  if (error.number == EPIPE) {
    return {client_error::kind::disconnected, EPIPE, "the helper closed its input"};
  }
  return {client_error::kind::io_failed, error.number,
          std::string("writing to the helper failed: ") + std::strerror(error.number)};
}

result<void> helper::state::flush_held() {
  if (auto flushed = out->flush(); !flushed) {
    return write_error(flushed.error());
  }
  return {};
}

result<void> helper::state::read(std::span<std::uint8_t> bytes) {
  if (auto read = in->read_exact(bytes); !read) {
    return read_error(read.error());
  }
  return {};
}

result<read_outcome> helper::state::read_reply(std::span<std::uint8_t> into) {
  reply_trace traced(*this, protocol::opcode_name(protocol::opcode::ReadMemory));
  // The head is decoded against the clamped length asked for, and its count sizes the body read
  // that follows. If the function returns before done(), the trace reports the reply as cut short.
  const auto head =
      replied(protocol::decode_read_memory_head(*in, static_cast<std::uint32_t>(into.size())));
  if (!head) {
    return head.error();
  }
  if (auto r = read(into.first(head->count)); !r) {
    return r.error();
  }
  traced.done(*head);
  return read_outcome{head->count, head->error_number};
}

void helper::state::trace_message(trace_event::direction way, std::string_view name,
                                  std::string fields, std::span<const std::uint8_t> bytes,
                                  std::uint64_t bytes_not_shown) {
  if (trace) {
    trace(trace_event{way, name, std::move(fields), bytes, bytes_not_shown});
  }
}

helper::state::reply_trace::reply_trace(state& s, std::string_view name) : s_(s), name_(name) {
  // The reader records bytes only while tracing, so an untraced conversation copies nothing.
  if (s_.trace) {
    s_.reply_bytes.clear();
    s_.in->record_into(&s_.reply_bytes);
  }
}

helper::state::reply_trace::~reply_trace() {
  if (s_.trace && !reported_) {
    report("cut short: the conversation failed here", 0);
  }
}

void helper::state::reply_trace::report(std::string fields, std::uint64_t bytes_not_shown) {
  reported_ = true;
  // Recording stops before the report, so no later read appends to the bytes being handed over.
  s_.in->record_into(nullptr);
  s_.trace_message(trace_event::direction::from_helper, name_, std::move(fields), s_.reply_bytes,
                   bytes_not_shown);
  s_.reply_bytes.clear();
}

void helper::state::close_requests() {
  child.input().reset();
  // A writer on -1 makes later requests fail, instead of writing to whatever file reuses the
  // closed descriptor number.
  out = std::make_unique<protocol::buffered_writer>(-1, 64);
}

exit_status helper::state::reap(std::chrono::milliseconds grace) {
  close_requests();
  in = std::make_unique<protocol::buffered_reader>(-1, 64);
  return child.finish(grace);
}

helper::helper(std::unique_ptr<state> s) : s_(std::move(s)) {}
helper::helper(helper&&) noexcept = default;
helper& helper::operator=(helper&& other) noexcept {
  // A self-move is skipped, since reaping first would end the very conversation being kept.
  if (this != &other) {
    if (s_) {
      s_->reap();
    }
    s_ = std::move(other.s_);
  }
  return *this;
}
helper::~helper() {
  // A moved-from helper holds no state, so it has nothing to reap.
  if (s_) {
    s_->reap();
  }
}

const hello_record& helper::hello() const { return s_->hello; }
pid_t helper::pid() const { return s_->child.pid(); }

result<helper> helper::start(const std::string& path, const spawn_options& options) {
  const bool launched = !options.launcher.empty();
  child_options child;
  // Example: launcher {"flatpak-spawn","--host"}, wrapper {"setpriv","--"} and path "kx" give argv
  // flatpak-spawn --host setpriv -- kx.
  child.argv = options.launcher;
  child.argv.insert(child.argv.end(), options.wrapper.begin(), options.wrapper.end());
  child.argv.push_back(path);
  // A launcher says on standard error why it started nothing; its failure message quotes that.
  child.err = options.capture_stderr || launched ? stdio_setup::pipe() : stdio_setup::inherit();
  child.address_space_limit = options.address_space_limit;
  auto started = child_process::start(child);
  if (!started) {
    // When a launcher is used, it is argv[0], so a failed spawn means the launcher itself could
    // not be executed.
    if (launched && started.error().what == client_error::kind::spawn_failed) {
      return launcher_exec_failure(options.launcher, started.error().number);
    }
    return std::move(started).error();
  }
  auto s = std::make_unique<state>(*std::move(started));
  s->trace = options.trace;

  std::uint8_t bytes[protocol::HELLO_SIZE];
  if (auto got = read_hello(s->child.output().get(), s->child.errors(), s->early_errors, bytes,
                            options.hello_timeout);
      !got) {
    // A time-out kills at once. Any other failure means the child closed its output, so it is
    // reaped with the default grace and its status is kept for the launcher's message.
    if (got.error().number == ETIMEDOUT) {
      s->reap(std::chrono::milliseconds(0));  // no helper after all: no grace
      return got.error();
    }
    // It closed its output: a launcher that gave up is exiting; its status says why.
    const exit_status status = s->reap();
    if (launched) {
      return launcher_end_failure(options.launcher, path, status,
                                  read_available(s->child.errors(), std::move(s->early_errors)));
    }
    return got.error();
  }
  const auto hello = protocol::parse_hello(bytes);
  if (s->trace) {
    s->trace_message(trace_event::direction::from_helper, "Hello",
                     hello ? trace_fields(*hello) : "not a Hello this side can talk to", bytes);
  }
  if (!hello) {
    s->reap(std::chrono::milliseconds(0));  // not a helper this side can talk to: no grace
    return client_error{client_error::kind::bad_hello, 0,
                        hello.error().what == protocol::hello_mismatch::kind::other_version
                            ? "the helper speaks protocol version " +
                                  std::to_string(hello.error().version) + ", not " +
                                  std::to_string(protocol::PROTOCOL_VERSION)
                            : "the program did not answer with a helper's Hello"};
  }
  s->hello = *hello;
  // Polling is switched on only after the Hello, since the Hello was read straight from the
  // descriptor and not through the reader.
  if (options.poll_for_replies) {
    s->in->set_input_wait(protocol::buffered_reader::input_wait::poll_then_block);
  }
  return helper(std::move(s));
}

result<read_outcome> helper::read_memory(std::uint32_t pid, std::uint64_t address,
                                         std::span<std::uint8_t> into) {
  return s_->guarded<read_outcome>([&]() -> result<read_outcome> {
    // The length is the smaller of into.size() and MAX_READ, and the reply is read into only that
    // first part of into.
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(into.size(), MAX_READ));
    if (auto sent = s_->send(protocol::read_memory_request{pid, address, length}); !sent) {
      return sent.error();
    }
    return s_->read_reply(into.first(length));
  });
}

result<memory_bytes> helper::read_memory(std::uint32_t pid, std::uint64_t address,
                                         std::uint32_t length) {
  memory_bytes bytes;
  // The vector is sized to the clamped length first, then shrunk to the count actually read.
  bytes.data.resize(std::min(length, MAX_READ));
  const auto outcome = read_memory(pid, address, std::span(bytes.data));
  if (!outcome) {
    return outcome.error();
  }
  bytes.data.resize(outcome->count);
  bytes.error_number = outcome->error_number;
  return bytes;
}

result<process_scan> helper::find_processes() {
  return s_->guarded<process_scan>([&]() -> result<process_scan> {
    if (auto sent = s_->send(protocol::find_processes_request{}); !sent) {
      return sent.error();
    }
    state::reply_trace traced(*s_, protocol::opcode_name(protocol::opcode::FindProcesses));
    const auto reply = state::replied(protocol::decode_find_processes_reply(*s_->in));
    if (!reply) {
      return reply.error();
    }
    traced.done(*reply);
    return process_scan{reply->scanned_count, {reply->found().begin(), reply->found().end()}};
  });
}

result<region_list> helper::list_regions(std::uint32_t pid, bool include_large) {
  return s_->guarded<region_list>([&]() -> result<region_list> {
    if (auto sent = s_->send(protocol::list_regions_request{pid, include_large}); !sent) {
      return sent.error();
    }
    state::reply_trace traced(*s_, protocol::opcode_name(protocol::opcode::ListRegions));
    const auto head = state::replied(protocol::decode_list_regions_head(*s_->in));
    if (!head) {
      return head.error();
    }
    region_list list;
    list.error_number = head->error_number;
    // Reserve no more than a sane amount up front; a larger count grows as entries arrive.
    list.regions.reserve(std::min<std::uint32_t>(head->count, 65536));
    for (std::uint32_t i = 0; i < head->count; ++i) {
      const auto r = state::replied(protocol::decode_region(*s_->in));
      // A decode failure partway through returns an error, and guarded() keeps it, which ends the
      // conversation.
      if (!r) {
        return r.error();
      }
      list.regions.push_back(*r);
    }
    traced.done(*head);
    return list;
  });
}

result<std::optional<std::string>> helper::get_wine_prefix(std::uint32_t pid) {
  return s_->ask_for_text(protocol::get_wine_prefix_request{pid});
}

result<std::optional<std::string>> helper::find_log_file(std::uint32_t pid) {
  return s_->ask_for_text(protocol::find_log_file_request{pid});
}

// This runs outside guarded(), so neither busy nor a kept failure is checked, and a failure here
// is not kept.
result<void> helper::send_raw(std::span<const std::uint8_t> bytes) {
  if (s_->trace) {
    s_->trace_message(trace_event::direction::to_helper, "bytes", "sent as they are", bytes);
  }
  // A run larger than the writer's buffer leaves in write_bytes() itself.
  return s_->send_with([&] { static_cast<void>(s_->out->write_bytes(bytes)); });
}

result<void> helper::read_raw(std::span<std::uint8_t> out) {
  state::reply_trace traced(*s_, "bytes");
  auto read = s_->read(out);
  if (read) {
    traced.done_as("read as they are");
  }
  return read;
}

result<std::vector<std::uint8_t>> helper::read_until_closed(std::size_t limit) {
  state::reply_trace traced(*s_, "bytes");
  std::vector<std::uint8_t> bytes;
  // Bytes are read one at a time. The loop stops at the limit or at end of stream, and any other
  // read failure is returned.
  while (bytes.size() < limit) {
    std::uint8_t b[1];
    if (auto read = s_->in->read_exact(b); !read) {
      if (read.error().number != 0) {
        return state::read_error(read.error());
      }
      break;
    }
    bytes.push_back(b[0]);
  }
  traced.done_as("read until the helper closed its output");
  return bytes;
}

void helper::close_input() { s_->close_requests(); }

exit_status helper::wait() { return s_->reap(); }

std::string helper::take_stderr() {
  std::string text = std::exchange(s_->early_errors, {});
  base::unique_fd& errors = s_->child.errors();
  if (!errors.is_open()) {
    return text;
  }
  char chunk[4096];
  // The loop ends on end of file or on any failed read. That includes EAGAIN when the descriptor
  // was made non-blocking while the Hello was awaited.
  for (;;) {
    const ssize_t n =
        base::retry_on_eintr([&] { return ::read(errors.get(), chunk, sizeof chunk); });
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // The descriptor is closed after reading, so a later call returns only what early_errors holds
  // by then, which is empty.
  errors.reset();
  return text;
}

}  // namespace kx::client
