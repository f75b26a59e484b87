#include "procfs/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "procfs/byte_buffer.h"
#include "procfs/proc_path.h"
#include "procfs/sys_result.h"
#include "procfs/text.h"
#include "procfs/unique_fd.h"

namespace kx::procfs {
namespace {

// Most paths fit; longer ones grow the buffer.
constexpr std::size_t FIRST_LINK_CAPACITY = 256;

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The whole text of the link `name` in `dir_fd`, whatever its length. readlink() cuts a text that
// does not fit without saying so, so a result that fills the buffer is read again in a larger
// one.
sys_result<std::string_view> read_link_at(int dir_fd, const char* name, byte_buffer& out) {
  out.clear();
  out.reserve_extra(FIRST_LINK_CAPACITY);
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, out.data(), out.capacity());
    if (n < 0) {
      return last_error();
    }
    if (static_cast<std::size_t>(n) < out.capacity()) {
      out.commit(static_cast<std::size_t>(n));
      return out.view();
    }
    out.reserve_extra(out.capacity() * 2);
  }
}

bool is_regular_file(const std::string& path) {
  struct stat status = {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool has_log_name_suffix(std::string_view text) {
  for (const std::string_view suffix : LOG_NAME_SUFFIXES) {
    if (text.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> find_log_file(std::string_view proc_root, std::uint32_t pid) {
  const std::string fd_dir = proc_path(proc_root, pid, "fd");
  unique_fd dir_fd(
      retry_on_eintr([&] { return ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir_fd.is_open()) {
    return std::nullopt;
  }
  const unique_dir listing(::fdopendir(dir_fd.get()));
  if (!listing) {
    return std::nullopt;
  }
  const int links_fd = dir_fd.release();  // owned by the listing from here on

  byte_buffer link;
  for (;;) {
    // A listing error ends the search like the end of the listing: after an error readdir
    // delivers nothing further, and an earlier match would already have been returned.
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      return std::nullopt;
    }
    if (is_dot_or_dot_dot(entry->d_name)) {
      continue;
    }
    // A descriptor closed since the listing has no link any more; skip it.
    const auto raw = read_link_at(links_fd, entry->d_name, link);
    if (!raw) {
      continue;
    }
    std::string text = decode_lenient(*raw);
    // The suffix is checked first so that only candidates cost a status query. The query uses
    // the decoded text, the same text the reply carries.
    if (has_log_name_suffix(text) && is_regular_file(text)) {
      return text;
    }
  }
}

}  // namespace kx::procfs
