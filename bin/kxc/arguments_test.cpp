/*
 * Tests parse_arguments end to end over the real command registry, so each case goes through
 * scanning, the declaration checks and the command's own parse. output_of runs a parsed command
 * against an in-memory file and reads back what it printed, so help output can be compared with
 * help_text and overview_text. Further tests check the registry's declarations for the rules the
 * parser relies on. Others list the spellings the number readers accept and refuse.
 */
#include "bin/kxc/arguments.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "bin/kxc/registry.h"

namespace kx::kxc {
namespace {

// The vector converts to the span parse_arguments takes. Its string_views point at string
// literals, so the invocation's operands stay valid after the vector is gone.
base::result<invocation, usage_error> parse(std::vector<std::string_view> args) {
  return parse_arguments(args);
}

// What a parsed command prints when it runs without a helper, as help does.
std::string output_of(parsed_command& command) {
  // The file has no path. Output writes to the descriptor, and pread reads it back afterwards.
  const int fd = ::memfd_create("kxc-output", MFD_CLOEXEC);
  std::string text;
  {
    // The braces end out and context before the loop below, so the file is read only after the
    // output object has been destroyed.
    output out(fd);
    const helper_location nowhere;
    // No helper location and a proc root that does not exist; help is expected to finish with
    // EXIT_DONE without either.
    command_context context{out, nowhere, false, "/nonexistent"};
    EXPECT_EQ(command.run(context), EXIT_DONE);
  }
  char buffer[4096];
  ssize_t n = 0;
  // pread reads at offset text.size(), where the previous read ended, whatever the file offset the
  // writes left. The loop stops on 0 at the end or on -1.
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

TEST(KxcParseArguments, CommandsOperandsAndOptionsInAnyOrder) {
  struct example {
    std::vector<std::string_view> args;
    std::string_view command;
    std::vector<std::string_view> operands;
    bool json;
    bool large;
  };
  // Options come before, between and after operands. Operands are kept as typed, so "0042" stays
  // "0042".
  const example examples[] = {
      {{"status"}, "status", {}, false, false},
      {{"--json", "processes"}, "processes", {}, true, false},
      {{"regions", "42", "--large", "--json"}, "regions", {"42"}, true, true},
      {{"--large", "regions", "4294967295"}, "regions", {"4294967295"}, false, true},
      {{"prefix", "0042"}, "prefix", {"0042"}, false, false},
      {{"log", "7", "--json"}, "log", {"7"}, true, false},
  };
  for (const example& e : examples) {
    // Each case is labelled by its second argument when it has one, otherwise by its first.
    SCOPED_TRACE(e.args.size() > 1 ? std::string(e.args[1]) : std::string(e.args[0]));
    const auto parsed = parse(e.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const invocation& inv = (*parsed);
    ASSERT_NE(inv.command, nullptr);
    EXPECT_EQ(inv.command->name, e.command);
    EXPECT_EQ(inv.line.operands, e.operands);
    EXPECT_EQ(inv.line.has("--json"), e.json);
    EXPECT_EQ(inv.line.has("--large"), e.large);
    EXPECT_NE(inv.parsed, nullptr);
    EXPECT_FALSE(inv.helper_path.has_value());
  }
}

TEST(KxcParseArguments, ValuesOfOptionsAndOperandsOfReadDumpDoctor) {
  // "--helper=/opt/kx" before the command lands in helper_path, not in line.options. "-o -" takes
  // the lone dash as its value.
  const auto read = parse({"--helper=/opt/kx", "read", "7", "7F00", "4K", "-o", "-"});
  ASSERT_TRUE(read.has_value());
  const invocation& r = (*read);
  EXPECT_EQ(r.helper_path, "/opt/kx");
  EXPECT_EQ(r.line.operands, (std::vector<std::string_view>{"7", "7F00", "4K"}));
  EXPECT_EQ(r.line.value("-o"), "-");
  // The other spelling is kept under the option's name; the last value given counts.
  const auto output = parse({"read", "7", "7F00", "4K", "--output=a", "-o", "b"});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ((*output).line.value("-o"), "b");

  // Here --helper takes its value from the following argument instead of after '='.
  const auto helper_apart = parse({"status", "--helper", "/x/y"});
  ASSERT_TRUE(helper_apart.has_value());
  EXPECT_EQ((*helper_apart).helper_path, "/x/y");

  // After "--" a directory may start with a dash.
  const auto dump = parse({"dump", "9", "--", "-dir"});
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ((*dump).line.operands, (std::vector<std::string_view>{"9", "-dir"}));

  const auto doctor = parse({"doctor", "1", "22"});
  ASSERT_TRUE(doctor.has_value());
  EXPECT_EQ((*doctor).line.operands, (std::vector<std::string_view>{"1", "22"}));
  // Doctor's operands repeat, and each must read as a process id, so "x" fails in doctor's own
  // parse.
  EXPECT_FALSE(parse({"doctor", "1", "x"}).has_value());

  // The last byte of the address space can be read; one more cannot.
  EXPECT_TRUE(parse({"read", "1", "fffffffffffffff0", "16"}).has_value());
  // 0xfffffffffffffff0 is 2^64 - 16, so 16 bytes end exactly at 2^64, while 17 run one byte past
  // it.
  const auto past = parse({"read", "1", "fffffffffffffff0", "17"});
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message,
            "the range runs past the end of the address space; see 'kxc read --help'");
}

TEST(KxcParseArguments, HelpAndVersion) {
  struct example {
    std::vector<std::string_view> args;
    std::string_view topic;  // empty: the overview
  };
  // "--help" and "help" alone both give the overview. "read --help" comes through -h handling,
  // while "help read" goes through the help command's own parse.
  const example examples[] = {
      {{"--help"}, ""},
      {{"help"}, ""},
      {{"help", "read"}, "read"},
      {{"read", "--help"}, "read"},
      // Help wins over everything else on the line, even a bad operand.
      {{"-h", "dump", "notapid"}, "dump"},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.args.front());
    const auto parsed = parse(e.args);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_NE((*parsed).command, nullptr);
    EXPECT_EQ((*parsed).command->name, "help");
    // An empty topic is taken to find no command, and the output is then compared with
    // overview_text.
    const command_spec* topic = find_command(e.topic);
    EXPECT_EQ(output_of(*(*parsed).parsed), topic != nullptr ? help_text(*topic) : overview_text());
  }
  const auto version = parse({"--version"});
  ASSERT_TRUE(version.has_value());
  // --version alone yields an invocation with no command, which the caller treats as the version
  // request.
  EXPECT_EQ((*version).command, nullptr);

  const command_spec* read = find_command("read");
  ASSERT_NE(read, nullptr);
  // The usage line is built from read's operand and option declarations, with the -o option in
  // brackets.
  EXPECT_TRUE(help_text(*read).starts_with("usage: kxc read PID ADDRESS LENGTH [-o FILE]\n\n"));
  EXPECT_TRUE(overview_text().find("\n  doctor [PID...]              why reads may fail") !=
              std::string::npos);
  // An option that several commands take is listed once, with the commands.
  EXPECT_TRUE(overview_text().find(
                  "\n  --json          output for scripts (status, processes, regions, modules, "
                  "prefix, log, watch, scan)\n") != std::string::npos);
}

TEST(KxcParseArguments, MessagesNameTheProblemAndWhereHelpIs) {
  struct example {
    std::vector<std::string_view> args;
    std::string_view message;
  };
  // Each message is exact, including the help pointer fail appends. "+0" fails as a process id
  // even with its sign, because zero is refused.
  const example examples[] = {
      {{"regions", "1", "--lage"}, "unknown option '--lage'; see 'kxc regions --help'"},
      {{"--lage", "regions", "1"}, "unknown option '--lage'; see 'kxc --help'"},
      {{"--json"}, "no command given; see 'kxc --help'"},
      {{"status", "--json=1"}, "option '--json' takes no value; see 'kxc status --help'"},
      {{"status", "-o", "x"}, "option '-o' does not apply to 'status'; see 'kxc status --help'"},
      {{"read", "1", "2"}, "'read' needs PID ADDRESS LENGTH; see 'kxc read --help'"},
      {{"status", "x"}, "unexpected argument 'x'; see 'kxc status --help'"},
      {{"read", "1", "2", "3", "--output"},
       "option '--output' needs a value; see 'kxc read --help'"},
      {{"help", "nope"}, "unknown command 'nope'; see 'kxc --help'"},
      {{"--version", "status"},
       "option '--version' does not apply to 'status'; see 'kxc status --help'"},
      {{"scan", "1", "--text", "--utf16", "ab"},
       "give --text or --utf16, not both; see 'kxc scan --help'"},
      {{"scan", "1", "--max", "0", "ab"},
       "bad --max '0' (a number of matches from 1); see 'kxc scan --help'"},
      {{"prefix", "+0"},
       "bad process id '+0' (a decimal number from 1 to 4294967295); see 'kxc prefix --help'"},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.message);
    const auto parsed = parse(e.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, e.message);
  }
}

TEST(KxcCommands, DeclarationsTheParserAndTheDocsCanRelyOn) {
  // Every command declares what the generic parser, the help and the completion assume of it.
  std::vector<std::string_view> names;
  for (const command_spec* command : all_commands()) {
    SCOPED_TRACE(command->name);
    EXPECT_FALSE(command->name.empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), command->name), 0) << "declared twice";
    names.push_back(command->name);
    EXPECT_NE(command->parse, nullptr);
    EXPECT_FALSE(command->summary.empty());
    EXPECT_TRUE(text_of(command->description).ends_with("\n"));
    EXPECT_FALSE(text_of(command->manual).empty());
    bool optional_seen = false;
    // These two rules let check_against count required operands as a prefix and place a repeating
    // operand at the end.
    for (std::size_t i = 0; i < command->operands.size(); ++i) {
      const operand_spec& operand = command->operands[i];
      EXPECT_TRUE(!operand.repeats || i + 1 == command->operands.size()) << operand.name;
      EXPECT_TRUE(operand.optional || !optional_seen) << operand.name;
      optional_seen = optional_seen || operand.optional;
    }
    for (const option_spec& option : command->options) {
      EXPECT_TRUE(option.name.starts_with("-")) << option.name;
      // An option means the same for every command: it may come before the command.
      for (const command_spec* other : all_commands()) {
        for (const option_spec& same : other->options) {
          if (same.name == option.name) {
            EXPECT_EQ(same.value_name.empty(), option.value_name.empty()) << option.name;
            EXPECT_EQ(same.alias, option.alias) << option.name;
          }
        }
      }
    }
  }
}

TEST(KxcParseNumbers, ProcessIds) {
  EXPECT_EQ(parse_pid("1"), 1U);
  EXPECT_EQ(parse_pid("4294967295"), 4294967295U);
  EXPECT_EQ(parse_pid("+0042"), 42U);  // as the helper reads /proc's names
  for (const std::string_view bad :
       {"", "0", "+0", "4294967296", "-1", "+", " 1", "1 ", "0x10", "1e3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_pid(bad).has_value());
  }
}

TEST(KxcParseNumbers, Addresses) {
  EXPECT_EQ(parse_address("0x7f3a12340000"), 0x7f3a12340000U);
  EXPECT_EQ(parse_address("7F3A12340000"), 0x7f3a12340000U);
  EXPECT_EQ(parse_address("0X10"), 0x10U);
  EXPECT_EQ(parse_address("ffffffffffffffff"), std::numeric_limits<std::uint64_t>::max());
  // "10000000000000000" is 17 hex digits, 2^64, one past the 64-bit range.
  for (const std::string_view bad : {"", "0x", "g1", "10000000000000000", "-1", "0x-1", "1 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_address(bad).has_value());
  }
}

TEST(KxcParseNumbers, Lengths) {
  struct example {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // "0x10K" is 16 × 1024. "18446744073709551616" is 2^64 and overflows before any unit applies.
  const example examples[] = {
      {"1", 1},
      {"256", 256},
      {"4K", 4096},
      {"4k", 4096},
      {"2M", 2U << 20},
      {"1G", 1U << 30},
      {"0x10", 16},
      {"0x10K", 16 << 10},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"17179869184G", std::nullopt},  // 2^64
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"1.5M", std::nullopt},
      {"4KB", std::nullopt},
      {"0x", std::nullopt},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(parse_length(e.text), e.value);
  }
}

}  // namespace
}  // namespace kx::kxc
