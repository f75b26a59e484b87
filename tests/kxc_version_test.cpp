// kxc --version and --trace: the versions on both sides of the conversation, and the
// conversation itself on standard error for whoever wants to watch it.

#include <gtest/gtest.h>

#include "tests/kxc_support.h"

namespace kx::tests {
namespace {

// The first line carries kxc's version, spliced in as the string macro KX_VERSION, and the
// protocol version it speaks; a later line gives the helper's path and the version from its Hello.
// The parenthesis is left open so that more text may follow the number.
TEST(KxcVersion, ShowsKxcAndTheHelpersProtocolVersion) {
  const run_result r = kxc({"--version"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("kxc " KX_VERSION " (protocol version 2)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nhelper    " + HELPER + " (protocol version 2")) << r.out;
}

// Status 3, as for every command, so that a check after an install catches a broken helper.
TEST(KxcVersion, FailsSayingWhyWhenTheHelperCannotBeStarted) {
  // One helper path does not exist and one starts but exits at once; both must give status 3, with
  // kxc's own line still printed first.
  for (const std::string& helper :
       {std::string("/nonexistent/kx_linux_compat"), std::string("/bin/true")}) {
    SCOPED_TRACE(helper);
    const run_result r = kxc({"--helper", helper, "--version"});
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_TRUE(r.out.starts_with("kxc " KX_VERSION " (protocol version 2)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nhelper    not started: ")) << r.out;
    // Exactly two lines: kxc's own and the helper's "not started" reason, with nothing else after
    // them.
    EXPECT_EQ(count_lines(r.out), 2u) << r.out;
  }
  // A lone copy of kxc, given no --helper, looks for the helper next to its own executable and
  // must say so when the directory holds nothing else.
  const temp_dir alone("kxc-version");
  const fs::path copy = alone.path() / "kxc";
  fs::copy_file(KXC, copy);
  const run_result r = run({copy.string(), "--version"});
  EXPECT_EQ(r.status, 3) << describe(r);
  EXPECT_TRUE(contains(r.out, "\nhelper    not found beside kxc")) << r.out;
}

TEST(KxcTrace, EveryRequestAndReplyOnStandardErrorAndTheOutputUnchanged) {
  const kxc_target target({});
  ASSERT_TRUE(target.ready());
  const run_result plain = kxc({"prefix", target.pid()});
  const run_result traced = kxc({"--trace", "prefix", target.pid()});
  EXPECT_EQ(traced.status, 0) << describe(traced);
  EXPECT_EQ(traced.out, plain.out);
  // Builds the pid as four little-endian bytes, each with a leading space, matching the hex dump.
  // For example, pid 4660 (0x1234) gives " 34 12 00 00".
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  std::string pid_hex;
  for (int i = 0; i < 4; ++i) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    const auto byte = static_cast<std::uint8_t>(pid >> (8 * i));
    pid_hex += ' ';
    pid_hex += DIGITS[byte >> 4];
    pid_hex += DIGITS[byte & 0xf];
  }
  // "<-" marks a message kxc received and "->" one it sent, and the helper's Hello comes first.
  EXPECT_TRUE(traced.err.starts_with("<- Hello: protocol version 2")) << traced.err;
  // Under each decoded line, the message's bytes follow in hex on a line indented by six spaces;
  // only the start of Hello's bytes is checked.
  EXPECT_TRUE(contains(traced.err, "\n      4b 58 43 31 02 0")) << traced.err;
  // The request dump is the byte 03 followed by exactly the four pid bytes, and the line ends
  // there.
  EXPECT_TRUE(contains(traced.err,
                       "\n-> GetWinePrefix: pid " + target.pid() + "\n      03" + pid_hex + "\n"))
      << traced.err;
  // The reply is decoded with the prefix in quotes, and its bytes start with 01.
  EXPECT_TRUE(contains(traced.err, "\n<- GetWinePrefix: \"" + target.prefix() + "\"\n      01 "))
      << traced.err;
}

TEST(KxcTrace, ALongReplyIsShownInPart) {
  const kxc_target target({});
  ASSERT_TRUE(target.ready());
  const run_result r = kxc({"--trace", "read", target.pid(), hex(target.marker()), "4096"});
  EXPECT_EQ(r.status, 0) << describe(r);
  // The dump opens with 00 10 00 00, which is 4096 as a little-endian count, followed by the first
  // bytes read at the marker.
  EXPECT_TRUE(contains(r.err, "\n<- ReadMemory: 4096 bytes\n      00 10 00 00 6b 78 63 2d"))
      << r.err;
  // 256 bytes shown, 16 to a line; the rest counted.
  EXPECT_TRUE(contains(r.err, "\n      ... 3844 more bytes\n")) << r.err;
}

}  // namespace
}  // namespace kx::tests
