// Stands in for the error-fatal path in tests (linked with
// --wrap=err_fatal_raise): names the site on stderr and ends the process.
#include <stdio.h>
#include <unistd.h>

#include "err.h"

extern "C" [[noreturn]] void __wrap_err_fatal_raise(const err_fatal_const *record, uint32_t p1, uint32_t p2,
                                                    uint32_t p3) {
  const char *file = record->file;
  unsigned line = record->line;
  fprintf(stderr, "err_fatal_raise %s:%u (%u %u %u)\n", file, line, p1, p2, p3);
  fflush(stderr);
  _exit(3);
}
