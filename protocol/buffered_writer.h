#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "protocol/stream_error.h"

namespace kx::protocol {

// A buffered writer over one file descriptor. Small fields collect in the buffer and leave in one
// write at flush(). A byte run too large for the buffer is not copied: what the buffer holds
// leaves together with the run's first piece in one writev, and the rest of the run goes to the
// kernel straight from the caller's memory in PIECE_SIZE writes, so the reader on the other end
// can start copying out before the whole run has been written.
//
// A failure is sticky: after the first failed write every later write and flush fails with the
// same error and writes nothing.
class buffered_writer {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = std::size_t{64} * 1024;
  static constexpr std::size_t PIECE_SIZE = std::size_t{256} * 1024;

  explicit buffered_writer(int fd, std::size_t capacity = DEFAULT_CAPACITY);

  // Each write appends a field and returns the writer; a failure is kept, not returned, so an
  // encoder writes all its fields and asks status() once (LLVM's raw_ostream does the same).
  buffered_writer& write_u8(std::uint8_t value);
  buffered_writer& write_u32_le(std::uint32_t value);
  buffered_writer& write_u64_le(std::uint64_t value);
  buffered_writer& write_bytes(std::span<const std::uint8_t> bytes);

  // Pushes everything held into the descriptor. EINTR is retried; a refused write or one that
  // makes no progress fails.
  stream_result<> flush();

  bool failed() const { return failed_; }
  explicit operator bool() const { return !failed_; }
  // Success, or the first failure.
  stream_result<> status() const;
  // Bytes held and not yet written.
  std::size_t buffered() const { return size_; }

 private:
  stream_result<> append(std::span<const std::uint8_t> bytes);
  stream_result<> write_all(iovec* parts, int count);
  stream_result<> write_large(std::span<const std::uint8_t> bytes);

  int fd_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t size_ = 0;
  bool failed_ = false;
  stream_error error_;
};

}  // namespace kx::protocol
