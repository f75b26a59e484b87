#pragma once

// The one-line summaries that kxc status, processes and regions share: regions in brief, a test
// read, what the helper may read, how many games the search found.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "client/kx_client.h"

namespace kx::kxc {

// A region listing in brief.
struct region_summary {
  std::optional<std::uint32_t> error_number;
  std::size_t count = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> first_start;
};
region_summary summarize(const client::region_list& list);

// A few bytes read at the first listed region, to prove access.
struct read_test {
  std::uint64_t address = 0;
  client::read_outcome outcome;
};

// One line for `kxc status`: "4 regions, 324.0 KiB", or why there are none.
std::string region_line(const region_summary& s);
// One line for `kxc status`: how the test read went.
std::string read_line(const std::optional<read_test>& test);
// What the helper may read, in words, from its Hello and whether Yama forbids every read.
std::string reads_line(bool capable, bool yama_forbids_all);
// "2 game processes among 284 processes examined".
std::string game_count_line(std::size_t games, std::uint32_t scanned);

}  // namespace kx::kxc
