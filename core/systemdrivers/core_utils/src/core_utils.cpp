// The small Core helpers: the Core priority scale over the RTOS one, the
// configuration-reader front end, path joining and the heap.
#include "core_utils.h"

#include <stdarg.h>
#include <string.h>

#include "err.h"
#include "memheap.h"

namespace {

// The two scales run in opposite directions: RTOS priority 10 reads as Core priority 245, and the
// same subtraction converts back. Core priorities must stay within 0 to 255.
constexpr uint32_t kTopPriority = 255;

}  // namespace

extern "C" uint32_t Core_GetCurrentThreadPriority(void) {
  return kTopPriority - static_cast<uint32_t>(vekt_thread_get_priority(vekt_thread_get_id()));
}

extern "C" void Core_SetThreadPriority(vekt_thread_t thread, uint32_t priority) {
  vekt_thread_set_priority(thread, static_cast<uint16_t>(kTopPriority - priority));
}

extern "C" int Core_ConfigGet(CoreConfigReader *reader, const void *a, const void *b, uint32_t *value) {
  if (!reader) ERR_FATAL_FILE("CoreConfig.c", a, b, 0);
  return reader->get(reader, a, b, value);
}

extern "C" uint64_t Core_ConfigGetEx(CoreConfigReader *reader, const void *a, const void *b, const void *c,
                                     const void *d) {
  if (!reader) ERR_FATAL_FILE("CoreConfig.c", a, b, 0);
  return reader->get_ex(reader, a, b, c, d);
}

extern "C" int Core_ConfigGetBool(CoreConfigReader *reader, const void *a, const void *b, uint8_t *flag) {
  if (!reader) ERR_FATAL_FILE("CoreConfig.c", a, b, 0);
  uint32_t word = 0;
  int rc = reader->get(reader, a, b, &word);
  // Written only on success, so a failed read leaves the caller's value alone. Comparing with zero
  // keeps a word such as 256 true, where narrowing it to a byte would give 0.
  if (rc == 0 && flag) *flag = word != 0;
  return rc;
}

extern "C" void Core_StrJoin(char *buffer, size_t size, const char *string, ...) {
  if (!buffer || size == 0) return;
  size_t used = 0;
  buffer[0] = '\0';
  auto append = [&](const char *s) {
    size_t n = strlen(s);
    // One byte is kept for the terminator, so excess text is cut: joining abc and def into 6 bytes
    // gives abc/d.
    if (n > size - 1 - used) n = size - 1 - used;
    memcpy(buffer + used, s, n);
    used += n;
    buffer[used] = '\0';
  };
  va_list args;
  va_start(args, string);
  // A null pointer must end the argument list. Empty parts add neither text nor a slash of their
  // own.
  for (const char *s = string; s; ) {
    const char *next = va_arg(args, const char *);
    if (*s) {
      append(s);
      if (next) append("/");
    }
    s = next;
  }
  va_end(args);
}

extern "C" void *Core_Malloc(size_t size) { return sys_malloc(size); }

extern "C" void Core_Free(void *pointer) {
  if (pointer) sys_free(pointer);
}
