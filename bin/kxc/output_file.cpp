#include "bin/kxc/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/eintr.h"
#include "bin/kxc/session.h"

namespace kx::kxc {

bool output_file::open() {
  // No O_TRUNC: what is there is cut only once it has been found to be the user's own.
  fd_.reset(base::retry_on_eintr([&] {
    return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  }));
  if (!fd_.is_open()) {
    const int failed = errno;
    // The kernel may refuse a planted file itself (fs.protected_symlinks, fs.protected_regular)
    // before the checks below would: say what stood there all the same.
    struct stat there = {};
    if (::lstat(path_.c_str(), &there) == 0 && S_ISLNK(there.st_mode)) {
      error_ = "cannot write " + path_ + ": it is a symbolic link";
    } else if (failed == EACCES && ::lstat(path_.c_str(), &there) == 0 &&
               there.st_uid != ::geteuid()) {
      error_ = "cannot write " + path_ + ": it belongs to another user";
    } else {
      error_ = "cannot create " + path_ + ": " + std::strerror(failed);
    }
    return false;
  }
  struct stat info = {};
  if (::fstat(fd_.get(), &info) != 0) {
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    fd_.reset();
    return false;
  }
  // A device such as /dev/null cannot be planted by another user; anything that can (a file, a
  // hard link to one, a FIFO) must be the user's own.
  if (!S_ISCHR(info.st_mode) && info.st_uid != ::geteuid()) {
    error_ = "cannot write " + path_ + ": it belongs to another user";
    fd_.reset();
    return false;
  }
  if (S_ISREG(info.st_mode) && ::ftruncate(fd_.get(), 0) != 0) {
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    fd_.reset();
    return false;
  }
  return true;
}

bool output_file::write(std::span<const std::uint8_t> bytes) {
  if (!fd_.is_open() && !open()) {
    return false;
  }
  if (const int failed = write_fully(fd_.get(), bytes); failed != 0) {
    error_ = "cannot write " + path_ + ": " + std::strerror(failed);
    return false;
  }
  return true;
}

}  // namespace kx::kxc
