#pragma once

// What the files of the C interface share: the state behind a kx_helper, and how a call records a
// failure on it. Not installed: hosts see only kx_client_c.h.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "client/kx_client.h"
#include "client/kx_client_c.h"

struct kx_helper {
  std::optional<kx::client::helper> conversation;
  // How it was started: the helper's path, and the launcher before it.
  std::optional<std::string> helper_path;
  std::vector<std::string> launcher;
  kx_status status = KX_OK;
  int error_number = 0;
  std::string message;
  kx_trace_fn trace = nullptr;
  void* trace_context = nullptr;
  std::string trace_text;
  // Set while a call is under way: a callback's call on the same handle is refused, and its
  // kx_close() waits for the call to return.
  bool in_call = false;
  bool close_pending = false;
};

namespace kx::client::c_api {

// Records a failure on the helper; its status.
kx_status fail(kx_helper* h, kx_status status, int number, std::string message);
kx_status fail(kx_helper* h, const client_error& error);
kx_status out_of_memory(kx_helper* h);

// Runs `call` on a conversation that still goes on; the status after it.
template <typename Call>
kx_status with_conversation(kx_helper* h, Call call) {
  if (h == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  if (h->in_call) {
    return KX_BUSY;
  }
  if (h->status != KX_OK) {
    return h->status;
  }
  h->in_call = true;
  kx_status status = KX_OK;
  try {
    status = call(*h->conversation);
  } catch (const std::bad_alloc&) {
    status = out_of_memory(h);
  }
  h->in_call = false;
  if (h->close_pending) {
    delete h;  // closed by a callback: the handle ends with the call
  }
  return status;
}

kx_outcome outcome_of(std::size_t count, const std::optional<std::uint32_t>& error_number);

}  // namespace kx::client::c_api
