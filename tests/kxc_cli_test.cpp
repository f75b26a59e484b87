// kxc from the outside: its command line, its messages when the helper is missing or
// misbehaves, and an installed copy. The JSON checker that the other kxc tests rely on is tested
// here too.

#include <gtest/gtest.h>

#include "tests/kxc_support.h"

namespace kx::tests {
namespace {

namespace fs = std::filesystem;

// Each example goes through json_checker::is_valid and must get its expected answer. One document
// that uses every kind of value and escape passes. A trailing comma, a missing colon, a missing
// comma between array items, a raw tab inside a string, an unknown escape, two top-level values, a
// leading zero and empty input all fail.
TEST(KxcJsonChecker, TellsValidFromBrokenJson) {
  struct example {
    std::string_view text;
    bool valid;
  };
  const example examples[] = {
      {R"({"a":[1,2,{"b":null}],"c":"x\"y\u00e9","d":true,"e":-1.5e3})", true},
      {"[]\n", true},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {"[1 2]", false},
      {"\"tab\there\"", false},
      {R"("\x")", false},
      {"{} {}", false},
      {"01", false},
      {"", false},
  };
  for (const example& e : examples) {
    // SCOPED_TRACE adds the example's text to any failure inside the loop, so a failed expectation
    // names the input that caused it.
    SCOPED_TRACE(e.text);
    EXPECT_EQ(json_checker::is_valid(e.text), e.valid);
  }
}

// --- command line -----------------------------------------------------------------------------

TEST(KxcArguments, BadCommandLinesGiveOneLineAndStatusTwo) {
  struct example {
    std::vector<std::string> args;
    std::string_view says;
  };
  // Every row must end in status 2 with a one-line message that contains its text. The long
  // pattern is 8194 hex digits, which is 4097 bytes, one past the 4096-byte limit. "-5" is
  // reported as an unknown option, not as a bad process id.
  const example examples[] = {
      {{}, "no command given"},
      {{"bogus"}, "unknown command 'bogus'"},
      {{"regions"}, "'regions' needs PID"},
      {{"regions", "abc"}, "bad process id 'abc'"},
      {{"regions", "0"}, "bad process id '0'"},
      {{"regions", "4294967296"}, "bad process id '4294967296'"},
      {{"regions", "12", "13", "14"}, "unexpected argument '14'"},
      {{"regions", "-5"}, "unknown option '-5'"},
      {{"read", "1", "0x10"}, "'read' needs PID ADDRESS LENGTH"},
      {{"read", "1", "zz+", "4"}, "bad address 'zz+' at offset 3"},
      {{"read", "1", "0x10", "0"}, "bad length '0'"},
      {{"read", "1", "0x10", "4X"}, "bad length '4X'"},
      {{"read", "1", "ffffffffffffffff", "2"}, "past the end of the address space"},
      {{"status", "--large"}, "option '--large' does not apply to 'status'"},
      {{"dump", "1", "/tmp/x", "--json"}, "option '--json' does not apply to 'dump'"},
      {{"prefix", "1", "-o", "file"}, "option '-o' does not apply to 'prefix'"},
      {{"status", "--json=yes"}, "option '--json' takes no value"},
      {{"status", "--helper"}, "option '--helper' needs a value"},
      {{"help", "bogus"}, "unknown command 'bogus'"},
      {{"status", "--version"}, "does not apply to 'status'"},
      {{"scan", "1"}, "'scan' needs PID PATTERN"},
      {{"scan", "1", "zz"}, "bad pattern 'zz': 'z' is not a hex digit at character 1"},
      {{"scan", "1", "48 8"}, "bad pattern '48 8': a single hex digit at character 4"},
      {{"scan", "1", "4?"}, "a '?' that is half a byte"},
      {{"scan", "1", "?\? ?\?"}, "wildcards only"},
      {{"scan", "1", std::string(8194, 'a')}, "at most 4096 bytes"},
      {{"scan", "1", "--text", ""}, "bad pattern '': empty text"},
      {{"scan", "1", "--utf16", "caf\xe9"}, "not valid UTF-8"},
      {{"scan", "1", "ab", "--text", "--utf16"}, "give --text or --utf16, not both"},
      {{"scan", "1", "ab", "--max", "0"}, "bad --max '0'"},
      {{"scan", "1", "ab", "--max", "many"}, "bad --max 'many'"},
      {{"scan", "1", "ab", "--max"}, "option '--max' needs a value"},
      {{"regions", "1", "--max", "3"}, "option '--max' does not apply to 'regions'"},
      {{"dump", "1", "/tmp/x", "--text"}, "option '--text' does not apply to 'dump'"},
  };
  for (const example& e : examples) {
    // The arguments are joined with spaces only to label failures through SCOPED_TRACE.
    std::string line;
    for (const std::string& a : e.args) {
      line += a + " ";
    }
    SCOPED_TRACE(line);
    const run_result r = kxc(e.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(is_one_line_error(r));
    EXPECT_TRUE(contains(r.err, e.says)) << r.err;
  }
}

// For each command, the overview from --help must list it on a line indented by two spaces.
// "COMMAND --help" must print a usage that starts with its name, with status 0 and nothing on
// standard error. "help COMMAND" must print the same text.
TEST(KxcArguments, EveryCommandHasHelp) {
  const std::string overview = kxc({"--help"}).out;
  for (const std::string command : {"status", "processes", "regions", "modules", "prefix", "log",
                                    "read", "watch", "dump", "scan", "doctor", "help"}) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(contains(overview, "\n  " + command + " "));
    const run_result r = kxc({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("usage: kxc " + command)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kxc({"help", command}).out, r.out);
  }
  // Help needs no helper: it works with one that does not exist.
  EXPECT_EQ(kxc({"--helper", "/nonexistent", "read", "-h"}).status, 0);
  // --version succeeds, and its output begins with the program's name.
  const run_result version = kxc({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("kxc ")) << version.out;
}

// --- the helper missing or misbehaving --------------------------------------------------------

class KxcBrokenHelper : public ::testing::Test {
 protected:
  // A shell script standing in for the helper.
  std::string script(const std::string& name, const std::string& body) {
    // The script lands in the test's scratch directory and is made executable by its owner only,
    // so kxc can start it as a helper.
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  // scratch_ must stay declared before dir_: members are built in declaration order, and dir_ is a
  // reference into scratch_'s path.
  const temp_dir scratch_{"kxc-helper"};
  const fs::path& dir_ = scratch_.path();
};

// Every way the helper can fail must end in status 3 with one line on standard error. The scripts
// imitate a helper by printing "KXC1" and two bytes. The cases show that 1 then 0 is reported as
// protocol version 1, while 2 then 0 is taken as a Hello, so kxc goes on to its first request.
TEST_F(KxcBrokenHelper, EachFailureIsOneClearLineAndStatusThree) {
  struct example {
    std::string name;
    std::string helper;
    std::vector<std::string> args;
    std::string says;
  };
  // ofstream creates the file without execute permission, so starting it as the helper is refused
  // with permission denied.
  const std::string not_executable = (dir_ / "not-executable").string();
  std::ofstream(not_executable) << "data";
  const example examples[] = {
      {"missing",
       "/nonexistent/kx_linux_compat",
       {"status"},
       "/nonexistent/kx_linux_compat does not exist"},
      {"not executable", not_executable, {"processes"}, "permission denied"},
      {"exits at once", "/bin/true", {"status"}, "ended before its Hello"},
      {"wrong greeting",
       script("wrong", "printf 'HELLO!'"),
       {"status"},
       "did not answer with a helper's Hello"},
      {"old protocol", script("old", "printf 'KXC1\\001\\000'"), {"status"}, "protocol version 1"},
      // A Hello, then it exits: the conversation ends at the first request.
      {"gone after hello",
       script("gone", "printf 'KXC1\\002\\000'"),
       {"processes"},
       "the helper went away during FindProcesses"},
      {"gone during a read",
       script("gone2", "printf 'KXC1\\002\\000'"),
       {"read", "1", "0x1000", "16"},
       "the helper went away during ReadMemory"},
      // Killed by a signal after its Hello: kxc says so.
      {"crashes",
       script("crash", "printf 'KXC1\\002\\000'; kill -SEGV $$"),
       {"regions", "1"},
       "killed by signal 11"},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    // --helper comes before the command, so every case names its own helper in place of the
    // default one.
    std::vector<std::string> args = {"--helper", e.helper};
    args.insert(args.end(), e.args.begin(), e.args.end());
    const run_result r = kxc(args);
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_TRUE(is_one_line_error(r));
    EXPECT_TRUE(contains(r.err, e.says)) << r.err;
  }
}

TEST_F(KxcBrokenHelper, DefaultHelperIsFoundBesideKxc) {
  // An installed layout: kxc and kx_linux_compat in one directory, whatever the working directory.
  fs::copy_file(KXC, dir_ / "kxc");
  fs::copy_file(HELPER, dir_ / "kx_linux_compat");
  const run_result beside = run({(dir_ / "kxc").string(), "regions", "1"});
  // With the helper beside the copy, this only rules out a missing helper. Reading the regions of
  // process 1 may still fail for other reasons, so any status but 3 passes.
  EXPECT_FALSE(contains(beside.err, "cannot find the helper")) << describe(beside);
  EXPECT_NE(beside.status, 3) << describe(beside);

  // Without the helper beside it, kxc must fail with status 3 in one line that points to the
  // --helper PATH option.
  fs::remove(dir_ / "kx_linux_compat");
  const run_result alone = run({(dir_ / "kxc").string(), "status"});
  EXPECT_EQ(alone.status, 3);
  EXPECT_TRUE(is_one_line_error(alone));
  EXPECT_TRUE(contains(alone.err, "--helper PATH")) << alone.err;
}

TEST(KxcPackaging, InstalledProgramsFindEachOther) {
  if (::access(KX_BUILD_DIR, W_OK) != 0) {
    GTEST_SKIP() << "cmake --install records what it installed in the build directory";
  }
  const temp_dir scratch("kxc-install");
  const fs::path& prefix = scratch.path();
  // Installs the build into a fresh temporary prefix, so the programs checked below are the
  // installed copies.
  const run_result install = run({KX_CMAKE, "--install", KX_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << describe(install);
  EXPECT_TRUE(fs::exists(prefix / "bin" / "kx_linux_compat"));
  EXPECT_TRUE(fs::exists(prefix / "share" / "doc" / "kx-linux-compat" / "README.md"));
  // The installed kxc starts the installed helper, not the one in the build tree; a game of its
  // own keeps the status at 0, which is 1 with no game.
  const kxc_target game(target_options{});
  // ready() must hold before kxc runs, so the game already exists when status looks for it.
  ASSERT_TRUE(game.ready());
  const run_result status = run({(prefix / "bin" / "kxc").string(), "status"});
  EXPECT_EQ(status.status, 0) << describe(status);
  // The first line of status names the helper it started. It must be the installed path under the
  // prefix, which shows that kxc looks beside itself.
  EXPECT_TRUE(status.out.starts_with("helper    " + (prefix / "bin" / "kx_linux_compat").string()))
      << status.out;
}

}  // namespace
}  // namespace kx::tests
