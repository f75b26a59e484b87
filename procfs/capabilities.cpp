#include "procfs/capabilities.h"

#include "base/byte_buffer.h"
#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::procfs {
namespace {

constexpr std::string_view CAPEFF_KEY = "CapEff:";

}  // namespace

bool status_grants_ptrace(std::string_view status_text) {
  if (!is_valid_utf8(status_text)) {
    return false;
  }
  line_splitter lines(status_text);
  while (const auto line = lines.next()) {
    if (!line->starts_with(CAPEFF_KEY)) {
      continue;
    }
    const auto value = parse_hex_u64(trim_whitespace(line->substr(CAPEFF_KEY.size())));
    if (value) {
      return ((*value >> PTRACE_CAPABILITY_BIT) & 1U) != 0;
    }
  }
  return false;
}

std::uint8_t probe_ptrace_capable(std::string_view proc_root) {
  base::byte_buffer content;
  const auto text = read_whole_file(proc_path(proc_root, "self/status").c_str(), content);
  return text && status_grants_ptrace(*text) ? 1 : 0;
}

}  // namespace kx::procfs
