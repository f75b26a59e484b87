#pragma once

#include <optional>

#include "bin/kx_linux_compat/request_loop.h"
#include "procfs/owned_target.h"

namespace kx::compat {

// The owner check of one request's target, for a helper restricted to one user's processes (see
// request_context::owner_uid); lets everything through otherwise.
class owner_check {
 public:
  owner_check(const request_context& context, std::uint32_t pid) {
    if (context.owner_uid) {
      target_ = procfs::owned_target::open(context.proc_root, pid, *context.owner_uid);
      refused_ = !target_;
    }
  }
  // Before the work: whether to refuse the request outright.
  bool refused() const { return refused_; }
  // After the work: whether its result may be sent, the target still being the one checked.
  bool confirmed() const { return !refused_ && (!target_ || target_->still_owned()); }

 private:
  std::optional<procfs::owned_target> target_;
  bool refused_ = false;
};

// The opcode handlers. Each decodes its own argument block, does its work and encodes its reply
// without flushing. A failure is a cut-short argument block or a failed write: either ends the
// conversation. Failures of the work itself are part of the reply and count as success.
using handler = protocol::stream_result<>(protocol::buffered_reader& in,
                                          protocol::buffered_writer& out,
                                          const request_context& context);

handler handle_read_memory;
handler handle_find_processes;
handler handle_list_regions;
handler handle_get_wine_prefix;
handler handle_find_log_file;

}  // namespace kx::compat
