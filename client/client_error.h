#pragma once

#include <string>

#include "base/result.h"

namespace kx::client {

// A conversation with the helper that failed. After one (but `busy`), every call returns it
// again, and the helper object is only good for wait().
struct client_error {
  enum class kind {
    spawn_failed,  // fork, pipe or exec failed; `number` holds the errno
    bad_hello,     // no Hello of protocol version 2 came (wrong program, early exit, time-out)
    disconnected,  // the helper closed its end (it exited or crashed); no reply followed
    io_failed,     // reading or writing a pipe failed, or a reply was malformed (EPROTO);
                   // `number` holds the errno
    // Started through a launcher (client/launcher.h):
    launcher_missing,  // the launcher could not be executed; `number` holds the errno
    launcher_refused,  // the launcher ran but started no helper; the message holds its own
    helper_missing,    // no helper was found to start, or the launcher could not execute it on
                       // the other side; `number` holds the errno when known
    busy,  // called from a callback of a call on the same helper; nothing was sent, and the
           // conversation goes on (the one failure that is not kept)
  };
  kind what = kind::io_failed;
  int number = 0;
  std::string message;
};

// A value, or the client_error that kept it from coming.
template <typename T>
using result = base::result<T, client_error>;

// A one-line text for a client_error, such as "helper exited before its Hello".
inline const std::string& describe(const client_error& error) { return error.message; }

}  // namespace kx::client
