#pragma once

#include <optional>
#include <string_view>

#include "protocol/buffered_writer.h"

namespace kx::protocol {

inline constexpr std::uint8_t TEXT_ABSENT = 0;
inline constexpr std::uint8_t TEXT_PRESENT = 1;

// Writes a text that may be missing: the byte 0 alone, or the byte 1, the u32 byte length and the
// bytes. False once a write fails.
[[nodiscard]] inline bool write_optional_text(buffered_writer& out,
                                              std::optional<std::string_view> text) {
  if (!text) {
    return out.write_u8(TEXT_ABSENT);
  }
  return out.write_u8(TEXT_PRESENT) && out.write_u32_le(static_cast<std::uint32_t>(text->size())) &&
         out.write_bytes({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
}

}  // namespace kx::protocol
