// The C interface: each call converts its arguments, calls the C++ client and converts the
// answer back. Nothing may cross into C as an exception; the one the client can raise is a failed
// allocation, which ends the conversation, since a reply may have been left half read.

#include "client/kx_client_c.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/c_api_support.h"
#include "client/kx_client.h"
#include "client/launcher.h"

// Settings that kx_start_with hands on to plan_launch and spawn_options. A default-constructed one
// is every default. An empty hello_timeout means no time limit. The trace pair is copied onto the
// handle only when trace is non-null.
struct kx_start_options {
  kx::client::launch_choice choice;
  std::optional<std::chrono::milliseconds> hello_timeout;
  bool poll_for_replies = false;
  kx_trace_fn trace = nullptr;
  void* trace_context = nullptr;
};

// These fail the build if the limits in the C header drift from the C++ constants they mirror.
static_assert(KX_MAX_READ == kx::client::MAX_READ);
static_assert(KX_MAX_PIDS == kx::protocol::MAX_REPLY_PIDS);

namespace {

using kx::client::c_api::fail;
using kx::client::c_api::out_of_memory;
using kx::client::c_api::outcome_of;
using kx::client::c_api::with_conversation;

// Runs `set` on the options, which may allocate.
template <typename Set>
kx_status with_options(kx_start_options* options, Set set) {
  // A NULL options is rejected before `set` runs. A bad_alloc from `set` becomes KX_NO_MEMORY, and
  // the options themselves stay usable.
  if (options == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  try {
    set(*options);
    return KX_OK;
  } catch (const std::bad_alloc&) {
    return KX_NO_MEMORY;
  }
}

// Turns an optional string answer into a malloc'd, NUL-terminated copy that the host frees with
// kx_free. A failed answer is recorded on the handle and leaves the outputs untouched. An empty
// optional gives a NULL text and length 0. For "abc", 4 bytes are allocated, 3 are copied, copy[3]
// gets '\0' and *length is 3.
kx_status take_text(kx_helper* h, const kx::client::result<std::optional<std::string>>& answer,
                    char** text, size_t* length) {
  if (!answer) {
    return fail(h, answer.error());
  }
  *text = nullptr;
  if (length != nullptr) {
    *length = 0;
  }
  if (!*answer) {
    return KX_OK;
  }
  const std::string& value = **answer;
  // This uses malloc rather than new so that kx_free's std::free matches it.
  auto* copy = static_cast<char*>(std::malloc(value.size() + 1));
  if (copy == nullptr) {
    return out_of_memory(h);
  }
  std::memcpy(copy, value.data(), value.size());
  copy[value.size()] = '\0';
  *text = copy;
  // The length is the string's full size, so it counts any NUL bytes inside it.
  if (length != nullptr) {
    *length = value.size();
  }
  return KX_OK;
}

}  // namespace

extern "C" {

// A NULL path still gets a handle, so that kx_error_message can say why the start failed.
kx_status kx_start_traced(const char* path, kx_trace_fn trace, void* context, kx_helper** helper) {
  if (helper == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  if (path == nullptr) {
    *helper = new (std::nothrow) kx_helper;
    return *helper == nullptr
               ? KX_NO_MEMORY
               : fail(*helper, KX_INVALID_ARGUMENT, EINVAL, "no path to the helper was given");
  }
  kx_start_options options;
  options.trace = trace;
  options.trace_context = context;
  try {
    // An engaged but empty launcher is what kx_start_options_set_launcher produces for a count of
    // 0. It overrides the Flatpak default, which an unset launcher would keep.
    options.choice.helper_path = path;
    options.choice.launcher.emplace();  // the path as given, never through a launcher
  } catch (const std::bad_alloc&) {
    *helper = nullptr;
    // No handle exists yet, so *helper is NULL, as the header allows only for a failed allocation.
    return KX_NO_MEMORY;
  }
  // kx_start_with allocates the handle and reports every later failure on it.
  return kx_start_with(&options, helper);
}

kx_status kx_start(const char* path, kx_helper** helper) {
  return kx_start_traced(path, nullptr, nullptr, helper);
}

// The nothrow new gives NULL instead of throwing when memory runs out.
kx_start_options* kx_start_options_new(void) { return new (std::nothrow) kx_start_options; }

void kx_start_options_free(kx_start_options* options) { delete options; }

// NULL empties helper_path, which falls back to the default search for the helper.
kx_status kx_start_options_set_helper(kx_start_options* options, const char* path) {
  return with_options(options, [&](kx_start_options& o) {
    o.choice.helper_path = path == nullptr ? std::nullopt : std::optional<std::string>(path);
  });
}

// Every entry is checked before anything is stored, so a rejected vector leaves the options as
// they were. A NULL argv with a count of 0 stores an empty launcher.
kx_status kx_start_options_set_launcher(kx_start_options* options, const char* const* argv,
                                        size_t count) {
  if (argv == nullptr && count > 0) {
    return KX_INVALID_ARGUMENT;
  }
  for (size_t i = 0; i < count; ++i) {
    if (argv[i] == nullptr) {
      return KX_INVALID_ARGUMENT;
    }
  }
  return with_options(options,
                      [&](kx_start_options& o) { o.choice.launcher.emplace(argv, argv + count); });
}

// Unlike the helper's path, NULL here is rejected rather than read as "restore the default".
kx_status kx_start_options_set_flatpak_info(kx_start_options* options, const char* path) {
  if (path == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  return with_options(options, [&](kx_start_options& o) { o.choice.flatpak_info = path; });
}

// 0 maps to no limit; 1500, for example, becomes 1500 ms.
kx_status kx_start_options_set_hello_timeout(kx_start_options* options, uint32_t milliseconds) {
  return with_options(options, [&](kx_start_options& o) {
    o.hello_timeout =
        milliseconds == 0 ? std::nullopt : std::optional<std::chrono::milliseconds>(milliseconds);
  });
}

// Any nonzero value turns polling on.
kx_status kx_start_options_set_poll_for_replies(kx_start_options* options, int poll) {
  return with_options(options, [&](kx_start_options& o) { o.poll_for_replies = poll != 0; });
}

// A NULL trace turns tracing off, because kx_start_with installs a trace only when one is set.
kx_status kx_start_options_set_trace(kx_start_options* options, kx_trace_fn trace, void* context) {
  return with_options(options, [&](kx_start_options& o) {
    o.trace = trace;
    o.trace_context = context;
  });
}

// The handle is allocated first so that every later failure has somewhere to record its message.
// NULL options fall back to the local defaults.
kx_status kx_start_with(const kx_start_options* options, kx_helper** helper) {
  if (helper == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  *helper = new (std::nothrow) kx_helper;
  kx_helper* h = *helper;
  if (h == nullptr) {
    return KX_NO_MEMORY;
  }
  try {
    const kx_start_options defaults;
    const kx_start_options& o = options != nullptr ? *options : defaults;
    auto plan = kx::client::plan_launch(o.choice);
    if (!plan) {
      return fail(h, plan.error());
    }
    // The path and launcher are stored before spawning, so kx_helper_path and kx_launcher_arg
    // still answer when the start fails.
    h->helper_path = plan->helper_path;
    h->launcher = plan->launcher;
    kx::client::spawn_options spawn;
    spawn.launcher = plan->launcher;
    spawn.hello_timeout = o.hello_timeout;
    spawn.poll_for_replies = o.poll_for_replies;
    if (o.trace != nullptr) {
      h->trace = o.trace;
      h->trace_context = o.trace_context;
      // The formatted line is kept in the handle, so the pointer given to the host stays valid for
      // the whole callback.
      spawn.trace = [h](const kx::client::trace_event& event) {
        h->trace_text = kx::client::format_trace_event(event);
        h->trace(h->trace_context, h->trace_text.c_str());
      };
    }
    auto started = kx::client::helper::start(plan->helper_path, spawn);
    if (!started) {
      return fail(h, started.error());
    }
    // The conversation is set only on success. Without it, kx_helper_pid gives -1 and
    // kx_protocol_version gives 0.
    h->conversation.emplace(*std::move(started));
    return KX_OK;
  } catch (const std::bad_alloc&) {
    return out_of_memory(h);
  }
}

// This is NULL when planning settled on no path.
const char* kx_helper_path(const kx_helper* helper) {
  return helper != nullptr && helper->helper_path ? helper->helper_path->c_str() : nullptr;
}

// With no launcher the vector is empty, so index 0 already gives NULL.
const char* kx_launcher_arg(const kx_helper* helper, size_t index) {
  return helper != nullptr && index < helper->launcher.size() ? helper->launcher[index].c_str()
                                                              : nullptr;
}

// Deleting the handle destroys its conversation with it, and deleting NULL does nothing.
void kx_close(kx_helper* helper) {
  if (helper != nullptr && helper->in_call) {
    helper->close_pending = true;  // a callback's: the call under way ends it
    return;
  }
  delete helper;
}

int kx_protocol_version(const kx_helper* helper) {
  return helper != nullptr && helper->conversation ? helper->conversation->hello().version : 0;
}

int kx_ptrace_capable(const kx_helper* helper) {
  return helper != nullptr && helper->conversation && helper->conversation->hello().ptrace_capable
             ? 1
             : 0;
}

int kx_helper_pid(const kx_helper* helper) {
  return helper != nullptr && helper->conversation ? helper->conversation->pid() : -1;
}

// A NULL handle can only come from a failed allocation, so this call, kx_error_message and
// kx_error_number all report running out of memory.
kx_status kx_last_status(const kx_helper* helper) {
  return helper != nullptr ? helper->status : KX_NO_MEMORY;
}

const char* kx_error_message(const kx_helper* helper) {
  // A fixed literal is returned here, so reporting a lack of memory needs no allocation.
  if (helper == nullptr || helper->status == KX_NO_MEMORY) {
    return "out of memory";
  }
  return helper->message.c_str();
}

int kx_error_number(const kx_helper* helper) {
  return helper != nullptr ? helper->error_number : ENOMEM;
}

kx_status kx_read_memory(kx_helper* helper, uint32_t pid, uint64_t address, void* into,
                         uint32_t length, kx_outcome* outcome) {
  // A zero-length read may pass a NULL buffer.
  if (outcome == nullptr || (into == nullptr && length > 0)) {
    return KX_INVALID_ARGUMENT;
  }
  return with_conversation(helper, [&](kx::client::helper& h) -> kx_status {
    const auto read =
        h.read_memory(pid, address, std::span(static_cast<std::uint8_t*>(into), length));
    if (!read) {
      return fail(helper, read.error());
    }
    *outcome = outcome_of(read->count, read->error_number);
    return KX_OK;
  });
}

// The host's requests are copied into the C++ request type. A window of 0 becomes 64.
kx_status kx_read_memory_pipelined(kx_helper* helper, const kx_read_request* requests, size_t count,
                                   size_t window, kx_reply_fn on_reply, void* context) {
  if ((requests == nullptr && count > 0) || on_reply == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  return with_conversation(helper, [&](kx::client::helper& h) -> kx_status {
    std::vector<kx::client::read_request> list(count);
    for (std::size_t i = 0; i < count; ++i) {
      list[i] = {requests[i].pid, requests[i].address, requests[i].length};
    }
    const auto done = h.read_memory_pipelined(
        list,
        [&](std::size_t index, const kx::client::read_outcome& outcome,
            std::span<const std::uint8_t> bytes) {
          // The outcome lives only for this callback, as do the bytes.
          const kx_outcome c_outcome = outcome_of(outcome.count, outcome.error_number);
          // A callback that closed the handle has had its last reply.
          return on_reply(context, index, &c_outcome, bytes.data()) != 0 && !helper->close_pending;
        },
        window == 0 ? 64 : window);
    if (!done) {
      return fail(helper, done.error());
    }
    return KX_OK;
  });
}

// Outcomes are written only after the whole pipeline succeeds; on failure the host's outcomes
// array is left untouched.
kx_status kx_read_memory_into(kx_helper* helper, const kx_read_request* requests, size_t count,
                              size_t window, void* into, size_t into_size, kx_outcome* outcomes) {
  if ((count > 0 && (requests == nullptr || outcomes == nullptr)) ||
      (into == nullptr && into_size > 0)) {
    return KX_INVALID_ARGUMENT;
  }
  return with_conversation(helper, [&](kx::client::helper& h) -> kx_status {
    std::vector<kx::client::read_request> list(count);
    for (std::size_t i = 0; i < count; ++i) {
      list[i] = {requests[i].pid, requests[i].address, requests[i].length};
    }
    std::vector<kx::client::read_outcome> read(count);
    const auto done =
        h.read_memory_pipelined_into(list, std::span(static_cast<std::uint8_t*>(into), into_size),
                                     read, window == 0 ? 64 : window);
    if (!done) {
      return fail(helper, done.error());
    }
    for (std::size_t i = 0; i < count; ++i) {
      outcomes[i] = outcome_of(read[i].count, read[i].error_number);
    }
    return KX_OK;
  });
}

// *found is the full number of pids, which can exceed capacity. With 5 pids and a capacity of 3,
// *found is 5 and pids[0..2] are filled.
kx_status kx_find_processes(kx_helper* helper, uint32_t* scanned_count, uint32_t* pids,
                            size_t capacity, size_t* found) {
  if (scanned_count == nullptr || found == nullptr || (pids == nullptr && capacity > 0)) {
    return KX_INVALID_ARGUMENT;
  }
  return with_conversation(helper, [&](kx::client::helper& h) -> kx_status {
    const auto scan = h.find_processes();
    if (!scan) {
      return fail(helper, scan.error());
    }
    *scanned_count = scan->scanned_count;
    *found = scan->pids.size();
    for (std::size_t i = 0; i < scan->pids.size() && i < capacity; ++i) {
      pids[i] = scan->pids[i];
    }
    return KX_OK;
  });
}

// The outcome's count is the number of regions. An empty list returns a NULL array without calling
// malloc. Three regions take 3 × sizeof(kx_region) bytes, freed by the host with kx_free.
kx_status kx_list_regions(kx_helper* helper, uint32_t pid, int include_large, kx_region** regions,
                          kx_outcome* outcome) {
  if (regions == nullptr || outcome == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  return with_conversation(helper, [&](kx::client::helper& h) -> kx_status {
    const auto list = h.list_regions(pid, include_large != 0);
    if (!list) {
      return fail(helper, list.error());
    }
    *regions = nullptr;
    *outcome = outcome_of(list->regions.size(), list->error_number);
    if (list->regions.empty()) {
      return KX_OK;
    }
    auto* copy = static_cast<kx_region*>(std::malloc(list->regions.size() * sizeof(kx_region)));
    if (copy == nullptr) {
      return out_of_memory(helper);
    }
    for (std::size_t i = 0; i < list->regions.size(); ++i) {
      copy[i] = {list->regions[i].start, list->regions[i].size};
    }
    *regions = copy;
    return KX_OK;
  });
}

// Only `text` is required; take_text skips a NULL `length`.
kx_status kx_get_wine_prefix(kx_helper* helper, uint32_t pid, char** text, size_t* length) {
  if (text == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  return with_conversation(helper, [&](kx::client::helper& h) -> kx_status {
    return take_text(helper, h.get_wine_prefix(pid), text, length);
  });
}

kx_status kx_find_log_file(kx_helper* helper, uint32_t pid, char** text, size_t* length) {
  if (text == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  return with_conversation(helper, [&](kx::client::helper& h) -> kx_status {
    return take_text(helper, h.find_log_file(pid), text, length);
  });
}

// This is the std::free that matches the malloc in take_text and kx_list_regions.
void kx_free(void* memory) { std::free(memory); }

}  // extern "C"
