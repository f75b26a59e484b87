#include "protocol/buffered_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kx::protocol {

buffered_reader::buffered_reader(int fd, std::size_t capacity)
    // Left uninitialised: pages of the buffer are only touched once input arrives.
    : fd_(fd), capacity_(capacity), buffer_(new std::uint8_t[capacity]) {}

bool buffered_reader::fill() {
  begin_ = 0;
  end_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), capacity_);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    failed_ = true;
    error_ = n < 0 ? errno : 0;
    return false;
  }
}

bool buffered_reader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (failed_) {
      return false;
    }
    if (begin_ == end_) {
      if (out.size() >= capacity_) {
        // Too large to stage: read straight into the destination.
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n > 0) {
          out = out.subspan(static_cast<std::size_t>(n));
        } else if (!(n < 0 && errno == EINTR)) {
          failed_ = true;
          error_ = n < 0 ? errno : 0;
        }
        continue;
      }
      if (!fill()) {
        return false;
      }
    }
    const std::size_t take = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.get() + begin_, take);
    begin_ += take;
    out = out.subspan(take);
  }
  return true;
}

}  // namespace kx::protocol
