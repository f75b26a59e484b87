#include "bin/kxc/arguments.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kx::kxc {
namespace {

base::result<invocation, usage_error> parse(std::vector<std::string_view> args) {
  return parse_arguments(args);
}

TEST(KxcParseArguments, CommandsOperandsAndOptionsInAnyOrder) {
  struct example {
    std::vector<std::string_view> args;
    command what;
    std::uint32_t pid;
    bool json;
    bool large;
  };
  const example examples[] = {
      {{"status"}, command::status, 0, false, false},
      {{"--json", "processes"}, command::processes, 0, true, false},
      {{"regions", "42", "--large", "--json"}, command::regions, 42, true, true},
      {{"--large", "regions", "4294967295"}, command::regions, 4294967295U, false, true},
      {{"prefix", "0042"}, command::prefix, 42, false, false},
      {{"log", "7", "--json"}, command::log, 7, true, false},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.args.size() > 1 ? std::string(e.args[1]) : std::string(e.args[0]));
    const auto parsed = parse(e.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const invocation& inv = (*parsed);
    EXPECT_EQ(inv.what, e.what);
    EXPECT_EQ(inv.pid, e.pid);
    EXPECT_EQ(inv.json, e.json);
    EXPECT_EQ(inv.include_large, e.large);
    EXPECT_FALSE(inv.show_help);
    EXPECT_FALSE(inv.helper_path.has_value());
  }
}

TEST(KxcParseArguments, ValuesOfOptionsAndOperandsOfReadDumpDoctor) {
  const auto read = parse({"--helper=/opt/kx", "read", "7", "7F00", "4K", "-o", "-"});
  ASSERT_TRUE(read.has_value());
  const invocation& r = (*read);
  EXPECT_EQ(r.helper_path, "/opt/kx");
  EXPECT_EQ(r.address, 0x7F00U);
  EXPECT_EQ(r.length, 4096U);
  EXPECT_EQ(r.output_file, "-");

  const auto helper_apart = parse({"status", "--helper", "/x/y"});
  ASSERT_TRUE(helper_apart.has_value());
  EXPECT_EQ((*helper_apart).helper_path, "/x/y");

  // After "--" a directory may start with a dash.
  const auto dump = parse({"dump", "9", "--", "-dir"});
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ((*dump).directory, "-dir");

  const auto doctor = parse({"doctor", "1", "22"});
  ASSERT_TRUE(doctor.has_value());
  EXPECT_EQ((*doctor).extra_pids, (std::vector<std::uint32_t>{1, 22}));

  // The last byte of the address space can be read; one more cannot.
  EXPECT_TRUE(parse({"read", "1", "fffffffffffffff0", "16"}).has_value());
  EXPECT_TRUE(!parse({"read", "1", "fffffffffffffff0", "17"}).has_value());
}

TEST(KxcParseArguments, HelpAndVersion) {
  struct example {
    std::vector<std::string_view> args;
    command what;
    std::optional<command> topic;
  };
  const example examples[] = {
      {{"--help"}, command::help, std::nullopt},
      {{"help"}, command::help, std::nullopt},
      {{"help", "read"}, command::help, command::read},
      {{"read", "--help"}, command::help, command::read},
      // Help wins over everything else on the line, even a bad operand.
      {{"-h", "dump", "notapid"}, command::help, command::dump},
      {{"--version"}, command::version, std::nullopt},
  };
  for (const example& e : examples) {
    const auto parsed = parse(e.args);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed).what, e.what);
    EXPECT_EQ((*parsed).help_topic, e.topic);
  }
  EXPECT_TRUE(help_text(command::read).starts_with("usage: kxc read PID ADDRESS LENGTH"));
  EXPECT_TRUE(help_text(std::nullopt).find("\n  doctor ") != std::string_view::npos);
}

TEST(KxcParseArguments, MessagesNameTheProblemAndWhereHelpIs) {
  const auto unknown = parse({"regions", "1", "--lage"});
  ASSERT_TRUE(!unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown option '--lage'; see 'kxc regions --help'");
  const auto no_command = parse({"--json"});
  ASSERT_TRUE(!no_command.has_value());
  EXPECT_EQ(no_command.error().message, "no command given; see 'kxc --help'");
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
