// parse_maps on arbitrary text against a reading of its rules line by line: the size limit only
// ever filters, every listed range is sane, and the text fed in pieces, cut anywhere, gives the
// same regions as the text given whole.

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/pieces.h"
#include "procfs/maps.h"
#include "procfs/text.h"

using namespace kx::procfs;

namespace {

// The rules read directly, on the whole text: lines, then fields, then the tests.
std::vector<region> reference(std::string_view text, std::uint64_t size_limit) {
  std::vector<region> regions;
  line_splitter lines(text);
  while (const auto line = lines.next()) {
    field_splitter fields(*line);
    const auto range = fields.next();
    const auto permissions = fields.next();
    if (!permissions || permissions->size() < 4 || (*permissions)[0] != 'r' ||
        (*permissions)[1] != 'w' || (*permissions)[2] == 'x' || (*permissions)[3] != 'p') {
      continue;
    }
    static_cast<void>(fields.next());
    static_cast<void>(fields.next());
    const auto inode = fields.next();
    if (inode && *inode != "0") {
      continue;
    }
    const std::size_t dash = range->find('-');
    if (dash == std::string_view::npos) {
      continue;
    }
    const auto start = parse_hex_u64(range->substr(0, dash));
    const auto end = parse_hex_u64(range->substr(dash + 1));
    if (!start || !end || *end <= *start || *end - *start > size_limit) {
      continue;
    }
    regions.push_back({*start, *end - *start});
  }
  return regions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();
  const std::vector<region> unlimited = parse_maps(text, NO_LIMIT);
  KX_FUZZ_CHECK(unlimited == reference(text, NO_LIMIT));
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
  for (std::size_t plan = 0; plan < kx::fuzz::PIECE_PLANS; ++plan) {
    maps_parser parser(NO_LIMIT);
    for (const std::string_view piece : kx::fuzz::pieces(text, plan)) {
      parser.feed(piece);
    }
    KX_FUZZ_CHECK(parser.finish() == unlimited);
  }
  return 0;
}
