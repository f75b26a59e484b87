// A Windows program of our own, run under Wine, inspected as a host would inspect the game: found
// by the helper, its prefix and log read, its modules listed and compared with what the program
// reports about itself, and a value read through the pointer chain it sets up, before and after
// the program moves it. The program starts once for all the tests here.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/address_expression.h"
#include "client/child_process.h"
#include "client/kx_client.h"
#include "client/kx_client_c.h"
#include "client/modules.h"
#include "client/pe_header.h"
#include "client/typed_value.h"
#include "tests/kxc_support.h"
#include "tests/test_support.h"

namespace kx::tests {
namespace {

using client::address_expression;
using client::module_map;

// Starting Wine takes a few seconds, more on a loaded machine.
constexpr auto STARTUP_TIME = std::chrono::seconds(120);
// Limit for the report that answers a command; Wine is already running then, so it is much shorter
// than STARTUP_TIME.
constexpr auto ANSWER_TIME = std::chrono::seconds(30);

// One "module NAME BASE SIZE" line; base and size arrive as hexadecimal and are kept as numbers.
struct reported_module {
  std::string name;
  std::uint64_t base = 0;
  std::uint32_t size = 0;
};

// What the program printed about itself.
struct program_report {
  // In the order printed: executable, ntdll.dll, kernel32.dll, then the program's own DLL; later
  // tests take element 0 as the executable. A "change" report prints no module lines, so this list
  // does not grow after startup.
  std::vector<reported_module> modules;
  unsigned pointer_size = 0;
  std::string planted_expression;
  std::string planted_text;
  std::string chain;
  std::string unset_chain;
  std::string bad_chain;
  // Overwritten by each report that has a "value" line, so after "change" it holds the new value,
  // e.g. 1234 becomes 2234.
  std::uint32_t value = 0;
};

// Builds the whole environment rather than inheriting it, so only PATH comes from the caller.
// WINEDEBUG=-all keeps Wine's debug output off standard error, and the empty override value
// disables the mscoree and mshtml DLLs.
std::vector<std::string> wine_environment() {
  std::vector<std::string> env = {
      std::string("WINEPREFIX=") + KX_WINE_PREFIX,
      std::string("HOME=") + KX_WINE_HOME,
      "WINEDEBUG=-all",
      "WINEDLLOVERRIDES=mscoree,mshtml=",
      "LANG=C.UTF-8",
  };
  // PATH is added only when the test itself has one.
  if (const char* path = std::getenv("PATH")) {
    env.push_back(std::string("PATH=") + path);
  }
  return env;
}

// The program under Wine, with its standard input and output on pipes.
class wine_program {
 public:
  // Starts it; an empty optional and `why` when it could not be started or did not get ready.
  static std::optional<wine_program> start(const std::string& log_path, std::string& why) {
    client::child_options options;
    // The log path goes in as a Windows path on drive Z:, which Wine maps to the Unix root:
    // /tmp/kx-wine-log-1/EE.log becomes Z:\tmp\kx-wine-log-1\EE.log.
    options.argv = {KX_WINE_PATH, KX_WINE_PROGRAM, "Z:" + windows_path(log_path)};
    options.environment = wine_environment();
    // Standard error is piped so that a failed start can quote what Wine printed there.
    options.err = client::stdio_setup::pipe();
    auto started = client::child_process::start(options);
    if (!started) {
      why = "cannot start wine: " + client::describe(started.error());
      return std::nullopt;
    }
    // Built before the first read so that its buffers hold the transcript that the failure message
    // quotes.
    wine_program program(std::move(*started));
    // The first report runs from startup up to the first "ready" and fills every field.
    if (!program.read_report(STARTUP_TIME)) {
      // read_errors does not wait, so only what Wine has already written to standard error is
      // included.
      why = "the program did not get ready; it printed:\n" + program.transcript_ +
            "standard error:\n" + program.read_errors();
      return std::nullopt;
    }
    return program;
  }

  const program_report& report() const { return report_; }
  const std::string& transcript() const { return transcript_; }
  pid_t launcher_pid() const { return child_.pid(); }

  // Sends a command and reads the report that follows it.
  bool command(const std::string& text) {
    // The program reads lines with fgets and matches only the first six characters, so the newline
    // ends the command.
    const std::string line = text + "\n";
    // A short write counts as failure and is not retried.
    if (::write(child_.input().get(), line.data(), line.size()) !=
        static_cast<ssize_t>(line.size())) {
      return false;
    }
    // Reads up to the next "ready", updating report_ in place.
    return read_report(ANSWER_TIME);
  }

  void finish() { child_.finish(std::chrono::seconds(10)); }

 private:
  explicit wine_program(client::child_process child) : child_(std::move(child)) {}

  // Only turns slashes into backslashes; start adds the drive letter.
  static std::string windows_path(const std::string& unix_path) {
    std::string path = unix_path;
    for (char& c : path) {
      c = c == '/' ? '\\' : c;
    }
    return path;
  }

  // Reads lines up to the next "ready" into the report.
  bool read_report(std::chrono::seconds limit) {
    // A steady clock, so changes to the wall clock do not stretch or cut the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Complete lines already buffered are used before polling again; a partial line stays in
      // pending_ until its newline arrives, and lines after "ready" wait there for the next call.
      for (std::size_t end = pending_.find('\n'); end != std::string::npos;
           end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        // The Windows C runtime writes text-mode output with CRLF line ends, so the carriage
        // return is dropped before comparing.
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        // Every line, "ready" included, goes into the transcript used in failure messages.
        transcript_ += line + "\n";
        if (line == "ready") {
          return true;
        }
        take(line);
      }
      // Polling in half-second steps lets the loop check the deadline even while the program is
      // silent.
      pollfd p = {child_.output().get(), POLLIN, 0};
      // A timeout and a poll error both just loop again until the deadline.
      if (::poll(&p, 1, 500) <= 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(child_.output().get(), chunk, sizeof chunk);
      // Zero means the program closed its output, so it ended before "ready"; that cannot be
      // waited out.
      if (n <= 0) {
        return false;
      }
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
  }

  // The first word picks the field. Lines with other keys, such as the program's "error" lines,
  // change nothing here but stay in the transcript. Example: "module kx_wine_module.dll 1c0000
  // 5000" gives base 0x1c0000 and size 0x5000.
  void take(const std::string& line) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "module") {
      reported_module m;
      // std::hex sticks to this stream only, which lives for one line.
      words >> m.name >> std::hex >> m.base >> m.size;
      report_.modules.push_back(m);
    } else if (key == "pointer_size") {
      words >> report_.pointer_size;
    } else if (key == "planted") {
      words >> report_.planted_expression;
      // The planted text holds spaces, so the rest of the line is taken whole after skipping the
      // separating blank; >> would stop at the first space.
      std::getline(words >> std::ws, report_.planted_text);
    } else if (key == "chain") {
      words >> report_.chain;
    } else if (key == "unset_chain") {
      words >> report_.unset_chain;
    } else if (key == "bad_chain") {
      words >> report_.bad_chain;
    } else if (key == "value") {
      // Decimal, as the program prints it with %u.
      words >> report_.value;
    }
  }

  // A zero timeout returns only what is already buffered; reading stops at the first empty poll,
  // an error or end of file.
  std::string read_errors() {
    std::string text;
    pollfd p = {child_.errors().get(), POLLIN, 0};
    char chunk[4096];
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(child_.errors().get(), chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  client::child_process child_;
  std::string pending_;
  std::string transcript_;
  program_report report_;
};

// 4096 gives "0x1000".
std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// A read and execute protection gives "r-x".
std::string describe(const client::protection& p) {
  return std::string(p.read ? "r" : "-") + (p.write ? "w" : "-") + (p.execute ? "x" : "-");
}

// The module map as lines, for the test's log: what the program's modules look like under Wine.
std::string describe(const module_map& map) {
  // Indexed by the enumerator's integer value, so this order must follow the order of
  // client::section_backing.
  static const char* const BACKING[] = {"file", "anonymous", "mixed", "unmapped"};
  std::ostringstream text;
  text << "module map: " << map.modules.size() << " modules, " << map.unread.size()
       << " file mappings not read\n";
  for (const client::module& m : map.modules) {
    text << "  " << m.name << "  " << hex(m.base) << "  size " << hex(m.size_of_image) << "  "
         << client::pe_machine_name(m.machine) << "  " << m.path << "\n";
    for (const client::module_section& s : m.sections) {
      text << "      " << s.name << "  " << hex(s.address) << "  size " << hex(s.size)
           << "  declared " << describe(s.declared) << "  mapped "
           << (s.mapped ? describe(*s.mapped) : std::string("(varies)")) << "  "
           << BACKING[static_cast<int>(s.backing)] << "\n";
    }
  }
  return text.str();
}

// All state is static and shared: the suite starts one program and one helper, and each test's
// SetUp turns what the suite setup found into a skip or a failure.
class WineProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without Wine or the built program the suite is skipped, not failed.
    if (::access(KX_WINE_PATH, X_OK) != 0 || ::access(KX_WINE_PROGRAM, R_OK) != 0) {
      skip_reason_ = std::string("wine (") + KX_WINE_PATH + ") or the program (" + KX_WINE_PROGRAM +
                     ") is missing";
      return;
    }
    // Heap objects, so TearDownTestSuite decides the order of destruction.
    log_dir_ = new temp_dir("kx-wine-log");
    log_path_ = (log_dir_->path() / "EE.log").string();
    std::string why;
    // Allocated even when the start fails, so teardown always finds the pointer set and only needs
    // to check the optional inside.
    program_ = new std::optional<wine_program>(wine_program::start(log_path_, why));
    if (!*program_) {
      setup_failure_ = why;
      return;
    }
    std::cout << "the program printed:\n" << (*program_)->transcript();
    // Started only after the program reported ready, so its process exists when the helper
    // searches.
    helper_ = new client::helper(start_helper());
    // 0 means no process was found.
    game_pid_ = find_game_pid(*helper_);
    if (game_pid_ == 0) {
      setup_failure_ =
          "the helper found no game process whose prefix is " + std::string(KX_WINE_PREFIX);
      return;
    }
    // Without CAP_SYS_PTRACE, Yama's ptrace_scope 1 keeps the helper from reading a process that
    // is not its child: nothing to test here then ('kxc doctor' says more).
    const auto& modules = (*program_)->report().modules;
    if (modules.empty()) {
      setup_failure_ = "the program reported no modules";
      return;
    }
    // Two bytes at the executable's base, the first module reported. Only EPERM leads to a skip;
    // an empty answer or another error is left for the tests to meet.
    const auto probe = helper_->read_memory(game_pid_, modules.front().base, 2);
    if (probe && !probe->ok() && *probe->error_number == EPERM) {
      skip_reason_ = "the helper may not read the program's memory here (EPERM)";
    }
  }

  // The helper goes first, then the program is finished, and the log directory is removed last,
  // after the program has closed its log.
  static void TearDownTestSuite() {
    delete helper_;
    helper_ = nullptr;
    if (program_ != nullptr && *program_) {
      (*program_)->finish();
    }
    delete program_;
    program_ = nullptr;
    delete log_dir_;
    log_dir_ = nullptr;
  }

  // A skip reason wins over a setup failure, so the EPERM case skips each test instead of failing
  // it.
  void SetUp() override {
    if (!skip_reason_.empty()) {
      GTEST_SKIP() << skip_reason_;
    }
    ASSERT_TRUE(setup_failure_.empty()) << setup_failure_;
  }

  // The game process that runs in our prefix: the machine may run others.
  static std::uint32_t find_game_pid(client::helper& h) {
    const auto scan = h.find_processes();
    if (!scan) {
      return 0;
    }
    for (const std::uint32_t pid : scan->pids) {
      const auto prefix = h.get_wine_prefix(pid);
      if (prefix && *prefix == std::optional<std::string>(KX_WINE_PREFIX)) {
        return pid;
      }
    }
    return 0;
  }

  // A failed read is recorded as a test failure and an empty map is returned, so the calling test
  // stops at its own assertion.
  static module_map read_map() {
    auto map = client::read_module_map(*helper_, game_pid_);
    EXPECT_TRUE(map) << (map ? "" : client::describe(map.error()));
    return map ? std::move(*map) : module_map{};
  }

  // Dereferences both the pointer and the optional, so it holds only once SetUp has passed.
  static wine_program& program() { return **program_; }
  static const program_report& report() { return program().report(); }

  static inline std::string skip_reason_;
  static inline std::string setup_failure_;
  static inline temp_dir* log_dir_ = nullptr;
  static inline std::string log_path_;
  static inline std::optional<wine_program>* program_ = nullptr;
  static inline client::helper* helper_ = nullptr;
  static inline std::uint32_t game_pid_ = 0;
};

TEST_F(WineProgram, TheHelperFindsItsPrefixAndLog) {
  // The outer optional is dereferenced directly; the inner one falls back to an empty string,
  // which never equals the prefix.
  EXPECT_EQ(helper_->get_wine_prefix(game_pid_)->value_or(""), KX_WINE_PREFIX);
  // The helper reports the Unix path, the one the program opened as a Z: path.
  EXPECT_EQ(helper_->find_log_file(game_pid_)->value_or(""), log_path_);
}

TEST_F(WineProgram, ItsModulesAreThoseItReports) {
  const module_map map = read_map();
  ASSERT_TRUE(map.ok());
  // The four the program prints: executable, ntdll.dll, kernel32.dll and its own DLL.
  ASSERT_EQ(report().modules.size(), 4U);
  for (const reported_module& reported : report().modules) {
    SCOPED_TRACE(reported.name);
    const auto found = map.find(reported.name);
    ASSERT_EQ(found.size(), 1U);
    const client::module& m = *found.front();
    EXPECT_TRUE(client::module_names_equal(m.name, reported.name)) << m.name;
    EXPECT_EQ(m.base, reported.base);
    EXPECT_EQ(m.size_of_image, reported.size);
    // The program is 64-bit, so each module, Wine's included, must be an x86-64 image.
    EXPECT_EQ(m.machine, client::PE_MACHINE_AMD64);
    EXPECT_EQ(m.pointer_size, report().pointer_size);
    // Every section is mapped, and its code is executable.
    ASSERT_FALSE(m.sections.empty());
    for (const client::module_section& s : m.sections) {
      SCOPED_TRACE(s.name);
      EXPECT_NE(s.backing, client::section_backing::unmapped);
      if (s.name == ".text") {
        ASSERT_TRUE(s.mapped.has_value());
        EXPECT_TRUE(s.mapped->execute);
      }
    }
    // The name in the answer is the map's own spelling, which module_names_equal accepts as the
    // same name.
    EXPECT_EQ(client::name_address(map, reported.base + 0x10), m.name + "+0x10");
  }
  EXPECT_EQ(map.default_pointer_size(), report().pointer_size);
  std::cout << describe(map);
}

TEST_F(WineProgram, ReadsPlantedTextAtModulePlusOffset) {
  const auto expression = address_expression::parse(report().planted_expression);
  ASSERT_TRUE(expression) << expression.error().message;
  const module_map map = read_map();
  // The reader fetches pointers for dereferencing steps; this expression has none, so only the
  // module map is needed.
  const auto resolved = client::resolve(*expression, map, client::reader_for(*helper_, game_pid_));
  ASSERT_TRUE(resolved) << resolved.error().message;
  // Exactly the text's length, so no terminating zero is compared.
  const auto bytes = helper_->read_memory(game_pid_, resolved->address,
                                          static_cast<std::uint32_t>(report().planted_text.size()));
  ASSERT_TRUE(bytes && bytes->ok());
  EXPECT_EQ(std::string(bytes->data.begin(), bytes->data.end()), report().planted_text);
}

TEST_F(WineProgram, FollowsThePointerChainAndTheObjectWhenItMoves) {
  const auto chain = address_expression::parse(report().chain);
  ASSERT_TRUE(chain) << report().chain << ": " << chain.error().message;
  const module_map map = read_map();
  const client::memory_reader read = client::reader_for(*helper_, game_pid_);
  // Reads 4 bytes and formats them as u32 in decimal, the form of report().value.
  const auto value_at = [&](const client::resolution& where) {
    const auto got = client::read_value(read, where.address, 4);
    EXPECT_TRUE(got && got->ok());
    return got && got->ok() ? client::format_value(*client::parse_value_type("u32"), got->bytes)
                            : std::string("unreadable");
  };

  const auto before = client::resolve(*chain, map, read);
  ASSERT_TRUE(before) << before.error().message;
  // One step for each pair of brackets in [[kx_wine_module.dll+offset]+0x18]+0x40.
  ASSERT_EQ(before->steps.size(), 2U);
  // Above 4 GiB: a chain read with 4-byte pointers would go astray.
  EXPECT_GT(before->steps[0].value, 0xFFFFFFFFU);
  EXPECT_GT(before->steps[1].value, 0xFFFFFFFFU);
  EXPECT_EQ(value_at(*before), std::to_string(report().value));

  const std::uint32_t old_value = report().value;
  // The program allocates the new object before freeing the old, so the new one cannot take the
  // old address.
  ASSERT_TRUE(program().command("change"));
  EXPECT_EQ(report().value, old_value + 1000);
  // The same map is reused: modules do not move, only heap objects do.
  const auto after = client::resolve(*chain, map, read);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_NE(after->address, before->address);                // the object moved
  // Step 0 reads the root pointer stored in the DLL, which "change" leaves alone; the player
  // pointer behind it is what changes.
  EXPECT_EQ(after->steps[0].value, before->steps[0].value);  // the root stayed
  EXPECT_EQ(value_at(*after), std::to_string(report().value));
}

TEST_F(WineProgram, ChainsThatCannotResolveSayWhichStepFailed) {
  const module_map map = read_map();
  const client::memory_reader read = client::reader_for(*helper_, game_pid_);
  struct test_case {
    std::string text;
    client::resolve_error::kind what;
    unsigned step;
  };
  // The unset root reads 0 at step 1, the first dereference. The bad root reads 0x1000 at step 1
  // and fails reading at 0x1018 in step 2. An unloaded module fails at step 0, before anything is
  // read.
  const test_case cases[] = {
      {report().unset_chain, client::resolve_error::kind::null_pointer, 1},
      {report().bad_chain, client::resolve_error::kind::pointer_unreadable, 2},
      {"notloaded.dll+0x10", client::resolve_error::kind::module_not_mapped, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto expression = address_expression::parse(c.text);
    ASSERT_TRUE(expression);
    const auto resolved = client::resolve(*expression, map, read);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().what, c.what) << resolved.error().message;
    EXPECT_EQ(resolved.error().step, c.step);
    std::cout << c.text << ": " << resolved.error().message << "\n";
  }
}

// What the bytes of `value` look like in kxc read's hex dump: little-endian, as the game holds it.
std::string dump_bytes(std::uint32_t value) {
  // 1234 is 0x4d2, giving "d2 04 00 00".
  std::ostringstream text;
  text << std::hex << std::setfill('0');
  for (int i = 0; i < 4; ++i) {
    text << (i == 0 ? "" : " ") << std::setw(2) << ((value >> (8 * i)) & 0xFF);
  }
  return text.str();
}

TEST_F(WineProgram, KxcModulesListsWhatTheProgramReports) {
  const std::string pid = std::to_string(game_pid_);
  const run_result text = kxc({"modules", pid});
  ASSERT_EQ(text.status, 0) << describe(text);
  const run_result json = kxc({"modules", pid, "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out));
  for (const reported_module& reported : report().modules) {
    SCOPED_TRACE(reported.name);
    // A text row shows the start and the end, base plus size, each followed by four spaces.
    EXPECT_TRUE(contains(text.out, kxc_address(reported.base) + "    " +
                                       kxc_address(reported.base + reported.size) + "    "))
        << text.out;
    // 34404 is 0x8664, the PE machine number for x86-64; base and size are written in decimal.
    EXPECT_TRUE(contains(json.out, ",\"base\":" + std::to_string(reported.base) +
                                       ",\"size\":" + std::to_string(reported.size) +
                                       ",\"machine\":34404,\"machine_name\":\"x86-64\""))
        << json.out;
  }
  std::cout << text.out;

  // kxc status names the game's executable and its base.
  const auto exe = std::find_if(report().modules.begin(), report().modules.end(),
                                [](const reported_module& m) { return m.name.ends_with(".exe"); });
  ASSERT_NE(exe, report().modules.end());
  const run_result status = kxc({"status"});
  EXPECT_TRUE(contains(status.out, "\n  exe     " + exe->name + " at " + kxc_address(exe->base)))
      << status.out;
}

TEST_F(WineProgram, KxcReadsAtModulePlusOffsetAndThroughTheChain) {
  const std::string pid = std::to_string(game_pid_);
  const run_result planted = kxc({"read", pid, report().planted_expression, "4"});
  ASSERT_EQ(planted.status, 0) << describe(planted);
  // The dump's text column shows the first four characters between bars.
  EXPECT_TRUE(contains(planted.out, "|" + report().planted_text.substr(0, 4) + "|")) << planted.out;

  const run_result chained = kxc({"read", pid, report().chain, "4"});
  ASSERT_EQ(chained.status, 0) << describe(chained);
  EXPECT_TRUE(contains(chained.out, dump_bytes(report().value))) << chained.out;
  std::cout << "kxc read " << pid << " '" << report().chain << "' 4\n" << chained.out;

  const run_result unset = kxc({"read", pid, report().unset_chain, "4"});
  EXPECT_EQ(unset.status, 1);
  EXPECT_TRUE(is_one_line_error(unset));
  // The message names the failing step and the pointer width, 8 bytes in a 64-bit process.
  EXPECT_TRUE(contains(unset.err, "step 1: the 8-byte pointer at")) << unset.err;
}

TEST_F(WineProgram, KxcScansAndDumpsTheExecutableImageAndARangeFromTheChain) {
  const std::string pid = std::to_string(game_pid_);
  const std::string exe = report().modules.at(0).name;
  const run_result scan = kxc({"scan", pid, "--module", exe, "--text", report().planted_text});
  ASSERT_EQ(scan.status, 0) << describe(scan);
  // Each hit is printed as an expression, so the one found must equal the program's own offset.
  EXPECT_TRUE(scan.out.find("  " + report().planted_expression + "\n") != std::string::npos)
      << scan.out;

  const temp_dir out("kx-wine-dump");
  const run_result image = kxc({"dump", pid, (out.path() / "image").string(), "--module", exe});
  ASSERT_EQ(image.status, 0) << describe(image);
  std::size_t holding_text = 0;
  std::uint64_t dumped = 0;
  // The dump writes one .bin file per mapping; together they make up the image, and the planted
  // text lies in exactly one of them.
  for (const auto& entry : std::filesystem::directory_iterator(out.path() / "image")) {
    if (entry.path().extension() == ".bin") {
      const std::string bytes = read_file(entry.path());
      dumped += bytes.size();
      holding_text += bytes.find(report().planted_text) != std::string::npos ? 1U : 0U;
    }
  }
  EXPECT_EQ(dumped, report().modules.at(0).size);  // the whole image, mapping by mapping
  EXPECT_EQ(holding_text, 1U);

  // The object at the end of the chain, from its start: the value at 0x40.
  const std::string object = report().chain.substr(0, report().chain.rfind('+'));
  const run_result value =
      kxc({"scan", pid, "--from", object, "--length", "0x44", dump_bytes(report().value)});
  ASSERT_EQ(value.status, 0) << describe(value);
  EXPECT_TRUE(contains(value.out, "  +0x40")) << value.out;
  // Only the exit status is checked.
  EXPECT_EQ(kxc({"regions", pid, report().chain}).status, 0);
}

TEST_F(WineProgram, KxcWatchShowsTheChangeTheProgramMakes) {
  const std::uint32_t old_value = report().value;
  background_kxc watch(
      {"watch", std::to_string(game_pid_), report().chain, "--interval", "50", "--count", "1"});
  // The first line ends with the current value.
  ASSERT_TRUE(watch.wait_for_lines(1));
  EXPECT_TRUE(watch.out().ends_with(": " + std::to_string(old_value) + "\n")) << watch.out();
  ASSERT_TRUE(program().command("change"));
  // A second line appears only after the watch sees the value change.
  ASSERT_TRUE(watch.wait_for_lines(2)) << watch.out();
  // The new value, at the object's new place.
  EXPECT_TRUE(contains(watch.out(), "  " + std::to_string(old_value) + " \u2192 " +
                                        std::to_string(report().value) + " at 0x"))
      << watch.out();
  EXPECT_EQ(watch.wait(), 0);
  std::cout << watch.out();
}

TEST_F(WineProgram, TheCInterfaceListsTheModulesAndFollowsTheChain) {
  kx_helper* h = nullptr;
  // A helper of its own, separate from helper_, through the C interface.
  ASSERT_EQ(kx_start(KX_HELPER_PATH, &h), KX_OK) << kx_error_message(h);
  kx_module_map* map = nullptr;
  kx_outcome outcome;
  ASSERT_EQ(kx_read_module_map(h, game_pid_, &map, &outcome), KX_OK);
  EXPECT_EQ(outcome.failed, 0);
  EXPECT_EQ(outcome.count, kx_module_count(map));
  for (const reported_module& reported : report().modules) {
    SCOPED_TRACE(reported.name);
    // A negative index means the name was not found.
    const long index = kx_find_module(map, reported.name.c_str());
    ASSERT_GE(index, 0);
    kx_module m;
    ASSERT_EQ(kx_get_module(map, static_cast<size_t>(index), &m), 0);
    EXPECT_EQ(m.base, reported.base);
    EXPECT_EQ(m.size_of_image, reported.size);
    EXPECT_EQ(m.pointer_size, report().pointer_size);
    ASSERT_GT(m.section_count, 0U);
    kx_section first;
    ASSERT_EQ(kx_get_section(map, static_cast<size_t>(index), 0, &first), 0);
    // The image starts with its headers, so the first section lies above the base.
    EXPECT_GT(first.address, m.base);
    char name[256];
    // Returns the length of the name it wrote: the module name plus the five characters of
    // "+0x20".
    EXPECT_EQ(kx_name_address(map, reported.base + 0x20, name, sizeof name),
              std::strlen(m.name) + 5);
    EXPECT_EQ(std::string(name), std::string(m.name) + "+0x20");
  }

  kx_address* chain = nullptr;
  kx_expression_error bad;
  ASSERT_EQ(kx_parse_address(report().chain.c_str(), &chain, &bad), 0) << bad.message;
  uint64_t address = 0;
  kx_resolve_error why;
  // KX_OK only means the call ran; whether the chain resolved is in why.kind.
  ASSERT_EQ(kx_resolve_address(h, game_pid_, map, chain, &address, &why), KX_OK);
  EXPECT_EQ(why.kind, KX_RESOLVED) << why.message;
  std::uint32_t value = 0;
  ASSERT_EQ(kx_read_memory(h, game_pid_, address, &value, sizeof value, &outcome), KX_OK);
  EXPECT_EQ(outcome.count, sizeof value);
  EXPECT_EQ(value, report().value);
  kx_free_address(chain);

  ASSERT_EQ(kx_parse_address(report().bad_chain.c_str(), &chain, &bad), 0);
  ASSERT_EQ(kx_resolve_address(h, game_pid_, map, chain, &address, &why), KX_OK);
  EXPECT_EQ(why.kind, KX_POINTER_UNREADABLE);
  EXPECT_EQ(why.step, 2U);
  // Reading the unmapped address in step 2 fails with EFAULT.
  EXPECT_EQ(why.error_number, static_cast<std::uint32_t>(EFAULT));
  kx_free_address(chain);
  // The map and the helper are released last, after every call that uses them.
  kx_free_module_map(map);
  kx_close(h);
}

}  // namespace
}  // namespace kx::tests
