#include "bin/kxc/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "bin/kxc/format.h"
#include "bin/kxc/session.h"

namespace kx::kxc {
namespace {

constexpr std::size_t WIDEST_BAR = 30;
constexpr std::size_t NARROWEST_BAR = 10;
constexpr std::size_t ASSUMED_COLUMNS = 80;

std::size_t terminal_columns(int fd) {
  winsize size = {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return size.ws_col;
}

void write_to_terminal(std::string_view text) {
  static_cast<void>(write_fully(
      STDERR_FILENO, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace

std::string progress_line(std::uint64_t done, std::uint64_t total, std::size_t columns) {
  // Writing into the last column makes some terminals wrap at once; stay one short of it.
  const std::size_t room = (columns == 0 ? ASSUMED_COLUMNS : columns) - 1;
  const std::uint64_t percent = total == 0 ? 100 : std::min(done * 100 / total, std::uint64_t{100});
  const std::string percent_text = concat(std::to_string(percent), "%");
  const std::string amounts = concat("  ", format_size(done), " of ", format_size(total));
  const auto bar = [&](std::size_t width) {
    const auto filled = static_cast<std::size_t>(percent * width / 100);
    return concat("[", std::string(filled, '#'), std::string(width - filled, '.'), "] ");
  };
  // Widest first: the whole bar, then a narrower one, then without the amounts, then the
  // percentage alone.
  for (const bool with_amounts : {true, false}) {
    const std::size_t rest = percent_text.size() + (with_amounts ? amounts.size() : 0);
    for (std::size_t width = WIDEST_BAR; width >= NARROWEST_BAR; --width) {
      if (width + 3 + rest <= room) {
        return concat(bar(width), percent_text, with_amounts ? amounts : "");
      }
    }
  }
  return percent_text.size() <= room ? percent_text : std::string();
}

void progress_bar::advance(std::uint64_t bytes) {
  done_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  if (!enabled_ || now - last_ < std::chrono::milliseconds(100)) {
    return;
  }
  last_ = now;
  // Asked each time, so that a resized window gets a line that fits.
  const std::string line = progress_line(done_, total_, terminal_columns(STDERR_FILENO));
  // "\r", the line, then clear what a longer earlier line left to the right.
  write_to_terminal(concat("\r", line, "\033[K"));
  drawn_ = true;
}

void progress_bar::clear() {
  if (drawn_) {
    write_to_terminal("\r\033[K");
    drawn_ = false;
    last_ = {};
  }
}

}  // namespace kx::kxc
