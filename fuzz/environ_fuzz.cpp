// The Wine prefix lookup on arbitrary environment blocks, against a direct reading of its rules,
// given the block whole and in pieces cut anywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/pieces.h"
#include "procfs/environ.h"
#include "procfs/text.h"

using namespace kx::procfs;

namespace {

// Reads the block as NUL-separated entries, the last possibly unterminated, and returns the first
// entry starting with WINEPREFIX_KEY whose value is within MAX_WINEPREFIX_LENGTH and is not empty
// once decoded and trimmed.
std::optional<std::string> reference(std::string_view block) {
  while (!block.empty()) {
    const std::size_t end = block.find('\0');
    const std::string_view entry = block.substr(0, end);
    // With no NUL left, the rest is the final entry and the loop stops after it.
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    // The prefix test runs first, so a shorter entry never reaches the subtraction.
    if (entry.substr(0, WINEPREFIX_KEY.size()) != WINEPREFIX_KEY ||
        entry.size() - WINEPREFIX_KEY.size() > MAX_WINEPREFIX_LENGTH) {
      continue;
    }
    const std::string decoded = decode_lenient(entry.substr(WINEPREFIX_KEY.size()));
    const std::string_view value = trim_whitespace(decoded);
    // An empty or all-whitespace value is skipped: "WINEPREFIX=" followed by "WINEPREFIX= /p "
    // yields "/p".
    if (!value.empty()) {
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> prefix = find_wine_prefix(block);
  KX_FUZZ_CHECK(prefix == reference(block));
  if (prefix) {
    KX_FUZZ_CHECK(!prefix->empty());
    KX_FUZZ_CHECK(is_valid_utf8(*prefix));
    KX_FUZZ_CHECK(trim_whitespace(*prefix) == *prefix);
  }
  // Each plan feeds a fresh finder, with cuts that may fall inside the key or on a NUL.
  for (std::size_t plan = 0; plan < kx::fuzz::PIECE_PLANS; ++plan) {
    wine_prefix_finder finder;
    for (const std::string_view piece : kx::fuzz::pieces(block, plan)) {
      finder.feed(piece);
    }
    KX_FUZZ_CHECK(finder.result() == prefix);
  }
  return 0;
}
