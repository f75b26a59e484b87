#include "procfs/capabilities.h"

#include "base/byte_buffer.h"
#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "procfs/status.h"
#include "procfs/text.h"

namespace kx::procfs {

bool status_grants_ptrace(std::string_view status_text) {
  if (!is_valid_utf8(status_text)) {
    return false;
  }
  const auto mask = parse_status(status_text).effective_capabilities;
  return mask && (*mask & PTRACE_CAPABILITY_MASK) != 0;
}

std::uint8_t probe_ptrace_capable(std::string_view proc_root) {
  base::byte_buffer content;
  const auto text = read_whole_file(proc_path(proc_root, "self/status").c_str(), content);
  return text && status_grants_ptrace(*text) ? 1 : 0;
}

base::result<std::string_view> read_ptrace_scope(std::string_view proc_root,
                                                 base::byte_buffer& out) {
  return read_whole_file(proc_path(proc_root, PTRACE_SCOPE_LEAF).c_str(), out);
}

}  // namespace kx::procfs
