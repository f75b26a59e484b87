#pragma once

// The memory requests that several commands of kxc make: the regions of the process asked
// about, and ranges of memory read in pipelined pieces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "client/kx_client.h"

namespace kx::kxc {

// A test read is small: it proves access, not the content.
inline constexpr std::uint32_t TEST_READ_LENGTH = 8;
// Requests in flight for dumps and long reads. Requests are 17 bytes, so the pipe to the helper
// never fills; replies are read in order as they come.
inline constexpr std::size_t PIPELINE_WINDOW = 64;

// The regions of process `pid`, or the exit status after the failure was reported.
base::result<client::region_list, int> listed_regions(client::helper& h, std::uint32_t pid,
                                                      bool include_large);

// A range of memory read in pieces of at most MAX_READ bytes. The requests are made one at a time
// as the pipeline asks for them: a range of any length never holds them all at once.
struct range_reads {
  std::uint32_t pid = 0;
  std::uint64_t address = 0;
  std::uint64_t length = 0;

  // How many requests the range takes.
  std::uint64_t count() const;
  // Request `index`, below count().
  client::read_request request(std::uint64_t index) const;
};

// The reads of every region of a list, in order, as ranges of requests one after the other;
// the requests are made as the pipeline asks for them.
class region_reads {
 public:
  region_reads(std::uint32_t pid, std::span<const client::region> regions);

  // How many requests all the regions take, and how many bytes they hold.
  std::uint64_t count() const { return count_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  // The index in the list of the region that request `index` reads.
  std::size_t region_of(std::uint64_t index) const;
  // Request `index`, below count().
  client::read_request request(std::uint64_t index) const;
  // The next request for the pipeline, or nullopt after the last one.
  std::optional<client::read_request> next();

 private:
  std::uint32_t pid_;
  std::span<const client::region> regions_;
  std::vector<std::uint64_t> first_request_;  // per region
  std::uint64_t count_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace kx::kxc
