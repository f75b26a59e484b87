// Pipelined reads: many ReadMemory requests in flight, their replies handed on in order, either
// to a callback or from the pipe straight into files.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/eintr.h"
#include "client/helper_state.h"

namespace kx::client {

result<void> helper::state::pipeline(
    std::span<const read_request> requests, std::size_t window,
    const std::function<result<bool>(std::size_t, bool)>& take_reply) {
  window = std::max<std::size_t>(window, 1);
  std::size_t sent = 0;
  std::size_t received = 0;
  std::size_t end = requests.size();
  // A flag of its own: when the stop comes after the last request was sent, `end` does not
  // change, and the replies still in flight must not be delivered all the same.
  bool stopped = false;
  while (received < end) {
    // Top up in batches so that one write carries many requests. The window bounds the request
    // bytes in flight well below a pipe's capacity, so these writes never block while the helper
    // waits for us to read its replies.
    if (sent < end && sent - received <= window / 2) {
      while (sent < end && sent - received < window) {
        read_request r = requests[sent++];
        queue(protocol::read_memory_request{r.pid, r.address, std::min(r.length, MAX_READ)});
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
  return {};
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

result<void> helper::read_memory_pipelined(std::span<const read_request> requests,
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

result<void> helper::read_memory_pipelined_to_files(std::span<const read_request> requests,
                                                    const sink_callback& where,
                                                    const written_callback& on_written,
                                                    std::size_t window) {
  // Staging room for bytes that cannot be spliced; the bulk never passes through it.
  constexpr std::size_t STAGING = std::size_t{256} * 1024;
  if (s_->scratch.size() < STAGING) {
    s_->scratch.resize(STAGING);
  }
  return s_->pipeline(requests, window, [&](std::size_t index, bool deliver) -> result<bool> {
    state::reply_trace traced(*s_, protocol::opcode_name(protocol::opcode::ReadMemory));
    const auto head = state::replied(
        protocol::decode_read_memory_head(*s_->in, std::min(requests[index].length, MAX_READ)));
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
}

}  // namespace kx::client
