#pragma once

// The texts made from the commands' declarations at build time: the bash completion for kxc and
// the manual page's list of commands, each filled into a template at its %%MARKER%% lines.

#include <string>
#include <string_view>

#include "base/result.h"

namespace kx::kxc {

// Why a template could not be filled.
struct template_error {
  std::string message;
};

// completion/kxc.bash.in with the commands, their options and what their operands complete
// with; a message when a marker is missing.
base::result<std::string, template_error> completion_script(std::string_view script_template);

// docs/man/kxc.1.scd with the list of commands and the options described apart from them; a
// message when a marker is missing.
base::result<std::string, template_error> manual_page(std::string_view page_template);

}  // namespace kx::kxc
