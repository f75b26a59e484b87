#pragma once

// The inside of one conversation, shared by the files of the client library; not installed.

#include <memory>
#include <vector>

#include "client/child_process.h"
#include "client/kx_client.h"
#include "client/sigpipe_guard.h"
#include "protocol/buffered_reader.h"
#include "protocol/buffered_writer.h"
#include "protocol/messages.h"

namespace kx::client {

struct helper::state {
  child_process child;
  std::unique_ptr<protocol::buffered_writer> out;
  std::unique_ptr<protocol::buffered_reader> in;
  hello_record hello;
  // Room for the bytes of pipelined replies.
  std::vector<std::uint8_t> scratch;

  explicit state(child_process started);

  // The client_error for a failed read of a reply, or for a failed write of a request.
  static client_error read_error(const protocol::stream_error& error);
  static client_error write_error(const protocol::stream_error& error);

  // A decoded reply, or the conversation's failure.
  template <typename T>
  static result<T> replied(protocol::stream_result<T> decoded) {
    if (!decoded) {
      return read_error(decoded.error());
    }
    return *std::move(decoded);
  }

  // Queues a request; the writer may send some of what it holds at once, so this is only called
  // inside send_with(). A failure is sticky and shows at the flush.
  template <typename Request>
  void queue(const Request& request) {
    static_cast<void>(out->write_bytes(protocol::encode_request(request)));
  }
  // Runs `queue_all()`, which queues requests or bytes, then sends everything, all with SIGPIPE
  // held off: every write to the helper happens in here, so a helper that has gone makes it fail
  // with EPIPE instead of killing the host.
  template <typename QueueAll>
  result<void> send_with(QueueAll&& queue_all) {
    const sigpipe_guard guard;
    queue_all();
    return flush_held();
  }
  // Queues and sends one request.
  template <typename Request>
  result<void> send(const Request& request) {
    return send_with([&] { queue(request); });
  }

  result<void> read(std::span<std::uint8_t> bytes);
  // Reads one ReadMemory reply into `into`, which holds the clamped length asked for.
  result<read_outcome> read_reply(std::span<std::uint8_t> into);

  // Sends the requests that `next` gives with up to `window` of them in flight, fewer when the
  // pipes could not hold that many (see pipe_room), and hands each reply, in order, to
  // `take_reply(index, request, deliver)`, which reads that whole reply and returns false to
  // stop. After a stop no more requests are asked for or sent, and the replies still in flight
  // are taken with deliver false.
  using reply_taker =
      std::function<result<bool>(std::size_t index, const read_request& request, bool deliver)>;
  result<void> pipeline(const request_source& next, std::size_t window,
                        const reply_taker& take_reply);
  // Moves `count` reply bytes into `sink` (see read_memory_pipelined_to_files); 0 or the errno of
  // the failed write.
  result<int> move_reply_bytes(std::size_t count, file_sink sink);

  // Pushes out what the writer holds; only inside send_with().
  result<void> flush_held();

  // Closes the request pipe; later requests fail instead of writing to a reused number.
  void close_requests();
  // Closes both pipes and reaps the child.
  exit_status reap();
};

}  // namespace kx::client
