// The memory and trace calls of the agent's codec in the benchmark, which
// runs the codec alone, without a kernel. The agent's trace class stands
// as the image starts, disabled: the codec's lines are not wanted.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "ostra_lwm2m_utils_debug.h"

extern "C" {

void *nimb_os_malloc(uint32_t size) { return malloc(size ? size : 1); }
void nimb_os_free(void *block) { free(block); }
void *nimb_os_realloc(void *block, uint32_t size) { return realloc(block, size ? size : 1); }

uint8_t ostra_lwm2m_utils_debug_wanted(uint32_t) { return 0; }

int32_t ostra_lwm2m_utils_debug_trace(const char *, uint32_t, uint32_t cls, uint32_t, const char *format, ...) {
  if (!ostra_lwm2m_utils_debug_wanted(cls)) return -1;
  char line[LWM2M_DEBUG_BUF_SIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  return 0;
}

}  // extern "C"
