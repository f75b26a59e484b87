#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "protocol/adaptive_spin.h"
#include "protocol/stream_error.h"

namespace kx::protocol {

// A buffered reader over one file descriptor. Reads ahead as much as the descriptor has ready, so
// requests written back to back cost one read() between them.
class buffered_reader {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = std::size_t{64} * 1024;

  // What the reader does when its buffer is empty and it needs more input.
  enum class input_wait {
    // read() at once, blocking until input arrives.
    block,
    // While input comes in a burst, poll the descriptor for a short adaptive window first (see
    // adaptive_spin.h), yielding the CPU between polls, and only then block in read(). Saves
    // the wake-up of a blocked reader on every exchange; costs at most that window of CPU time
    // per wait. Never changes the descriptor's flags, which may be shared with other processes.
    poll_then_block,
  };

  explicit buffered_reader(int fd, std::size_t capacity = DEFAULT_CAPACITY);

  void set_input_wait(input_wait wait) { wait_ = wait; }

  // Fills `out` completely, waiting for as many reads as it takes; EINTR is retried. Fails when
  // input ends first or a read fails; such a failure is sticky.
  stream_result<> read_exact(std::span<std::uint8_t> out);

  // Bytes read ahead and not yet consumed.
  std::size_t buffered() const { return end_ - begin_; }

  // Appends every byte that read_exact hands out to `record` as well, until called with nullptr;
  // a trace of the conversation shows replies with it.
  void record_into(std::vector<std::uint8_t>* record) { record_ = record; }

 private:
  stream_result<> fill();
  stream_result<> fail(int number);
  void keep_record(std::span<const std::uint8_t> bytes);
  // One read() into `into`, waiting for input as `wait_` says; EINTR is retried.
  ssize_t read_input(std::uint8_t* into, std::size_t size);
  // Polls until input is ready or the window of the current burst is over.
  adaptive_spin::outcome poll_for_input(std::chrono::steady_clock::time_point start) const;

  int fd_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
  stream_error error_;
  std::vector<std::uint8_t>* record_ = nullptr;
  input_wait wait_ = input_wait::block;
  adaptive_spin spin_;
};

}  // namespace kx::protocol
