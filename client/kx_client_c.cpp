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

#include "client/address_expression.h"
#include "client/kx_client.h"
#include "client/launcher.h"
#include "client/modules.h"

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
};

struct kx_start_options {
  kx::client::launch_choice choice;
  std::optional<std::chrono::milliseconds> hello_timeout;
  bool poll_for_replies = false;
  kx_trace_fn trace = nullptr;
  void* trace_context = nullptr;
};

static_assert(KX_MAX_READ == kx::client::MAX_READ);
static_assert(KX_MAX_PIDS == kx::protocol::MAX_REPLY_PIDS);

namespace {

using kx::client::client_error;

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
  }
  return KX_IO_FAILED;
}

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

// Runs `call` on a conversation that still goes on; the status after it.
template <typename Call>
kx_status with_conversation(kx_helper* h, Call call) {
  if (h == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  if (h->status != KX_OK) {
    return h->status;
  }
  try {
    return call(*h->conversation);
  } catch (const std::bad_alloc&) {
    return out_of_memory(h);
  }
}

// Runs `set` on the options, which may allocate.
template <typename Set>
kx_status with_options(kx_start_options* options, Set set) {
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

kx_outcome outcome_of(std::size_t count, const std::optional<std::uint32_t>& error_number) {
  kx_outcome outcome{};
  outcome.count = static_cast<std::uint32_t>(count);
  outcome.failed = error_number ? 1 : 0;
  outcome.error_number = error_number.value_or(0);
  return outcome;
}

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
  auto* copy = static_cast<char*>(std::malloc(value.size() + 1));
  if (copy == nullptr) {
    return out_of_memory(h);
  }
  std::memcpy(copy, value.data(), value.size());
  copy[value.size()] = '\0';
  *text = copy;
  if (length != nullptr) {
    *length = value.size();
  }
  return KX_OK;
}

}  // namespace

extern "C" {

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
    options.choice.helper_path = path;
    options.choice.launcher.emplace();  // the path as given, never through a launcher
  } catch (const std::bad_alloc&) {
    *helper = nullptr;
    return KX_NO_MEMORY;
  }
  return kx_start_with(&options, helper);
}

kx_status kx_start(const char* path, kx_helper** helper) {
  return kx_start_traced(path, nullptr, nullptr, helper);
}

kx_start_options* kx_start_options_new(void) { return new (std::nothrow) kx_start_options; }

void kx_start_options_free(kx_start_options* options) { delete options; }

kx_status kx_start_options_set_helper(kx_start_options* options, const char* path) {
  return with_options(options, [&](kx_start_options& o) {
    o.choice.helper_path = path == nullptr ? std::nullopt : std::optional<std::string>(path);
  });
}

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

kx_status kx_start_options_set_flatpak_info(kx_start_options* options, const char* path) {
  if (path == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  return with_options(options, [&](kx_start_options& o) { o.choice.flatpak_info = path; });
}

kx_status kx_start_options_set_hello_timeout(kx_start_options* options, uint32_t milliseconds) {
  return with_options(options, [&](kx_start_options& o) {
    o.hello_timeout =
        milliseconds == 0 ? std::nullopt : std::optional<std::chrono::milliseconds>(milliseconds);
  });
}

kx_status kx_start_options_set_poll_for_replies(kx_start_options* options, int poll) {
  return with_options(options, [&](kx_start_options& o) { o.poll_for_replies = poll != 0; });
}

kx_status kx_start_options_set_trace(kx_start_options* options, kx_trace_fn trace, void* context) {
  return with_options(options, [&](kx_start_options& o) {
    o.trace = trace;
    o.trace_context = context;
  });
}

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
    h->helper_path = plan->helper_path;
    h->launcher = plan->launcher;
    kx::client::spawn_options spawn;
    spawn.launcher = plan->launcher;
    spawn.hello_timeout = o.hello_timeout;
    spawn.poll_for_replies = o.poll_for_replies;
    if (o.trace != nullptr) {
      h->trace = o.trace;
      h->trace_context = o.trace_context;
      spawn.trace = [h](const kx::client::trace_event& event) {
        h->trace_text = kx::client::format_trace_event(event);
        h->trace(h->trace_context, h->trace_text.c_str());
      };
    }
    auto started = kx::client::helper::start(plan->helper_path, spawn);
    if (!started) {
      return fail(h, started.error());
    }
    h->conversation.emplace(*std::move(started));
    return KX_OK;
  } catch (const std::bad_alloc&) {
    return out_of_memory(h);
  }
}

const char* kx_helper_path(const kx_helper* helper) {
  return helper != nullptr && helper->helper_path ? helper->helper_path->c_str() : nullptr;
}

const char* kx_launcher_arg(const kx_helper* helper, size_t index) {
  return helper != nullptr && index < helper->launcher.size() ? helper->launcher[index].c_str()
                                                              : nullptr;
}

void kx_close(kx_helper* helper) { delete helper; }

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

kx_status kx_last_status(const kx_helper* helper) {
  return helper != nullptr ? helper->status : KX_NO_MEMORY;
}

const char* kx_error_message(const kx_helper* helper) {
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
          const kx_outcome c_outcome = outcome_of(outcome.count, outcome.error_number);
          return on_reply(context, index, &c_outcome, bytes.data()) != 0;
        },
        window == 0 ? 64 : window);
    if (!done) {
      return fail(helper, done.error());
    }
    return KX_OK;
  });
}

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

void kx_free(void* memory) { std::free(memory); }

}  // extern "C"

// --- Modules and addresses ------------------------------------------------------------------

struct kx_module_map {
  kx::client::module_map map;
};

struct kx_address {
  kx::client::address_expression expression;
};

namespace {

int protection_bits(const kx::client::protection& p) {
  return (p.read ? KX_PROTECT_READ : 0) | (p.write ? KX_PROTECT_WRITE : 0) |
         (p.execute ? KX_PROTECT_EXECUTE : 0);
}

// Copies a message into a fixed array, cut to fit with its NUL.
void copy_message(char (&to)[KX_MESSAGE_SIZE], const std::string& message) {
  const std::size_t n = std::min(message.size(), std::size_t{KX_MESSAGE_SIZE - 1});
  std::memcpy(to, message.data(), n);
  to[n] = '\0';
}

int resolve_kind(kx::client::resolve_error::kind what) {
  using kind = kx::client::resolve_error::kind;
  switch (what) {
    case kind::module_not_mapped:
      return KX_MODULE_NOT_MAPPED;
    case kind::module_ambiguous:
      return KX_MODULE_AMBIGUOUS;
    case kind::pointer_unreadable:
      return KX_POINTER_UNREADABLE;
    case kind::null_pointer:
      return KX_NULL_POINTER;
    case kind::out_of_range:
    case kind::conversation:
      break;
  }
  return KX_OUT_OF_RANGE;
}

}  // namespace

extern "C" {

kx_status kx_read_module_map(kx_helper* helper, uint32_t pid, kx_module_map** map,
                             kx_outcome* outcome) {
  if (map == nullptr || outcome == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  *map = nullptr;
  return with_conversation(helper, [&](kx::client::helper& h) -> kx_status {
    auto read = kx::client::read_module_map(h, pid);
    if (!read) {
      return fail(helper, read.error());
    }
    *outcome = outcome_of(read->modules.size(), read->error_number);
    *map = new kx_module_map{std::move(*read)};
    return KX_OK;
  });
}

void kx_free_module_map(kx_module_map* map) { delete map; }

size_t kx_module_count(const kx_module_map* map) {
  return map != nullptr ? map->map.modules.size() : 0;
}

int kx_get_module(const kx_module_map* map, size_t index, kx_module* module) {
  if (map == nullptr || module == nullptr || index >= map->map.modules.size()) {
    return -1;
  }
  const kx::client::module& m = map->map.modules[index];
  *module = {m.name.c_str(), m.path.c_str(), m.base,           m.size_of_image,
             m.machine,      m.pointer_size, m.sections.size()};
  return 0;
}

int kx_get_section(const kx_module_map* map, size_t module_index, size_t section_index,
                   kx_section* section) {
  if (map == nullptr || section == nullptr || module_index >= map->map.modules.size() ||
      section_index >= map->map.modules[module_index].sections.size()) {
    return -1;
  }
  const kx::client::module_section& s = map->map.modules[module_index].sections[section_index];
  *section = {s.name.c_str(),
              s.address,
              s.size,
              s.characteristics,
              protection_bits(s.declared),
              s.mapped ? protection_bits(*s.mapped) : -1,
              static_cast<int>(s.backing)};
  return 0;
}

long kx_find_module(const kx_module_map* map, const char* name) {
  if (map == nullptr || name == nullptr) {
    return -1;
  }
  const auto found = map->map.find(name);
  if (found.size() != 1) {
    return found.empty() ? -1 : -2;
  }
  return static_cast<long>(found.front() - map->map.modules.data());
}

size_t kx_name_address(const kx_module_map* map, uint64_t address, char* buffer, size_t capacity) {
  std::string text;
  if (map != nullptr) {
    try {
      text = kx::client::name_address(map->map, address).value_or("");
    } catch (const std::bad_alloc&) {
      text.clear();
    }
  }
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

int kx_parse_address(const char* text, kx_address** expression, kx_expression_error* error) {
  if (expression == nullptr || error == nullptr) {
    return -1;
  }
  *expression = nullptr;
  if (text == nullptr) {
    *error = {0, {}};
    copy_message(error->message, "no expression was given");
    return -1;
  }
  try {
    auto parsed = kx::client::address_expression::parse(text);
    if (!parsed) {
      error->position = parsed.error().position;
      copy_message(error->message, parsed.error().message);
      return -1;
    }
    *expression = new kx_address{std::move(*parsed)};
    error->position = 0;
    error->message[0] = '\0';
    return 0;
  } catch (const std::bad_alloc&) {
    error->position = 0;
    copy_message(error->message, "out of memory");
    return -1;
  }
}

void kx_free_address(kx_address* expression) { delete expression; }

kx_status kx_resolve_address(kx_helper* helper, uint32_t pid, const kx_module_map* map,
                             const kx_address* expression, uint64_t* address,
                             kx_resolve_error* error) {
  if (expression == nullptr || address == nullptr || error == nullptr) {
    return KX_INVALID_ARGUMENT;
  }
  return with_conversation(helper, [&](kx::client::helper& h) -> kx_status {
    const kx::client::module_map no_modules;
    const auto resolved =
        kx::client::resolve(expression->expression, map != nullptr ? map->map : no_modules,
                            kx::client::reader_for(h, pid));
    *error = {};
    if (resolved) {
      *address = resolved->address;
      return KX_OK;
    }
    const kx::client::resolve_error& why = resolved.error();
    if (why.what == kx::client::resolve_error::kind::conversation) {
      return fail(helper, why.conversation);
    }
    error->kind = resolve_kind(why.what);
    error->step = why.step;
    error->address = why.address;
    error->error_number = why.error_number;
    error->position = why.position;
    copy_message(error->message, why.message);
    return KX_OK;
  });
}

}  // extern "C"
