#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kx::protocol {

// A buffered writer over one file descriptor. Small fields collect in the buffer and leave in one
// write at flush(). A byte run too large for the buffer is not copied: what the buffer holds
// leaves together with the run's first piece in one writev, and the rest of the run goes to the
// kernel straight from the caller's memory in PIECE_SIZE writes, so the reader on the other end
// can start copying out before the whole run has been written.
//
// A failure is sticky: after the first failed write every later write and flush returns false
// and writes nothing.
class buffered_writer {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = std::size_t{64} * 1024;
  static constexpr std::size_t PIECE_SIZE = std::size_t{256} * 1024;

  explicit buffered_writer(int fd, std::size_t capacity = DEFAULT_CAPACITY);

  [[nodiscard]] bool write_u8(std::uint8_t value);
  [[nodiscard]] bool write_u32_le(std::uint32_t value);
  [[nodiscard]] bool write_u64_le(std::uint64_t value);
  [[nodiscard]] bool write_bytes(std::span<const std::uint8_t> bytes);

  // Pushes everything held into the descriptor. EINTR is retried; a refused write or one that
  // makes no progress fails.
  [[nodiscard]] bool flush();

  bool failed() const { return failed_; }
  // After a failure: the errno of the refused write, or 0 when a write made no progress.
  int error() const { return error_; }
  // Bytes held and not yet written.
  std::size_t buffered() const { return size_; }

 private:
  bool write_all(iovec* parts, int count);
  bool write_large(std::span<const std::uint8_t> bytes);

  int fd_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t size_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace kx::protocol
