#pragma once

// A command of kxc, declared in a file of its own after rr's Command: its name, what the overview
// and its help say of it, its options and operands, how it parses them and how it runs. Adding a
// command is that file and one line in command_list.h; the parsing of the command line, the
// help, the manual page's list of commands and the shell completion all come from the
// declarations.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "bin/kxc/session.h"
#include "client/kx_client.h"

namespace kx::kxc {

// What the shell completes an operand, or the value of an option, with.
enum class completion { none, file, directory, game_pid, command };

struct option_spec {
  std::string_view name{};        // "--large", "-o"
  std::string_view alias{};       // a second spelling, "--output"; empty when there is none
  std::string_view value_name{};  // "FILE" for an option that takes a value; empty for a switch
  // The values it takes when they are a fixed list, for the completion: "u8 u16 ...".
  std::string_view value_words{};
  completion value_completion = completion::none;
  // Shown with the option before it, in one pair of brackets: "[--text | --utf16]".
  bool alternative = false;
  // Set for an option that several commands take alike: it is described once, under the options
  // of the overview and of the manual page, with the commands that take it, and the manual's
  // list of commands leaves it out.
  std::string_view description{};
};

struct operand_spec {
  std::string_view name{};  // "PID"
  completion completes = completion::none;
  bool optional = false;  // may be left out, and so may every operand after it
  bool repeats = false;   // the last operand only: any number more of it
};

// Options and operands that several commands take, declared once.
inline constexpr option_spec JSON_OPTION = {.name = "--json", .description = "output for scripts"};
inline constexpr option_spec LARGE_OPTION = {.name = "--large"};
inline constexpr operand_spec PID_OPERAND = {.name = "PID", .completes = completion::game_pid};
// An address expression (bin/kxc/address_operand.h parses it).
inline constexpr operand_spec ADDRESS_OPERAND = {.name = "ADDRESS"};

// What the command line gave a command: its operands, in order, and its options by name (an
// alias given is stored under the option's name). The generic parser has checked both against
// the command's declarations.
struct command_line {
  std::vector<std::string_view> operands;
  std::vector<std::pair<std::string_view, std::string_view>> options;  // name, value or ""

  // Whether the option was given.
  bool has(std::string_view option) const;
  // The value the option was last given; nullopt when it was not.
  std::optional<std::string_view> value(std::string_view option) const;
};

// A fault in a command's operands or options: what is wrong, without "kxc: " and without the
// pointer to the help, which the parser adds.
struct operand_error {
  std::string message;
  bool see_overview = false;  // point at 'kxc --help' rather than at the command's help
};

// What a command runs with. What it prints goes to `out`; messages about failures go to
// standard error.
struct command_context {
  output& out;
  const helper_location& location;
  bool trace = false;  // --trace: the conversation on standard error
  // The /proc tree that kxc reads itself, to explain the helper's answers.
  std::string_view proc_root;
  // The helper, started for commands that declare helper_use::requests or back_to_back.
  client::helper* helper = nullptr;
};

// A command whose operands and options have been parsed, ready to run.
class parsed_command {
 public:
  parsed_command() = default;
  parsed_command(const parsed_command&) = delete;
  parsed_command& operator=(const parsed_command&) = delete;
  virtual ~parsed_command() = default;

  // Runs the command; kxc's exit status.
  virtual int run(command_context& context) = 0;
};

using parse_result = base::result<std::unique_ptr<parsed_command>, operand_error>;

// How a command uses the helper.
enum class helper_use {
  none,          // not at all, or it starts one itself (doctor)
  requests,      // kxc starts it for the command
  back_to_back,  // the same, for requests made back to back for as long as the command runs
};

// The texts of a command_spec may start with a line break, so that a raw string literal starts
// its text on a line of its own; that first line break is not part of the text.
struct command_spec {
  std::string_view name{};
  std::string_view synopsis{};  // what follows the name in the overview's list: "PID [--large]"
  std::string_view summary{};   // the overview's words for it
  // Its help after the usage line, which comes from the operands and options.
  std::string_view description{};
  std::string_view manual{};  // its paragraph in the manual page, in scdoc
  std::span<const option_spec> options{};
  std::span<const operand_spec> operands{};
  helper_use helper = helper_use::requests;
  // Parses the operands and options, already checked against the lists above, into a command
  // ready to run. It is the place for operands of the command's own kind (a pattern, an address
  // or an expression of one).
  parse_result (*parse)(const command_line&) = nullptr;
};

// The `parse` of a command_spec from the command's own two steps: `Parse` makes its arguments,
// of a type of its own, and `Run` runs with them.
template <typename Args, base::result<Args, operand_error> (*Parse)(const command_line&),
          int (*Run)(command_context&, const Args&)>
parse_result parse_into(const command_line& line) {
  class bound final : public parsed_command {
   public:
    explicit bound(Args args) : args_(std::move(args)) {}
    int run(command_context& context) override { return Run(context, args_); }

   private:
    Args args_;
  };
  auto args = Parse(line);
  if (!args) {
    return std::move(args).error();
  }
  return std::unique_ptr<parsed_command>(std::make_unique<bound>(*std::move(args)));
}

// `text` without the line break it starts with, if it does.
std::string_view text_of(std::string_view text);

// A process id operand, as parse_pid reads it; the message names the operand otherwise.
base::result<std::uint32_t, operand_error> parse_pid_operand(std::string_view text);

}  // namespace kx::kxc
