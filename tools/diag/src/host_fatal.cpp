// The tool's own end for the firmware code it links: the checksum table's
// null-buffer check is the only error-fatal site it reaches.
#include <stdio.h>
#include <stdlib.h>

#include "err.h"

extern "C" void err_fatal_raise(const err_fatal_const *record, uint32_t p1, uint32_t p2, uint32_t p3) {
  fprintf(stderr, "hxdiag: fatal error at %s:%u (%u %u %u)\n", record ? record->file : "?",
          record ? record->line : 0, p1, p2, p3);
  abort();
}
