#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <memory>

#include "base/result.h"

namespace kx::base {

// One open directory, listed entry by entry. Owns the directory stream and its descriptor, which
// callers may use for openat() and friends relative to the directory: that spares the kernel a
// walk from "/" for every file below it.
class directory {
 public:
  // Opens `path` for listing, relative to `dir_fd` unless it is absolute; the errno on failure.
  static result<directory> open_at(int dir_fd, const char* path);
  static result<directory> open(const char* path) { return open_at(AT_FDCWD, path); }

  // The descriptor of the directory, valid as long as this object.
  int fd() const { return ::dirfd(stream_.get()); }

  // The name of the next entry, "." and ".." passed over; nullptr at the end of the listing and
  // when reading it fails, which error() tells apart. A listing that failed yields nothing more.
  const char* next();
  // After next() gave nullptr: the errno of the failed read, or 0 at the end of the listing.
  int error() const { return error_; }

 private:
  struct closer {
    void operator()(DIR* stream) const { ::closedir(stream); }
  };
  explicit directory(DIR* stream) : stream_(stream) {}

  std::unique_ptr<DIR, closer> stream_;
  int error_ = 0;
};

}  // namespace kx::base
