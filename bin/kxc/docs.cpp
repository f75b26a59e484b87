/*
 * Builds, from the command registry, the text that fills the markers of two templates: the bash
 * completion script and the scdoc manual page. Each generator walks all_commands() and
 * concatenates bash case arms or scdoc entries. fill then replaces each marker once, in list
 * order, and stops at the first marker the template lacks, naming it in the error. The output
 * depends only on the registry and the template text.
 */
#include "bin/kxc/docs.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "bin/kxc/format.h"
#include "bin/kxc/registry.h"

namespace kx::kxc {
namespace {

// `text` with `marker` replaced by `content`; nullopt when the marker is not there.
std::optional<std::string> filled(std::string text, std::string_view marker,
                                  std::string_view content) {
  // Only the first occurrence of the marker is replaced.
  const auto at = text.find(marker);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  text.replace(at, marker.size(), content);
  return text;
}

struct replacement {
  std::string_view marker;
  std::string content;
};

base::result<std::string, template_error> fill(std::string_view text,
                                               const std::vector<replacement>& replacements) {
  std::string out(text);
  for (const replacement& r : replacements) {
    auto next = filled(std::move(out), r.marker, r.content);
    if (!next) {
      return template_error{concat("the template lacks ", r.marker)};
    }
    out = *std::move(next);
  }
  return out;
}

// The shell code that completes one kind of word.
std::string_view completer(completion kind) {
  // none, and any value outside the enum, give an empty string, which callers read as "nothing to
  // complete".
  switch (kind) {
    case completion::file:
      return "_filedir";
    case completion::directory:
      return "_filedir -d";
    case completion::game_pid:
      return R"sh(COMPREPLY=($(compgen -W "$(_kxc_game_pids)" -- "$cur")))sh";
    case completion::command:
      return R"sh(COMPREPLY=($(compgen -W "$commands" -- "$cur")))sh";
    case completion::none:
      break;
  }
  return "";
}

std::string command_names() {
  std::string names;
  for (const command_spec* command : all_commands()) {
    // Names are space-separated in registry order; this is the order the completion offers them.
    names += concat(names.empty() ? "" : " ", command->name);
  }
  return names;
}

// Each option that takes a value, once, by every spelling: the words to skip as values, and
// what to complete a value with.
void value_options(std::string& spellings, std::string& cases) {
  std::vector<std::string_view> seen;
  for (const command_spec* command : all_commands()) {
    for (const option_spec& o : command->options) {
      // Options without a value_name take no value and are skipped. Deduplicating by name makes an
      // option shared by several commands produce one case arm, with the alias and completion of
      // the first spec seen.
      if (o.value_name.empty() || std::find(seen.begin(), seen.end(), o.name) != seen.end()) {
        continue;
      }
      seen.push_back(o.name);
      const std::string pattern =
          o.alias.empty() ? std::string(o.name) : concat(o.name, " | ", o.alias);
      spellings += concat(spellings.empty() ? "" : " | ", pattern);
      // A fixed word list takes precedence over value_completion.
      const std::string code = o.value_words.empty() ? std::string(completer(o.value_completion))
                                                     : concat(R"(COMPREPLY=($(compgen -W ")",
                                                              o.value_words, R"(" -- "$cur")))");
      // Each arm ends in "return" even when it has no code, so a value word such as the one after
      // --max completes to nothing instead of to commands or pids.
      cases += concat(cases.empty() ? "" : "\n", "    ", pattern, ")\n",
                      code.empty() ? "" : concat("      ", code, "\n"), "      return\n      ;;");
    }
  }
}

std::string command_options() {
  std::string cases;
  for (const command_spec* command : all_commands()) {
    std::string names;
    for (const option_spec& o : command->options) {
      names += concat(" ", o.name, o.alias.empty() ? "" : " ", o.alias);
    }
    if (!names.empty()) {
      // Commands that declare no option get no arm.
      cases += concat(cases.empty() ? "" : "\n", "      ", command->name, ") options+=\"", names,
                      "\" ;;");
    }
  }
  return cases;
}

// For each command whose operands complete with something: what, by the number of operands
// before the word.
std::string operand_cases() {
  std::string cases;
  for (const command_spec* command : all_commands()) {
    std::string tests;
    for (std::size_t i = 0; i < command->operands.size(); ++i) {
      const operand_spec& operand = command->operands[i];
      const std::string_view code = completer(operand.completes);
      if (code.empty()) {
        continue;
      }
      const std::string index = std::to_string(i);
      // Operand i is tested against the number of operands before the word. A repeating operand
      // uses >= so every later word completes the same way; for example, "doctor 1 2 " still
      // offers pids.
      tests += concat(tests.empty() ? "      if " : "      elif ", "((operands ",
                      operand.repeats ? ">= " : "== ", index, ")); then\n        ", code, "\n");
    }
    if (!tests.empty()) {
      cases += concat(cases.empty() ? "" : "\n", "    ", command->name, ")\n", tests,
                      "      fi\n      ;;");
    }
  }
  return cases;
}

// A usage in scdoc: options in bold, placeholders underlined.
std::string marked_up(std::string_view usage) {
  // Words end at a space, a bracket or a dot, and those separators are copied as they are. A word
  // starting with '-' is bolded, one starting with an upper-case letter is underlined, and others
  // such as "|" stay plain. Example: "[--max N]" becomes "[*--max* _N_]", and "[PID...]" becomes
  // "[_PID_...]".
  std::string out;
  std::size_t i = 0;
  while (i < usage.size()) {
    std::size_t end = i;
    while (end < usage.size() && usage[end] != ' ' && usage[end] != '[' && usage[end] != ']' &&
           usage[end] != '.') {
      ++end;
    }
    if (end == i) {
      out.push_back(usage[i++]);
      continue;
    }
    const std::string_view word = usage.substr(i, end - i);
    const bool option = word.starts_with('-');
    const bool placeholder = std::isupper(static_cast<unsigned char>(word.front())) != 0;
    out += option        ? concat("*", word, "*")
           : placeholder ? concat("_", word, "_")
                         : std::string(word);
    i = end;
  }
  return out;
}

std::string manual_commands() {
  std::string text;
  for (const command_spec* command : all_commands()) {
    const std::string usage = usage_of(*command, false);
    std::string entry = concat("*", command->name, "*", usage.empty() ? "" : " ", marked_up(usage));
    std::string_view manual = text_of(command->manual);
    // Each line of the manual text becomes "\n\t" plus the line, giving scdoc's indented block
    // under the command.
    while (!manual.empty()) {
      const auto end = manual.find('\n');
      entry += concat("\n\t", manual.substr(0, end));
      manual = end == std::string_view::npos ? std::string_view() : manual.substr(end + 1);
    }
    text += concat(text.empty() ? "" : "\n\n", entry);
  }
  return text;
}

std::string manual_options() {
  std::string text;
  for (const option_spec& option : options_described_apart()) {
    std::string description(option.description);
    // The description is taken to be non-empty; its first letter is upper-cased to start the
    // sentence.
    description.front() =
        static_cast<char>(std::toupper(static_cast<unsigned char>(description.front())));
    text += concat(text.empty() ? "" : "\n\n", "*", option.name, "*\n\t", description, " (",
                   commands_taking(option.name), ").");
  }
  return text;
}

}  // namespace

base::result<std::string, template_error> completion_script(std::string_view script_template) {
  std::string spellings;
  std::string value_cases;
  value_options(spellings, value_cases);
  // The list order is the checking order, so a template with no markers fails on %%GENERATED%%
  // first.
  return fill(script_template,
              {{"%%GENERATED%%",
                "Made from kxc's command declarations by kxc_docs; edit completion/kxc.bash.in "
                "or the commands."},
               {"%%COMMANDS%%", command_names()},
               {"%%OPTIONS_WITH_VALUES%%", spellings},
               {"%%OPTION_VALUES%%", value_cases},
               {"%%COMMAND_OPTIONS%%", command_options()},
               {"%%OPERANDS%%", operand_cases()}});
}

base::result<std::string, template_error> manual_page(std::string_view page_template) {
  return fill(page_template, {{"%%COMMANDS%%", manual_commands()},
                              {"%%OPTIONS_DESCRIBED_APART%%", manual_options()}});
}

}  // namespace kx::kxc
