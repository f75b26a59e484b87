#pragma once

// The commands of kxc that talk to a running helper. Each returns kxc's exit status; what it
// prints goes to `out`, messages about failures go to standard error.

#include <string>

#include "bin/kxc/arguments.h"
#include "bin/kxc/session.h"
#include "client/kx_client.h"

namespace kx::kxc {

// Runs status, processes, regions, prefix, log, read or dump.
int run_command(client::helper& helper, const invocation& args, const std::string& helper_path,
                output& out);

}  // namespace kx::kxc
