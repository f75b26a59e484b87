#include "bin/kxc/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "bin/kxc/format.h"
#include "bin/kxc/session.h"

namespace kx::kxc {

void progress_bar::advance(std::uint64_t bytes) {
  done_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  if (!enabled_ || now - last_ < std::chrono::milliseconds(100)) {
    return;
  }
  last_ = now;
  constexpr std::size_t WIDTH = 30;
  const std::size_t percent =
      total_ == 0 ? 100
                  : static_cast<std::size_t>(std::min(done_ * 100 / total_, std::uint64_t{100}));
  const std::size_t filled = percent * WIDTH / 100;
  const std::string line = concat("\r[", std::string(filled, '#'), std::string(WIDTH - filled, '.'),
                                  "] ", std::to_string(percent), "%  ", format_size(done_), " of ",
                                  format_size(total_), "   ");
  static_cast<void>(write_fully(
      STDERR_FILENO, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
  drawn_ = true;
}

void progress_bar::finish() {
  if (drawn_) {
    constexpr std::string_view CLEAR = "\r\033[K";
    static_cast<void>(
        write_fully(STDERR_FILENO,
                    std::span(reinterpret_cast<const std::uint8_t*>(CLEAR.data()), CLEAR.size())));
  }
}

}  // namespace kx::kxc
