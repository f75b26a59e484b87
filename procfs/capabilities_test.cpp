#include "procfs/capabilities.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "procfs/test_proc_tree.h"

namespace kx::procfs {
namespace {

TEST(PtraceProbe, StatusTexts) {
  struct test_case {
    const char* name;
    std::string status;
    bool capable;
  };
  const std::string before = "Name:\tx\nUid:\t0\t0\t0\t0\n";
  const std::vector<test_case> cases = {
      {"ordinary user", before + "CapEff:\t0000000000000000\n", false},
      {"ptrace alone", before + "CapEff:\t0000000000080000\n", true},
      {"all capabilities", "CapEff:\t000001ffffffffff\n", true},
      {"upper case digits", "CapEff:\t000001FFFFFFFFFF\n", true},
      {"bit 18 alone", "CapEff:\t0000000000040000\n", false},
      {"short value", "CapEff:\t80000\n", true},
      {"plus sign", "CapEff:\t+80000\n", true},
      {"minus sign", "CapEff:\t-80000\n", false},
      {"0x prefix", "CapEff:\t0x80000\n", false},
      {"trailing text", "CapEff:\t0000000000080000 extra\n", false},
      {"17 digits, leading zero", "CapEff:\t00000000000080000\n", true},
      {"17 significant digits", "CapEff:\t10000000000080000\n", false},
      {"empty value then a good line", "CapEff:\nCapEff:\t0000000000080000\n", true},
      {"blank value then a good line", "CapEff: \t \nCapEff:\t0000000000080000\n", true},
      {"bad value then a good line", "CapEff:\tzz\nCapEff:\t80000\n", true},
      {"first good line decides", "CapEff:\t0\nCapEff:\t80000\n", false},
      {"space before the key", " CapEff:\t80000\n", false},
      {"lower-case key", "capeff:\t80000\n", false},
      {"no key at all", before, false},
      {"CRLF", "Name:\tx\r\nCapEff:\t0000000000080000\r\n", true},
      {"last line without LF", "Name:\tx\nCapEff:\t0000000000080000", true},
      {"value padded with Unicode spaces",
       "CapEff:\xE3\x80\x80"
       "80000\xC2\xA0\n",
       true},
      {"invalid UTF-8 on another line", "Name:\t\xFF\nCapEff:\t0000000000080000\n", false},
      {"invalid UTF-8 after the line", "CapEff:\t0000000000080000\nX:\xC0\xAF\n", false},
      {"empty", "", false},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_grants_ptrace(c.status), c.capable);
  }
}

TEST(PtraceProbe, ReadsSelfStatusUnderTheRoot) {
  test_proc_tree tree;
  EXPECT_EQ(probe_ptrace_capable(tree.root()), 0);  // no self/status at all
  tree.write("self/status", "Name:\tk\nCapEff:\t0000000000080000\n");
  EXPECT_EQ(probe_ptrace_capable(tree.root()), 1);
  tree.write("self/status", "CapEff:\t0000000000000000\n");
  EXPECT_EQ(probe_ptrace_capable(tree.root()), 0);
}

TEST(PtraceProbe, YamaScopeUnderTheRoot) {
  test_proc_tree tree;
  base::byte_buffer buffer;
  const auto absent = read_ptrace_scope(tree.root(), buffer);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().number, ENOENT);
  tree.write("sys/kernel/yama/ptrace_scope", "1\n");
  const auto scope = read_ptrace_scope(tree.root(), buffer);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(*scope, "1\n");
}

TEST(PtraceProbe, RealProcAgreesWithTheKernelView) {
  // The real file always parses; whether the bit is set depends on how the tests were started.
  std::ifstream status("/proc/self/status");
  std::string line;
  bool expected = false;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      expected = ((std::stoull(line.substr(7), nullptr, 16) >> 19) & 1) != 0;
      break;
    }
  }
  EXPECT_EQ(probe_ptrace_capable("/proc"), expected ? 1 : 0);
}

}  // namespace
}  // namespace kx::procfs
