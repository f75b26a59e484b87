// The C interface to the module map and address expressions.

#include <algorithm>
#include <cstring>
#include <string>

#include "client/address_expression.h"
#include "client/c_api_support.h"
#include "client/kx_client_c.h"
#include "client/modules.h"

using kx::client::c_api::fail;
using kx::client::c_api::outcome_of;
using kx::client::c_api::with_conversation;

// Opaque handle for C callers that owns the module map: the name and path pointers handed out by
// kx_get_module and kx_get_section point into it and stay valid only until kx_free_module_map
// deletes it.
struct kx_module_map {
  kx::client::module_map map;
};

// Opaque handle for a parsed expression, created by kx_parse_address and released by
// kx_free_address.
struct kx_address {
  kx::client::address_expression expression;
};

namespace {

// Folds the three flags into one bitmask: a readable, executable section gives KX_PROTECT_READ |
// KX_PROTECT_EXECUTE.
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
    // A conversation failure is sent to fail() by kx_resolve_address before this is called, so it
    // only shares the fallback here.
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
  // The module index is checked first, so the sections lookup never indexes past the modules.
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
    // -1 when no module matches and -2 when several do; only a single match yields an index.
    return found.empty() ? -1 : -2;
  }
  // The index comes from pointer subtraction, which relies on find returning pointers into
  // modules.
  return static_cast<long>(found.front() - map->map.modules.data());
}

size_t kx_name_address(const kx_module_map* map, uint64_t address, char* buffer, size_t capacity) {
  std::string text;
  if (map != nullptr) {
    try {
      // An address that cannot be named becomes an empty string, so the function returns 0.
      text = kx::client::name_address(map->map, address).value_or("");
    } catch (const std::bad_alloc&) {
      text.clear();
    }
  }
  // A null buffer or zero capacity only measures; otherwise the text is cut to capacity - 1 bytes.
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  // Returns the full length even when cut: a 13-character name with capacity 8 copies 7 bytes and
  // returns 13, so the caller can retry with 14.
  return text.size();
}

int kx_parse_address(const char* text, kx_address** expression, kx_expression_error* error) {
  if (expression == nullptr || error == nullptr) {
    return -1;
  }
  *expression = nullptr;
  // A null text is reported like a parse error at position 0, with a message.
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
    // On success the error is cleared, so a reused struct carries no stale message.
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
    // When no map is given, the expression is resolved against an empty module map.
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
    // Only conversation failures produce a failing status; every other resolve failure returns
    // KX_OK, with the details in error.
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
