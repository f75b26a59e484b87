#pragma once

/* The client library for hosts in C, or in any language with a C foreign-function interface
   (Rust, C#, Python's ctypes): the conversation of kx_client.h through an opaque handle, with the
   same code behind it.

   Every call that talks to the helper returns a kx_status. KX_OK means the conversation goes
   on; the helper's own work may still have failed (a process that is gone, memory that cannot
   be read, a file that is not there), and the call reports that in its outputs. Any other
   status means the conversation itself failed: the helper could not be started, sent no valid
   Hello, exited or crashed. After that every call returns the same status again, and
   kx_error_message() says what happened; only kx_close() is left to do.

   A typical host:

     kx_helper* h = NULL;
     if (kx_start("/usr/bin/kx_linux_compat", &h) != KX_OK) {
       fprintf(stderr, "%s\n", kx_error_message(h));
       kx_close(h);
       return 1;
     }
     uint32_t scanned = 0, pids[KX_MAX_PIDS];
     size_t found = 0;
     kx_find_processes(h, &scanned, pids, KX_MAX_PIDS, &found);
     ...
     kx_close(h);

   A handle is one conversation and must be used from one thread at a time. The calls block;
   to end one that waits on a helper that stopped answering, send SIGKILL to kx_helper_pid()
   from another thread (SIGTERM through a launcher such as flatpak-spawn, which passes it on to
   the helper): the call returns KX_DISCONNECTED, and the thread that made it then calls
   kx_close(). kx_close() from another thread while a call is under way is not safe.
   A callback (kx_reply_fn, kx_trace_fn) may not call into the handle it serves: such a call
   returns KX_BUSY. It may kx_close() it: no more replies reach the callback, and the handle
   ends when the call under way returns. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A C header: its types are typedefs. NOLINTBEGIN(modernize-use-using) */

typedef struct kx_helper kx_helper;

/* What a call's status means. */
typedef int kx_status;
enum {
  KX_OK = 0,
  KX_SPAWN_FAILED = 1,     /* fork, pipe or exec failed; kx_error_number() holds the errno */
  KX_BAD_HELLO = 2,        /* no Hello of this protocol version came */
  KX_DISCONNECTED = 3,     /* the helper closed its end: it exited or crashed */
  KX_IO_FAILED = 4,        /* a pipe failed, or a reply was malformed; see kx_error_number() */
  KX_NO_MEMORY = 5,        /* this process ran out of memory; the conversation is over */
  KX_INVALID_ARGUMENT = 6, /* a required pointer was NULL; nothing was sent */
  KX_BUSY = 7 /* called from a callback of a call on the same handle; nothing was sent, the
                 conversation goes on, and the status is not kept */
};

/* Most bytes one ReadMemory returns; longer reads are cut to it. */
#define KX_MAX_READ 4194304u
/* Most process ids one FindProcesses reports. */
#define KX_MAX_PIDS 16u

/* How the helper's work went, for the calls whose work can fail. */
typedef struct kx_outcome {
  uint32_t count;        /* bytes read, or regions listed */
  int failed;            /* 1 when the helper could not do it; count is 0 then */
  uint32_t error_number; /* when failed: the helper's errno (0 when it had none) */
} kx_outcome;

typedef struct kx_region {
  uint64_t start;
  uint64_t size;
} kx_region;

typedef struct kx_read_request {
  uint32_t pid;
  uint64_t address;
  uint32_t length;
} kx_read_request;

/* Gets each reply of kx_read_memory_pipelined in order: the index of its request, the outcome
   and the bytes read, which are valid only during the call. Returns nonzero to go on, 0 to stop
   (the replies still in flight are read and dropped). */
typedef int (*kx_reply_fn)(void* context, size_t index, const kx_outcome* outcome,
                           const uint8_t* bytes);

/* Gets each line of the conversation's trace: the Hello, every request and every reply,
   decoded and in hex. `text` ends in a line break and is valid only during the call. */
typedef void (*kx_trace_fn)(void* context, const char* text);

/* Starts the helper at `path`, such as "/usr/bin/kx_linux_compat", and reads its Hello. Sets
   *helper to a new handle whatever the outcome, so that kx_error_message() can say why a start
   failed; *helper is NULL only when the handle itself could not be allocated. Pass the handle
   to kx_close() in every case. A path without '/' is looked up in PATH, as a shell does. */
kx_status kx_start(const char* path, kx_helper** helper);

/* kx_start with a trace of the conversation handed to `trace`, with `context`. */
kx_status kx_start_traced(const char* path, kx_trace_fn trace, void* context, kx_helper** helper);

/* --- Starting the helper as the host chooses: found or given, directly or through a launcher.

   A launcher is a command placed before the helper's path that starts the helper somewhere
   else, such as flatpak-spawn --host --watch-bus, which starts it on the host from inside a
   Flatpak sandbox. Through a launcher the helper is not this process's child: kx_helper_pid()
   is the launcher's pid, and every pid in a request or a reply belongs to the pid namespace the
   helper runs in (the host's, for flatpak-spawn --host), not to this process's.

     kx_start_options* o = kx_start_options_new();
     kx_helper* h = NULL;
     kx_status s = kx_start_with(o, &h);      found beside the library; in a Flatpak sandbox
     kx_start_options_free(o);                started on the host through flatpak-spawn
     if (s != KX_OK) fprintf(stderr, "%s\n", kx_error_message(h));
*/

/* The statuses of a start of their own, beside KX_SPAWN_FAILED and KX_BAD_HELLO. */
enum {
  KX_LAUNCHER_MISSING = 16, /* the launcher could not be executed; kx_error_number() says why */
  KX_LAUNCHER_REFUSED = 17, /* the launcher ran but started no helper; the message quotes it */
  KX_HELPER_MISSING = 18    /* no helper was found, or the launcher could not execute it on its
                               side (kx_error_number(): ENOENT, EACCES, or 0 when not known) */
};

/* How to start the helper. Each setting left alone keeps its default; each setter returns KX_OK,
   KX_INVALID_ARGUMENT for a NULL options, or KX_NO_MEMORY. */
typedef struct kx_start_options kx_start_options;

/* New options with every default; NULL when out of memory. Free them with
   kx_start_options_free(), which takes NULL too. */
kx_start_options* kx_start_options_new(void);
void kx_start_options_free(kx_start_options* options);
/* The helper's path. Default: the helper installed with this library, found beside it (in the
   installed layout's bin directory, a build tree's bin/kx_linux_compat, the library's own
   directory, or where its build installs the helper). In a Flatpak sandbox a path under /app
   becomes the host's path of the app's files. NULL restores the default. */
kx_status kx_start_options_set_helper(kx_start_options* options, const char* path);
/* The launcher's argument vector, `count` strings placed before the helper's path. Default:
   flatpak-spawn --host --watch-bus inside a Flatpak sandbox, none outside. A count of 0 means no
   launcher, anywhere. */
kx_status kx_start_options_set_launcher(kx_start_options* options, const char* const* argv,
                                        size_t count);
/* The file whose presence marks a Flatpak sandbox, "/.flatpak-info" by default. */
kx_status kx_start_options_set_flatpak_info(kx_start_options* options, const char* path);
/* How long to wait for the Hello, in milliseconds; 0 (the default) waits as long as it takes. */
kx_status kx_start_options_set_hello_timeout(kx_start_options* options, uint32_t milliseconds);
/* Wait for each reply by polling the pipe briefly before blocking (nonzero), which shortens
   chains of small dependent reads for a little CPU time; off by default. */
kx_status kx_start_options_set_poll_for_replies(kx_start_options* options, int poll);
/* A trace of the conversation, as kx_start_traced() gives. */
kx_status kx_start_options_set_trace(kx_start_options* options, kx_trace_fn trace, void* context);

/* Starts the helper as `options` say (NULL: every default) and reads its Hello. Sets *helper as
   kx_start() does, in every case but a NULL `helper`. */
kx_status kx_start_with(const kx_start_options* options, kx_helper** helper);

/* The helper's path as it was started: the host's path through a Flatpak launcher. NULL when no
   path was settled on. Valid until kx_close(). */
const char* kx_helper_path(const kx_helper* helper);
/* The launcher's argument `index`, or NULL past its end (at once when there was none). */
const char* kx_launcher_arg(const kx_helper* helper, size_t index);

/* --- */

/* Ends the conversation: closes the pipes and reaps the helper, killing it if it lingers, and
   frees the handle. NULL does nothing. */
void kx_close(kx_helper* helper);

/* From the Hello: the protocol version, or 0 when no Hello came; and whether the helper holds
   CAP_SYS_PTRACE (1) or not (0). */
int kx_protocol_version(const kx_helper* helper);
int kx_ptrace_capable(const kx_helper* helper);
/* The helper's process id, or -1 when it was not started. */
int kx_helper_pid(const kx_helper* helper);

/* KX_OK while the conversation goes on, else how it failed. */
kx_status kx_last_status(const kx_helper* helper);
/* A one-line text for how the conversation failed, such as "the helper closed its output"; ""
   while it goes on. Valid until the next call with this handle. */
const char* kx_error_message(const kx_helper* helper);
/* The errno that came with the failure, or 0. */
int kx_error_number(const kx_helper* helper);

/* ReadMemory: reads up to `length` bytes (at most KX_MAX_READ) of process `pid` at `address`
   into `into`. */
kx_status kx_read_memory(kx_helper* helper, uint32_t pid, uint64_t address, void* into,
                         uint32_t length, kx_outcome* outcome);

/* Many ReadMemory requests with up to `window` of them in flight (0: 64), which saves a round
   trip per read; each reply goes to `on_reply` in order. */
kx_status kx_read_memory_pipelined(kx_helper* helper, const kx_read_request* requests, size_t count,
                                   size_t window, kx_reply_fn on_reply, void* context);

/* The same requests with the bytes of each read straight into `into`, `into_size` bytes:
   request i's at the sum of the lengths of the requests before it (a request whose place does not
   fit whole gets only what fits), and its outcome into outcomes[i], one per request. A failed or
   short read leaves the rest of its place as it was. No callback per reply: for foreign-function
   interfaces, where calling back costs more than a small read. */
kx_status kx_read_memory_into(kx_helper* helper, const kx_read_request* requests, size_t count,
                              size_t window, void* into, size_t into_size, kx_outcome* outcomes);

/* FindProcesses: how many processes the helper examined, and the game's process ids. Stores up
   to `capacity` of them in `pids` and sets *found to how many there were (at most KX_MAX_PIDS). */
kx_status kx_find_processes(kx_helper* helper, uint32_t* scanned_count, uint32_t* pids,
                            size_t capacity, size_t* found);

/* ListRegions: the regions of process `pid` offered for reading (the larger size limit when
   `include_large` is nonzero). *regions gets an array of outcome->count regions to free with
   kx_free(), or NULL when there are none. */
kx_status kx_list_regions(kx_helper* helper, uint32_t pid, int include_large, kx_region** regions,
                          kx_outcome* outcome);

/* GetWinePrefix and FindLogFile: *text gets the answer as a NUL-terminated UTF-8 string to free
   with kx_free(), or NULL when the helper found none; *length, unless `length` is NULL, its
   length in bytes. */
kx_status kx_get_wine_prefix(kx_helper* helper, uint32_t pid, char** text, size_t* length);
kx_status kx_find_log_file(kx_helper* helper, uint32_t pid, char** text, size_t* length);

/* Frees what kx_list_regions, kx_get_wine_prefix and kx_find_log_file handed out. */
void kx_free(void* memory);

/* --- Modules and addresses ------------------------------------------------------------------

   The module map of a process: each PE image mapped in it (the executable, its DLLs, Wine's),
   read from the process's memory map and the headers in its memory. And address expressions,
   parsed once and resolved as often as needed:

     soulframe.x64.exe+0x16A            a module's base plus an offset (names ignore case, the
                                        extension may be left out)
     [[game.exe+0x2F10]+0x18]+0x40      [ ] reads a pointer as wide as the module's pointers;
                                        u32[ ] and u64[ ] read one of that width
     7ff6a1230000                       a number; every number is hexadecimal

   client/address_expression.h has the whole syntax. A typical host:

     kx_module_map* map = NULL;
     kx_outcome outcome;
     kx_read_module_map(h, pid, &map, &outcome);
     kx_address* chain = NULL;
     kx_expression_error bad;
     if (kx_parse_address("[[game.exe+0x2F10]+0x18]+0x40", &chain, &bad) != 0) {
       fprintf(stderr, "at %zu: %s\n", bad.position, bad.message);
     }
     uint64_t address = 0;
     kx_resolve_error why;
     if (kx_resolve_address(h, pid, map, chain, &address, &why) == KX_OK && why.kind == 0) ...
     kx_free_address(chain);
     kx_free_module_map(map); */

typedef struct kx_module_map kx_module_map;
typedef struct kx_address kx_address;

/* Protections, as bits. */
#define KX_PROTECT_READ 1
#define KX_PROTECT_WRITE 2
#define KX_PROTECT_EXECUTE 4

/* How a section's bytes are mapped. */
enum {
  KX_BACKING_FILE = 0,      /* every byte from the image's file */
  KX_BACKING_ANONYMOUS = 1, /* every byte in anonymous memory */
  KX_BACKING_MIXED = 2,     /* some of each */
  KX_BACKING_UNMAPPED = 3   /* some byte of it lies in no mapping */
};

/* One module. The strings stay valid until the map is freed. */
typedef struct kx_module {
  const char* name; /* as Windows names it: "kernel32.dll" */
  const char* path; /* the file's Unix path */
  uint64_t base;
  uint32_t size_of_image;
  uint16_t machine;      /* 0x8664 x64, 0x14c x86, ... */
  uint32_t pointer_size; /* 8 or 4 */
  size_t section_count;
} kx_module;

typedef struct kx_section {
  const char* name; /* ".text" */
  uint64_t address;
  uint64_t size;
  uint32_t characteristics;
  int declared; /* KX_PROTECT_* bits the section table asks for */
  int mapped;   /* KX_PROTECT_* bits the memory map shows, or -1 when they differ within it, or
                   part of it (or all, for an empty section) is not mapped */
  int backing;  /* KX_BACKING_* */
} kx_section;

/* Reads the module map of process `pid`. On KX_OK, *map gets a map to free with
   kx_free_module_map(), and outcome->count the number of modules; outcome->failed and
   outcome->error_number say when the process's memory map could not be read (the map is empty
   then). On any other status *map is NULL. */
kx_status kx_read_module_map(kx_helper* helper, uint32_t pid, kx_module_map** map,
                             kx_outcome* outcome);
void kx_free_module_map(kx_module_map* map);

size_t kx_module_count(const kx_module_map* map);
/* Fills *module with module `index` (in address order); 0, or -1 when there is no such module. */
int kx_get_module(const kx_module_map* map, size_t index, kx_module* module);
/* Fills *section with section `section_index` of module `module_index`; 0, or -1. */
int kx_get_section(const kx_module_map* map, size_t module_index, size_t section_index,
                   kx_section* section);
/* The index of the module that `name` names (as Windows compares names, with or without the
   extension); -1 when none does, -2 when several do. */
long kx_find_module(const kx_module_map* map, const char* name);
/* Writes "name+0xoffset" for an address inside a module into `buffer`, cut to `capacity` bytes
   with its NUL; returns the length of the whole text, or 0 when the address lies in no module
   or in one whose name cannot be written (empty, or holding '"'), and `buffer` gets "". The
   name is in double quotes where an address expression needs them ("\"Old Plugin.DLL\"+0x10"),
   so the text reads back, unless several modules share the name (the 64-bit and the 32-bit
   ntdll.dll of a WoW64 process): then it names the module, but resolves as ambiguous. */
size_t kx_name_address(const kx_module_map* map, uint64_t address, char* buffer, size_t capacity);

/* Room for a message; longer messages are cut. */
#define KX_MESSAGE_SIZE 256

typedef struct kx_expression_error {
  size_t position;               /* byte offset in the text where the problem lies */
  char message[KX_MESSAGE_SIZE]; /* one line, such as "'[' without ']'" */
} kx_expression_error;

/* Parses `text`: 0 and *expression set (free it with kx_free_address()), or -1 with *error
   filled and *expression NULL. */
int kx_parse_address(const char* text, kx_address** expression, kx_expression_error* error);
void kx_free_address(kx_address* expression);

/* Why an expression has no address. */
enum {
  KX_RESOLVED = 0,
  KX_MODULE_NOT_MAPPED = 1,
  KX_MODULE_AMBIGUOUS = 2,
  KX_POINTER_UNREADABLE = 3, /* error_number says why; 0 when only part of it was readable */
  KX_NULL_POINTER = 4,
  KX_OUT_OF_RANGE = 5
};

typedef struct kx_resolve_error {
  int kind;                      /* KX_RESOLVED or why not */
  unsigned step;                 /* the failing pointer read, from 1 in reading order; 0 when
                                    the failure is not a pointer's */
  uint64_t address;              /* where that pointer lies; 0 when step is 0 */
  uint32_t error_number;         /* with KX_POINTER_UNREADABLE */
  size_t position;               /* where in the text the failing term starts */
  char message[KX_MESSAGE_SIZE]; /* one line: "step 2: cannot read the 8-byte pointer at ..." */
} kx_resolve_error;

/* Resolves `expression` in process `pid` against `map` (NULL for an empty map, enough for an
   expression that names no module). On KX_OK, error->kind is KX_RESOLVED and *address is set,
   or error says why it could not be; another status means the conversation failed. */
kx_status kx_resolve_address(kx_helper* helper, uint32_t pid, const kx_module_map* map,
                             const kx_address* expression, uint64_t* address,
                             kx_resolve_error* error);

/* NOLINTEND(modernize-use-using) */

#ifdef __cplusplus
}
#endif
