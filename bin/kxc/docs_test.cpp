/*
 * Tests the completion script and the manual page generated from the real templates in the source
 * tree. The completion test sources the script in bash through a driver that stubs
 * bash-completion's helpers, splits a line into words and calls _kxc, then compares COMPREPLY with
 * the expected words. The manual test looks for exact entries, and the last test checks that a
 * template lacking its markers is refused.
 */
#include "bin/kxc/docs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "procfs/test_proc_tree.h"

namespace kx::kxc {
namespace {

std::string source_file(const std::string& relative) {
  // An unreadable file gives an empty string, which then fails the marker check with a message.
  std::ifstream in(std::string(KX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the completion offers for the words of a command line, the last one being completed, as
// bash runs it; files, directories and the game's pids stand in as FILES, DIRECTORIES and 4242.
std::string complete(const std::string& script, const std::string& line) {
  // The tree serves only as a temporary directory holding the script and the driver.
  procfs::test_proc_tree dir;
  dir.write("kxc", script);
  // _filedir answers FILES or DIRECTORIES, and _kxc_game_pids is defined after sourcing so it
  // replaces the script's own. `read -ra` splits on whitespace, so a line ending in a space gets
  // an empty word, as bash has when completing a new word.
  const std::string driver = R"sh(
_init_completion() {
  words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD
  cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD - 1]}
}
_filedir() { if [[ $1 == -d ]]; then COMPREPLY=(DIRECTORIES); else COMPREPLY=(FILES); fi; }
complete() { :; }
source "$1"
_kxc_game_pids() { echo 4242; }
read -ra COMP_WORDS <<< "$2"
[[ $2 == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_kxc
echo "${COMPREPLY[*]}"
)sh";
  dir.write("driver", driver);
  // The line is wrapped in single quotes, so test lines must contain none.
  const std::string command =
      "bash '" + dir.root() + "/driver' '" + dir.root() + "/kxc' '" + line + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  // Drops echo's line break so the result compares with the expected words.
  if (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

TEST(KxcDocs, CompletionFollowsTheDeclarations) {
  const auto script = completion_script(source_file("completion/kxc.bash.in"));
  ASSERT_TRUE(script.has_value()) << script.error().message;
  // Any "%%" left means a marker was not replaced.
  EXPECT_EQ(script->find("%%"), std::string::npos);
  struct example {
    std::string line;
    std::string offered;
  };
  // Each entry pairs a typed line with the words offered for its last word; "" means nothing is
  // offered.
  const example examples[] = {
      {"kxc re", "regions read"},
      {"kxc ", "status processes regions modules prefix log read watch dump scan doctor help"},
      {"kxc help d", "dump doctor"},
      {"kxc help dump ", ""},
      {"kxc regions ", "4242"},
      {"kxc regions 4242 ", ""},
      {"kxc dump 4242 ", "DIRECTORIES"},
      {"kxc doctor 1 2 ", "4242"},
      {"kxc read 4242 -o ", "FILES"},
      {"kxc read 4242 --output ", "FILES"},
      {"kxc --helper ", "FILES"},
      {"kxc scan 1 --max ", ""},
      {"kxc scan --max 3 ", "4242"},  // --max took its value, so the pid is the first operand
      {"kxc scan 1 --u", "--utf16"},
      {"kxc read 1 -", "--helper --trace --help --version -o --output"},
      // bash's words for --helper=PATH and --interval=20: the "=" is a word of its own.
      {"kxc --helper = /opt/kx regions ", "4242"},
      {"kxc watch --interval = 20 ", "4242"},
      {"kxc watch 1 x --type ", "u8 u16 u32 i32 u64 i64 f32 f64 ptr bytes:"},
      {"kxc status --j", "--json"},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.line);
    EXPECT_EQ(complete(*script, e.line), e.offered);
  }
}

TEST(KxcDocs, ManualListsEveryCommandAsItIsDeclared) {
  const auto page = manual_page(source_file("docs/man/kxc.1.scd"));
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->find("%%"), std::string::npos);
  for (const std::string_view entry : {
           "\n*status*\n\tThe helper, each game process found",
           "\n*regions* _PID_ [_ADDRESS_] [*--large*]\n\tThe memory regions",
           "\n*read* _PID_ _ADDRESS_ _LENGTH_ [*-o* _FILE_]\n\t",
           "\n*scan* _PID_ _PATTERN_ [*--text* | *--utf16*] [*--max* _N_] [*--module* _NAME_] "
           "[*--from* _ADDRESS_] [*--length* _LENGTH_] [*--large*]\n\t",
           "\n*doctor* [_PID_...]\n\tWhy reads may fail",
           "\n*help* [_COMMAND_]\n\tThe overview, or the help of _COMMAND_.\n",
           "\n*--json*\n\tOutput for scripts (status, processes, regions, modules, prefix, log, "
           "watch, scan).\n",
       }) {
    EXPECT_NE(page->find(entry), std::string::npos) << entry;
  }
}

TEST(KxcDocs, ATemplateWithoutItsMarkersIsRefused) {
  const auto script = completion_script("no markers here");
  ASSERT_FALSE(script.has_value());
  EXPECT_EQ(script.error().message, "the template lacks %%GENERATED%%");
  // The manual template has only its own markers, so this text lacking them must fail too.
  EXPECT_FALSE(manual_page("# COMMANDS\n").has_value());
}

}  // namespace
}  // namespace kx::kxc
