#pragma once

// Byte patterns for kxc scan: how people write them (hex with ?? wildcards, or text as UTF-8 or
// UTF-16LE) and a search that finds every match in memory that arrives piece by piece.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kx::kxc {

// Longest pattern: far beyond any signature people search for, and small enough that the part
// of one piece of memory kept for the next stays small.
inline constexpr std::size_t MAX_PATTERN = 4096;

// A pattern of bytes, each either fixed or a wildcard that matches any byte.
struct byte_pattern {
  std::vector<std::uint8_t> bytes;  // 0 at the wildcards
  std::vector<bool> fixed;          // false at the wildcards
  std::size_t size() const { return bytes.size(); }
  bool has_wildcards() const;
};

// "48 8b 05 ?? ?? ?? ??": pairs of hex digits, either case, and "??" (or a lone "?") for any
// byte; spaces between bytes are optional ("488b05????????"). A message naming the fault when
// the text is empty, has an odd digit or another character, holds wildcards only or is longer
// than MAX_PATTERN bytes.
base::result<byte_pattern, std::string> parse_hex_pattern(std::string_view text);
// The bytes of `text` as they are (UTF-8, as typed).
base::result<byte_pattern, std::string> text_pattern(std::string_view text);
// `text`, which must be valid UTF-8, in UTF-16 little-endian, as Windows programs hold strings.
base::result<byte_pattern, std::string> utf16_pattern(std::string_view text);

// "48 8b 05 ?? ?? ?? ??", however the pattern was written.
std::string describe_pattern(const byte_pattern& pattern);

// Finds a pattern in a span of memory. It jumps with memchr between places that hold the
// pattern's rarest-looking fixed byte, then compares the runs of fixed bytes around it.
class pattern_matcher {
 public:
  explicit pattern_matcher(const byte_pattern& pattern);

  std::size_t size() const { return size_; }
  // Calls on_match(offset) for each match that lies wholly in `data`, in order; stops early and
  // returns false when on_match returns false.
  template <typename OnMatch>
  bool find_all(std::span<const std::uint8_t> data, OnMatch&& on_match) const {
    if (data.size() < size_) {
      return true;
    }
    const std::uint8_t* base = data.data();
    // Candidates: starts from 0 to `last`; the anchor byte of candidate p is at p + anchor_.
    const std::size_t last = data.size() - size_;
    std::size_t p = 0;
    while (p <= last) {
      const void* hit = std::memchr(base + p + anchor_, anchor_byte_, last - p + 1);
      if (hit == nullptr) {
        break;
      }
      p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base) - anchor_;
      if (matches_at(base + p) && !on_match(p)) {
        return false;
      }
      ++p;
    }
    return true;
  }

 private:
  struct run {
    std::size_t offset;
    std::size_t length;
  };
  bool matches_at(const std::uint8_t* at) const {
    for (const run& r : runs_) {
      if (std::memcmp(at + r.offset, bytes_.data() + r.offset, r.length) != 0) {
        return false;
      }
    }
    return true;
  }

  std::vector<std::uint8_t> bytes_;
  std::vector<run> runs_;  // the fixed bytes, in runs, in pattern order
  std::size_t size_ = 0;
  std::size_t anchor_ = 0;
  int anchor_byte_ = 0;
};

// A search over memory that arrives in pieces, in address order: a match may straddle two
// pieces. The last size - 1 bytes of what came are kept and searched together with the start of
// the next piece.
class stream_search {
 public:
  explicit stream_search(const pattern_matcher& matcher) : matcher_(matcher) {}

  // Starts over at `address`: nothing before it joins what follows.
  void restart(std::uint64_t address);
  // The address the next piece must start at to continue the stream.
  std::uint64_t next_address() const { return next_; }
  // Searches `piece`, which starts at next_address(). Calls on_match(address, bytes) for each
  // match in address order, `bytes` the matched memory; stops early and returns false when
  // on_match returns false.
  template <typename OnMatch>
  bool feed(std::span<const std::uint8_t> piece, OnMatch&& on_match) {
    const std::size_t keep = matcher_.size() - 1;
    const std::uint64_t start = next_;
    next_ += piece.size();
    if (keep == 0) {
      return matcher_.find_all(piece, [&](std::size_t offset) {
        return on_match(start + offset, piece.subspan(offset, matcher_.size()));
      });
    }
    // Matches that begin in the kept tail: search the tail joined to the piece's first bytes.
    const std::size_t tail_size = tail_.size();
    if (tail_size > 0) {
      const auto head = piece.first(std::min(keep, piece.size()));
      tail_.insert(tail_.end(), head.begin(), head.end());
      const std::uint64_t tail_start = start - tail_size;
      const std::span<const std::uint8_t> joined(tail_);
      const bool go_on = matcher_.find_all(joined, [&](std::size_t offset) {
        return on_match(tail_start + offset, joined.subspan(offset, matcher_.size()));
      });
      tail_.resize(tail_size);
      if (!go_on) {
        return false;
      }
    }
    if (!matcher_.find_all(piece, [&](std::size_t offset) {
          return on_match(start + offset, piece.subspan(offset, matcher_.size()));
        })) {
      return false;
    }
    // Keep the last `keep` bytes of the stream.
    if (piece.size() >= keep) {
      const auto last = piece.last(keep);
      tail_.assign(last.begin(), last.end());
    } else {
      tail_.insert(tail_.end(), piece.begin(), piece.end());
      if (tail_.size() > keep) {
        tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(keep));
      }
    }
    return true;
  }

 private:
  const pattern_matcher& matcher_;
  std::vector<std::uint8_t> tail_;
  std::uint64_t next_ = 0;
};

}  // namespace kx::kxc
