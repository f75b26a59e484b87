#pragma once

// The inside of one conversation, shared by the files of the client library; not installed.

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/child_process.h"
#include "client/kx_client.h"
#include "client/sigpipe_guard.h"
#include "client/trace.h"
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
  // Empty unless the conversation is traced; then the bytes of the reply being read.
  trace_callback trace;
  std::vector<std::uint8_t> reply_bytes;
  // What the child wrote to standard error before its Hello, when that is captured.
  std::string early_errors;

  // Set while a call is under way. A callback that calls into the helper it serves is refused:
  // its request would go out among the replies still in flight.
  bool busy = false;
  // The failure that ended the conversation or left it out of step (a reply read in part, a
  // callback left by an exception); every later call returns it.
  std::optional<client_error> broken;

  explicit state(child_process started);

  // Runs one call of the helper's interface: refused while another is under way, and the
  // failure of the conversation kept for every later call, including one that an exception from
  // a host's callback cut short.
  template <typename T, typename Call>
  result<T> guarded(Call&& call) {
    if (broken) {
      return *broken;
    }
    if (busy) {
      return client_error{client_error::kind::busy, EBUSY,
                          "a call on this helper is under way: a callback may not call into the "
                          "helper it serves"};
    }
    const call_marker marker(*this);
    result<T> outcome = call();
    if (!outcome) {
      broken = outcome.error();
    }
    return outcome;
  }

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
    const auto frame = protocol::encode_request(request);
    if (trace) {
      trace_message(trace_event::direction::to_helper, protocol::opcode_name(Request::OPCODE),
                    trace_fields(request), frame);
    }
    static_cast<void>(out->write_bytes(frame));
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

  // Sends a request whose reply is a text or nothing, and reads that reply.
  template <typename Request>
  result<std::optional<std::string>> ask_for_text(const Request& request) {
    return guarded<std::optional<std::string>>([&]() -> result<std::optional<std::string>> {
      if (auto sent = send(request); !sent) {
        return sent.error();
      }
      reply_trace traced(*this, protocol::opcode_name(Request::OPCODE));
      auto text = replied(protocol::decode_optional_text(*in));
      if (text) {
        traced.done(*text);
      }
      return text;
    });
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

  // With a trace callback, hands it one message.
  void trace_message(trace_event::direction way, std::string_view name, std::string fields,
                     std::span<const std::uint8_t> bytes, std::uint64_t bytes_not_shown = 0);

  // While tracing, collects the bytes of one reply as they are read and reports them when the
  // reply is done, with its decoded fields, or when the guard ends first, as a reply cut short.
  class reply_trace {
   public:
    reply_trace(state& s, std::string_view name);
    reply_trace(const reply_trace&) = delete;
    reply_trace& operator=(const reply_trace&) = delete;
    ~reply_trace();

    // The reply is whole; `bytes_not_shown` of it were not read through the reader.
    template <typename Decoded>
    void done(const Decoded& decoded, std::uint64_t bytes_not_shown = 0) {
      if (s_.trace && !reported_) {
        report(trace_fields(decoded), bytes_not_shown);
      }
    }

    // The same for bytes that are not a decoded reply.
    void done_as(std::string_view fields) {
      if (s_.trace && !reported_) {
        report(std::string(fields), 0);
      }
    }

   private:
    void report(std::string fields, std::uint64_t bytes_not_shown);
    state& s_;
    std::string_view name_;
    bool reported_ = false;
  };

  // Marks a call under way for its lifetime; when an exception leaves the call, the replies it
  // did not read would be taken for the next call's, so the conversation ends there.
  class call_marker {
   public:
    explicit call_marker(state& s) : s_(s), exceptions_(std::uncaught_exceptions()) {
      s_.busy = true;
    }
    call_marker(const call_marker&) = delete;
    call_marker& operator=(const call_marker&) = delete;
    ~call_marker() {
      s_.busy = false;
      if (std::uncaught_exceptions() > exceptions_ && !s_.broken) {
        s_.broken = client_error{client_error::kind::io_failed, EPROTO,
                                 "a call was left by an exception, out of step with the helper's "
                                 "replies; the conversation is over"};
      }
    }

   private:
    state& s_;
    int exceptions_;
  };

  // Closes the request pipe; later requests fail instead of writing to a reused number.
  void close_requests();
  // Closes both pipes and reaps the child, killing it once `grace` has passed (at once for 0,
  // for a child that is not a working helper).
  exit_status reap(std::chrono::milliseconds grace = child_process::FINISH_GRACE);
};

}  // namespace kx::client
