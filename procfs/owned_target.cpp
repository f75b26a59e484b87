/*
 * Decides whether a process's real, effective and saved uids all equal a given uid, by reading
 * status through a descriptor of its /proc directory. open takes that descriptor and checks once;
 * still_owned repeats the check through the same descriptor, so both checks read the same process
 * entry.
 */
#include "procfs/owned_target.h"

#include <fcntl.h>

#include <charconv>
#include <string>

#include "base/byte_buffer.h"
#include "base/eintr.h"
#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::procfs {
namespace {

constexpr std::string_view UID_KEY = "Uid:";

bool is_owned_by(int dir_fd, uid_t uid) {
  base::byte_buffer content;
  const auto text = read_whole_file_at(dir_fd, "status", content);
  if (!text) {
    return false;
  }
  const auto uids = parse_status_uids(*text);
  // The fourth Uid field, the filesystem uid, is not compared.
  return uids && (*uids)[0] == uid && (*uids)[1] == uid && (*uids)[2] == uid;
}

}  // namespace

std::optional<std::array<uid_t, 3>> parse_status_uids(std::string_view status_text) {
  if (!is_valid_utf8(status_text)) {
    return std::nullopt;
  }
  line_splitter lines(status_text);
  while (const auto line = lines.next()) {
    if (!line->starts_with(UID_KEY)) {
      continue;
    }
    // Only the first Uid line is parsed: a malformed one gives nullopt without looking at any
    // later line.
    field_splitter fields(line->substr(UID_KEY.size()));
    std::array<uid_t, 3> uids{};
    for (uid_t& uid : uids) {
      const auto field = fields.next();
      if (!field) {
        return std::nullopt;
      }
      const char* end = field->data() + field->size();
      // from_chars into the unsigned uid_t rejects a sign and values that overflow it, and the
      // whole field must be consumed, so "12x" fails too.
      const auto parsed = std::from_chars(field->data(), end, uid);
      if (parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
      }
    }
    return uids;
  }
  return std::nullopt;
}

std::optional<owned_target> owned_target::open(std::string_view proc_root, std::uint32_t pid,
                                               uid_t uid) {
  base::unique_fd dir(base::retry_on_eintr([&] {
    return ::open(proc_path(proc_root, pid, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }));
  if (!dir.is_open() || !is_owned_by(dir.get(), uid)) {
    return std::nullopt;
  }
  return owned_target(std::move(dir), uid);
}

bool owned_target::still_owned() const { return is_owned_by(dir_.get(), uid_); }

}  // namespace kx::procfs
