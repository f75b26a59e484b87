/*
 * Turns the helper's region list into read requests made on demand. listed_regions fetches the
 * list and reports either kind of failure itself before returning an exit status. range_reads
 * splits one range into requests of at most MAX_READ bytes by arithmetic alone. region_reads lays
 * the ranges of all regions end to end, storing only each region's first request index. next()
 * hands the pipeline one request at a time.
 */
#include "bin/kxc/memory_reads.h"

#include <algorithm>

#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"
#include "bin/kxc/session.h"

namespace kx::kxc {

base::result<client::region_list, int> listed_regions(client::helper& h, std::uint32_t pid,
                                                      bool include_large) {
  auto list = h.list_regions(pid, include_large);
  if (!list) {
    return report_conversation_failure(h, list.error(), "ListRegions");
  }
  if (list->error_number) {
    print_error(concat("cannot list the regions of process ", std::to_string(pid), ": ",
                       explain_list_errno(*list->error_number)));
    return EXIT_FAILED;
  }
  return std::move(*list);
}

std::uint64_t range_reads::count() const {
  // Rounds the division up without adding to length, so nothing overflows. Were MAX_READ 4096,
  // 10000 bytes would take 2 + 1 = 3 requests; a length of 0 takes none.
  return length / client::MAX_READ + (length % client::MAX_READ != 0 ? 1 : 0);
}

client::read_request range_reads::request(std::uint64_t index) const {
  const std::uint64_t offset = index * client::MAX_READ;
  // The last request takes only what remains. Were MAX_READ 4096, request 2 of 10000 bytes would
  // start at offset 8192 and read 1808 bytes. The min keeps the length within MAX_READ, so it fits
  // the 32-bit field.
  return {pid, address + offset,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(length - offset, client::MAX_READ))};
}

region_reads::region_reads(std::uint32_t pid, std::span<const client::region> regions)
    : pid_(pid), regions_(regions) {
  first_request_.reserve(regions.size());
  for (const client::region& r : regions) {
    // first_request_ is a running sum of the counts, so it never decreases and first_request_[0]
    // is 0.
    first_request_.push_back(count_);
    count_ += range_reads{pid, r.start, r.size}.count();
    total_bytes_ += r.size;
  }
}

std::size_t region_reads::region_of(std::uint64_t index) const {
  // The last region whose first request is not after `index`.
  const auto after = std::upper_bound(first_request_.begin(), first_request_.end(), index);
  // Empty regions share their first index with the next region, and upper_bound picks the last of
  // them, which has requests. With {0,3,3,5}, index 3 lands before 5 at position 3, and 3 − 1
  // gives region 2. An index below count() keeps the result from going below 0.
  return static_cast<std::size_t>(after - first_request_.begin()) - 1;
}

client::read_request region_reads::request(std::uint64_t index) const {
  const std::size_t k = region_of(index);
  return range_reads{pid_, regions_[k].start, regions_[k].size}.request(index - first_request_[k]);
}

std::optional<client::read_request> region_reads::next() {
  // next_ stops at count_, so every request is handed out exactly once.
  if (next_ == count_) {
    return std::nullopt;
  }
  return request(next_++);
}

}  // namespace kx::kxc
