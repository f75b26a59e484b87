/*
 * Reads files and symbolic links relative to a directory descriptor through POSIX calls, returning
 * each failure as the errno inside a base::result. open_for_reading and read_some are the
 * single-call building blocks the others rest on. read_whole_file_at clears a byte_buffer, opens
 * the file and hands the descriptor to read_to_end, which keeps growing the buffer until read()
 * returns 0. read_short_file_at fills a fixed span the caller supplies instead, and read_link_at
 * calls readlinkat again with a doubled capacity until the text fits.
 */
#include "procfs/read_whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/eintr.h"
#include "base/unique_fd.h"

namespace kx::procfs {
namespace {

// Small /proc files (cmdline, comm, status) fit in one page; larger ones grow from here.
constexpr std::size_t FIRST_READ_SIZE = 4096;
// Most paths fit; longer ones grow the buffer.
constexpr std::size_t FIRST_LINK_CAPACITY = 256;

}  // namespace

base::result<std::string_view> read_to_end(int fd, base::byte_buffer& out) {
  for (;;) {
    // Room is added only once the free tail is used up: as much again as the current capacity, or
    // 4096 bytes while the capacity is below that.
    if (out.tail_size() == 0) {
      out.reserve_extra(out.capacity() < FIRST_READ_SIZE ? FIRST_READ_SIZE : out.capacity());
    }
    const ssize_t n = base::retry_on_eintr([&] { return ::read(fd, out.tail(), out.tail_size()); });
    if (n < 0) {
      return base::last_error();
    }
    // Nothing in out is cleared here, so the view holds whatever out held before the call followed
    // by every byte read.
    if (n == 0) {
      return out.view();
    }
    out.commit(static_cast<std::size_t>(n));
  }
}

base::result<base::unique_fd> open_for_reading(int dir_fd, const char* path) {
  base::unique_fd fd(
      base::retry_on_eintr([&] { return ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC); }));
  if (!fd.is_open()) {
    return base::last_error();
  }
  return fd;
}

base::result<std::size_t> read_some(int fd, std::span<char> into) {
  const ssize_t n = base::retry_on_eintr([&] { return ::read(fd, into.data(), into.size()); });
  if (n < 0) {
    return base::last_error();
  }
  return static_cast<std::size_t>(n);
}

base::result<std::string_view> read_whole_file(const char* path, base::byte_buffer& out) {
  return read_whole_file_at(AT_FDCWD, path, out);
}

base::result<std::string_view> read_whole_file_at(int dir_fd, const char* path,
                                                  base::byte_buffer& out) {
  // Clearing first means a reused buffer holds only this file; without it a short file read after
  // a long one would be returned behind the old bytes.
  out.clear();
  const auto fd = open_for_reading(dir_fd, path);
  if (!fd) {
    return fd.error();
  }
  return read_to_end(fd->get(), out);
}

base::result<std::string_view> read_link_at(int dir_fd, const char* path, base::byte_buffer& out) {
  // readlink() cuts a text that does not fit without saying so, so a result that fills the
  // buffer is read again in a larger one.
  out.clear();
  out.reserve_extra(FIRST_LINK_CAPACITY);
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, path, out.data(), out.capacity());
    if (n < 0) {
      return base::last_error();
    }
    // A count equal to the capacity may be a cut text, so only a shorter count is taken as whole:
    // a 256-byte link is read once into 256 bytes, then read again after the buffer grows.
    if (static_cast<std::size_t>(n) < out.capacity()) {
      out.commit(static_cast<std::size_t>(n));
      return out.view();
    }
    out.reserve_extra(out.capacity() * 2);
  }
}

base::result<std::string_view> read_short_file_at(int dir_fd, const char* path,
                                                  std::span<char> buffer) {
  const auto fd = open_for_reading(dir_fd, path);
  if (!fd) {
    return fd.error();
  }
  std::size_t size = 0;
  // One read may return fewer bytes than asked, so reads repeat until end of file or until the
  // span is full; a file longer than the span ends at buffer.size() bytes with no error.
  while (size < buffer.size()) {
    const auto n = read_some(fd->get(), buffer.subspan(size));
    if (!n) {
      return n.error();
    }
    if (*n == 0) {
      break;
    }
    size += *n;
  }
  return std::string_view(buffer.data(), size);
}

}  // namespace kx::procfs
