#include "protocol/buffered_reader.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/eintr.h"

namespace kx::protocol {

buffered_reader::buffered_reader(int fd, std::size_t capacity)
    // Left uninitialised: pages of the buffer are only touched once input arrives.
    : fd_(fd), capacity_(capacity), buffer_(new std::uint8_t[capacity]) {}

void buffered_reader::keep_record(std::span<const std::uint8_t> bytes) {
  if (record_ != nullptr) {
    record_->insert(record_->end(), bytes.begin(), bytes.end());
  }
}

stream_result<> buffered_reader::fail(int number) {
  failed_ = true;
  error_ = {number};
  return error_;
}

stream_result<> buffered_reader::fill() {
  begin_ = 0;
  end_ = 0;
  const ssize_t n = read_input(buffer_.get(), capacity_);
  if (n <= 0) {
    return fail(n < 0 ? errno : 0);
  }
  end_ = static_cast<std::size_t>(n);
  return {};
}

stream_result<> buffered_reader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (failed_) {
      return error_;
    }
    if (begin_ == end_) {
      if (out.size() >= capacity_) {
        // Too large to stage: read straight into the destination.
        const ssize_t n = read_input(out.data(), out.size());
        if (n <= 0) {
          return fail(n < 0 ? errno : 0);
        }
        keep_record(out.first(static_cast<std::size_t>(n)));
        out = out.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (auto filled = fill(); !filled) {
        return filled;
      }
    }
    const std::size_t take = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.get() + begin_, take);
    keep_record(out.first(take));
    begin_ += take;
    out = out.subspan(take);
  }
  return {};
}

ssize_t buffered_reader::read_input(std::uint8_t* into, std::size_t size) {
  const auto read_some = [&] {
    return base::retry_on_eintr([&] { return ::read(fd_, into, size); });
  };
  if (wait_ == input_wait::block) {
    return read_some();
  }
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  adaptive_spin::outcome wait = poll_for_input(start);
  const ssize_t n = read_some();
  wait.waited = clock::now() - start;
  spin_.record(wait);
  return n;
}

adaptive_spin::outcome buffered_reader::poll_for_input(
    std::chrono::steady_clock::time_point start) const {
  using clock = std::chrono::steady_clock;
  adaptive_spin::outcome wait;
  const adaptive_spin::duration window = spin_.window();
  if (window <= adaptive_spin::duration{0}) {
    return wait;
  }
  clock::time_point last = start;
  for (bool first = true;; first = false) {
    // A zero timeout instead of O_NONBLOCK: the open file description may be shared, and its
    // flags are not ours to change. Readiness, end of input and errors all end the polling;
    // read() tells them apart, and a failed poll leaves it to read() too.
    pollfd ready = {fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 0);
    if (polled != 0) {
      wait.caught = polled > 0;
      wait.at_once = wait.caught && first;
      return wait;
    }
    const clock::time_point now = clock::now();
    if (now - last > adaptive_spin::SAME_CPU_LIMIT) {
      wait.stalled = true;
      return wait;
    }
    if (now - start >= window) {
      return wait;
    }
    last = now;
    // A writer on this CPU gets it at once, as it would if this reader blocked.
    ::sched_yield();
  }
}

}  // namespace kx::protocol
