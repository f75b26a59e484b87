// kxc modules, read with address expressions, and watch, against kx_image_target: a process that
// maps a PE image ("Fake Image.DLL") as Wine does, with a pointer in its .data to an object.

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/kxc_support.h"

namespace kx::tests {
namespace {

// Path of the image target program, fixed at build time by KX_IMAGE_TARGET_PATH.
const std::string IMAGE_TARGET = KX_IMAGE_TARGET_PATH;

// START-END.bin, as kxc dump names the file of a range.
std::string dump_file_name(std::uint64_t start, std::uint64_t end) {
  // Start 0x140002000 and end 0x140003000 give 0000000140002000-0000000140003000.bin.
  const auto digits = [](std::uint64_t value) {
    const std::string h = hex(value);
    return std::string(16 - h.size(), '0') + h;
  };
  return digits(start) + "-" + digits(end) + ".bin";
}

// Each test gets a fresh temp directory and a fresh target started with that directory's path. dir
// is declared before target, so it exists when target is built from its path and outlives it.
// SetUp ends the test before any kxc run if the target is not ready.
class KxcImageTarget : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(target.ready()); }
  std::string pid() const { return std::to_string(target.pid()); }

  temp_dir dir{"kxc-image"};
  target_process target{{IMAGE_TARGET, dir.path().string()}};
};

TEST_F(KxcImageTarget, ModulesListsTheImageAsTextAndJson) {
  const std::uint64_t base = target.hex_field("base");
  const run_result text = kxc({"modules", pid(), "--sections"});
  ASSERT_EQ(text.status, 0) << describe(text);
  // The image spans 0x4000 bytes, listed as 16.0 KiB; its full path and pointer width follow on a
  // line of their own.
  EXPECT_TRUE(contains(text.out, kxc_address(base) + "    " + kxc_address(base + 0x4000) +
                                     "    16.0 KiB    x86-64   Fake Image.DLL\n"))
      << text.out;
  EXPECT_TRUE(contains(text.out, (dir.path() / "Fake Image.DLL").string() + " (8-byte pointers)"));
  // .text, 0x800 bytes at base+0x1000, is expected as an anonymous r-x mapping, and .data, 0x100
  // bytes at base+0x2000, as a file-backed rw- one.
  EXPECT_TRUE(contains(text.out, kxc_address(base + 0x1000) + "  0x800  r-x  anonymous  .text"))
      << text.out;
  EXPECT_TRUE(contains(text.out, kxc_address(base + 0x2000) + "  0x100  rw-  file  .data"));
  EXPECT_TRUE(text.out.ends_with("1 module in process " + pid() + "\n"));
  EXPECT_FALSE(contains(kxc({"modules", pid()}).out, ".text"));  // sections only when asked

  const run_result json = kxc({"modules", pid(), "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  // JSON numbers are decimal: 16384 is the 0x4000 size, and 34404 is 0x8664, the PE machine value
  // for x86-64.
  EXPECT_TRUE(contains(json.out, "\"name\":\"Fake Image.DLL\",\"path\":\"" +
                                     (dir.path() / "Fake Image.DLL").string() + "\",\"base\":" +
                                     std::to_string(base) + ",\"size\":16384,\"machine\":34404"))
      << json.out;
  // Each section reports its declared and its mapped protection, here both rw-.
  EXPECT_TRUE(
      contains(json.out, "{\"name\":\".data\",\"address\":" + std::to_string(base + 0x2000) +
                             ",\"size\":256,\"declared\":\"rw-\",\"mapped\":\"rw-\","
                             "\"backing\":\"file\"}"))
      << json.out;
}

TEST_F(KxcImageTarget, ReadTakesModuleOffsetsAndPointerChains) {
  const std::uint64_t object = target.hex_field("object");
  // The module is named exactly, or case-insensitively without extension and with a bare hex
  // offset. [X] reads the pointer at X before the offset is added; the u64 form reads the same
  // pointer but stops 4 bytes earlier, so its 8 bytes end with the same four.
  const struct {
    std::string expression;
    std::uint64_t address;
    std::string bytes;
  } cases[] = {
      {"\"Fake Image.DLL\"+0x2000", target.hex_field("base") + 0x2000, "70 6c 61 6e 74 65 64 20"},
      {"\"fake image\"+2000", target.hex_field("base") + 0x2000, "70 6c 61 6e 74 65 64 20"},
      {"[\"Fake Image\"+0x2010]+0x40", object + 0x40, "ed 5e 00 00"},
      {"u64[\"Fake Image\"+0x2010]+0x3c", object + 0x3c, "00 00 00 00 ed 5e 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // n bytes written as in the cases take 3n - 1 characters, so dividing by 3 and adding 1 gives
    // n: 11 characters give 4 bytes.
    const run_result r = kxc({"read", pid(), c.expression, std::to_string(c.bytes.size() / 3 + 1)});
    ASSERT_EQ(r.status, 0) << describe(r);
    // Read in base 16, the dump's leading address stops at the spaces after it and must be the
    // resolved address.
    EXPECT_EQ(std::strtoull(r.out.c_str(), nullptr, 16), c.address) << r.out;
    EXPECT_TRUE(contains(r.out, c.bytes)) << r.out;
  }
}

TEST_F(KxcImageTarget, BadExpressionsAreUsageErrorsAndUnresolvableOnesNameTheStep) {
  // Status 2 marks an expression that does not parse or a bad --type; status 1 marks one that
  // parses but cannot be followed here. The message then names the step, counting bracketed reads
  // from the innermost.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"read", pid(), "[\"Fake Image\"+0x2010", "4"}, 2, "at offset 0: '[' without ']'"},
      {{"read", pid(), "0xzz", "4"}, 2, "bad address '0xzz' at offset 0"},
      {{"watch", pid(), "game.exe+", "--type", "u33"}, 2, "bad address 'game.exe+'"},
      {{"watch", pid(), "0x10", "--type", "u33"}, 2, "bad --type 'u33'"},
      {{"read", pid(), "nowhere.dll+0x10", "4"}, 1, "'nowhere.dll'"},
      {{"read", pid(), "[[\"Fake Image\"+0x2000]]", "4"}, 1, "step 2: cannot read"},
      {{"read", pid(), "[[\"Fake Image\"+0x2010]+0x48]+8", "4"},
       1,
       "step 2: the 8-byte pointer at"},
      {{"watch", pid(), "[\"Fake Image\"+0x3000]+8"}, 1, "step 1: the 8-byte pointer at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const run_result r = kxc(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(is_one_line_error(r));
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
  }
}

TEST_F(KxcImageTarget, ScanAndRegionsNameTheImage) {
  const std::uint64_t base = target.hex_field("base");
  // The marker is expected at base+0x3020, printed as an absolute address and in module form; in
  // JSON the quotes around the module name are escaped.
  const run_result scan = kxc({"scan", pid(), "--text", "kx bss marker"});
  ASSERT_EQ(scan.status, 0) << describe(scan);
  EXPECT_TRUE(scan.out.starts_with(kxc_address(base + 0x3020) + "  ")) << scan.out;
  EXPECT_TRUE(contains(scan.out, "  \"Fake Image.DLL\"+0x3020\n")) << scan.out;
  const run_result json = kxc({"scan", pid(), "--text", "kx bss marker", "--json"});
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"module_address\":\"\\\"Fake Image.DLL\\\"+0x3020\"}"))
      << json.out;

  // .data is mapped from the file, outside the listed regions: a scan of the module reads it.
  const run_result in_module =
      kxc({"scan", pid(), "--module", "fake image", "--text", "planted data"});
  ASSERT_EQ(in_module.status, 0) << describe(in_module);
  EXPECT_TRUE(in_module.out.starts_with(kxc_address(base + 0x2000) + "  ")) << in_module.out;
  EXPECT_TRUE(contains(in_module.out, "  \"Fake Image.DLL\"+0x2000\n")) << in_module.out;
  // A --module that names nothing fails at run time with status 1, not as a usage error.
  const run_result no_module = kxc({"scan", pid(), "--module", "nowhere", "ab"});
  EXPECT_EQ(no_module.status, 1);
  EXPECT_TRUE(is_one_line_error(no_module));
  EXPECT_TRUE(contains(no_module.err, "'nowhere' names no module")) << no_module.err;

  const run_result regions_json = kxc({"regions", pid(), "--json"});
  EXPECT_TRUE(contains(regions_json.out, "{\"start\":" + std::to_string(base + 0x3000)))
      << regions_json.out;
  EXPECT_TRUE(contains(regions_json.out, ",\"module_address\":\"\\\"Fake Image.DLL\\\"+0x3000\"}"))
      << regions_json.out;

  const run_result regions = kxc({"regions", pid()});
  ASSERT_EQ(regions.status, 0) << describe(regions);
  // .bss, anonymous, may have merged with the mapping after it: the region starts there.
  const std::size_t line = regions.out.find("\n" + kxc_address(base + 0x3000) + "    ");
  ASSERT_NE(line, std::string::npos) << regions.out;
  // The line runs from just after the newline found to the next newline.
  const std::string region_line =
      regions.out.substr(line + 1, regions.out.find('\n', line + 1) - line - 1);
  EXPECT_TRUE(region_line.ends_with(" \"Fake Image.DLL\"+0x3000")) << region_line;
  // Only regions in the image are named.
  std::size_t named = 0;
  // Counts each occurrence of the name in the whole listing: one means only the region at
  // base+0x3000 is named.
  for (std::size_t at = regions.out.find("Fake Image"); at != std::string::npos;
       at = regions.out.find("Fake Image", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 1U) << regions.out;
}

TEST_F(KxcImageTarget, RegionsScanAndDumpTakeAnAddressAModuleOrARange) {
  const std::uint64_t base = target.hex_field("base");
  const std::uint64_t object = target.hex_field("object");
  // regions ADDRESS: only the listed region that holds it; none holds the file-backed .data.
  const run_result bss = kxc({"regions", pid(), "\"fake image\"+0x3020"});
  ASSERT_EQ(bss.status, 0) << describe(bss);
  EXPECT_TRUE(contains(bss.out, "\n" + kxc_address(base + 0x3000) + "    ")) << bss.out;
  EXPECT_TRUE(contains(bss.out, "\n1 region, ")) << bss.out;
  const run_result data = kxc({"regions", pid(), "\"fake image\"+0x2000"});
  // The .data address fails with status 1, and the message gives it in module form.
  EXPECT_EQ(data.status, 1);
  EXPECT_TRUE(is_one_line_error(data));
  EXPECT_TRUE(contains(data.err, "\"Fake Image.DLL\"+0x2000) lies in none of the regions listed"))
      << data.err;

  // scan --from: a pointer chain as the start of the range, which ends where --length says.
  const std::string chain = "[\"Fake Image\"+0x2010]";
  // The range is 0x48 bytes from the object, so it covers the 4-byte match at 0x40 to 0x43. At
  // 0x43 bytes (67) it ends one byte short of the match and finds nothing, with status 1.
  const run_result in_object =
      kxc({"scan", pid(), "--from", chain, "--length", "0x48", "ed 5e 00 00"});
  ASSERT_EQ(in_object.status, 0) << describe(in_object);
  EXPECT_TRUE(in_object.out.starts_with(kxc_address(object + 0x40) + "  ")) << in_object.out;
  const run_result short_of_it =
      kxc({"scan", pid(), "--from", chain, "--length", "0x43", "ed 5e 00 00"});
  EXPECT_EQ(short_of_it.status, 1);
  EXPECT_TRUE(short_of_it.out.starts_with("no match in 1 region (67 B)")) << short_of_it.out;

  // dump --from: one file of the range; dump --module: a file per mapping of the image.
  const std::filesystem::path range_dir = dir.path() / "range";
  // A 0x44-byte range makes one file, named by its two ends, whose last four bytes are the match
  // at 0x40.
  const run_result range =
      kxc({"dump", pid(), range_dir.string(), "--from", chain, "--length", "0x44"});
  ASSERT_EQ(range.status, 0) << describe(range);
  const std::string range_bytes = read_file(range_dir / dump_file_name(object, object + 0x44));
  ASSERT_EQ(range_bytes.size(), 0x44U) << range.out;
  EXPECT_EQ(range_bytes.substr(0x40), std::string("\xed\x5e\x00\x00", 4));
  const std::filesystem::path image_dir = dir.path() / "image";
  // The name with its extension, in another case, dumps the image's four mappings, one file each;
  // the .data file spans base+0x2000 to base+0x3000.
  const run_result image = kxc({"dump", pid(), image_dir.string(), "--module", "fake image.dll"});
  ASSERT_EQ(image.status, 0) << describe(image);
  EXPECT_TRUE(image.out.starts_with("dumped 4 of 4 regions")) << image.out;
  EXPECT_TRUE(read_file(image_dir / dump_file_name(base + 0x2000, base + 0x3000))
                  .starts_with("planted data"));

  // Each case is a usage error with status 2. The overflow case starts at 0xffffffffffffff00 and
  // asks for 0x101 bytes, which would end at 2^64 + 1.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } usage_errors[] = {
      {{"scan", pid(), "--from", "0x1000", "ab"},
       "give --from ADDRESS and --length LENGTH together"},
      {{"dump", pid(), "x", "--module", "a", "--from", "0", "--length", "1"}, "not both"},
      {{"scan", pid(), "--module", "a", "--large", "ab"}, "--large is for the listed regions"},
      {{"scan", pid(), "--from", "[0x10", "--length", "1", "ab"}, "bad address '[0x10'"},
      {{"dump", pid(), "x", "--from", "0x10", "--length", "0"}, "bad length '0'"},
      {{"scan", pid(), "--from", "ffffffffffffff00", "--length", "0x101", "ab"}, "past the end"},
      {{"regions", pid(), "nowhere+"}, "bad address 'nowhere+'"},
      {{"dump", pid(), ""}, "the dump directory is an empty name"},
  };
  for (const auto& c : usage_errors) {
    SCOPED_TRACE(c.says);
    const run_result r = kxc(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(is_one_line_error(r));
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
  }
  // No usage error may create the dump directory x named in two of the cases.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

TEST_F(KxcImageTarget, WatchAsJsonGivesEachLookAndWhatItReplaced) {
  background_kxc watch({"watch", pid(), "[\"Fake Image\"+0x2010]+0x40", "--interval", "20",
                        "--count", "2", "--json"});
  // Each step waits for one more line: the first look, then the change after + is sent, then the
  // move after m.
  ASSERT_TRUE(watch.wait_for_lines(1));
  const std::string at = std::to_string(target.hex_field("object") + 0x40);
  ASSERT_TRUE(target.send("+"));
  ASSERT_TRUE(watch.wait_for_lines(2));
  ASSERT_TRUE(target.send("m"));
  ASSERT_TRUE(watch.wait_for_lines(3));
  EXPECT_EQ(watch.wait(), 0);
  std::istringstream lines(watch.out());
  std::string first;
  std::string change;
  std::string moved;
  ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, change) &&
              std::getline(lines, moved))
      << watch.out();
  for (const std::string* line : {&first, &change, &moved}) {
    EXPECT_TRUE(json_checker::is_valid(*line)) << *line;
    // Each line's time is text starting with 20 and, as the next check shows, ending in Z.
    EXPECT_TRUE(line->starts_with("{\"time\":\"20")) << *line;
  }
  // The first look has no before field; later lines carry the previous address and value under
  // before.
  EXPECT_TRUE(
      first.ends_with("Z\",\"expression\":\"[\\\"Fake Image\\\"+0x2010]+0x40\","
                      "\"type\":\"u32\",\"address\":" +
                      at + ",\"value\":\"24301\"}"))
      << first;
  EXPECT_TRUE(change.ends_with("\"address\":" + at +
                               ",\"value\":\"24302\",\"before\":{\"address\":" + at +
                               ",\"value\":\"24301\"}}"))
      << change;
  // The object moved: a new address now, the old one before.
  EXPECT_FALSE(contains(moved.substr(0, moved.find("\"before\"")), at)) << moved;
  // The move counts as a change though the value stays 24302, so --count 2 ends the watch here.
  EXPECT_TRUE(moved.ends_with("\"value\":\"24302\",\"before\":{\"address\":" + at +
                              ",\"value\":\"24302\"}}"))
      << moved;
}

TEST_F(KxcImageTarget, WatchShowsChangesAndFollowsTheChain) {
  background_kxc watch(
      {"watch", pid(), "[\"Fake Image\"+0x2010]+0x40", "--interval", "20", "--count", "2"});
  ASSERT_TRUE(watch.wait_for_lines(1));
  // The text form is the expression, its type (u32 by default), the address and the value; a
  // change prints old → new on a line of its own, and a move adds at and the new address.
  EXPECT_TRUE(contains(watch.out(), "[\"Fake Image\"+0x2010]+0x40 (u32) at " +
                                        kxc_address(target.hex_field("object") + 0x40) +
                                        ": 24301\n"))
      << watch.out();
  ASSERT_TRUE(target.send("+"));
  ASSERT_TRUE(watch.wait_for_lines(2));
  EXPECT_TRUE(watch.out().ends_with("  24301 \u2192 24302\n")) << watch.out();
  // The object moves: the same value, found at its new address.
  ASSERT_TRUE(target.send("m"));
  ASSERT_TRUE(watch.wait_for_lines(3));
  EXPECT_TRUE(contains(watch.out(), "  24302 \u2192 24302 at 0x")) << watch.out();
  EXPECT_EQ(watch.wait(), 0);  // after --count 2 changes
  EXPECT_EQ(count_lines(watch.out()), 3U);
}

TEST_F(KxcImageTarget, WatchEndsOnCtrlC) {
  // The type bytes:4 shows the value as four hex bytes; Ctrl-C ends the watch with 130, that is
  // 128 + SIGINT (2).
  background_kxc watch({"watch", pid(), "\"Fake Image\"+0x2000", "--type", "bytes:4"});
  ASSERT_TRUE(watch.wait_for_lines(1));
  EXPECT_TRUE(contains(watch.out(), ": 70 6c 61 6e\n")) << watch.out();
  watch.interrupt();
  EXPECT_EQ(watch.wait(), 130);
}

TEST_F(KxcImageTarget, WatchLeavesAnIgnoredCtrlCIgnored) {
  // Started with SIGINT ignored, as nohup or a shell's background job starts it: Ctrl-C must not
  // end it, SIGTERM still does.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &before);
  // The child starts with SIGINT ignored, since an ignored disposition survives exec; the old
  // action is put back at once, so only kxc keeps ignoring it.
  background_kxc watch({"watch", pid(), "[\"Fake Image\"+0x2010]+0x40", "--interval", "20"});
  ::sigaction(SIGINT, &before, nullptr);
  ASSERT_TRUE(watch.wait_for_lines(1));
  // After the interrupt the + sent to the target must still show up as a second line, and SIGTERM
  // then ends the watch with 128 + 15 = 143.
  watch.interrupt();
  ASSERT_TRUE(target.send("+"));
  EXPECT_TRUE(watch.wait_for_lines(2)) << watch.out();  // still watching
  watch.send(SIGTERM);
  EXPECT_EQ(watch.wait(), 128 + SIGTERM);
}

TEST(KxcWatch, LooksEveryIntervalAndEndsWhenTheProcessDoes) {
  // Without --interval, a look every 200 ms; the process exits (a zombie, here) within a second,
  // and the watch ends with it instead of looking for ever at a pid that may be reused.
  client::child_options options;
  options.argv = {"/bin/sleep", "1"};
  auto sleeper = client::child_process::start(options);
  ASSERT_TRUE(sleeper.has_value());
  const std::string pid = std::to_string(sleeper->pid());
  // With --trace each ReadMemory call appears on standard error as an -> line; those lines are
  // counted below.
  const run_result r = kxc({"--trace", "watch", pid, "0x1000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "0x1000 (u32) at 0x000000001000: (cannot read")) << r.out;
  EXPECT_TRUE(contains(r.out, "ESRCH")) << r.out;
  EXPECT_TRUE(contains(r.err, "kxc: process " + pid + " has exited; the watch ends")) << r.err;
  // Two reads a look (the value, and whether the process is there); busy looking would make
  // thousands.
  std::size_t reads = 0;
  // at moves past each match so the next search starts after it.
  for (std::size_t at = 0; (at = r.err.find("-> ReadMemory", at)) != std::string::npos; ++at) {
    ++reads;
  }
  // One second at 200 ms a look is about 5 looks and 10 reads; the range 4 to 40 leaves room for
  // timing.
  EXPECT_GE(reads, 4U);
  EXPECT_LE(reads, 40U);

  // A process that is gone at the first look is an error at once.
  const run_result gone = kxc({"watch", pid, "0x1000"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(is_one_line_error(gone));
  EXPECT_TRUE(contains(gone.err, "process " + pid + " is gone")) << gone.err;
}

// A program chooses the names of its files and of its sections: whatever they hold, kxc's text
// output and its errors reach the terminal without control characters (escape sequences could
// retitle the window, clear it or worse), and its JSON escapes them.
TEST(KxcHostileNames, ModuleAndSectionNamesCannotControlTheTerminal) {
  // The name carries ESC, BEL and a clear-screen sequence; the section name, passed with it
  // through the target's environment, carries ESC, CR and LF.
  const std::string name =
      "\x1b]0;owned\x07"
      "Evil\x1b[2J.dll";
  temp_dir dir{"kxc-hostile"};
  target_process target(
      IMAGE_TARGET, {IMAGE_TARGET, dir.path().string()},
      std::vector<std::string>{"KX_IMAGE_NAME=" + name, "KX_IMAGE_SECTION=\x1b[31m\r\n"});
  ASSERT_TRUE(target.ready());
  const std::string pid = std::to_string(target.pid());
  const std::string quoted = "\"" + name + "\"";
  // Both output and error paths: listings, a scan, a read by module name, a read whose pointer
  // step fails, and a read of a module that is not mapped.
  const std::vector<std::vector<std::string>> commands = {
      {"modules", pid, "--sections"},
      {"regions", pid},
      {"scan", pid, "--text", "kx bss marker"},
      {"read", pid, quoted + "+0x2000", "4"},
      {"read", pid, "[" + quoted + "+0x2000]", "4"},  // "step 1: ... pointer ... is not ..."
      {"read", pid, "\"\x1b[2Jnowhere\"+1", "4"},     // "module '...' is not mapped"
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const run_result r = kxc(args);
    // Status 0 or 1, with some output, means each command ran rather than stopping as a usage
    // error.
    EXPECT_LE(r.status, 1) << describe(r);
    EXPECT_FALSE(r.out.empty() && r.err.empty());
    for (const std::string* text : {&r.out, &r.err}) {
      // ESC, BEL and CR must be gone from both streams; the newlines kxc writes itself are
      // allowed.
      EXPECT_EQ(text->find_first_of("\x1b\x07\r"), std::string::npos) << *text;
    }
  }
  const run_result modules = kxc({"modules", pid, "--sections"});
  EXPECT_TRUE(contains(modules.out, "?]0;owned?Evil?[2J.dll\n")) << modules.out;
  EXPECT_TRUE(contains(modules.out, "  ?[31m??\n")) << modules.out;
  const run_result json = kxc({"modules", pid, "--sections", "--json"});
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"name\":\"\\u001b]0;owned\\u0007Evil\\u001b[2J.dll\""))
      << json.out;
}

}  // namespace
}  // namespace kx::tests
