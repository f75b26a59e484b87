// kxc regions, read and dump against kxc_target.

#include <gtest/gtest.h>

#include "tests/kxc_support.h"

namespace kx::tests {
namespace {

namespace fs = std::filesystem;

// --- memory commands --------------------------------------------------------------------------

TEST(KxcMemory, RegionsListsTheTargetsRegionsAsTextAndJson) {
  target_options options;
  options.game_name = false;
  // Three regions of 1 MiB each, so each one gets a line of its own and the size column reads 1.0
  // MiB.
  options.regions = 3;
  options.region_size = 1 << 20;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());

  const run_result text = kxc({"regions", target.pid()});
  ASSERT_EQ(text.status, 0) << describe(text);
  for (const region& r : target.regions()) {
    // Each line starts with the region's start as 0x and 12 zero-padded hex digits, then four
    // spaces: a start of 0x7f3a2c000 (9 digits) is matched as 0x0007f3a2c000. The padding assumes
    // no start needs more than 12 digits.
    EXPECT_TRUE(contains(text.out,
                         "0x" + std::string(12 - hex(r.start).size(), '0') + hex(r.start) + "    "))
        << "no line for region " << hex(r.start) << "\n"
        << text.out;
  }
  EXPECT_TRUE(contains(text.out, "1.0 MiB\n"));

  // The JSON echoes --large as include_large, and gives each region as an object of start and size
  // in decimal.
  const run_result json = kxc({"regions", target.pid(), "--json", "--large"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"include_large\":true"));
  for (const region& r : target.regions()) {
    EXPECT_TRUE(contains(json.out, "{\"start\":" + std::to_string(r.start) +
                                       ",\"size\":" + std::to_string(r.size) + "}"))
        << json.out;
  }
}

// 4194305 is 2^22 + 1, one more than the largest pid_max Linux allows. Regions fails with ENOENT
// here, while read reports ESRCH for the same pid below.
TEST(KxcMemory, RegionsOfAMissingProcessFailWithTheReason) {
  // Process ids above the kernel's pid_max never exist.
  const run_result r = kxc({"regions", "4194305"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(is_one_line_error(r));
  EXPECT_TRUE(contains(r.err, "ENOENT")) << r.err;
}

TEST(KxcMemory, ReadShowsAHexDumpAndWritesRawBytes) {
  target_options options;
  options.game_name = false;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const std::string address = "0x" + hex(target.marker());

  const run_result dump = kxc({"read", target.pid(), address, "48"});
  ASSERT_EQ(dump.status, 0) << describe(dump);
  // Three lines of 16 bytes, each starting with its address.
  EXPECT_EQ(count_lines(dump.out), 3U) << dump.out;
  // The marker is 34 bytes long, so the 48 bytes read hold all of it and 14 bytes after it: line
  // one has bytes 0 to 15, line two bytes 16 to 31 (checked next), line three the last two marker
  // bytes and what follows.
  EXPECT_TRUE(dump.out.starts_with(std::string(16 - hex(target.marker()).size(), '0') +
                                   hex(target.marker()) +
                                   "  6b 78 63 2d 74 61 72 67  65 74 2d "
                                   "6d 61 72 6b 65  |kxc-target-marke|"))
      << dump.out;
  EXPECT_TRUE(contains(dump.out, "|r-0123456789abcd|")) << dump.out;

  // With -o the bytes go unformatted to the file and nothing is printed; exactly the marker's
  // length is asked for, so the file must equal the marker.
  const fs::path file = target.dir() / "marker.bin";
  const run_result raw = kxc({"read", target.pid(), hex(target.marker()),
                              std::to_string(target.marker_length()), "-o", file.string()});
  ASSERT_EQ(raw.status, 0) << describe(raw);
  EXPECT_EQ(raw.out, "");
  EXPECT_EQ(read_file(file), "kxc-target-marker-0123456789abcdef");

  // An -o of - sends the same raw bytes to standard output in place of the hex dump.
  const run_result to_stdout =
      kxc({"read", target.pid(), address, std::to_string(target.marker_length()), "-o", "-"});
  EXPECT_EQ(to_stdout.out, "kxc-target-marker-0123456789abcdef");
}

TEST(KxcMemory, ReadsLongerThanOneRequestArriveWhole) {
  target_options options;
  options.game_name = false;
  options.regions = 1;
  options.region_size = std::size_t{9} << 20;  // three requests: 4 MiB, 4 MiB, 1 MiB
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const region r = target.regions().at(0);
  const fs::path file = target.dir() / "long.bin";
  // The read starts 3 bytes into the 9 MiB region and asks for the rest, so it is unaligned yet
  // ends exactly at the region's end, across all three requests.
  const run_result result = kxc(
      {"read", target.pid(), hex(r.start + 3), std::to_string(r.size - 3), "-o", file.string()});
  ASSERT_EQ(result.status, 0) << describe(result);
  const std::string bytes = read_file(file);
  ASSERT_EQ(bytes.size(), r.size - 3);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte i of the file sits at offset i + 3 in region 0. Mismatches are counted, not asserted
    // one by one, which could print millions of failures.
    wrong += static_cast<std::uint8_t>(bytes[i]) != pattern_byte(0, i + 3) ? 1U : 0U;
  }
  EXPECT_EQ(wrong, 0U);
}

TEST(KxcMemory, ReadsThatFailOrStopEarlySaySoWithStatusOne) {
  target_options options;
  options.game_name = false;
  options.regions = 1;
  options.region_size = 64 * 1024;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const region r = target.regions().at(0);

  // A page of no access follows each region: the read stops at its end.
  const run_result partial = kxc({"read", target.pid(), hex(r.start + r.size - 16), "32"});
  // Of the 32 bytes asked for, only the region's last 16 are readable: they still print as one
  // dump line, and the shortfall is a single line on standard error.
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(count_lines(partial.out), 1U) << partial.out;
  EXPECT_TRUE(contains(partial.err, "only 16 of 32 bytes")) << partial.err;
  EXPECT_EQ(count_lines(partial.err), 1U);

  // A read past the first request stops where the readable memory ends, keeping what came.
  const fs::path file = target.dir() / "partial.bin";
  const run_result long_partial =
      kxc({"read", target.pid(), hex(r.start), std::to_string(r.size + (std::size_t{5} << 20)),
           "-o", file.string()});
  // The length is 64 KiB plus 5 MiB, more than one 4 MiB request; the file keeps exactly the
  // region's 64 KiB.
  EXPECT_EQ(long_partial.status, 1);
  EXPECT_EQ(read_file(file).size(), r.size);

  const run_result unmapped = kxc({"read", target.pid(), hex(r.start - 4096), "8"});
  // The page just below the region is expected to be unmapped, so not a byte is read and the error
  // is EFAULT rather than a short read.
  EXPECT_EQ(unmapped.status, 1);
  EXPECT_TRUE(is_one_line_error(unmapped));
  EXPECT_TRUE(contains(unmapped.err, "EFAULT")) << unmapped.err;

  const run_result no_process = kxc({"read", "4194305", "0x1000", "8"});
  EXPECT_EQ(no_process.status, 1);
  EXPECT_TRUE(contains(no_process.err, "ESRCH")) << no_process.err;
}

TEST(KxcMemory, DumpWritesEveryListedRegionAndAnIndex) {
  target_options options;
  options.game_name = false;
  options.regions = 4;
  options.region_size = std::size_t{6} << 20;  // two requests each
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const fs::path out = target.dir() / "dump";  // made by kxc

  const run_result r = kxc({"dump", target.pid(), out.string()});
  ASSERT_EQ(r.status, 0) << describe(r);
  // Not a terminal: no progress bar, just the summary.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count_lines(r.out), 1U);
  EXPECT_TRUE(r.out.starts_with("dumped ")) << r.out;

  for (std::size_t k = 0; k < target.regions().size(); ++k) {
    const region& reg = target.regions()[k];
    const std::string start = hex(reg.start);
    const std::string end = hex(reg.start + reg.size);
    // START-END.bin, both zero-padded to 16 hex digits, END one past the last byte: a 6 MiB region
    // at 0x7f0000000000 gives 00007f0000000000-00007f0000600000.bin.
    const fs::path file = out / (std::string(16 - start.size(), '0') + start + "-" +
                                 std::string(16 - end.size(), '0') + end + ".bin");
    SCOPED_TRACE(file.string());
    const std::string bytes = read_file(file);
    ASSERT_EQ(bytes.size(), reg.size);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      wrong += static_cast<std::uint8_t>(bytes[i]) != pattern_byte(k, i) ? 1U : 0U;
    }
    EXPECT_EQ(wrong, 0U);
  }
  // One index line per file, and the summary counts the same.
  const std::string index = read_file(out / "index.tsv");
  std::size_t files = 0;
  // The count comes from the .bin files actually written, and both the index and the summary must
  // agree with it.
  for (const auto& entry : fs::directory_iterator(out)) {
    files += entry.path().extension() == ".bin" ? 1U : 0U;
  }
  EXPECT_EQ(count_lines(index), files + 1);
  EXPECT_TRUE(contains(
      r.out, "dumped " + std::to_string(files) + " of " + std::to_string(files) + " regions"))
      << r.out;
  EXPECT_FALSE(contains(index, "short read")) << index;

  // A file where the directory should be.
  const run_result bad = kxc({"dump", target.pid(), (out / "index.tsv").string()});
  // The path is an existing file, so the dump fails at run time with status 1, not with the usage
  // status 2.
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(is_one_line_error(bad));
}

TEST(KxcMemory, DumpShowsProgressOnlyOnATerminal) {
  target_options options;
  options.game_name = false;
  options.regions = 2;
  options.region_size = std::size_t{8} << 20;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  // The second argument of run is true here, and standard error now carries the bar, where the
  // kxc() run above left it empty.
  const run_result r = run({KXC, "dump", target.pid(), (target.dir() / "dump").string()}, true);
  ASSERT_EQ(r.status, 0) << describe(r);
  // The bar is redrawn in place and cleared at the end; the summary goes to standard output.
  EXPECT_TRUE(contains(r.err, "\r[")) << r.err;
  EXPECT_TRUE(contains(r.err, "%  ")) << r.err;
  // The final \r\033[K moves to the line's start and erases to its end, leaving no bar behind.
  EXPECT_TRUE(r.err.ends_with("\r\033[K")) << r.err;
  EXPECT_TRUE(r.out.starts_with("dumped ")) << r.out;
}

TEST(KxcMemory, HexDumpFoldsRunsOfIdenticalLines) {
  target_options options;
  options.game_name = false;
  options.extra_regions = {std::size_t{6} << 20};  // zeros
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const region zeros = target.extras().at(0);
  const auto padded = [](std::uint64_t a) { return std::string(16 - hex(a).size(), '0') + hex(a); };

  // Five mebibytes of zeros, in two requests: three lines, as hexdump -C shows them.
  const run_result r = kxc({"read", target.pid(), hex(zeros.start + 16), "5M"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // The 5 MiB start at offset 16 of the 6 MiB region, so they stay inside it. One line of zeros,
  // then a single * for the 327679 identical lines, across the 4 MiB and 1 MiB requests alike,
  // then the bare address one past the end.
  EXPECT_EQ(r.out, padded(zeros.start + 16) +
                       "  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
                       "*\n" +
                       padded(zeros.start + 16 + (std::uint64_t{5} << 20)) + "\n");
}

TEST(KxcMemory, TheRegionsLeftOutForTheirSizeAreNamed) {
  target_options options;
  options.regions = 1;
  // One region in each band: 20 MiB is over the 16 MiB limit for listing without --large, and 80
  // MiB is over the 64 MiB limit past which nothing lists it.
  options.extra_regions = {std::size_t{20} << 20, std::size_t{80} << 20};
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  // A target built with AddressSanitizer holds shadow mappings of terabytes besides: never
  // listed either, so the count over 64 MiB is checked as at least ours.
  const std::string larger = "; left out: 1 region of 20.0 MiB over 16 MiB (--large lists it), ";
  const std::string too_large = " over 64 MiB, never listed (kxc read still reads ";
  // std::stoull stops at the comma after the number; an absent key gives 0, which fails the check
  // below.
  const auto too_large_bytes = [](const std::string& json) -> std::uint64_t {
    const std::string key = "\"too_large_bytes\":";
    const auto at = json.find(key);
    return at == std::string::npos ? 0 : std::stoull(json.substr(at + key.size()));
  };

  const run_result regions = kxc({"regions", target.pid()});
  ASSERT_EQ(regions.status, 0) << describe(regions);
  EXPECT_TRUE(contains(regions.out, larger)) << regions.out;
  EXPECT_TRUE(contains(regions.out, too_large)) << regions.out;
  // With --large the 20 MiB region is listed, so its note goes, while the 80 MiB one still leaves
  // a left-out note.
  const run_result large = kxc({"regions", target.pid(), "--large"});
  EXPECT_TRUE(contains(large.out, "; left out: ")) << large.out;
  EXPECT_TRUE(contains(large.out, too_large)) << large.out;
  EXPECT_FALSE(contains(large.out, "over 16 MiB")) << large.out;
  const run_result json = kxc({"regions", target.pid(), "--json"});
  // larger_bytes must be exactly 20 << 20, that is 20971520.
  EXPECT_TRUE(contains(json.out, "\"unlisted_regions\":{\"larger_count\":1,\"larger_bytes\":" +
                                     std::to_string(20 << 20) + ",\"too_large_count\":"))
      << json.out;
  EXPECT_GE(too_large_bytes(json.out), std::uint64_t{80} << 20) << json.out;

  const run_result status = kxc({"status"});
  const std::string block = status_block(status.out, target.pid());
  EXPECT_TRUE(contains(block, larger)) << status.out;
  EXPECT_TRUE(contains(block, too_large)) << status.out;
}

TEST(KxcMemory, DumpProgressFitsANarrowTerminal) {
  target_options options;
  options.game_name = false;
  options.regions = 4;
  options.region_size = std::size_t{8} << 20;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  // The third argument of run is 40, the width each redraw is checked against below.
  const run_result r = run({KXC, "dump", target.pid(), (target.dir() / "dump").string()}, true, 40);
  ASSERT_EQ(r.status, 0) << describe(r);
  // Every redraw stays short of the last column, where the terminal would wrap.
  std::size_t drawn = 0;
  std::istringstream redraws(r.err);
  std::string redraw;
  // Each piece between carriage returns is one redraw, cut at its erase sequence so that only the
  // shown characters are measured.
  while (std::getline(redraws, redraw, '\r')) {
    const auto clear = redraw.find("\033[K");
    const std::string visible = redraw.substr(0, clear);
    EXPECT_LT(visible.size(), 40U) << visible;
    // Only pieces with a percent sign count as bar redraws, so the test fails if no bar was drawn
    // at all.
    drawn += contains(visible, "%") ? 1U : 0U;
  }
  EXPECT_GT(drawn, 0U) << r.err;
  // Sizes and rates in the same units.
  EXPECT_TRUE(contains(r.out, "iB/s")) << r.out;
  // Rates use binary units such as MiB/s, never decimal MB/s.
  EXPECT_FALSE(contains(r.out, "MB/s")) << r.out;
}

}  // namespace
}  // namespace kx::tests
