/*
 * Turns client failures into the C interface's status codes and records them on a kx_helper
 * handle. fail() stores status, errno and message and returns the status, and out_of_memory()
 * records KX_NO_MEMORY with ENOMEM and an empty message. outcome_of() packs a byte count and an
 * optional errno into a kx_outcome.
 */
#include "client/c_api_support.h"

#include <cerrno>
#include <utility>

namespace kx::client::c_api {
namespace {

// The status of the C interface for a failed conversation.
kx_status status_of(client_error::kind what) {
  switch (what) {
    case client_error::kind::spawn_failed:
      return KX_SPAWN_FAILED;
    case client_error::kind::bad_hello:
      return KX_BAD_HELLO;
    case client_error::kind::disconnected:
      return KX_DISCONNECTED;
    case client_error::kind::io_failed:
      return KX_IO_FAILED;
    case client_error::kind::launcher_missing:
      return KX_LAUNCHER_MISSING;
    case client_error::kind::launcher_refused:
      return KX_LAUNCHER_REFUSED;
    case client_error::kind::helper_missing:
      return KX_HELPER_MISSING;
    case client_error::kind::busy:
      return KX_BUSY;
  }
  // A kind outside the listed ones maps to KX_IO_FAILED.
  return KX_IO_FAILED;
}

}  // namespace

kx_status fail(kx_helper* h, kx_status status, int number, std::string message) {
  h->status = status;
  h->error_number = number;
  h->message = std::move(message);
  return status;
}

kx_status fail(kx_helper* h, const client_error& error) {
  return fail(h, status_of(error.what), error.number, error.message);
}

kx_status out_of_memory(kx_helper* h) {
  h->status = KX_NO_MEMORY;
  h->error_number = ENOMEM;
  h->message.clear();  // kx_error_message() has a fixed text for this
  return KX_NO_MEMORY;
}

kx_outcome outcome_of(std::size_t count, const std::optional<std::uint32_t>& error_number) {
  kx_outcome outcome{};
  // The count is narrowed to 32 bits; error_number is 0 when none was reported.
  outcome.count = static_cast<std::uint32_t>(count);
  outcome.failed = error_number ? 1 : 0;
  outcome.error_number = error_number.value_or(0);
  return outcome;
}

}  // namespace kx::client::c_api
