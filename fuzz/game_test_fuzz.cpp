// The game test on arbitrary command lines and comm texts, against a direct reading of its rules:
// command lines given whole and in pieces cut anywhere (inside a name, inside a character), comm
// texts whole, as the kernel writes them short.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/pieces.h"
#include "procfs/processes.h"
#include "procfs/text.h"

using namespace kx::procfs;

namespace {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool reference_command_line(std::string_view cmdline) {
  const std::string lowered = ascii_lowered(cmdline);
  return std::any_of(GAME_EXE_NAMES.begin(), GAME_EXE_NAMES.end(), [&](std::string_view name) {
    return lowered.find(name) != std::string::npos;
  });
}

bool reference_comm(std::string_view comm) {
  if (!is_valid_utf8(comm)) {
    return false;
  }
  const std::string_view trimmed = trim_whitespace(comm);
  return trimmed.size() >= GAME_COMM_PREFIX.size() &&
         ascii_lowered(trimmed.substr(0, GAME_COMM_PREFIX.size())) == GAME_COMM_PREFIX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool command_line = reference_command_line(text);
  const bool comm = reference_comm(text);
  std::string whole(text);
  KX_FUZZ_CHECK(is_game_command_line(whole) == command_line);
  KX_FUZZ_CHECK(is_game_comm(text) == comm);
  for (std::size_t plan = 0; plan < kx::fuzz::PIECE_PLANS; ++plan) {
    command_line_matcher command_line_pieces;
    for (const std::string_view piece : kx::fuzz::pieces(text, plan)) {
      std::string copy(piece);
      command_line_pieces.feed(copy);
    }
    KX_FUZZ_CHECK(command_line_pieces.matched() == command_line);
  }
  return 0;
}
