#include "procfs/environ.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::procfs {

std::optional<std::string> find_wine_prefix(std::string_view environ_block) {
  wine_prefix_finder finder;
  finder.feed(environ_block);
  return finder.result();
}

void wine_prefix_finder::feed(std::string_view piece) {
  while (!piece.empty() && !found_) {
    if (phase_ == phase::skipping) {
      // Not a candidate: on to the 0 byte that ends it.
      const void* zero = std::memchr(piece.data(), '\0', piece.size());
      if (zero == nullptr) {
        return;
      }
      piece.remove_prefix(static_cast<std::size_t>(static_cast<const char*>(zero) - piece.data()));
      end_entry();
      piece.remove_prefix(1);
      continue;
    }
    if (piece.front() == '\0') {
      end_entry();
      piece.remove_prefix(1);
      continue;
    }
    if (phase_ == phase::key) {
      if (piece.front() != WINEPREFIX_KEY[key_matched_]) {
        phase_ = phase::skipping;
        continue;
      }
      piece.remove_prefix(1);
      if (++key_matched_ == WINEPREFIX_KEY.size()) {
        phase_ = phase::value;
      }
      continue;
    }
    // The value, up to the next 0 byte or the end of the piece.
    const std::size_t end = std::min(piece.find('\0'), piece.size());
    if (end > MAX_WINEPREFIX_LENGTH - value_.size()) {
      value_.clear();
      phase_ = phase::skipping;  // too long to name a directory
      continue;
    }
    value_.append(piece.substr(0, end));
    piece.remove_prefix(end);
  }
}

void wine_prefix_finder::end_entry() {
  if (phase_ == phase::value) {
    // Decoded before trimming: an invalid byte at either end becomes U+FFFD, which is not
    // whitespace and stays.
    const std::string decoded = decode_lenient(value_);
    const std::string_view value = trim_whitespace(decoded);
    if (!value.empty()) {
      prefix_ = std::string(value);
      found_ = true;
    }
  }
  phase_ = phase::key;
  key_matched_ = 0;
  value_.clear();
}

std::optional<std::string> wine_prefix_finder::result() const {
  if (found_) {
    return prefix_;
  }
  // A last entry without its 0 byte counts all the same.
  wine_prefix_finder ended = *this;
  ended.end_entry();
  return ended.found_ ? std::optional<std::string>(ended.prefix_) : std::nullopt;
}

base::result<std::optional<std::string>> look_up_wine_prefix(std::string_view proc_root,
                                                             std::uint32_t pid) {
  const piece_buffer buffer;
  wine_prefix_finder finder;
  // Read to the end even once the answer is known, so that a read that fails later still reports
  // its errno.
  const auto read = read_file_in_pieces(
      AT_FDCWD, proc_path(proc_root, pid, "environ").c_str(), buffer.span(),
      [&](std::span<char> piece) {
        finder.feed({piece.data(), piece.size()});
      },
      ARGUMENT_TEXT_LIMIT);
  if (!read) {
    return read.error();
  }
  return finder.result();
}

std::optional<std::string> read_wine_prefix(std::string_view proc_root, std::uint32_t pid) {
  auto prefix = look_up_wine_prefix(proc_root, pid);
  return prefix ? std::move(*prefix) : std::nullopt;
}

}  // namespace kx::procfs
