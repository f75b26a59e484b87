#pragma once

// What kxc finds out from /proc by itself, through procfs, to explain the helper's answers: why
// a prefix or log is missing, which regions the listing leaves out, and which game processes lie
// beyond the helper's limit. kxc reads with the rights of the person running it, so what it
// cannot read is what the kernel keeps from that person. Every reader takes the /proc root.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/kxc/process_labels.h"

namespace kx::kxc {

// The helper's two text lookups.
enum class lookup_kind { prefix, log };

// Why a lookup came back empty.
enum class absence_reason {
  no_such_process,  // /proc/PID is not there
  exited,           // a zombie: its environment and descriptors are gone
  not_permitted,    // the kernel keeps its environment or descriptors from this user
  not_found,        // readable, and without a WINEPREFIX or an open log file
  helper_refused,   // kxc finds one where the helper found none: the helper may not look
};

struct absence {
  absence_reason reason = absence_reason::not_found;
  int error_number = 0;  // with not_permitted: the errno of kxc's own attempt
  std::string obstacle;  // with not_permitted: why, when /proc shows it; may be empty
};

// Looks at /proc/PID as kxc, after the helper answered absent for `what`.
absence explain_absence(std::string_view proc_root, lookup_kind what, std::uint32_t pid,
                        const process_facts& self);

// Regions of a process that would be listed but for their size.
struct unlisted_regions {
  std::size_t larger_count = 0;  // over the limit in force, listed with --large
  std::uint64_t larger_bytes = 0;
  std::size_t too_large_count = 0;  // over 64 MiB: never listed (heaps merged into one mapping)
  std::uint64_t too_large_bytes = 0;
  bool any() const { return larger_count + too_large_count > 0; }
};

// Reads /proc/PID/maps as kxc and counts what the size limit leaves out; nullopt when kxc may not
// read the map.
std::optional<unlisted_regions> find_unlisted_regions(std::string_view proc_root, std::uint32_t pid,
                                                      bool include_large);
// "; left out: 1 region of 40.0 MiB over 16 MiB (--large lists it), ..."; empty when nothing is
// left out.
std::string unlisted_note(const std::optional<unlisted_regions>& unlisted);
// The game processes that kxc finds in /proc beyond `reported`, the helper's list; asked when
// that list is full, since the helper stops at its limit. Uses the helper's own game test.
std::vector<std::uint32_t> find_unreported_games(std::string_view proc_root,
                                                 std::span<const std::uint32_t> reported);
// "; the helper reports at most 16, and 2 more are running: 4511, 4512"; empty when `reported`
// holds fewer pids than the helper's limit.
std::string limit_note(std::size_t reported, std::span<const std::uint32_t> unreported);

}  // namespace kx::kxc
