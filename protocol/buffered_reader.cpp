#include "protocol/buffered_reader.h"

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
  const ssize_t n = base::retry_on_eintr([&] { return ::read(fd_, buffer_.get(), capacity_); });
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
        const ssize_t n = base::retry_on_eintr([&] { return ::read(fd_, out.data(), out.size()); });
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

}  // namespace kx::protocol
