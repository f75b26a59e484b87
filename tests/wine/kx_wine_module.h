#pragma once

#include <stdint.h>

#ifdef KX_BUILDING_MODULE
#define KX_MODULE_API __declspec(dllexport)
#else
#define KX_MODULE_API __declspec(dllimport)
#endif

/* Where the tests find the value: [[kx_wine_module.dll+offset of kx_root_pointer]+0x18]+0x40. */
struct kx_player {
  char before[0x40];
  uint32_t health;
};

struct kx_root {
  char before[0x18];
  struct kx_player* player;
};

KX_MODULE_API extern struct kx_root* kx_root_pointer;
/* Chains that cannot be followed: this root stays 0, and the other is set to an address in the
   first 64 KiB, which Wine never maps. */
KX_MODULE_API extern struct kx_root* kx_unset_root;
KX_MODULE_API extern struct kx_root* kx_bad_root;
KX_MODULE_API const char* kx_module_greeting(void);
