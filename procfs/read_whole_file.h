#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace kx::procfs {

// Reads an open descriptor until read() returns 0, appending to `out`. /proc files report a size
// of 0 and may change between reads, so the size is never asked for in advance. EINTR is
// retried. Returns the whole content of `out`, or the errno of the failed read.
base::result<std::string_view> read_to_end(int fd, base::byte_buffer& out);

// Replaces the content of `out` with the whole file at `path`; the errno of a failed open or read.
base::result<std::string_view> read_whole_file(const char* path, base::byte_buffer& out);

// As read_whole_file, with `path` taken relative to the directory descriptor `dir_fd`.
base::result<std::string_view> read_whole_file_at(int dir_fd, const char* path,
                                                  base::byte_buffer& out);

// Reads a file that the kernel writes short, such as comm, relative to `dir_fd`, into `buffer`
// until it ends or the buffer is full: its text, whose first buffer.size() bytes are all that is
// read of a longer one; the errno of a failed open or read.
base::result<std::string_view> read_short_file_at(int dir_fd, const char* path,
                                                  std::span<char> buffer);

// The whole text of the symbolic link `path`, relative to `dir_fd`, whatever its length, in
// `out`; the errno of a failed readlink.
base::result<std::string_view> read_link_at(int dir_fd, const char* path, base::byte_buffer& out);

// Opens `path`, relative to the directory descriptor `dir_fd`, for reading; the errno on failure.
base::result<base::unique_fd> open_for_reading(int dir_fd, const char* path);

// One read() into `into`, EINTR retried: the count (0 at the end), or the errno.
base::result<std::size_t> read_some(int fd, std::span<char> into);

// The buffer that read_file_in_pieces reads through, for files whose size another process
// controls (cmdline, environ, maps). A typical file takes one read and one of hundreds of MiB many,
// in the same memory; larger reads make no measurable difference, as the kernel's formatting of
// the text dominates.
class piece_buffer {
 public:
  static constexpr std::size_t SIZE = std::size_t{64} * 1024;

  piece_buffer() : bytes_(new char[SIZE]) {}
  std::span<char> span() const { return {bytes_.get(), SIZE}; }

 private:
  std::unique_ptr<char[]> bytes_;
};

// The most of a command line or an environment worth reading. exec(2) gives a program at most
// 6 MiB of arguments and environment together (three quarters of the 8 MiB stack limit); a longer
// text is one that the process pointed at its own memory (prctl PR_SET_MM_MAP, which needs no
// privilege), as long as it likes: read whole, any user could hold up every scan of /proc for
// minutes. What lies beyond is taken as not there.
inline constexpr std::size_t ARGUMENT_TEXT_LIMIT = std::size_t{16} << 20;

// Reads `path`, relative to `dir_fd`, to its end (or its first `limit` bytes) in pieces of at most
// buffer.size() bytes and hands each to `take(std::span<char>)`, so that memory stays the same
// whatever the file holds. The errno of a failed open or read; the pieces before a failed read
// have been taken.
template <typename Take>
base::result<void> read_file_in_pieces(int dir_fd, const char* path, std::span<char> buffer,
                                       Take&& take, std::size_t limit = SIZE_MAX) {
  auto fd = open_for_reading(dir_fd, path);
  if (!fd) {
    return fd.error();
  }
  for (std::size_t left = limit; left > 0;) {
    const auto n = read_some(fd->get(), buffer.first(std::min(buffer.size(), left)));
    if (!n) {
      return n.error();
    }
    if (*n == 0) {
      return {};
    }
    take(buffer.first(*n));
    left -= *n;
  }
  return {};
}

}  // namespace kx::procfs
