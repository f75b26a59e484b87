#pragma once

#include "base/result.h"

namespace kx::protocol {

// Why a stream of the conversation stopped.
struct stream_error {
  // The errno of the failed read or write; 0 when input ended, or a write made no progress.
  // EPROTO when the bytes arrived but do not form a valid reply.
  int number = 0;
};

template <typename T = void>
using stream_result = base::result<T, stream_error>;

}  // namespace kx::protocol
