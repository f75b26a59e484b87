#include "base/directory.h"

#include <cstring>

#include "base/eintr.h"
#include "base/unique_fd.h"

namespace kx::base {

result<directory> directory::open_at(int dir_fd, const char* path) {
  unique_fd fd(
      retry_on_eintr([&] { return ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.is_open()) {
    return last_error();
  }
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) {
    return last_error();
  }
  static_cast<void>(fd.release());  // the stream owns it from here on
  return directory(stream);
}

const char* directory::next() {
  if (error_ != 0) {
    return nullptr;
  }
  for (;;) {
    // readdir() returns nullptr both at the end and on failure; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream_.get());
    if (entry == nullptr) {
      error_ = errno;
      return nullptr;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      return entry->d_name;
    }
  }
}

}  // namespace kx::base
