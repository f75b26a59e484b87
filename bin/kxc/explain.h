#pragma once

// Why something failed, in words for people: error numbers, refused reads and listings, a prefix
// or log that is missing, what keeps the kernel from letting the user inspect a process, and a
// helper that could not be started. The one place kxc explains failures.

#include <cstdint>
#include <string>
#include <string_view>

#include "bin/kxc/findings.h"
#include "bin/kxc/process_labels.h"
#include "client/kx_client.h"

namespace kx::kxc {

// "EPERM (Operation not permitted)"; an unknown number shows as "error 4321".
std::string describe_errno(std::uint32_t number);

// An errno of ReadMemory or ListRegions, with what it means here.
std::string explain_read_errno(std::uint32_t number);
std::string explain_list_errno(std::uint32_t number);

// "no_such_process", "exited", "not_permitted", "not_found" or "helper_refused", for JSON.
std::string_view absence_code(absence_reason reason);
// A sentence for a one-line error: "process 42 has no WINEPREFIX in its environment".
std::string absence_sentence(lookup_kind what, std::uint32_t pid, const absence& why);
// A short form for a line of `kxc status`: "none: no WINEPREFIX in its environment".
std::string absence_note(lookup_kind what, const absence& why);

// Why the kernel keeps this user from a process, in words ("it belongs to another user (root,
// uid 0)"); empty when /proc shows no reason.
std::string describe_obstacles(const process_facts& process, const access_obstacles& obstacles);

// A one-line explanation of why the helper at `path` could not be started, with the fix where
// one is known.
std::string explain_start_failure(const std::string& path, const client::client_error& error);

}  // namespace kx::kxc
