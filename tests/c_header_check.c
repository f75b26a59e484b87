/* The C API's header compiled as C: it must stand alone, in strict C99, and declare what a C host
   calls with the types a C host has. */

#include "client/kx_client_c.h"

typedef kx_status (*start_call)(const char*, kx_helper**);
typedef kx_status (*pipelined_call)(kx_helper*, const kx_read_request*, size_t, size_t, kx_reply_fn,
                                    void*);

const start_call kx_check_start = kx_start;
const pipelined_call kx_check_pipelined = kx_read_memory_pipelined;
const kx_outcome kx_check_outcome = {0, 0, 0};
const kx_region kx_check_region = {0, 0};
