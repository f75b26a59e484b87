/*
 * Checks progress_line with one fixed progress, 1.25 of 2.50 GiB or 50%, on terminals from 80
 * columns down to 1: the bar narrows, the amounts go, then everything. A total of 0 counts as
 * 100%.
 */
#include "bin/kxc/progress_bar.h"

#include <gtest/gtest.h>

namespace kx::kxc {
namespace {

TEST(KxcProgressBar, LineFitsTheTerminal) {
  constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
  struct example {
    std::size_t columns;
    std::string_view line;
  };
  const example examples[] = {
      // Unknown width: 80 columns.
      {0, "[###############...............] 50%  1.25 GiB of 2.50 GiB"},
      {80, "[###############...............] 50%  1.25 GiB of 2.50 GiB"},
      {50, "[##########...........] 50%  1.25 GiB of 2.50 GiB"},
      {40, "[#####......] 50%  1.25 GiB of 2.50 GiB"},
      {30, "[###########............] 50%"},
      {20, "[######.......] 50%"},
      {4, "50%"},
      {3, ""},
      {1, ""},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.columns);
    const std::string line = progress_line(GIB + GIB / 4, 2 * GIB + GIB / 2, e.columns);
    EXPECT_EQ(line, e.line);
    EXPECT_LT(line.size(), e.columns == 0 ? 80 : e.columns);
  }
  // A total of 0 gives 100% and all 30 cells filled. The 38 characters end in the first space of
  // the amounts.
  EXPECT_EQ(progress_line(0, 0, 80).substr(0, 38), "[##############################] 100% ");
}

}  // namespace
}  // namespace kx::kxc
