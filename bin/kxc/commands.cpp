/*
 * Runs the command named by a parsed invocation through its run_ function and returns that
 * function's exit status; prefix and log share run_text_lookup.
 */
#include "bin/kxc/commands.h"

namespace kx::kxc {

int run_command(client::helper& h, const invocation& args, const std::string& helper_path,
                output& out) {
  switch (args.what) {
    case command::status:
      return run_status(h, args, helper_path, out);
    case command::processes:
      return run_processes(h, args, out);
    case command::regions:
      return run_regions(h, args, out);
    case command::prefix:
    case command::log:
      return run_text_lookup(h, args, out);
    case command::read:
      return run_read(h, args, out);
    case command::dump:
      return run_dump(h, args, out);
    case command::scan:
      return run_scan(h, args, out);
    // doctor, help and version are not handled here. They fall through to EXIT_USAGE, as does any
    // value outside the switch.
    case command::doctor:
    case command::help:
    case command::version:
      break;
  }
  return EXIT_USAGE;
}

}  // namespace kx::kxc
