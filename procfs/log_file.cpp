#include "procfs/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/byte_buffer.h"
#include "base/directory.h"
#include "base/result.h"
#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::procfs {
namespace {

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

base::result<std::optional<std::string>> look_up_log_file(std::string_view proc_root,
                                                          std::uint32_t pid) {
  auto listing = base::directory::open(proc_path(proc_root, pid, "fd").c_str());
  if (!listing) {
    return listing.error();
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
      return std::optional<std::string>(std::move(text));
    }
  }
  return std::optional<std::string>();
}

std::optional<std::string> find_log_file(std::string_view proc_root, std::uint32_t pid) {
  auto found = look_up_log_file(proc_root, pid);
  return found ? std::move(*found) : std::nullopt;
}

}  // namespace kx::procfs
