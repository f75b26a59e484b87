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

   A handle is one conversation and must be used from one thread at a time. The calls block. */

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
  KX_SPAWN_FAILED = 1,    /* fork, pipe or exec failed; kx_error_number() holds the errno */
  KX_BAD_HELLO = 2,       /* no Hello of this protocol version came */
  KX_DISCONNECTED = 3,    /* the helper closed its end: it exited or crashed */
  KX_IO_FAILED = 4,       /* a pipe failed, or a reply was malformed; see kx_error_number() */
  KX_NO_MEMORY = 5,       /* this process ran out of memory; the conversation is over */
  KX_INVALID_ARGUMENT = 6 /* a required pointer was NULL; nothing was sent */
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
   to kx_close() in every case. */
kx_status kx_start(const char* path, kx_helper** helper);

/* kx_start with a trace of the conversation handed to `trace`, with `context`. */
kx_status kx_start_traced(const char* path, kx_trace_fn trace, void* context, kx_helper** helper);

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

/* NOLINTEND(modernize-use-using) */

#ifdef __cplusplus
}
#endif
