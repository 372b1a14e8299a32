/* The small Core helpers: thread priorities on the Core scale, the
 * configuration-reader front end, path joining and the heap. */
#ifndef CORE_UTILS_H
#define CORE_UTILS_H

#include <stddef.h>
#include <stdint.h>

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Core priorities run 0 to 255 with larger meaning more urgent: Core
 * priority p is RTOS priority 255 - p. */
uint32_t Core_GetCurrentThreadPriority(void);
/* The RTOS priority becomes (255 - priority) truncated to 16 bits. */
void Core_SetThreadPriority(vekt_thread_t thread, uint32_t priority);

/* A configuration source supplied by its user; what a to d mean is the
 * reader's business. */
typedef struct CoreConfigReader {
  int (*get)(struct CoreConfigReader *reader, const void *a, const void *b, uint32_t *value);
  uint64_t (*get_ex)(struct CoreConfigReader *reader, const void *a, const void *b, const void *c, const void *d);
} CoreConfigReader;

/* Each calls the reader's function; a null reader is fatal. */
int Core_ConfigGet(CoreConfigReader *reader, const void *a, const void *b, uint32_t *value);
uint64_t Core_ConfigGetEx(CoreConfigReader *reader, const void *a, const void *b, const void *c, const void *d);
/* When get returns 0, *flag tells whether the word read is non-zero. Returns
 * get's status. */
int Core_ConfigGetBool(CoreConfigReader *reader, const void *a, const void *b, uint8_t *flag);

/* Joins the strings up to the first null into a path: each non-empty string,
 * followed by "/" when another argument follows; empty strings are skipped.
 * Always terminated, cut at the end of the buffer. */
void Core_StrJoin(char *buffer, size_t size, const char *string, ...);

void *Core_Malloc(size_t size);
/* Null is ignored. */
void Core_Free(void *pointer);

#ifdef __cplusplus
}
#endif

#endif
