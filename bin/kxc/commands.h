#pragma once

// The commands of kxc that talk to a running helper, one file each. Each gathers what it shows,
// then renders it as text or JSON; it returns kxc's exit status. What it prints goes to `out`,
// messages about failures go to standard error.

#include <string>

#include "bin/kxc/arguments.h"
#include "bin/kxc/session.h"
#include "client/kx_client.h"

namespace kx::kxc {

int run_status(client::helper& h, const invocation& args, const std::string& helper_path,
               output& out);
int run_processes(client::helper& h, const invocation& args, output& out);
int run_regions(client::helper& h, const invocation& args, output& out);
// prefix and log.
int run_text_lookup(client::helper& h, const invocation& args, output& out);
int run_read(client::helper& h, const invocation& args, output& out);
int run_dump(client::helper& h, const invocation& args, output& out);
int run_scan(client::helper& h, const invocation& args, output& out);

// Runs the command that `args` names: status, processes, regions, prefix, log, read, dump or
// scan.
int run_command(client::helper& h, const invocation& args, const std::string& helper_path,
                output& out);

}  // namespace kx::kxc
