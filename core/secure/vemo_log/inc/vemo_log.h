/* The secure log driver: copies new text out of the secure OS's log ring (the
 * buffer the channel driver registered) and sends it line by line as F3
 * messages from the thread "vemo_log_thread". */
#ifndef VEMO_LOG_H
#define VEMO_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEMO_LOG_BUF_SIZE 0x1004u
#define VEMO_LOG_RING 4096u
#define VEMO_LOG_LINE 100u

typedef struct {
  uint16_t wrap;
  uint16_t offset;
  const volatile uint8_t *buf;
  uint32_t lines;
} vemo_log_reader;

typedef void (*vemo_log_emit_fn)(void *ctx, const char *line);

/* One pass over the ring: resynchronises against the writer, then copies at
 * most 4096 characters, line by line. Returns the characters read (0 when
 * nothing was new). */
uint32_t vemo_log_pass(vemo_log_reader *r, vemo_log_emit_fn emit, void *ctx);

/* The start-up entry "vemo_log_driver": 0, or -1 when the buffer is missing
 * or of the wrong size, or the thread cannot start. */
int vemo_log_driver_init(void);
/* The start-up table's form. */
void vemo_log_driver(void);

#ifdef __cplusplus
}
#endif

#endif
