#include "client/kx_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol/buffered_reader.h"
#include "protocol/buffered_writer.h"
#include "protocol/wire.h"

namespace kx::client {
namespace {

// A file descriptor closed once, on destruction.
class owned_fd {
 public:
  owned_fd() = default;
  explicit owned_fd(int fd) : fd_(fd) {}
  owned_fd(owned_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  owned_fd& operator=(owned_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  ~owned_fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

struct pipe_pair {
  owned_fd read_end;
  owned_fd write_end;
};

std::optional<pipe_pair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  return pipe_pair{owned_fd(fds[0]), owned_fd(fds[1])};
}

client_error spawn_error(int number, std::string what) {
  return {client_error::kind::spawn_failed, number, std::move(what)};
}

// Writing into a pipe whose reader is gone raises SIGPIPE, which would kill the host. While a
// guard lives SIGPIPE is blocked for this thread, and one raised meanwhile is taken off the pending
// set, so the write fails with EPIPE instead.
class sigpipe_guard {
 public:
  sigpipe_guard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
  }
  sigpipe_guard(const sigpipe_guard&) = delete;
  sigpipe_guard& operator=(const sigpipe_guard&) = delete;
  ~sigpipe_guard() {
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec no_wait = {0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &no_wait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// Moves a descriptor above the standard ones so the dup2 calls of the child cannot clobber it.
int lift(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Reads the six Hello bytes straight from the descriptor, so that a time limit can apply; nothing
// else is in the pipe yet, since the helper reads a request before it writes anything more.
result<done> read_hello(int fd, std::span<std::uint8_t> hello,
                        std::optional<std::chrono::milliseconds> timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  std::size_t have = 0;
  while (have < hello.size()) {
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      pollfd ready = {fd, POLLIN, 0};
      const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
      const int n = ::poll(&ready, 1, wait_ms);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0) {
        return client_error{
            client_error::kind::bad_hello, ETIMEDOUT,
            "no Hello from the helper within " + std::to_string(timeout->count()) + " ms"};
      }
    }
    const ssize_t n = ::read(fd, hello.data() + have, hello.size() - have);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return client_error{client_error::kind::bad_hello, n < 0 ? errno : 0,
                          "the helper ended before its Hello"};
    }
    have += static_cast<std::size_t>(n);
  }
  return done{};
}

}  // namespace

struct helper::state {
  pid_t pid = -1;
  bool reaped = false;
  exit_status status;
  owned_fd request_fd;
  owned_fd reply_fd;
  owned_fd stderr_fd;
  std::unique_ptr<protocol::buffered_writer> out;
  std::unique_ptr<protocol::buffered_reader> in;
  hello_record hello;
  std::vector<std::uint8_t> scratch;

  client_error read_error() const {
    if (in->error() != 0) {
      return {client_error::kind::io_failed, in->error(),
              std::string("reading from the helper failed: ") + std::strerror(in->error())};
    }
    return {client_error::kind::disconnected, 0, "the helper closed its output"};
  }

  client_error write_error() const {
    if (out->error() == EPIPE) {
      return {client_error::kind::disconnected, EPIPE, "the helper closed its input"};
    }
    return {client_error::kind::io_failed, out->error(),
            std::string("writing to the helper failed: ") + std::strerror(out->error())};
  }

  result<done> flush() {
    const sigpipe_guard guard;
    if (!out->flush()) {
      return write_error();
    }
    return done{};
  }

  result<done> read(std::span<std::uint8_t> bytes) {
    if (!in->read_exact(bytes)) {
      return read_error();
    }
    return done{};
  }

  result<std::uint8_t> read_u8() {
    std::uint8_t b[1];
    if (!in->read_exact(b)) {
      return read_error();
    }
    return b[0];
  }

  result<std::uint32_t> read_u32() {
    std::uint8_t b[4];
    if (!in->read_exact(b)) {
      return read_error();
    }
    return protocol::load_u32_le(b);
  }

  result<std::uint64_t> read_u64() {
    std::uint8_t b[8];
    if (!in->read_exact(b)) {
      return read_error();
    }
    return protocol::load_u64_le(b);
  }

  // Queues one ReadMemory request without flushing.
  void queue_read(const read_request& r) {
    std::uint8_t request[17];
    request[0] = static_cast<std::uint8_t>(protocol::opcode::ReadMemory);
    protocol::store_u32_le(std::span(request).subspan<1, 4>(), r.pid);
    protocol::store_u64_le(std::span(request).subspan<5, 8>(), r.address);
    protocol::store_u32_le(std::span(request).subspan<13, 4>(), r.length);
    static_cast<void>(out->write_bytes(request));  // a failure is sticky and shows at flush
  }

  // Reads the head of one ReadMemory reply: the count, or the failure marker and its errno. A
  // count above `asked` would desynchronise the stream and is refused.
  result<read_outcome> read_reply_head(std::uint32_t asked) {
    const auto count = read_u32();
    if (!count) {
      return count.error();
    }
    if (*count == protocol::READ_FAILED) {
      const auto number = read_u32();
      if (!number) {
        return number.error();
      }
      return read_outcome{0, *number};
    }
    if (*count > asked) {
      return client_error{client_error::kind::io_failed, EPROTO,
                          "the helper sent more bytes than were asked for"};
    }
    return read_outcome{*count, std::nullopt};
  }

  // Reads one ReadMemory reply into `into`, which must hold the clamped length asked for.
  result<read_outcome> read_reply(std::span<std::uint8_t> into) {
    auto outcome = read_reply_head(static_cast<std::uint32_t>(into.size()));
    if (!outcome) {
      return outcome;
    }
    if (auto r = read(into.first(outcome->count)); !r) {
      return r.error();
    }
    return outcome;
  }

  // Moves `count` reply bytes into `sink`. What the reader already holds is written from its
  // buffer; the rest goes from the pipe to the file with splice, so it is never copied through
  // this process. Where splice cannot be used the bytes pass through `scratch`. After a failed
  // write the remaining bytes are still read, so that the stream stays in step. Returns 0 or the
  // errno of the failed write.
  result<int> move_reply_bytes(std::size_t count, file_sink sink) {
    int write_error = 0;
    bool try_splice = sink.fd >= 0;
    auto offset = static_cast<off_t>(sink.offset);
    const auto write_out = [&](std::span<const std::uint8_t> bytes) {
      while (write_error == 0 && sink.fd >= 0 && !bytes.empty()) {
        const ssize_t n = ::pwrite(sink.fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          write_error = n < 0 ? errno : EIO;
          break;
        }
        offset += n;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
      }
    };
    while (count > 0) {
      if (in->buffered() == 0 && try_splice && write_error == 0) {
        loff_t to = offset;
        const ssize_t n = ::splice(reply_fd.get(), nullptr, sink.fd, &to, count, SPLICE_F_MOVE);
        if (n > 0) {
          offset = static_cast<off_t>(to);
          count -= static_cast<std::size_t>(n);
          continue;
        }
        if (n == 0) {
          return client_error{client_error::kind::disconnected, 0, "the helper closed its output"};
        }
        if (errno == EINTR) {
          continue;
        }
        if (errno == EINVAL || errno == ENOSYS) {
          try_splice = false;  // a file system or descriptor without splice: copy instead
          continue;
        }
        write_error = errno;
        continue;
      }
      const std::size_t piece = std::min(
          count, in->buffered() > 0 ? in->buffered() : std::max<std::size_t>(scratch.size(), 1));
      if (scratch.size() < piece) {
        scratch.resize(piece);
      }
      const auto bytes = std::span(scratch).first(piece);
      if (auto r = read(bytes); !r) {
        return r.error();
      }
      write_out(bytes);
      count -= piece;
    }
    return write_error;
  }

  // Sends `requests` with up to `window` of them in flight and hands each reply, in order, to
  // `take_reply(index, deliver)`, which reads that whole reply and returns false to stop. After a
  // stop no more requests are sent, and the replies still in flight are taken with deliver false.
  result<done> pipeline(std::span<const read_request> requests, std::size_t window,
                        const std::function<result<bool>(std::size_t, bool)>& take_reply) {
    window = std::max<std::size_t>(window, 1);
    std::size_t sent = 0;
    std::size_t received = 0;
    std::size_t end = requests.size();
    // A flag of its own: when the stop comes after the last request was sent, `end` does not
    // change, and the replies still in flight must not be delivered all the same.
    bool stopped = false;
    while (received < end) {
      // Top up in batches so that one write carries many requests. The window bounds the
      // request bytes in flight well below a pipe's capacity, so these writes never block while
      // the helper waits for us to read its replies.
      if (sent < end && sent - received <= window / 2) {
        while (sent < end && sent - received < window) {
          read_request r = requests[sent++];
          r.length = std::min(r.length, MAX_READ);
          queue_read(r);
        }
        if (auto f = flush(); !f) {
          return f.error();
        }
      }
      const auto go_on = take_reply(received, !stopped);
      if (!go_on) {
        return go_on.error();
      }
      if (!*go_on && !stopped) {
        stopped = true;
        end = sent;  // send nothing more; drain what is in flight
      }
      ++received;
    }
    return done{};
  }

  // Reads `length` bytes of a variable-sized reply field, growing as they arrive rather than
  // trusting the announced length for an allocation up front.
  result<std::string> read_text(std::uint32_t length) {
    std::string text;
    while (text.size() < length) {
      const std::size_t piece = std::min<std::size_t>(length - text.size(), 64 * 1024);
      const std::size_t old = text.size();
      text.resize(old + piece);
      if (auto r = read({reinterpret_cast<std::uint8_t*>(text.data()) + old, piece}); !r) {
        return r.error();
      }
    }
    return text;
  }

  result<std::optional<std::string>> read_optional_text() {
    const auto present = read_u8();
    if (!present) {
      return present.error();
    }
    if (*present == 0) {
      return std::optional<std::string>();
    }
    const auto length = read_u32();
    if (!length) {
      return length.error();
    }
    auto text = read_text(*length);
    if (!text) {
      return text.error();
    }
    return std::optional<std::string>(std::move(*text));
  }

  // Closes the request pipe; later requests fail instead of writing to a reused number.
  void close_requests() {
    request_fd.reset();
    out = std::make_unique<protocol::buffered_writer>(-1, 64);
  }

  void close_pipes() {
    close_requests();
    reply_fd.reset();
    in = std::make_unique<protocol::buffered_reader>(-1, 64);
  }

  exit_status reap() {
    if (reaped || pid <= 0) {
      return status;
    }
    close_pipes();
    int raw = 0;
    // Give it a moment to see the closed pipes and exit; then make sure it does.
    for (int i = 0; i < 300; ++i) {
      const pid_t r = ::waitpid(pid, &raw, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        break;
      }
      if (i == 299) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      const timespec tick = {0, 10'000'000};
      ::nanosleep(&tick, nullptr);
    }
    reaped = true;
    status.exited = WIFEXITED(raw);
    status.code = status.exited ? WEXITSTATUS(raw) : 0;
    status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return status;
  }
};

helper::helper(std::unique_ptr<state> s) : s_(std::move(s)) {}
helper::helper(helper&&) noexcept = default;
helper& helper::operator=(helper&& other) noexcept {
  if (this != &other) {
    if (s_) {
      s_->reap();
    }
    s_ = std::move(other.s_);
  }
  return *this;
}
helper::~helper() {
  if (s_) {
    s_->reap();
  }
}

const hello_record& helper::hello() const { return s_->hello; }
pid_t helper::pid() const { return s_->pid; }

result<helper> helper::start(const std::string& path, const spawn_options& options) {
  auto requests = make_pipe();
  auto replies = make_pipe();
  auto exec_status = make_pipe();
  std::optional<pipe_pair> errors;
  if (options.capture_stderr) {
    errors = make_pipe();
  }
  if (!requests || !replies || !exec_status || (options.capture_stderr && !errors)) {
    return spawn_error(errno, std::string("cannot create pipes: ") + std::strerror(errno));
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> words = options.wrapper;
  words.push_back(path);
  std::vector<char*> argv;
  for (std::string& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) {
    return spawn_error(errno, std::string("cannot fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    const int in = lift(requests->read_end.get());
    const int out = lift(replies->write_end.get());
    const int err = errors ? lift(errors->write_end.get()) : -1;
    const int report = exec_status->write_end.get();
    int failure = 0;
    if (in < 0 || out < 0 || (errors && err < 0) || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        (errors && ::dup2(err, 2) < 0)) {
      failure = errno;
    }
    if (failure == 0 && options.address_space_limit) {
      const rlimit limit = {*options.address_space_limit, *options.address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) {
        failure = errno;
      }
    }
    if (failure == 0) {
      // The host may ignore or block SIGPIPE; the helper starts from the defaults.
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execvp(argv[0], argv.data());
      failure = errno;
    }
    static_cast<void>(::write(report, &failure, sizeof failure));
    ::_exit(127);
  }

  auto s = std::make_unique<state>();
  s->pid = child;
  s->request_fd = std::move(requests->write_end);
  s->reply_fd = std::move(replies->read_end);
  if (errors) {
    s->stderr_fd = std::move(errors->read_end);
  }
  requests.reset();
  replies.reset();
  errors.reset();
  exec_status->write_end.reset();

  int failure = 0;
  ssize_t n = 0;
  do {
    n = ::read(exec_status->read_end.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    s->reap();
    return spawn_error(failure, "cannot start " + words.front() + ": " + std::strerror(failure));
  }

  s->out = std::make_unique<protocol::buffered_writer>(s->request_fd.get());
  s->in = std::make_unique<protocol::buffered_reader>(s->reply_fd.get());
  std::uint8_t hello[protocol::HELLO_SIZE];
  if (auto got = read_hello(s->reply_fd.get(), hello, options.hello_timeout); !got) {
    s->reap();
    return got.error();
  }
  const bool magic_ok =
      std::equal(protocol::HELLO_MAGIC.begin(), protocol::HELLO_MAGIC.end(), hello);
  if (!magic_ok || hello[4] != protocol::PROTOCOL_VERSION || hello[5] > 1) {
    s->reap();
    return client_error{client_error::kind::bad_hello, 0,
                        magic_ok
                            ? "the helper speaks protocol version " + std::to_string(hello[4]) +
                                  ", not " + std::to_string(protocol::PROTOCOL_VERSION)
                            : "the program did not answer with a helper's Hello"};
  }
  s->hello = {hello[4], hello[5] == 1};
  return helper(std::move(s));
}

result<read_outcome> helper::read_memory(std::uint32_t pid, std::uint64_t address,
                                         std::span<std::uint8_t> into) {
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(into.size(), MAX_READ));
  s_->queue_read({pid, address, length});
  if (auto r = s_->flush(); !r) {
    return r.error();
  }
  return s_->read_reply(into.first(length));
}

result<memory_bytes> helper::read_memory(std::uint32_t pid, std::uint64_t address,
                                         std::uint32_t length) {
  memory_bytes bytes;
  bytes.data.resize(std::min(length, MAX_READ));
  const auto outcome = read_memory(pid, address, std::span(bytes.data));
  if (!outcome) {
    return outcome.error();
  }
  bytes.data.resize(outcome->count);
  bytes.error_number = outcome->error_number;
  return bytes;
}

result<done> helper::read_memory_pipelined(std::span<const read_request> requests,
                                           const reply_callback& on_reply, std::size_t window) {
  std::uint32_t largest = 0;
  for (const read_request& r : requests) {
    largest = std::max(largest, std::min(r.length, MAX_READ));
  }
  if (s_->scratch.size() < largest) {
    s_->scratch.resize(largest);
  }
  return s_->pipeline(requests, window, [&](std::size_t index, bool deliver) -> result<bool> {
    const std::uint32_t length = std::min(requests[index].length, MAX_READ);
    const auto outcome = s_->read_reply(std::span(s_->scratch).first(length));
    if (!outcome) {
      return outcome.error();
    }
    return !deliver || on_reply(index, *outcome, std::span(s_->scratch).first(outcome->count));
  });
}

result<done> helper::read_memory_pipelined_to_files(std::span<const read_request> requests,
                                                    const sink_callback& where,
                                                    const written_callback& on_written,
                                                    std::size_t window) {
  // Staging room for bytes that cannot be spliced; the bulk never passes through it.
  constexpr std::size_t STAGING = std::size_t{256} * 1024;
  if (s_->scratch.size() < STAGING) {
    s_->scratch.resize(STAGING);
  }
  return s_->pipeline(requests, window, [&](std::size_t index, bool deliver) -> result<bool> {
    const auto outcome = s_->read_reply_head(std::min(requests[index].length, MAX_READ));
    if (!outcome) {
      return outcome.error();
    }
    file_sink sink;
    if (deliver && outcome->ok() && outcome->count > 0) {
      sink = where(index, *outcome);
    }
    const auto write_error = s_->move_reply_bytes(outcome->count, sink);
    if (!write_error) {
      return write_error.error();
    }
    return !deliver || on_written(index, *outcome, *write_error);
  });
}

result<process_scan> helper::find_processes() {
  if (!s_->out->write_u8(static_cast<std::uint8_t>(protocol::opcode::FindProcesses))) {
    return s_->write_error();
  }
  if (auto r = s_->flush(); !r) {
    return r.error();
  }
  process_scan scan;
  const auto scanned = s_->read_u32();
  if (!scanned) {
    return scanned.error();
  }
  scan.scanned_count = *scanned;
  const auto count = s_->read_u8();
  if (!count) {
    return count.error();
  }
  for (std::uint8_t i = 0; i < *count; ++i) {
    const auto pid = s_->read_u32();
    if (!pid) {
      return pid.error();
    }
    scan.pids.push_back(*pid);
  }
  return scan;
}

result<region_list> helper::list_regions(std::uint32_t pid, bool include_large) {
  std::uint8_t request[6];
  request[0] = static_cast<std::uint8_t>(protocol::opcode::ListRegions);
  protocol::store_u32_le(std::span(request).subspan<1, 4>(), pid);
  request[5] = include_large ? 1 : 0;
  static_cast<void>(s_->out->write_bytes(request));
  if (auto r = s_->flush(); !r) {
    return r.error();
  }
  region_list list;
  const auto status = s_->read_u8();
  if (!status) {
    return status.error();
  }
  const auto count_or_errno = s_->read_u32();
  if (!count_or_errno) {
    return count_or_errno.error();
  }
  if (*status == 0) {
    list.error_number = *count_or_errno;
    return list;
  }
  // Reserve no more than a sane amount up front; a larger count grows as entries arrive.
  list.regions.reserve(std::min<std::uint32_t>(*count_or_errno, 65536));
  for (std::uint32_t i = 0; i < *count_or_errno; ++i) {
    std::uint8_t entry[16];
    if (auto r = s_->read(entry); !r) {
      return r.error();
    }
    list.regions.push_back({protocol::load_u64_le(std::span(entry).first<8>()),
                            protocol::load_u64_le(std::span(entry).last<8>())});
  }
  return list;
}

namespace {

std::array<std::uint8_t, 5> pid_request(protocol::opcode op, std::uint32_t pid) {
  std::array<std::uint8_t, 5> request{};
  request[0] = static_cast<std::uint8_t>(op);
  protocol::store_u32_le(std::span(request).subspan<1, 4>(), pid);
  return request;
}

}  // namespace

result<std::optional<std::string>> helper::get_wine_prefix(std::uint32_t pid) {
  static_cast<void>(s_->out->write_bytes(pid_request(protocol::opcode::GetWinePrefix, pid)));
  if (auto r = s_->flush(); !r) {
    return r.error();
  }
  return s_->read_optional_text();
}

result<std::optional<std::string>> helper::find_log_file(std::uint32_t pid) {
  static_cast<void>(s_->out->write_bytes(pid_request(protocol::opcode::FindLogFile, pid)));
  if (auto r = s_->flush(); !r) {
    return r.error();
  }
  return s_->read_optional_text();
}

result<done> helper::send_raw(std::span<const std::uint8_t> bytes) {
  static_cast<void>(s_->out->write_bytes(bytes));
  return s_->flush();
}

result<done> helper::read_raw(std::span<std::uint8_t> out) { return s_->read(out); }

result<std::vector<std::uint8_t>> helper::read_until_closed(std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < limit) {
    std::uint8_t b[1];
    if (!s_->in->read_exact(b)) {
      if (s_->in->error() != 0) {
        return s_->read_error();
      }
      break;
    }
    bytes.push_back(b[0]);
  }
  return bytes;
}

void helper::close_input() { s_->close_requests(); }

exit_status helper::wait() { return s_->reap(); }

std::string helper::take_stderr() {
  std::string text;
  if (s_->stderr_fd.get() < 0) {
    return text;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(s_->stderr_fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  s_->stderr_fd.reset();
  return text;
}

std::string describe(const client_error& error) { return error.message; }

}  // namespace kx::client
