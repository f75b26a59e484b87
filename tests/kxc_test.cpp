// kxc from the outside: the built tool run as a person would run it, against the real helper and
// target processes that the tests start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/kx_client.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string KXC = KX_KXC_PATH;
const std::string HELPER = KX_HELPER_PATH;
const std::string TARGET = KX_KXC_TARGET_PATH;

// --- running programs -------------------------------------------------------------------------

struct run_result {
  // Stays -1 when no terminal could be made or the child could not be started, because run() then
  // returns a default-constructed result.
  int status = -1;  // exit status, or 128 + signal; -2 when it had to be killed for taking too long
  std::string out;
  std::string err;
};

// A pseudo-terminal as a pipe-like pair: [0] the side the test reads, [1] the terminal.
bool make_terminal(int ends[2]) {
  // O_NOCTTY keeps the test from taking this terminal as its controlling terminal, and O_CLOEXEC
  // keeps both ends from being inherited across exec unless they are passed on explicitly.
  ends[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // grantpt and unlockpt must both succeed before the terminal side can be opened by its name.
  if (ends[0] < 0 || ::grantpt(ends[0]) != 0 || ::unlockpt(ends[0]) != 0) {
    return false;
  }
  // ptsname gives the path of the terminal side that belongs to the descriptor in ends[0].
  ends[1] = ::open(::ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  return ends[1] >= 0;
}

// Runs `argv` with empty input and collects both outputs; gives up after 60 s. Standard error
// can be a terminal instead of a pipe.
run_result run(std::vector<std::string> argv, bool stderr_on_terminal = false) {
  // Both ends stay -1 unless a terminal is asked for, so the close of terminal[1] further down is
  // skipped in the plain pipe case.
  int terminal[2] = {-1, -1};
  if (stderr_on_terminal && !make_terminal(terminal)) {
    ADD_FAILURE() << "no terminal";
    return {};
  }
  // Held for the whole run: when stderr_on_terminal is set, the test reads the child's standard
  // error from this side.
  const kx::base::unique_fd terminal_side(terminal[0]);
  kx::client::child_options options;
  options.argv = std::move(argv);
  // Empty input means a child that reads standard input sees end of file at once instead of
  // waiting on the test.
  options.in = kx::client::stdio_setup::dev_null();
  options.err = stderr_on_terminal ? kx::client::stdio_setup::given(terminal[1])
                                   : kx::client::stdio_setup::pipe();
  auto started = kx::client::child_process::start(options);
  // The test's copy of the terminal side is closed whether or not the start succeeded. Left open,
  // it would keep reads on the other side from ever reporting the end after the child exits.
  if (terminal[1] >= 0) {
    ::close(terminal[1]);  // the child holds its own copy
  }
  if (!started) {
    ADD_FAILURE() << kx::client::describe(started.error());
    return {};
  }
  kx::client::child_process& child = *started;
  run_result result;
  // Standard output always comes from a pipe, and standard error from either the pipe or the
  // terminal's read side. Entry 0 feeds result.out and entry 1 feeds result.err, matching sinks.
  pollfd fds[2] = {{child.output().get(), POLLIN, 0},
                   {stderr_on_terminal ? terminal_side.get() : child.errors().get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Sixty seconds in all. poll below wakes at least once a second, so the deadline is checked even
  // while the child prints nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int open_count = 2;
  bool killed = false;
  // Loops until both streams have ended; a stream ends when read returns zero or an error.
  while (open_count > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid(), SIGKILL);
      killed = true;
      break;
    }
    // A timeout, an interrupted poll or a failed poll just goes round again, which re-checks the
    // deadline.
    if (::poll(fds, 2, 1000) <= 0) {
      continue;
    }
    for (pollfd& p : fds) {
      // Finished streams carry fd -1, which poll ignores, so only live streams that reported an
      // event are read.
      if (p.fd < 0 || p.revents == 0) {
        continue;
      }
      char chunk[65536];
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n > 0) {
        // &p - fds is the entry's index, 0 or 1, and selects the string to append to.
        sinks[&p - fds]->append(chunk, static_cast<std::size_t>(n));
      } else {
        p.fd = -1;  // the end of a pipe, or of the terminal (EIO once the child is gone)
        --open_count;
      }
    }
  }
  // wait() is reached after a kill too, so a child killed for taking too long is still waited for
  // before returning.
  const kx::client::exit_status status = child.wait();
  // Example: exit code 2 gives 2, and a child killed by signal 11 gives 128 + 11 = 139. A run that
  // was killed for its time always gives -2, whatever wait() reports.
  result.status = killed ? -2 : status.exited ? status.code : 128 + status.signal;
  return result;
}

// argv is the wrapper, then kxc, then args, so a wrapper such as unshare or setpriv runs kxc as
// its command. Example: wrapper {"unshare", "--pid"} and args {"status"} give unshare --pid KXC
// status.
run_result kxc(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
  std::vector<std::string> argv = std::move(wrapper);
  argv.push_back(KXC);
  argv.insert(argv.end(), args.begin(), args.end());
  return run(std::move(argv));
}

// Text for failure messages: the status, then both outputs under headings.
std::string describe(const run_result& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Counts newline characters, so a last line without a newline is not counted; is_one_line_error
// pairs this with its ends_with check.
std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A failure message as the tool promises it: one line on standard error, nothing on standard
// output.
::testing::AssertionResult is_one_line_error(const run_result& r) {
  // All four must hold: empty standard output, the "kxc: " prefix, exactly one newline, and that
  // newline at the very end. Example: "kxc: bad length '0'\n" passes, while the same text without
  // its newline fails.
  if (!r.out.empty() || !r.err.starts_with("kxc: ") || count_lines(r.err) != 1 ||
      !r.err.ends_with("\n")) {
    return ::testing::AssertionFailure() << "not a one-line error:\n" << describe(r);
  }
  return ::testing::AssertionSuccess();
}

// True only for a normal exit with code 0. A program that could not be started gives -1 and counts
// as not working.
bool command_works(std::vector<std::string> argv) { return run(std::move(argv)).status == 0; }

// Binary mode returns the bytes unchanged. A file that cannot be opened yields an empty string,
// because the iterators then meet at once.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- a minimal JSON checker -------------------------------------------------------------------

// Accepts exactly one JSON value (RFC 8259) and surrounding whitespace.
class json_checker {
 public:
  // value() reads one value. Trailing whitespace is then skipped, and the position must be at the
  // very end, which rejects a second value as in "{} {}".
  static bool is_valid(std::string_view text) {
    json_checker c(text);
    return c.value() && (c.skip_space(), c.pos_ == text.size());
  }

 private:
  explicit json_checker(std::string_view text) : text_(text) {}

  // Only JSON's four whitespace characters are skipped.
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\t' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Skips whitespace before matching, so object() and array() can look for structural characters
  // without skipping first.
  bool eat(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches the word exactly at the current position without skipping whitespace, which value()
  // has already done. substr stops at the end of the text, so a cut-off "tru" fails the
  // comparison.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }
  bool value() {
    // depth_ counts the value() calls in progress, so more than 100 nested values is refused. This
    // bounds the recursion on deeply nested input.
    if (++depth_ > 100) {
      return false;
    }
    skip_space();
    if (pos_ >= text_.size()) {
      return false;
    }
    bool ok = false;
    // The first character picks the kind of value. Anything else, including '-' and digits, goes
    // to number(), which rejects what it cannot read.
    switch (text_[pos_]) {
      case '{':
        ok = object();
        break;
      case '[':
        ok = array();
        break;
      case '"':
        ok = string();
        break;
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = number();
    }
    // Decremented on every path through the switch, so depth_ reflects only the nesting that is
    // still open.
    --depth_;
    return ok;
  }
  bool object() {
    // Steps over the '{' that value() has already seen.
    ++pos_;
    if (eat('}')) {
      return true;
    }
    do {
      // string() does not skip whitespace itself, so it is skipped here before each key.
      skip_space();
      if (!string() || !eat(':') || !value()) {
        return false;
      }
    } while (eat(','));
    // Example: for {"a":1,} the comma continues the loop, string() then meets '}' and fails, so
    // the whole object fails.
    return eat('}');
  }
  bool array() {
    // Steps over the '['. A trailing comma fails the same way as in object(), because value() then
    // meets ']'.
    ++pos_;
    if (eat(']')) {
      return true;
    }
    do {
      if (!value()) {
        return false;
      }
    } while (eat(','));
    return eat(']');
  }
  bool string() {
    // Reads from the opening quote to the closing one. Raw bytes below 0x20 are refused, since
    // JSON requires control characters to be escaped.
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      return false;
    }
    ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') {
        return true;
      }
      if (c < 0x20) {
        return false;
      }
      // A backslash must be followed either by u and four hex digits or by one of the eight
      // single-character escapes, so "\x" is refused.
      if (c == '\\') {
        if (pos_ >= text_.size()) {
          return false;
        }
        const char e = text_[pos_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_++]))) {
              return false;
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    // The text ended before a closing quote.
    return false;
  }
  // Consumes one or more ASCII digits and returns false when there is none.
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
    }
    return pos_ > start;
  }
  // Follows the JSON number grammar: an optional minus, then a single 0 or a run of digits, then
  // an optional fraction and exponent, each needing at least one digit. Example: "01" reads only
  // the 0 and returns true, and is_valid then fails because the 1 is left over.
  bool number() {
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
    }
    // A leading 0 is taken alone, so no further integer digits are read after it.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) {
        return false;
      }
    }
    // The exponent takes an optional sign, and digits() then demands at least one digit, so "1e"
    // and "1e+" fail.
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      return digits();
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

TEST(KxcJsonChecker, TellsValidFromBrokenJson) {
  struct example {
    std::string_view text;
    bool valid;
  };
  // Each broken case shows one rule: a trailing comma, a missing colon, a missing comma, a raw tab
  // in a string, an unknown escape, two values, a leading zero, and empty input.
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
    // Names the failing text in the failure output.
    SCOPED_TRACE(e.text);
    EXPECT_EQ(json_checker::is_valid(e.text), e.valid);
  }
}

// --- a target process -------------------------------------------------------------------------

struct region {
  // Start address and length in bytes, as the target reports them in its "region" lines.
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

std::uint8_t pattern_byte(std::size_t region_index, std::size_t i) {
  // The value compared with byte i of region number region_index in every read and dump check
  // below. Example: region 1 at offset 5 gives (1 * 31 + 5) % 251 = 36.
  return static_cast<std::uint8_t>((region_index * 31 + i) % 251);
}

// Lower-case hex without 0x and without padding; callers add either one where the output needs it.
std::string hex(std::uint64_t value) {
  std::ostringstream s;
  s << std::hex << value;
  return s.str();
}

struct target_options {
  bool game_name = true;    // run as .../soulframe.x64.exe
  bool with_log = true;     // hold .../EE.log open
  bool with_prefix = true;  // WINEPREFIX in the environment
  // Zero asks for no extra regions, and then no --regions option is passed at all.
  std::size_t regions = 0;
  // One MiB by default, passed only when regions is above zero.
  std::size_t region_size = 1 << 20;
  // Passes --zombie; the target then reports a pid in a "zombie" line.
  bool zombie = false;
  std::vector<std::string> argv0_and_extra;  // replaces argument 0 and adds arguments
  std::vector<std::string> wrapper;          // such as setpriv with its options
};

// A target process in a temporary directory of its own; ended and cleaned up on destruction.
class target_process {
 public:
  explicit target_process(const target_options& options) {
    char pattern[] = "/tmp/kxc-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    dir_ = ::mkdtemp(pattern);
    ::chmod(dir_.c_str(), 0755);  // a target of another user must reach its program
    // The space in the prefix's name checks that kxc prints such paths whole.
    prefix_ = (dir_ / "prefix with space").string();
    log_ = (dir_ / "EE.log").string();
    // The program is a symlink to TARGET under one of two names; the discovery tests look for
    // soulframe.x64.exe, and the other tests set game_name to false.
    const fs::path program = dir_ / (options.game_name ? "soulframe.x64.exe" : "plain_target");
    fs::create_symlink(TARGET, program);

    kx::client::child_options child;
    // The wrapper's words come first, so the wrapper is the program that actually starts and it
    // runs the target.
    child.argv = options.wrapper;
    child.argv.push_back(program.string());
    if (options.with_log) {
      child.argv.insert(child.argv.end(), {"--log", log_});
    }
    if (options.regions > 0) {
      child.argv.insert(child.argv.end(), {"--regions", std::to_string(options.regions),
                                           "--region-size", std::to_string(options.region_size)});
    }
    if (options.zombie) {
      child.argv.emplace_back("--zombie");
    }
    if (!options.argv0_and_extra.empty()) {
      // argv0_and_extra[0] replaces the program's own entry in argv, and the rest are appended
      // after the target's other options.
      child.argv.insert(child.argv.end(), options.argv0_and_extra.begin() + 1,
                        options.argv0_and_extra.end());
      // Without a wrapper the program runs under another argument 0; with one, the wrapper is
      // looked up in PATH and passes its arguments on as they are.
      if (options.wrapper.empty()) {
        child.program = program.string();
      }
      // wrapper.size() is the index of the program path, because the wrapper's words come before
      // it. Example: a five-word setpriv wrapper puts the program at index 5.
      child.argv[options.wrapper.size()] = options.argv0_and_extra.front();
    }
    // The environment is given as a list instead of the test's own: PATH, plus WINEPREFIX when
    // with_prefix is set.
    child.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (options.with_prefix) {
      child.environment->push_back("WINEPREFIX=" + prefix_);
    }
    process_ = std::make_unique<kx::tests::target_process>(std::move(child));
    // The reported values must be read here, before any test calls marker(), regions() or
    // zombie().
    read_announcements();
  }

  target_process(const target_process&) = delete;
  target_process& operator=(const target_process&) = delete;

  // The process is ended first. Then its directory, with the symlink and any files the tests
  // wrote, is removed, and any error from that removal is ignored.
  ~target_process() {
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ready() const { return process_->ready(); }
  // A string, because every use puts it into a command line or searches output text for it.
  std::string pid() const { return std::to_string(process_->pid()); }
  const fs::path& dir() const { return dir_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& log() const { return log_; }
  std::uint64_t marker() const { return marker_; }
  std::size_t marker_length() const { return marker_length_; }
  const std::vector<region>& regions() const { return regions_; }
  // "-1" when the target reported no zombie.
  std::string zombie() const { return std::to_string(zombie_); }

 private:
  void read_announcements() {
    // Each line starts with a word. "marker" is followed by a hex address and a decimal length,
    // "region" by a hex start and a decimal size, and "zombie" by a pid; any other line is
    // ignored.
    for (const std::string& line : process_->lines()) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "marker") {
        // std::dec is needed after the address because the hex flag stays set on the stream.
        words >> std::hex >> marker_ >> std::dec >> marker_length_;
      } else if (word == "region") {
        region r;
        words >> std::hex >> r.start >> std::dec >> r.size;
        regions_.push_back(r);
      } else if (word == "zombie") {
        words >> zombie_;
      }
    }
    // An ASSERT in a void helper only returns from this function, so the constructor still
    // finishes; each test checks ready() itself.
    ASSERT_TRUE(process_->ready()) << "the target did not start";
  }

  fs::path dir_;
  std::string prefix_;
  std::string log_;
  std::unique_ptr<kx::tests::target_process> process_;
  // Address of the marker text inside the target; stays 0 if no marker line was seen.
  std::uint64_t marker_ = 0;
  std::size_t marker_length_ = 0;
  std::vector<region> regions_;
  pid_t zombie_ = -1;
};

// The stable process state letter of `pid`, waiting briefly for it to become `wanted`.
char wait_for_state(const std::string& pid, char wanted) {
  // Reads /proc/PID/stat up to 500 times, 10 ms apart, about five seconds in all. It returns the
  // last state seen, or '?' when the file could not be read or was too short.
  char state = '?';
  for (int i = 0; i < 500 && state != wanted; ++i) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    // The process name inside the parentheses may hold spaces or ')', so the last ')' is used; the
    // state letter sits two characters after it, past one space. Example: "42 (a) b) S 1" gives
    // 'S'.
    const auto paren = stat.rfind(')');
    state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    if (state != wanted) {
      ::usleep(10'000);
    }
  }
  return state;
}

// The discovery requests end the conversation on a helper that does not serve them yet; such a
// helper makes the tests that need them skip instead of fail.
bool helper_serves_discovery() {
  // Starts a helper of its own on every call and asks it each discovery request about pid 1. Any
  // failure, including a helper that does not start, counts as no.
  auto h = kx::client::helper::start(HELPER);
  if (!h) {
    return false;
  }
  return h->find_processes().has_value() && h->get_wine_prefix(1).has_value() &&
         h->find_log_file(1).has_value();
}

// GTEST_SKIP returns from the enclosing function, so this macro has to be used directly in a test
// body.
#define REQUIRE_DISCOVERY()                                                       \
  if (!helper_serves_discovery()) {                                               \
    GTEST_SKIP() << "the helper does not serve FindProcesses, GetWinePrefix and " \
                    "FindLogFile yet";                                            \
  }

// The block of a text that starts at the line "process PID" and ends before the next blank line.
std::string status_block(const std::string& text, const std::string& pid) {
  // The search text includes the leading newline and the trailing space, so pid 12 does not match
  // "process 123". A block on the very first line of the text is not found.
  const auto start = text.find("\nprocess " + pid + " ");
  if (start == std::string::npos) {
    return {};
  }
  const auto end = text.find("\n\n", start + 1);
  // Runs from "process" to the block's last newline, including that newline. With no blank line
  // after the block, it runs to the end of the text.
  return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

// The two lines `kxc processes` prints for `pid`.
std::string process_entry(const std::string& text, const std::string& pid) {
  // An entry's first line starts with the pid and two spaces. The first entry has no newline
  // before it, so the start of the text is checked separately.
  const auto start = text.starts_with(pid + "  ") ? 0 : text.find("\n" + pid + "  ");
  if (start == std::string::npos) {
    return {};
  }
  const auto from = start == 0 ? 0 : start + 1;
  // Returns both lines with their newlines; the second line ends at the next newline after the
  // first one.
  const auto first_end = text.find('\n', from);
  const auto second_end = text.find('\n', first_end + 1);
  return text.substr(from, second_end - from + 1);
}

// --- command line -----------------------------------------------------------------------------

TEST(KxcArguments, BadCommandLinesGiveOneLineAndStatusTwo) {
  struct example {
    std::vector<std::string> args;
    std::string_view says;
  };
  // The cases cover a missing command, unknown words, too few or too many operands, malformed or
  // out-of-range numbers, and options given to a command they do not apply to. 4294967296 is one
  // past the largest 32-bit value.
  const example examples[] = {
      {{}, "no command given"},
      {{"bogus"}, "unknown command 'bogus'"},
      {{"regions"}, "'regions' needs PID"},
      {{"regions", "abc"}, "bad process id 'abc'"},
      {{"regions", "0"}, "bad process id '0'"},
      {{"regions", "4294967296"}, "bad process id '4294967296'"},
      {{"regions", "12", "13"}, "unexpected argument '13'"},
      {{"regions", "-5"}, "unknown option '-5'"},
      {{"read", "1", "0x10"}, "'read' needs PID ADDRESS LENGTH"},
      {{"read", "1", "zz", "4"}, "bad address 'zz'"},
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
  };
  for (const example& e : examples) {
    std::string line;
    // The arguments joined with spaces label each case in the failure output.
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

TEST(KxcArguments, EveryCommandHasHelp) {
  const std::string overview = kxc({"--help"}).out;
  for (const std::string command :
       {"status", "processes", "regions", "prefix", "log", "read", "dump", "doctor", "help"}) {
    SCOPED_TRACE(command);
    // The overview lists each command on a line indented by two spaces, with a space after the
    // name.
    EXPECT_TRUE(contains(overview, "\n  " + command + " "));
    const run_result r = kxc({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("usage: kxc " + command)) << r.out;
    EXPECT_EQ(r.err, "");
    // "help COMMAND" must print exactly the text that "COMMAND --help" prints.
    EXPECT_EQ(kxc({"help", command}).out, r.out);
  }
  // Help needs no helper: it works with one that does not exist.
  EXPECT_EQ(kxc({"--helper", "/nonexistent", "read", "-h"}).status, 0);
  const run_result version = kxc({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version output starts with the program's name.
  EXPECT_TRUE(version.out.starts_with("kxc ")) << version.out;
}

// --- the helper missing or misbehaving --------------------------------------------------------

class KxcBrokenHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kxc-helper-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A shell script standing in for the helper.
  std::string script(const std::string& name, const std::string& body) {
    // The script gets a sh shebang and owner-only permissions including execute, and then runs in
    // the helper's place.
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  fs::path dir_;
};

TEST_F(KxcBrokenHelper, EachFailureIsOneClearLineAndStatusThree) {
  struct example {
    std::string name;
    std::string helper;
    std::vector<std::string> args;
    std::string says;
  };
  // The file exists but has no execute bit, which kxc must report as permission denied.
  const std::string not_executable = (dir_ / "not-executable").string();
  std::ofstream(not_executable) << "data";
  // Each case runs kxc with --helper pointing at it. Every failure to start or talk to the helper
  // must give status 3 and a single line.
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
    // --helper comes before the command, as a global option.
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
  // regions 1 may fail for other reasons, but with the helper beside kxc it must neither give
  // status 3 nor say the helper cannot be found.
  const run_result beside = run({(dir_ / "kxc").string(), "regions", "1"});
  EXPECT_FALSE(contains(beside.err, "cannot find the helper")) << describe(beside);
  EXPECT_NE(beside.status, 3) << describe(beside);

  // Without the helper beside it, kxc fails with status 3 and points the user at --helper PATH.
  fs::remove(dir_ / "kx_linux_compat");
  const run_result alone = run({(dir_ / "kxc").string(), "status"});
  EXPECT_EQ(alone.status, 3);
  EXPECT_TRUE(is_one_line_error(alone));
  EXPECT_TRUE(contains(alone.err, "--helper PATH")) << alone.err;
}

TEST(KxcPackaging, InstalledProgramsFindEachOther) {
  // Skipped when the build directory is not writable.
  if (::access(KX_BUILD_DIR, W_OK) != 0) {
    GTEST_SKIP() << "cmake --install records what it installed in the build directory";
  }
  char pattern[] = "/tmp/kxc-install-XXXXXX";
  const fs::path prefix = ::mkdtemp(pattern);
  // The unique_ptr uses a captureless lambda as its deleter, so the install directory is removed
  // when the test ends, including after a failed ASSERT.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> cleanup(&prefix,
                                                                           [](const fs::path* p) {
                                                                             std::error_code ec;
                                                                             fs::remove_all(*p, ec);
                                                                           });
  // Installs the build into a fresh prefix, which must succeed.
  const run_result install = run({KX_CMAKE, "--install", KX_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << describe(install);
  EXPECT_TRUE(fs::exists(prefix / "bin" / "kx_linux_compat"));
  EXPECT_TRUE(fs::exists(prefix / "share" / "doc" / "kx-linux-compat" / "README.md"));
  // The installed kxc starts the installed helper, not the one in the build tree.
  const run_result status = run({(prefix / "bin" / "kxc").string(), "status"});
  EXPECT_EQ(status.status, 0) << describe(status);
  // The first line of status names the helper path in use, which must be the installed one.
  EXPECT_TRUE(status.out.starts_with("helper    " + (prefix / "bin" / "kx_linux_compat").string()))
      << status.out;
}

TEST(KxcClient, HelloTimeLimitEndsTheWaitForASilentProgram) {
  // cat waits for input and never greets; without a limit start() would wait for ever.
  kx::client::spawn_options options;
  // Two hundred milliseconds, small enough to keep the test short.
  options.hello_timeout = std::chrono::milliseconds(200);
  const auto before = std::chrono::steady_clock::now();
  const auto started = kx::client::helper::start("/bin/cat", options);
  ASSERT_FALSE(started.has_value());
  // A start that times out is reported as a bad Hello, with ETIMEDOUT as its error number.
  EXPECT_EQ(started.error().what, kx::client::client_error::kind::bad_hello);
  EXPECT_EQ(started.error().number, ETIMEDOUT);
  // Finishing well under five seconds shows that the limit, and not some longer wait, ended
  // start().
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The real helper greets well within the same limit.
  EXPECT_TRUE(kx::client::helper::start(HELPER, options).has_value());
}

TEST(KxcClient, AStopEndsDeliveryEvenWhenEveryRequestWasSent) {
  target_options options;
  options.game_name = false;
  const target_process target(options);
  ASSERT_TRUE(target.ready());
  // The helper takes the pid as an unsigned 32-bit number.
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  auto h = kx::client::helper::start(HELPER);
  ASSERT_TRUE(h.has_value());
  // All three fit in one window, so all are sent before the first reply is read.
  const std::vector<kx::client::read_request> requests = {
      {pid, target.marker(), 4}, {pid, target.marker() + 4, 4}, {pid, target.marker() + 8, 4}};
  // stop_at 0 stops at the first reply and 1 at the second. The callback returns false at that
  // index, so exactly stop_at + 1 replies are delivered.
  for (const std::size_t stop_at : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(stop_at);
    std::vector<std::size_t> delivered;
    const auto plain = h->read_memory_pipelined(
        requests,
        [&](std::size_t index, const kx::client::read_outcome&, std::span<const std::uint8_t>) {
          delivered.push_back(index);
          return index != stop_at;
        });
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(delivered.size(), stop_at + 1);
    delivered.clear();
    // The file variant gets an empty file_sink for each reply and follows the same stop rule.
    const auto to_files = h->read_memory_pipelined_to_files(
        requests,
        [](std::size_t, const kx::client::read_outcome&) { return kx::client::file_sink{}; },
        [&](std::size_t index, const kx::client::read_outcome&, int) {
          delivered.push_back(index);
          return index != stop_at;
        });
    ASSERT_TRUE(to_files.has_value());
    EXPECT_EQ(delivered.size(), stop_at + 1);
  }
  // The replies after the stop were read and dropped: the stream is still in step.
  const auto after = h->read_memory(pid, target.marker() + 4, 6);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(std::string(after->data.begin(), after->data.end()), "target");
}

TEST(KxcClient, RepliesSplicedIntoFilesArriveWholeAndInStep) {
  target_options options;
  options.game_name = false;
  options.regions = 1;
  // Nine MiB in one region, read as pieces of 4, 4 and 1 MiB.
  options.region_size = std::size_t{9} << 20;
  const target_process target(options);
  ASSERT_TRUE(target.ready());
  const region r = target.regions().at(0);
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));

  struct sink_case {
    std::string name;
    int open_flags;  // -1: no file, the bytes are dropped
    bool in_order;   // the pieces in file order, else the second piece first
    // The error that each successful piece's write is expected to report to the delivery callback;
    // 0 means the write worked.
    int expected_error;
  };
  const sink_case cases[] = {
      {"plain file, spliced", O_WRONLY | O_CREAT | O_TRUNC, false, 0},
      // splice refuses files opened for appending, so the bytes are copied instead; such a file
      // is written at its end, so only pieces in file order land right.
      {"append-only file, copied", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, true, 0},
      {"read-only descriptor, write fails", O_RDONLY | O_CREAT, false, EBADF},
      {"no file", -1, false, 0},
  };
  for (const sink_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = kx::client::helper::start(HELPER);
    ASSERT_TRUE(h.has_value());
    const fs::path path = target.dir() / "spliced.bin";
    // Removed first so each case starts without a file; the read-only case then creates it empty.
    fs::remove(path);
    kx::base::unique_fd file(
        c.open_flags < 0 ? -1 : ::open(path.c_str(), c.open_flags | O_CLOEXEC, 0600));
    const int fd = file.get();
    // Three pieces of the region, then one that fails.
    const std::uint64_t first = c.in_order ? 0 : 4 << 20;
    const std::vector<kx::client::read_request> requests = {
        {pid, r.start + first, 4 << 20},
        {pid, r.start + (4 << 20) - first, 4 << 20},
        {pid, r.start + (8 << 20), 1 << 20},
        {pid, r.start - 4096, 16},
    };
    std::vector<std::pair<std::size_t, int>> written;
    std::optional<std::uint32_t> failure;
    const auto done = h->read_memory_pipelined_to_files(
        requests,
        [&](std::size_t index, const kx::client::read_outcome&) {
          // Each piece goes to the file at its own offset within the region, so the file mirrors
          // the region in any order.
          return kx::client::file_sink{fd, requests[index].address - r.start};
        },
        [&](std::size_t index, const kx::client::read_outcome& outcome, int error) {
          if (!outcome.ok()) {
            // Failed replies record their error number instead of a write result.
            failure = outcome.error_number;
          } else {
            written.emplace_back(outcome.count, error);
          }
          // Always true for these indexes, so delivery never stops early here.
          return index < requests.size();
        },
        2);
    ASSERT_TRUE(done.has_value()) << kx::client::describe(done.error());
    ASSERT_EQ(written.size(), 3U);
    // The first piece is 4 MiB whichever address it had, and the third is the 1 MiB tail.
    EXPECT_EQ(written[0], std::make_pair(std::size_t{4 << 20}, c.expected_error));
    EXPECT_EQ(written[2], std::make_pair(std::size_t{1 << 20}, c.expected_error));
    EXPECT_EQ(failure, std::optional<std::uint32_t>(EFAULT));
    file.reset();
    // The content is compared with the whole region only when a file was given and its writes
    // worked.
    if (c.expected_error == 0 && fd >= 0) {
      const std::string bytes = read_file(path);
      ASSERT_EQ(bytes.size(), r.size);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        wrong += static_cast<std::uint8_t>(bytes[i]) != pattern_byte(0, i) ? 1U : 0U;
      }
      EXPECT_EQ(wrong, 0U);
    }
    // Every byte of every reply was consumed: the next request gets its own reply.
    const auto after = h->read_memory(pid, target.marker(), 4);
    ASSERT_TRUE(after.has_value());
    // Four bytes at the marker read "kxc-", the marker's first four characters.
    EXPECT_EQ(std::string(after->data.begin(), after->data.end()), "kxc-");
  }
}

// --- memory commands --------------------------------------------------------------------------

TEST(KxcMemory, RegionsListsTheTargetsRegionsAsTextAndJson) {
  target_options options;
  options.game_name = false;
  options.regions = 3;
  options.region_size = 1 << 20;
  const target_process target(options);
  ASSERT_TRUE(target.ready());

  // The default text form.
  const run_result text = kxc({"regions", target.pid()});
  ASSERT_EQ(text.status, 0) << describe(text);
  for (const region& r : target.regions()) {
    // A text line starts with the start address after 0x, padded to twelve hex digits, followed by
    // four spaces. Example: start 0x7f00 prints as 0x000000007f00.
    EXPECT_TRUE(contains(text.out,
                         "0x" + std::string(12 - hex(r.start).size(), '0') + hex(r.start) + "    "))
        << "no line for region " << hex(r.start) << "\n"
        << text.out;
  }
  // One MiB regions show their size as "1.0 MiB" at the end of a line.
  EXPECT_TRUE(contains(text.out, "1.0 MiB\n"));

  // --large is accepted together with --json and is echoed as include_large.
  const run_result json = kxc({"regions", target.pid(), "--json", "--large"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"include_large\":true"));
  for (const region& r : target.regions()) {
    // Start and size appear as plain decimal numbers in the JSON.
    EXPECT_TRUE(contains(json.out, "{\"start\":" + std::to_string(r.start) +
                                       ",\"size\":" + std::to_string(r.size) + "}"))
        << json.out;
  }
}

TEST(KxcMemory, RegionsOfAMissingProcessFailWithTheReason) {
  // Process ids above the kernel's pid_max never exist.
  const run_result r = kxc({"regions", "4194305"});
  // A missing process gives status 1, with the error name ENOENT in the one line.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(is_one_line_error(r));
  EXPECT_TRUE(contains(r.err, "ENOENT")) << r.err;
}

TEST(KxcMemory, ReadShowsAHexDumpAndWritesRawBytes) {
  target_options options;
  options.game_name = false;
  const target_process target(options);
  ASSERT_TRUE(target.ready());
  // The address is given with 0x for the hex dump, and later without it.
  const std::string address = "0x" + hex(target.marker());

  const run_result dump = kxc({"read", target.pid(), address, "48"});
  ASSERT_EQ(dump.status, 0) << describe(dump);
  // Three lines of 16 bytes, each starting with its address.
  EXPECT_EQ(count_lines(dump.out), 3U) << dump.out;
  // The first line is the address padded to 16 hex digits, two spaces, the 16 bytes in two groups
  // of eight, and then the printable text between bars.
  EXPECT_TRUE(dump.out.starts_with(std::string(16 - hex(target.marker()).size(), '0') +
                                   hex(target.marker()) +
                                   "  6b 78 63 2d 74 61 72 67  65 74 2d "
                                   "6d 61 72 6b 65  |kxc-target-marke|"))
      << dump.out;
  // The second line shows the marker's next sixteen characters.
  EXPECT_TRUE(contains(dump.out, "|r-0123456789abcd|")) << dump.out;

  const fs::path file = target.dir() / "marker.bin";
  // The address is given here without 0x, which kxc also accepts. With -o, the raw bytes go to the
  // file and nothing is printed.
  const run_result raw = kxc({"read", target.pid(), hex(target.marker()),
                              std::to_string(target.marker_length()), "-o", file.string()});
  ASSERT_EQ(raw.status, 0) << describe(raw);
  EXPECT_EQ(raw.out, "");
  EXPECT_EQ(read_file(file), "kxc-target-marker-0123456789abcdef");

  // "-o -" sends the raw bytes to standard output instead of a file.
  const run_result to_stdout =
      kxc({"read", target.pid(), address, std::to_string(target.marker_length()), "-o", "-"});
  EXPECT_EQ(to_stdout.out, "kxc-target-marker-0123456789abcdef");
}

TEST(KxcMemory, ReadsLongerThanOneRequestArriveWhole) {
  target_options options;
  options.game_name = false;
  options.regions = 1;
  options.region_size = std::size_t{9} << 20;  // three requests: 4 MiB, 4 MiB, 1 MiB
  const target_process target(options);
  ASSERT_TRUE(target.ready());
  const region r = target.regions().at(0);
  const fs::path file = target.dir() / "long.bin";
  // Starting 3 bytes in keeps the pieces off the region's own boundaries; byte i of the file is
  // then region byte i + 3.
  const run_result result = kxc(
      {"read", target.pid(), hex(r.start + 3), std::to_string(r.size - 3), "-o", file.string()});
  ASSERT_EQ(result.status, 0) << describe(result);
  const std::string bytes = read_file(file);
  ASSERT_EQ(bytes.size(), r.size - 3);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    wrong += static_cast<std::uint8_t>(bytes[i]) != pattern_byte(0, i + 3) ? 1U : 0U;
  }
  EXPECT_EQ(wrong, 0U);
}

TEST(KxcMemory, ReadsThatFailOrStopEarlySaySoWithStatusOne) {
  target_options options;
  options.game_name = false;
  options.regions = 1;
  options.region_size = 64 * 1024;
  const target_process target(options);
  ASSERT_TRUE(target.ready());
  const region r = target.regions().at(0);

  // A page of no access follows each region: the read stops at its end.
  const run_result partial = kxc({"read", target.pid(), hex(r.start + r.size - 16), "32"});
  // A short read gives status 1. The 16 bytes that came are shown as one dump line, and a one-line
  // notice goes to standard error.
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(count_lines(partial.out), 1U) << partial.out;
  EXPECT_TRUE(contains(partial.err, "only 16 of 32 bytes")) << partial.err;
  EXPECT_EQ(count_lines(partial.err), 1U);

  // A read past the first request stops where the readable memory ends, keeping what came.
  const fs::path file = target.dir() / "partial.bin";
  // Asks for 5 MiB past the region's end; the file must still receive the whole region.
  const run_result long_partial =
      kxc({"read", target.pid(), hex(r.start), std::to_string(r.size + (std::size_t{5} << 20)),
           "-o", file.string()});
  EXPECT_EQ(long_partial.status, 1);
  EXPECT_EQ(read_file(file).size(), r.size);

  // The read just below the region must fail with EFAULT as a one-line error.
  const run_result unmapped = kxc({"read", target.pid(), hex(r.start - 4096), "8"});
  EXPECT_EQ(unmapped.status, 1);
  EXPECT_TRUE(is_one_line_error(unmapped));
  EXPECT_TRUE(contains(unmapped.err, "EFAULT")) << unmapped.err;

  // The same out-of-range pid gives ESRCH here, where the regions command reported ENOENT.
  const run_result no_process = kxc({"read", "4194305", "0x1000", "8"});
  EXPECT_EQ(no_process.status, 1);
  EXPECT_TRUE(contains(no_process.err, "ESRCH")) << no_process.err;
}

TEST(KxcMemory, DumpWritesEveryListedRegionAndAnIndex) {
  target_options options;
  options.game_name = false;
  options.regions = 4;
  options.region_size = std::size_t{6} << 20;  // two requests each
  const target_process target(options);
  ASSERT_TRUE(target.ready());
  const fs::path out = target.dir() / "dump";  // made by kxc

  // The output directory does not exist yet.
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
    // Each region's file is named after its start and end, in 16-digit hex, with .bin. Example:
    // start 0x1000 and size 0x2000 give 0000000000001000-0000000000003000.bin.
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
  // Counts every .bin file in the directory, not only the four regions checked above.
  for (const auto& entry : fs::directory_iterator(out)) {
    files += entry.path().extension() == ".bin" ? 1U : 0U;
  }
  // The index must have one more line than there are .bin files.
  EXPECT_EQ(count_lines(index), files + 1);
  EXPECT_TRUE(contains(
      r.out, "dumped " + std::to_string(files) + " of " + std::to_string(files) + " regions"))
      << r.out;
  // No region may be marked as read short.
  EXPECT_FALSE(contains(index, "short read")) << index;

  // A file where the directory should be.
  const run_result bad = kxc({"dump", target.pid(), (out / "index.tsv").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(is_one_line_error(bad));
}

TEST(KxcMemory, DumpShowsProgressOnlyOnATerminal) {
  target_options options;
  options.game_name = false;
  options.regions = 2;
  options.region_size = std::size_t{8} << 20;
  const target_process target(options);
  ASSERT_TRUE(target.ready());
  // The second argument, true, puts kxc's standard error on a pseudo-terminal.
  const run_result r = run({KXC, "dump", target.pid(), (target.dir() / "dump").string()}, true);
  ASSERT_EQ(r.status, 0) << describe(r);
  // The bar is redrawn in place and cleared at the end; the summary goes to standard output.
  EXPECT_TRUE(contains(r.err, "\r[")) << r.err;
  EXPECT_TRUE(contains(r.err, "%  ")) << r.err;
  // "\r[" starts each redraw of the bar. The final "\r\033[K" returns to the start of the line and
  // erases it.
  EXPECT_TRUE(r.err.ends_with("\r\033[K")) << r.err;
  EXPECT_TRUE(r.out.starts_with("dumped ")) << r.out;
}

// --- discovery commands -----------------------------------------------------------------------

TEST(KxcDiscovery, PrefixAndLogOfAGameProcess) {
  REQUIRE_DISCOVERY();
  // Default options: the game's name, the log held open and WINEPREFIX set.
  const target_process game(target_options{});
  ASSERT_TRUE(game.ready());
  const run_result prefix = kxc({"prefix", game.pid()});
  EXPECT_EQ(prefix.status, 0) << describe(prefix);
  // The prefix contains a space and must still be printed whole on one line.
  EXPECT_EQ(prefix.out, game.prefix() + "\n");
  const run_result log = kxc({"log", game.pid()});
  EXPECT_EQ(log.status, 0) << describe(log);
  EXPECT_EQ(log.out, game.log() + "\n");

  const run_result json = kxc({"prefix", game.pid(), "--json"});
  // The JSON form must match exactly, with the pid as a number and the prefix as a string.
  EXPECT_EQ(json.out, "{\"pid\":" + game.pid() + ",\"prefix\":\"" + game.prefix() + "\"}\n");
}

TEST(KxcDiscovery, MissingPrefixAndLogAreStatusOneOrNull) {
  REQUIRE_DISCOVERY();
  target_options options;
  options.with_log = false;
  options.with_prefix = false;
  const target_process plain(options);
  ASSERT_TRUE(plain.ready());
  for (const std::string command : {"prefix", "log"}) {
    SCOPED_TRACE(command);
    // The target has neither a log nor a prefix, so the text form must fail with status 1.
    const run_result text = kxc({command, plain.pid()});
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(is_one_line_error(text));
    const run_result json = kxc({command, plain.pid(), "--json"});
    EXPECT_EQ(json.status, 0);
    // With --json a missing value becomes null, and the command succeeds.
    EXPECT_EQ(json.out, "{\"pid\":" + plain.pid() + ",\"" + command + "\":null}\n");
  }
}

TEST(KxcDiscovery, ProcessesAreFoundAndLabelled) {
  REQUIRE_DISCOVERY();
  target_options game_options;
  game_options.zombie = true;
  const target_process game(game_options);
  ASSERT_TRUE(game.ready());
  // The zombie must have reached state Z before the listing, or its label would not show.
  ASSERT_EQ(wait_for_state(game.zombie(), 'Z'), 'Z');
  target_options launcher_options;
  launcher_options.game_name = false;
  launcher_options.with_log = false;
  // The launcher runs under a Windows-style argument 0 and names the game only in a later
  // argument; it holds no log.
  launcher_options.argv0_and_extra = {"C:\\windows\\system32\\cmd.exe", "/c",
                                      "Z:\\games\\SoulFrame.x64.exe"};
  const target_process launcher(launcher_options);
  ASSERT_TRUE(launcher.ready());

  const run_result text = kxc({"processes"});
  ASSERT_EQ(text.status, 0) << describe(text);
  const std::string game_entry = process_entry(text.out, game.pid());
  EXPECT_TRUE(contains(game_entry, "soulframe.x64.exe --log")) << text.out;
  EXPECT_TRUE(contains(game_entry, "matched by command line")) << game_entry;
  EXPECT_TRUE(contains(game_entry, "holds the log")) << game_entry;
  // The game's own entry must not carry the zombie label, which belongs to its child.
  EXPECT_FALSE(contains(game_entry, "zombie (")) << game_entry;
  // The unreaped child keeps only its process name.
  const std::string zombie_entry = process_entry(text.out, game.zombie());
  EXPECT_TRUE(contains(zombie_entry, "zombie (exited, not yet reaped)")) << text.out;
  EXPECT_TRUE(contains(zombie_entry, "matched by process name")) << zombie_entry;
  // Only the process name is left, shown in brackets and cut to 15 characters as the kernel stores
  // it.
  EXPECT_TRUE(contains(zombie_entry, "[soulframe.x64.e]")) << zombie_entry;
  const std::string launcher_entry = process_entry(text.out, launcher.pid());
  EXPECT_TRUE(contains(launcher_entry, "launcher")) << text.out;
  EXPECT_FALSE(contains(launcher_entry, "holds the log")) << launcher_entry;
  EXPECT_TRUE(contains(text.out, " processes examined\n"));

  const run_result json = kxc({"processes", "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "{\"pid\":" + game.pid() + ",\"state\":")) << json.out;
  // In the JSON form, the zombie child is labelled as matched by name and as a zombie.
  EXPECT_TRUE(contains(json.out, "\"labels\":[\"by_comm\",\"zombie\"]")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"log\":\"" + game.log() + "\"")) << json.out;
}

TEST(KxcDiscovery, StatusShowsEachGameWithPrefixLogRegionsAndARead) {
  REQUIRE_DISCOVERY();
  target_options options;
  options.regions = 2;
  const target_process game(options);
  ASSERT_TRUE(game.ready());

  const run_result text = kxc({"status"});
  ASSERT_EQ(text.status, 0) << describe(text);
  EXPECT_TRUE(text.out.starts_with("helper    ")) << text.out;
  EXPECT_TRUE(contains(text.out, "protocol version 2\n"));
  // The block for the game runs from its "process" line to the next blank line.
  const std::string block = status_block(text.out, game.pid());
  ASSERT_FALSE(block.empty()) << text.out;
  EXPECT_TRUE(contains(block, "  prefix  " + game.prefix() + "\n")) << block;
  EXPECT_TRUE(contains(block, "  log     " + game.log() + "\n")) << block;
  EXPECT_TRUE(contains(block, "matched by command line, holds the log")) << block;
  // Each game gets a test read of 8 bytes, which must report ok.
  EXPECT_TRUE(contains(block, "  read    8 bytes at 0x")) << block;
  EXPECT_TRUE(contains(block, ": ok\n")) << block;
  EXPECT_FALSE(contains(text.out, "no game process is running"));

  const run_result json = kxc({"status", "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"pid\":" + game.pid() + ",")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"prefix\":\"" + game.prefix() + "\"")) << json.out;
  // The self-check is null when a game was found.
  EXPECT_TRUE(contains(json.out, "\"self_check\":null")) << json.out;
}

TEST(KxcDiscovery, StatusWithoutAGameStillShowsTheHelperWorking) {
  REQUIRE_DISCOVERY();
  // A pid namespace of its own is the only place where no test elsewhere runs a game.
  if (!command_works({"unshare", "--pid", "--fork", "--mount-proc", "true"})) {
    GTEST_SKIP() << "cannot make a pid namespace here";
  }
  const std::vector<std::string> alone = {"unshare", "--pid", "--fork", "--mount-proc"};
  // kxc runs inside the new namespace with /proc mounted for it, so only processes started inside
  // it are listed.
  const run_result text = kxc({"status"}, alone);
  ASSERT_EQ(text.status, 0) << describe(text);
  EXPECT_TRUE(contains(text.out, "search    no game process is running (")) << text.out;
  EXPECT_TRUE(contains(text.out, "The helper works: a check on its own process")) << text.out;
  EXPECT_TRUE(contains(text.out, "  read    8 bytes at 0x")) << text.out;

  const run_result json = kxc({"status", "--json"}, alone);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out;
  // With no game, the JSON holds an empty games list and a self-check instead.
  EXPECT_TRUE(contains(json.out, "\"games\":[],\"self_check\":{\"pid\":")) << json.out;
}

// --- doctor -----------------------------------------------------------------------------------

TEST(KxcDoctor, ATargetThatCanBeReadPasses) {
  REQUIRE_DISCOVERY();
  target_options options;
  options.game_name = false;
  const target_process target(options);
  ASSERT_TRUE(target.ready());
  // doctor with a pid checks reading that one process.
  const run_result r = kxc({"doctor", target.pid()});
  EXPECT_TRUE(contains(r.out, "[ok  ] process " + target.pid() + ": a test read of 8 bytes"))
      << describe(r);
  EXPECT_TRUE(contains(r.out, "ptrace_scope")) << r.out;
  // Only when running as root must the result be clean; otherwise just the read line and the
  // ptrace_scope check are required.
  if (::getuid() == 0) {
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "no problem found")) << r.out;
  }
}

TEST(KxcDoctor, AHelperWithoutTheCapabilityIsExplained) {
  REQUIRE_DISCOVERY();
  if (::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is not installed";
  }
  // setpriv drops CAP_SYS_PTRACE from the inheritable and bounding sets, and "--" ends its own
  // options before the program and its arguments.
  const std::vector<std::string> without = {"setpriv", "--inh-caps=-sys_ptrace",
                                            "--bounding-set=-sys_ptrace", "--"};
  std::vector<std::string> probe = without;
  probe.emplace_back("true");
  // Probes with true first, and skips where the capability cannot be dropped.
  if (!command_works(probe)) {
    GTEST_SKIP() << "cannot drop CAP_SYS_PTRACE from the bounding set here";
  }
  // doctor without a pid still checks the helper's capability.
  const run_result r = kxc({"doctor"}, without);
  EXPECT_TRUE(contains(r.out, "[warn] it lacks CAP_SYS_PTRACE")) << describe(r);
  EXPECT_TRUE(contains(r.out, "fix: sudo setcap cap_sys_ptrace+ep")) << r.out;
  if (::getuid() == 0) {
    // Only root could drop it from the bounding set; doctor calls that a failure, since no
    // file capability can help then.
    EXPECT_TRUE(contains(r.out, "not in this session's bounding set")) << r.out;
    // As root, the missing capability makes doctor fail with status 1.
    EXPECT_EQ(r.status, 1);
  }
}

TEST(KxcDoctor, AGameOfAnotherUserIsExplained) {
  REQUIRE_DISCOVERY();
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  // Runs the command as uid and gid 65534 with no supplementary groups.
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--"};
  // A build tree under a private home directory is out of nobody's reach.
  for (const std::string& program : {KXC, TARGET}) {
    std::vector<std::string> probe = as_nobody;
    probe.insert(probe.end(), {program, "--version"});
    // Skips when either program cannot be run as that user.
    if (!command_works(probe)) {
      GTEST_SKIP() << "uid 65534 cannot run " << program;
    }
  }
  // The game is root's; kxc and its helper run as nobody.
  const target_process game(target_options{});
  ASSERT_TRUE(game.ready());
  const run_result r = kxc({"doctor", game.pid()}, as_nobody);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, "[FAIL] process " + game.pid())) << r.out;
  // doctor must name both uids: the game's owner and the user running kxc.
  EXPECT_TRUE(contains(r.out, "belongs to uid 0, not to you (uid 65534)")) << r.out;
  EXPECT_TRUE(contains(r.out, "fix: run the host application as the user who runs the game"))
      << r.out;

  // And from root's side the nobody-owned game is labelled.
  target_options theirs;
  theirs.with_log = false;
  // The wrapper makes the target itself run as uid 65534, so root's kxc sees another user's
  // process.
  theirs.wrapper = as_nobody;
  const target_process other(theirs);
  ASSERT_TRUE(other.ready());
  const run_result processes = kxc({"processes"});
  // The processes listing must label that entry with the other user's uid.
  EXPECT_TRUE(contains(process_entry(processes.out, other.pid()), "another user's (uid 65534)"))
      << processes.out;
}

}  // namespace
