#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kx::procfs {

// The fields of a /proc/PID/status text that this project reads; a field the text lacks, or
// holds malformed, stays empty.
struct status_fields {
  std::optional<std::uint32_t> real_uid;
  std::optional<std::uint32_t> effective_uid;
  std::optional<std::uint32_t> saved_uid;
  std::optional<std::uint32_t> real_gid;
  std::optional<std::uint32_t> effective_gid;
  std::optional<std::uint32_t> saved_gid;
  std::vector<std::uint32_t> namespace_pids;            // NSpid: outermost first
  std::optional<std::uint64_t> effective_capabilities;  // CapEff
  std::optional<std::uint64_t> bounding_capabilities;   // CapBnd
  bool no_new_privileges = false;                       // NoNewPrivs: 1
};

// Parses a status text line by line: a key at the start of a line, a colon, then its value. The
// first line of a key whose value parses counts; a malformed value is passed over as if its line
// were not there. Uid and Gid take their real, effective and saved ids from the first three
// decimal fields (the line counts when the real id parses); NSpid every decimal field;
// NoNewPrivs its first field, 0 or 1; the capability masks (CapEff, CapBnd) their value trimmed
// of whitespace, in hexadecimal as parse_hex_u64 reads it. Never fails; the text need not be
// valid UTF-8.
status_fields parse_status(std::string_view text);

// parse_status on "{proc_root}/{pid}/status"; the errno when it cannot be read.
base::result<status_fields> read_status(std::string_view proc_root, std::uint32_t pid);

}  // namespace kx::procfs
