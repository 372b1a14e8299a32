// The memory and trace calls of the client core's data for its fuzz
// entries, which run the core alone, without a kernel.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "ostra_lwm2m_utils_debug.h"

extern "C" {

void *nimb_os_malloc(uint32_t size) { return malloc(size ? size : 1); }
void nimb_os_free(void *block) { free(block); }
void *nimb_os_realloc(void *block, uint32_t size) { return realloc(block, size ? size : 1); }

// Every line wanted, so that every one is formatted.
uint8_t ostra_lwm2m_utils_debug_wanted(uint32_t) { return 1; }

int32_t ostra_lwm2m_utils_debug_trace(const char *, uint32_t, uint32_t, uint32_t, const char *format, ...) {
  // Formatted all the same: a bad argument for its format shows up here.
  char line[LWM2M_DEBUG_BUF_SIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  return 0;
}

}  // extern "C"
