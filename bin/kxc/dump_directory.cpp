#include "bin/kxc/dump_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/directory.h"
#include "base/eintr.h"
#include "bin/kxc/format.h"

namespace kx::kxc {
namespace {

// "DIR" of "DIR/LEAF", and LEAF; trailing slashes dropped. The parent of a plain name is ".".
std::pair<std::string, std::string> split_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Why the directory at `fd` is not fit to dump into, or empty when it is.
std::string why_unfit(int fd, const struct stat& info) {
  if (info.st_uid != ::geteuid()) {
    return concat("it belongs to another user (uid ", std::to_string(info.st_uid),
                  "); give a new directory, or an empty one of your own");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return concat("other users may write to it (mode ", mode,
                  "); give a new directory, or one that only you may write to");
  }
  auto listing = base::directory::open_at(fd, ".");
  if (!listing) {
    return concat("cannot list it: ", std::strerror(listing.error().number));
  }
  if (listing->next() != nullptr) {
    return "it is not empty; give a new directory, or an empty one (files of an older dump would "
           "mix with the new ones)";
  }
  if (listing->error() != 0) {
    return concat("cannot list it: ", std::strerror(listing->error()));
  }
  return {};
}

}  // namespace

base::result<dump_directory, std::string> dump_directory::open(const std::string& path) {
  dump_directory d;
  d.path_ = path;
  // Not a structured binding: clang 14 lets no lambda capture one.
  std::pair<std::string, std::string> parts = split_path(path);
  const std::string parent = std::move(parts.first);
  d.leaf_ = std::move(parts.second);
  d.parent_.reset(base::retry_on_eintr(
      [&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!d.parent_.is_open()) {
    return concat("cannot open ", parent, ": ", std::strerror(errno));
  }
  if (::mkdirat(d.parent_.get(), d.leaf_.c_str(), 0700) == 0) {
    d.created_ = true;
  } else if (errno != EEXIST) {
    return std::string(std::strerror(errno));
  }
  // Not through a link: whoever may write to the parent could point one anywhere.
  d.dir_.reset(base::retry_on_eintr([&] {
    return ::openat(d.parent_.get(), d.leaf_.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!d.dir_.is_open()) {
    const int error = errno;
    struct stat link = {};
    if ((error == ENOTDIR || error == ELOOP) &&
        ::fstatat(d.parent_.get(), d.leaf_.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      return std::string("it is a symbolic link; give the directory itself");
    }
    return std::string(error == ENOTDIR ? "it is not a directory" : std::strerror(error));
  }
  struct stat info = {};
  if (::fstat(d.dir_.get(), &info) != 0) {
    return std::string(std::strerror(errno));
  }
  d.device_ = info.st_dev;
  d.inode_ = info.st_ino;
  // The same checks for a directory made just now: another one may have been put in its place.
  if (std::string why = why_unfit(d.dir_.get(), info); !why.empty()) {
    d.created_ = false;  // not the one made here, or not one to remove
    return why;
  }
  return d;
}

std::string dump_directory::path_of(std::string_view name) const {
  return concat(path_, "/", name);
}

base::result<base::unique_fd> dump_directory::create_file(const std::string& name) {
  base::unique_fd fd(base::retry_on_eintr([&] {
    return ::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  }));
  if (!fd.is_open()) {
    return base::last_error();
  }
  files_.push_back(name);
  return fd;
}

void dump_directory::remove_created() {
  for (const std::string& name : files_) {
    static_cast<void>(::unlinkat(dir_.get(), name.c_str(), 0));
  }
  files_.clear();
  if (!created_) {
    return;
  }
  // Only the directory made here, should another have taken its name since.
  struct stat info = {};
  if (::fstatat(parent_.get(), leaf_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      info.st_dev == device_ && info.st_ino == inode_) {
    static_cast<void>(::unlinkat(parent_.get(), leaf_.c_str(), AT_REMOVEDIR));
  }
  created_ = false;
}

}  // namespace kx::kxc
