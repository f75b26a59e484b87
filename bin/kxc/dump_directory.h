#pragma once

// Where `kxc dump` writes: a directory that nobody but the user can have put anything into.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kx::kxc {

// The dump's directory, held by its descriptor: one that kxc created itself, or an existing
// empty directory owned by the user and not writable by anyone else. Files are created in it
// relative to that descriptor, never through a symbolic link and never over a file that is
// already there, so whatever another user plants on the way is not written through, and an
// older dump is not mixed with a new one.
class dump_directory {
 public:
  // Creates `path` (mode 0700) or takes the directory already there if it is fit; otherwise a
  // message that says why not, for "cannot use PATH as the dump directory: ...".
  static base::result<dump_directory, std::string> open(const std::string& path);

  dump_directory(dump_directory&&) = default;
  dump_directory& operator=(dump_directory&&) = default;

  const std::string& path() const { return path_; }
  // `path()/name`, for messages.
  std::string path_of(std::string_view name) const;

  // Creates the file `name` for writing, mode 0600; the errno when it cannot (EEXIST when
  // something of that name is there, even a dangling link).
  base::result<base::unique_fd> create_file(const std::string& name);

  // Removes the files that create_file() made, and the directory itself if open() made it. For a
  // dump that failed before it wrote anything.
  void remove_created();

 private:
  dump_directory() = default;

  std::string path_;
  base::unique_fd parent_;  // where a directory that open() made sits, to remove it again
  std::string leaf_;
  base::unique_fd dir_;
  bool created_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::vector<std::string> files_;
};

}  // namespace kx::kxc
