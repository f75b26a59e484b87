// The pid parse of /proc entry names against std::from_chars.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "procfs/processes.h"

namespace {

// Accepts one optional '+' and then one or more ASCII digits only, so "+", "++1" and "-1" all
// fail.
std::optional<std::uint32_t> reference(std::string_view name) {
  if (!name.empty() && name.front() == '+') {
    name.remove_prefix(1);
  }
  if (name.empty()) {
    return std::nullopt;
  }
  for (const char c : name) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // Leading zeros do not count against the limit.
  const std::size_t first = name.find_first_not_of('0');
  // All zeros such as "000" become "0", so they parse as pid 0.
  const std::string_view digits = first == std::string_view::npos ? "0" : name.substr(first);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing into 64 bits lets the bound reject "4294967296"; values past 64 bits fail with an
  // error instead.
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 0xFFFFFFFFU) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  KX_FUZZ_CHECK(kx::procfs::parse_pid(name) == reference(name));
  return 0;
}
