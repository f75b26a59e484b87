// parse_maps on arbitrary text: the size limit only ever filters, and every listed range is sane.

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "procfs/maps.h"

using namespace kx::procfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<region> unlimited = parse_maps(text, std::numeric_limits<std::uint64_t>::max());
  std::size_t lines = 0;
  for (const char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  KX_FUZZ_CHECK(unlimited.size() <= lines + 1);
  for (const region& r : unlimited) {
    KX_FUZZ_CHECK(r.size >= 1);
    KX_FUZZ_CHECK(r.start + r.size > r.start);  // the end fitted in 64 bits
  }
  for (const std::uint64_t limit : {REGION_SIZE_LIMIT, LARGE_REGION_SIZE_LIMIT}) {
    std::vector<region> expected;
    for (const region& r : unlimited) {
      if (r.size <= limit) {
        expected.push_back(r);
      }
    }
    KX_FUZZ_CHECK(parse_maps(text, limit) == expected);
  }
  return 0;
}
