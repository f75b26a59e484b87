/* Starts the helper through the C API, finds the game's processes, lists the regions of one
   process (the game's when it runs, else the helper's own) and reads the first bytes of up to
   eight regions with one pipelined call. Usage: c_host [HELPER] */

#include <stdio.h>
#include <stdlib.h>

#include "client/kx_client_c.h"

struct totals {
  size_t replies;
  size_t bytes;
};

static int on_reply(void* context, size_t index, const kx_outcome* outcome, const uint8_t* bytes) {
  struct totals* t = context;
  (void)index;
  (void)bytes;
  t->replies++;
  if (!outcome->failed) {
    t->bytes += outcome->count;
  }
  return 1;
}

static int fail(kx_helper* h) {
  fprintf(stderr, "c_host: %s\n", kx_error_message(h));
  kx_close(h);
  return 1;
}

int main(int argc, char** argv) {
  kx_helper* h = NULL;
  if (kx_start(argc > 1 ? argv[1] : KX_HELPER, &h) != KX_OK) {
    return fail(h);
  }
  printf("helper: protocol version %d\n", kx_protocol_version(h));

  uint32_t scanned = 0;
  uint32_t pids[KX_MAX_PIDS];
  size_t found = 0;
  if (kx_find_processes(h, &scanned, pids, KX_MAX_PIDS, &found) != KX_OK) {
    return fail(h);
  }
  printf("%u processes scanned, %zu of the game\n", (unsigned)scanned, found);
  const uint32_t pid = found > 0 ? pids[0] : (uint32_t)kx_helper_pid(h);

  kx_region* regions = NULL;
  kx_outcome listed;
  if (kx_list_regions(h, pid, 0, &regions, &listed) != KX_OK) {
    return fail(h);
  }
  kx_read_request requests[8];
  size_t count = 0;
  for (; count < listed.count && count < 8; count++) {
    requests[count].pid = pid;
    requests[count].address = regions[count].start;
    requests[count].length = 16;
  }
  kx_free(regions);

  struct totals t = {0, 0};
  if (kx_read_memory_pipelined(h, requests, count, 0, on_reply, &t) != KX_OK) {
    return fail(h);
  }
  printf("process %u: %u regions; %zu reads, %zu bytes\n", (unsigned)pid, (unsigned)listed.count,
         t.replies, t.bytes);
  kx_close(h);
  return t.bytes > 0 ? 0 : 1;
}
