/* A DLL of the test program's own, so that the module map has one that the program loads and
   that is not part of Wine. It holds the root of the pointer chain that the tests follow. */

#include "kx_wine_module.h"

#include <windows.h>

struct kx_root* kx_root_pointer = NULL;
struct kx_root* kx_unset_root = NULL;
struct kx_root* kx_bad_root = NULL;

const char* kx_module_greeting(void) { return "kx wine module"; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
