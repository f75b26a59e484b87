#pragma once

// What several commands of kxc share: summaries of regions and test reads, the reasons behind
// error numbers, how a process is shown to people and in JSON, and the requests of a long read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bin/kxc/arguments.h"
#include "bin/kxc/format.h"
#include "bin/kxc/process_facts.h"
#include "client/kx_client.h"

namespace kx::kxc {

// A test read is small: it proves access, not the content.
inline constexpr std::uint32_t TEST_READ_LENGTH = 8;
// Requests in flight for dumps and long reads. Requests are 17 bytes, so the pipe to the helper
// never fills; replies are read in order as they come.
inline constexpr std::size_t PIPELINE_WINDOW = 64;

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

// kxc's own process, for labels that compare a process with it.
process_facts own_facts();

// The comm file's text without its line break; it may not be valid UTF-8, so no Unicode trim.
std::string_view trim_comm(std::string_view comm);
// The arguments of a command line (0 bytes between them).
std::vector<std::string_view> split_arguments(std::string_view cmdline);
// A process's command line on one printable line of at most a screenful, or its comm in
// brackets when it has none (a kernel thread).
std::string command_line_for_people(const process_facts& facts);
// "a, b, c".
std::string joined(const std::vector<std::string>& items);
// "command_line", "comm" or "none".
std::string_view match_code(match_kind m);

// An errno of ReadMemory or ListRegions, with what it means here.
std::string explain_read_errno(std::uint32_t number);
std::string explain_list_errno(std::uint32_t number);

// One line for `kxc status`: "4 regions, 324.0 KiB", or why there are none.
std::string region_line(const region_summary& s);
// One line for `kxc status`: how the test read went.
std::string read_line(const std::optional<read_test>& test);
// What the helper may read, in words, from its Hello.
std::string reads_line(bool capable);
// "2 game processes among 284 processes examined".
std::string game_count_line(std::size_t games, std::uint32_t scanned);

void json_regions(json_writer& json, const region_summary& s);
void json_read_test(json_writer& json, const std::optional<read_test>& test);
void json_optional_text(json_writer& json, const std::optional<std::string>& text);
// The fields that name a process: pid, state, match, labels, uid, comm and command line.
void json_process_identity(json_writer& json, const process_facts& facts, const process_facts& self,
                           bool holds_log);

// The regions of the requested process, or the exit status after the failure was reported.
base::result<client::region_list, int> listed_regions(client::helper& h, const invocation& args);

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
