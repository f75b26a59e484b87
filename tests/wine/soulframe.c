/* The Windows program that the Wine tests inspect, named like the game so that the helper finds
   it. It says what it knows about itself on standard output, as lines of words:

     module NAME BASE SIZE     for its executable, ntdll.dll, kernel32.dll and its own DLL,
                               as the Windows loader reports them (hexadecimal)
     pointer_size N
     planted EXPRESSION TEXT   TEXT lies at EXPRESSION, an offset into the executable
     chain EXPRESSION          a two-level pointer chain from its DLL to a 32-bit value
     unset_chain EXPRESSION    the same from a root pointer that is 0
     bad_chain EXPRESSION      the same from a root pointer into unmapped memory
     value N                   the value at the end of the chain
     ready

   It holds the log file named by its first argument open, and then reads commands from
   standard input: "change" moves the value's object elsewhere and changes the value, then
   prints "value N" and "ready" again; the end of input ends it. */

#define __USE_MINGW_ANSI_STDIO 1
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>
/* After windows.h, whose types it uses. */
#include <psapi.h>

#include "kx_wine_module.h"

/* Text the tests read through "soulframe.x64.exe+offset". */
static volatile char planted[32] = "KX planted text 7e3a";

static void print_module(const char* name, HMODULE handle) {
  MODULEINFO info;
  if (handle == NULL || !GetModuleInformation(GetCurrentProcess(), handle, &info, sizeof info)) {
    printf("error no module information for %s: %lu\n", name, GetLastError());
    return;
  }
  printf("module %s %llx %lx\n", name, (unsigned long long)(uintptr_t)info.lpBaseOfDll,
         (unsigned long)info.SizeOfImage);
}

/* Memory from the top of the address space, far above 4 GiB, so that reading the chain's
   pointers with the wrong width goes astray. */
static void* allocate_high(size_t size) {
  return VirtualAlloc(NULL, size, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE);
}

static struct kx_player* new_player(uint32_t health) {
  struct kx_player* player = allocate_high(sizeof(struct kx_player));
  player->health = health;
  return player;
}

static void print_chain(const char* key, HMODULE module, struct kx_root** root) {
  printf("%s [[kx_wine_module.dll+0x%llx]+0x%x]+0x%x\n", key,
         (unsigned long long)((const char*)root - (const char*)module),
         (unsigned)offsetof(struct kx_root, player), (unsigned)offsetof(struct kx_player, health));
}

static void print_value(void) {
  printf("value %u\nready\n", kx_root_pointer->player->health);
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: soulframe.x64.exe LOG\n");
    return 2;
  }
  HANDLE log = CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE) {
    printf("error cannot create the log %s: %lu\n", argv[1], GetLastError());
    return 1;
  }
  /* Wine hands the process the file's Unix descriptor on its first use, and keeps it. */
  DWORD written = 0;
  WriteFile(log, "started\r\n", 9, &written, NULL);

  HMODULE exe = GetModuleHandleA(NULL);
  HMODULE own = GetModuleHandleA("kx_wine_module.dll");
  print_module("soulframe.x64.exe", exe);
  print_module("ntdll.dll", GetModuleHandleA("ntdll.dll"));
  print_module("kernel32.dll", GetModuleHandleA("kernel32.dll"));
  print_module("kx_wine_module.dll", own);
  printf("pointer_size %u\n", (unsigned)sizeof(void*));
  printf("planted soulframe.x64.exe+0x%llx %s\n",
         (unsigned long long)((const char*)planted - (const char*)exe), (const char*)planted);

  struct kx_root* root = allocate_high(sizeof(struct kx_root));
  root->player = new_player(1234);
  kx_root_pointer = root;
  kx_bad_root = (struct kx_root*)(uintptr_t)0x1000;
  print_chain("chain", own, &kx_root_pointer);
  print_chain("unset_chain", own, &kx_unset_root);
  print_chain("bad_chain", own, &kx_bad_root);
  print_value();

  char command[64];
  while (fgets(command, sizeof command, stdin) != NULL) {
    if (strncmp(command, "change", 6) == 0) {
      struct kx_player* old = root->player;
      root->player = new_player(old->health + 1000);
      VirtualFree(old, 0, MEM_RELEASE);
      print_value();
    }
  }
  CloseHandle(log);
  return 0;
}
