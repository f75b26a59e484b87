#include "procfs/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/byte_buffer.h"
#include "base/directory.h"
#include "base/result.h"
#include "procfs/proc_path.h"
#include "procfs/text.h"

namespace kx::procfs {
namespace {

// Most paths fit; longer ones grow the buffer.
constexpr std::size_t FIRST_LINK_CAPACITY = 256;

// The whole text of the link `name` in `dir_fd`, whatever its length. readlink() cuts a text that
// does not fit without saying so, so a result that fills the buffer is read again in a larger
// one.
base::result<std::string_view> read_link_at(int dir_fd, const char* name, base::byte_buffer& out) {
  out.clear();
  out.reserve_extra(FIRST_LINK_CAPACITY);
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, out.data(), out.capacity());
    if (n < 0) {
      return base::last_error();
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
  auto listing = base::directory::open(proc_path(proc_root, pid, "fd").c_str());
  if (!listing) {
    return std::nullopt;
  }
  base::byte_buffer link;
  // A listing error ends the search like the end of the listing: after an error nothing further
  // is delivered, and an earlier match would already have been returned.
  while (const char* name = listing->next()) {
    // A descriptor closed since the listing has no link any more; skip it.
    const auto raw = read_link_at(listing->fd(), name, link);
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
  return std::nullopt;
}

}  // namespace kx::procfs
