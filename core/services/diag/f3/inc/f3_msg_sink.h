/* Where the sends of f3_msg.h go: the front keeps the call sites' entry
 * points, the message service registers what stores them. */
#ifndef F3_MSG_SINK_H
#define F3_MSG_SINK_H

#include <stdarg.h>
#include <stdint.h>

#include "f3_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  /* A compact record; hashed set takes the record as hashed whatever its
   * text word says. */
  void (*send)(const f3_msg_const *rec, uint32_t hashed, uint32_t nargs, const uint32_t *args);
  void (*send_var)(const f3_msg_const *rec, uint32_t count, va_list args);
  /* send3 and the source line into the error log. */
  void (*send_log)(const f3_msg_const_full *rec, uint32_t a1, uint32_t a2, uint32_t a3);
  void (*send_sprintf)(const f3_msg_const_full *rec, va_list args);
  void (*send_ext)(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t nargs,
                   const uint32_t *args);
  void (*send_ext_var)(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t count,
                       va_list args);
  /* 1 when send_sprintf would keep the record's line, so that a caller
   * formatting text of its own can skip what would be dropped. A sink that
   * leaves it null keeps every line. */
  uint32_t (*wants_sprintf)(const f3_msg_const_full *rec);
} f3_msg_sink;

/* Registered by the image before the boot; null drops every message again. */
void f3_msg_sink_set(const f3_msg_sink *sink);

#ifdef __cplusplus
}
#endif

#endif
