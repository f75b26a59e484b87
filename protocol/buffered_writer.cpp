/*
 * Collects small fields in a heap buffer and sends them with writev through write_all, the only
 * place a write failure is recorded and made sticky. append either copies into the buffer, tops it
 * up and flushes it, or hands a run of at least the capacity to write_large. write_large sends the
 * held bytes with the run's first piece, then the rest in PIECE_SIZE writes straight from the
 * caller's memory.
 */
#include "protocol/buffered_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/eintr.h"
#include "protocol/wire.h"

namespace kx::protocol {

buffered_writer::buffered_writer(int fd, std::size_t capacity)
    // Left uninitialised: an idle helper should not pay for pages it never writes.
    : fd_(fd), capacity_(capacity), buffer_(new std::uint8_t[capacity]) {}

stream_result<> buffered_writer::write_all(iovec* parts, int count) {
  while (count > 0) {
    const ssize_t n = base::retry_on_eintr([&] { return ::writev(fd_, parts, count); });
    // A return of 0 also fails, with error 0, because a write that makes no progress would
    // otherwise repeat forever.
    if (n <= 0) {
      failed_ = true;
      error_ = {n < 0 ? errno : 0};
      return error_;
    }
    auto done = static_cast<std::size_t>(n);
    // Drops the parts written whole; for parts of 10 and 20 bytes and n = 15, the first is dropped
    // and 5 bytes are done inside the second.
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    // Advances inside the part written in part. This rewrites the iovec array passed in, which is
    // why each caller passes a local one.
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
  return {};
}

buffered_writer& buffered_writer::write_u8(std::uint8_t value) {
  const std::uint8_t bytes[1] = {value};
  return write_bytes(bytes);
}

buffered_writer& buffered_writer::write_u32_le(std::uint32_t value) {
  std::uint8_t bytes[4];
  store_u32_le(bytes, value);
  return write_bytes(bytes);
}

buffered_writer& buffered_writer::write_u64_le(std::uint64_t value) {
  std::uint8_t bytes[8];
  store_u64_le(bytes, value);
  return write_bytes(bytes);
}

buffered_writer& buffered_writer::write_bytes(std::span<const std::uint8_t> bytes) {
  // A failure is kept in failed_ and error_ by write_all, which every path that writes goes
  // through.
  static_cast<void>(append(bytes));
  return *this;
}

stream_result<> buffered_writer::status() const {
  if (failed_) {
    return error_;
  }
  return {};
}

stream_result<> buffered_writer::append(std::span<const std::uint8_t> bytes) {
  if (failed_) {
    return error_;
  }
  if (bytes.empty()) {
    return {};
  }
  const std::size_t room = capacity_ - size_;
  if (bytes.size() <= room) {
    std::memcpy(buffer_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return {};
  }
  if (bytes.size() >= capacity_) {
    return write_large(bytes);
  }
  // Medium run: top the buffer up, send it whole, keep the remainder.
  std::memcpy(buffer_.get() + size_, bytes.data(), room);
  // For example, with a 64 KiB capacity, 60 KiB held and a 10 KiB run, 4 KiB fill the buffer, it
  // leaves whole, and 6 KiB stay held.
  size_ = capacity_;
  if (auto flushed = flush(); !flushed) {
    return flushed;
  }
  const std::size_t rest = bytes.size() - room;
  std::memcpy(buffer_.get(), bytes.data() + room, rest);
  size_ = rest;
  return {};
}

stream_result<> buffered_writer::write_large(std::span<const std::uint8_t> bytes) {
  // Needed before the subtraction below, since PIECE_SIZE - size_ would wrap if at least
  // PIECE_SIZE were held; the flush empties the buffer first.
  if (size_ >= PIECE_SIZE) {
    if (auto flushed = flush(); !flushed) {
      return flushed;
    }
  }
  // The first write totals at most PIECE_SIZE; with 10 KiB held and a 300 KiB run it sends 10 +
  // 246 KiB, and 54 KiB follow in one more piece.
  const std::size_t first = std::min(bytes.size(), PIECE_SIZE - size_);
  iovec parts[2] = {
      {buffer_.get(), size_},
      {const_cast<std::uint8_t*>(bytes.data()), first},
  };
  // An empty buffer is left out of the writev, so no zero-length part is sent.
  const bool held = size_ > 0;
  if (auto written = write_all(held ? parts : parts + 1, held ? 2 : 1); !written) {
    return written;
  }
  size_ = 0;
  bytes = bytes.subspan(first);
  while (!bytes.empty()) {
    iovec piece = {const_cast<std::uint8_t*>(bytes.data()), std::min(bytes.size(), PIECE_SIZE)};
    // Saved first because write_all shrinks piece in place after a partial write.
    const std::size_t length = piece.iov_len;
    if (auto written = write_all(&piece, 1); !written) {
      return written;
    }
    bytes = bytes.subspan(length);
  }
  return {};
}

stream_result<> buffered_writer::flush() {
  if (failed_) {
    return error_;
  }
  if (size_ == 0) {
    return {};
  }
  iovec whole = {buffer_.get(), size_};
  if (auto written = write_all(&whole, 1); !written) {
    return written;
  }
  size_ = 0;
  return {};
}

}  // namespace kx::protocol
