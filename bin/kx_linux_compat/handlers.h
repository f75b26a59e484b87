#pragma once

#include <optional>

#include "bin/kx_linux_compat/request_loop.h"
#include "procfs/target_access.h"

namespace kx::server {

// The opcode handlers. Each reads its own argument block with exact reads, does its work and
// writes its reply field by field without flushing. False when the argument block was cut short
// or a write failed: either ends the conversation. Failures of the work itself are part of the
// reply and return true.
// The owner check of one request's target, for a helper restricted to one user's processes (see
// request_context::owner_uid); lets everything through otherwise.
class target_access {
 public:
  target_access(const request_context& context, std::uint32_t pid) {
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

using handler = bool(protocol::buffered_reader& in, protocol::buffered_writer& out,
                     const request_context& context);

[[nodiscard]] bool handle_read_memory(protocol::buffered_reader& in, protocol::buffered_writer& out,
                                      const request_context& context);
[[nodiscard]] bool handle_find_processes(protocol::buffered_reader& in,
                                         protocol::buffered_writer& out,
                                         const request_context& context);
[[nodiscard]] bool handle_list_regions(protocol::buffered_reader& in,
                                       protocol::buffered_writer& out,
                                       const request_context& context);
[[nodiscard]] bool handle_get_wine_prefix(protocol::buffered_reader& in,
                                          protocol::buffered_writer& out,
                                          const request_context& context);
[[nodiscard]] bool handle_find_log_file(protocol::buffered_reader& in,
                                        protocol::buffered_writer& out,
                                        const request_context& context);

}  // namespace kx::server
