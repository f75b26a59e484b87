// Pipelined reads: many ReadMemory requests in flight, their replies handed on in order, either
// to a callback or from the pipe straight into files.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

#include "base/eintr.h"
#include "client/helper_state.h"

namespace kx::client {
namespace {

// Bytes of one ReadMemory request on the wire.
constexpr std::size_t REQUEST_SIZE =
    protocol::encode_request(protocol::read_memory_request{}).size();

// The most bytes the reply to a read of `length` (clamped) can take: the count and the data, or
// the failure marker and the errno.
std::uint64_t largest_reply(std::uint32_t length) { return 4 + std::max<std::uint64_t>(length, 4); }

// The capacity of the pipe at `fd`; a page, the least a pipe holds, when it cannot be asked.
std::uint64_t pipe_capacity(int fd) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

// How many requests may be in flight without a deadlock. The host writes a batch of requests
// and only then reads replies; the helper reads a request only once it has written the reply
// before. If the requests in flight filled the pipe to the helper while their replies filled the
// pipe back, each side would wait for the other for ever. Neither can happen when all requests
// in flight fit in the first pipe (the host's write never waits) or all replies they can bring
// fit in the second (the helper's writes never wait). The kernel fills pipe pages only in part
// when writes do not line up, so only half of the first pipe and a quarter of the second are
// counted on.
class pipe_room {
 public:
  pipe_room(int to_helper, int from_helper)
      : request_budget_(pipe_capacity(to_helper) / 2),
        reply_budget_(pipe_capacity(from_helper) / 4) {}
  bool fits(std::size_t requests, std::uint64_t reply_bytes) const {
    return requests * REQUEST_SIZE <= request_budget_ || reply_bytes <= reply_budget_;
  }

 private:
  std::uint64_t request_budget_;
  std::uint64_t reply_budget_;
};

}  // namespace

result<void> helper::state::pipeline(const request_source& next, std::size_t window,
                                     const reply_taker& take_reply) {
  window = std::max<std::size_t>(window, 1);
  const pipe_room room(child.input().get(), child.output().get());
  std::deque<read_request> in_flight;
  std::uint64_t bytes_in_flight = 0;    // the most that the replies in flight can take
  std::optional<read_request> waiting;  // taken from `next`, not yet sent for want of room
  std::size_t received = 0;
  std::size_t last_top = 0;  // requests in flight after the last batch was sent
  bool exhausted = false;
  bool stopped = false;
  for (;;) {
    // Top up in batches, once half of the last batch has come back, so that one write carries
    // many requests.
    if (!exhausted && !stopped && in_flight.size() <= last_top / 2) {
      auto sent = send_with([&] {
        while (in_flight.size() < window) {
          if (!waiting) {
            waiting = next();
            if (!waiting) {
              exhausted = true;
              break;
            }
            waiting->length = std::min(waiting->length, MAX_READ);
          }
          const std::uint64_t reply = largest_reply(waiting->length);
          if (!in_flight.empty() && !room.fits(in_flight.size() + 1, bytes_in_flight + reply)) {
            break;
          }
          queue(protocol::read_memory_request{waiting->pid, waiting->address, waiting->length});
          in_flight.push_back(*waiting);
          bytes_in_flight += reply;
          waiting.reset();
        }
      });
      if (!sent) {
        return sent.error();
      }
      last_top = in_flight.size();
    }
    if (in_flight.empty()) {
      return {};
    }
    const read_request request = in_flight.front();
    const auto go_on = take_reply(received, request, !stopped);
    if (!go_on) {
      return go_on.error();
    }
    in_flight.pop_front();
    bytes_in_flight -= largest_reply(request.length);
    ++received;
    // After a stop nothing more is sent; what is in flight is drained.
    stopped = stopped || !*go_on;
  }
}

// What the reader already holds is written from its buffer; the rest goes from the pipe to the
// file with splice, so it is never copied through this process. Where splice cannot be used the
// bytes pass through `scratch`. After a failed write the remaining bytes are still read, so that
// the stream stays in step.
result<int> helper::state::move_reply_bytes(std::size_t count, file_sink sink) {
  int write_error = 0;
  bool try_splice = sink.fd >= 0;
  auto offset = static_cast<off_t>(sink.offset);
  const auto write_out = [&](std::span<const std::uint8_t> bytes) {
    while (write_error == 0 && sink.fd >= 0 && !bytes.empty()) {
      const ssize_t n = base::retry_on_eintr(
          [&] { return ::pwrite(sink.fd, bytes.data(), bytes.size(), offset); });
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
      const ssize_t n = base::retry_on_eintr([&] {
        return ::splice(child.output().get(), nullptr, sink.fd, &to, count, SPLICE_F_MOVE);
      });
      if (n > 0) {
        offset = static_cast<off_t>(to);
        count -= static_cast<std::size_t>(n);
      } else if (n == 0) {
        return client_error{client_error::kind::disconnected, 0, "the helper closed its output"};
      } else if (errno == EINVAL || errno == ENOSYS) {
        try_splice = false;  // a file system or descriptor without splice: copy instead
      } else {
        write_error = errno;
      }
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

namespace {

// The requests of a span, one at a time.
helper::request_source from_span(std::span<const read_request> requests) {
  return [requests, next = std::size_t{0}]() mutable -> std::optional<read_request> {
    if (next == requests.size()) {
      return std::nullopt;
    }
    return requests[next++];
  };
}

}  // namespace

result<void> helper::read_memory_pipelined(std::span<const read_request> requests,
                                           const reply_callback& on_reply, std::size_t window) {
  return read_memory_pipelined(from_span(requests), on_reply, window);
}

result<void> helper::read_memory_pipelined(const request_source& next,
                                           const reply_callback& on_reply, std::size_t window) {
  return s_->guarded<void>([&] {
    return s_->pipeline(
        next, window,
        [&](std::size_t index, const read_request& request, bool deliver) -> result<bool> {
          // Grows to the largest read asked for, MAX_READ at most, and stays.
          if (s_->scratch.size() < request.length) {
            s_->scratch.resize(request.length);
          }
          const auto outcome = s_->read_reply(std::span(s_->scratch).first(request.length));
          if (!outcome) {
            return outcome.error();
          }
          return !deliver ||
                 on_reply(index, *outcome, std::span(s_->scratch).first(outcome->count));
        });
  });
}

result<void> helper::read_memory_pipelined_to_files(std::span<const read_request> requests,
                                                    const sink_callback& where,
                                                    const written_callback& on_written,
                                                    std::size_t window) {
  return read_memory_pipelined_to_files(from_span(requests), where, on_written, window);
}

result<void> helper::read_memory_pipelined_to_files(const request_source& next,
                                                    const sink_callback& where,
                                                    const written_callback& on_written,
                                                    std::size_t window) {
  return s_->guarded<void>([&] {
    // Staging room for bytes that cannot be spliced; the bulk never passes through it.
    constexpr std::size_t STAGING = std::size_t{256} * 1024;
    if (s_->scratch.size() < STAGING) {
      s_->scratch.resize(STAGING);
    }
    return s_->pipeline(
        next, window,
        [&](std::size_t index, const read_request& request, bool deliver) -> result<bool> {
          state::reply_trace traced(*s_, protocol::opcode_name(protocol::opcode::ReadMemory));
          const auto head =
              state::replied(protocol::decode_read_memory_head(*s_->in, request.length));
          if (!head) {
            return head.error();
          }
          traced.done(*head, head->count);  // the data goes on to the file unseen
          const read_outcome outcome{head->count, head->error_number};
          file_sink sink;
          if (deliver && outcome.ok() && outcome.count > 0) {
            sink = where(index, outcome);
          }
          const auto write_error = s_->move_reply_bytes(outcome.count, sink);
          if (!write_error) {
            return write_error.error();
          }
          return !deliver || on_written(index, outcome, *write_error);
        });
  });
}

result<void> helper::read_memory_pipelined_into(std::span<const read_request> requests,
                                                std::span<std::uint8_t> into,
                                                std::span<read_outcome> outcomes,
                                                std::size_t window) {
  requests = requests.first(std::min(requests.size(), outcomes.size()));
  // Each request is cut to what fits in its place before it is sent, since a reply longer than
  // the room it is read into is a broken reply.
  std::size_t given = 0;
  std::uint64_t given_offset = 0;
  const request_source next = [&]() -> std::optional<read_request> {
    if (given == requests.size()) {
      return std::nullopt;
    }
    read_request request = requests[given++];
    const std::uint64_t room = given_offset < into.size() ? into.size() - given_offset : 0;
    given_offset += request.length;
    request.length = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({request.length, room, std::uint64_t{MAX_READ}}));
    return request;
  };
  std::uint64_t offset = 0;
  return s_->guarded<void>([&] {
    return s_->pipeline(
        next, window, [&](std::size_t index, const read_request& request, bool) -> result<bool> {
          const auto at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, into.size()));
          offset += requests[index].length;
          const auto outcome = s_->read_reply(into.subspan(at, request.length));
          if (!outcome) {
            return outcome.error();
          }
          outcomes[index] = *outcome;
          return true;
        });
  });
}

}  // namespace kx::client
