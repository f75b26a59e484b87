#pragma once

// The file that `kxc read -o FILE` writes, opened only once there are bytes for it, and only if
// it is safe to write: never through a symbolic link, never into a file of another user.

#include <cstdint>
#include <span>
#include <string>

#include "base/unique_fd.h"

namespace kx::kxc {

class output_file {
 public:
  explicit output_file(std::string path) : path_(std::move(path)) {}

  // Writes all of `bytes`, creating or truncating the file first if this is the first write.
  // False on failure, with the message in error().
  bool write(std::span<const std::uint8_t> bytes);
  // Why the last write failed, as one line without "kxc: ".
  const std::string& error() const { return error_; }

 private:
  bool open();

  std::string path_;
  base::unique_fd fd_;
  std::string error_;
};

}  // namespace kx::kxc
