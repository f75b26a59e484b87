#pragma once

#include <string_view>

#include "base/byte_buffer.h"
#include "base/result.h"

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

}  // namespace kx::procfs
