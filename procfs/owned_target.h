#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/unique_fd.h"

namespace kx::procfs {

// The real, effective and saved uids of a status text's first "Uid:" line; nullopt when the text
// is not valid UTF-8 or has no well-formed Uid line.
std::optional<std::array<uid_t, 3>> parse_status_uids(std::string_view status_text);

// A hold on one process while a request inspects it on behalf of a user who is not root.
//
// A helper that holds CAP_SYS_PTRACE through file capabilities could otherwise be used by any
// local user to read every other user's memory, environment and open files. So, when it runs for
// such a user, a target is served only if its real, effective and saved uids are all that user's.
// The check is made before the work and again after it, through a descriptor of the target's
// /proc directory: once the process has gone those files fail to open, even if its pid has been
// reused, so a second check that passes proves the work touched the process that was checked.
class owned_target {
 public:
  // Opens "{proc_root}/{pid}" and checks the owner; nullopt when the status cannot be read or
  // any of the three uids differs from `uid`.
  static std::optional<owned_target> open(std::string_view proc_root, std::uint32_t pid, uid_t uid);

  // The check again, for after the work is done.
  bool still_owned() const;

 private:
  owned_target(base::unique_fd dir, uid_t uid) : dir_(std::move(dir)), uid_(uid) {}
  base::unique_fd dir_;
  uid_t uid_;
};

}  // namespace kx::procfs
