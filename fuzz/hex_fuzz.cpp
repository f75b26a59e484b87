// parse_hex_u64 against std::from_chars, which knows base 16 but neither a "+" nor a limit on
// leading zeros the way we need them.

#include <charconv>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "procfs/text.h"

namespace {

std::optional<std::uint64_t> reference(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  KX_FUZZ_CHECK(kx::procfs::parse_hex_u64(text) == reference(text));
  return 0;
}
