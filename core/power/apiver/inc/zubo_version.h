/* The application-API version query: loaded applications ask which version
 * of each API family the firmware implements (kernel-call ids 0x1034F to
 * 0x10353, only the first served). */
#ifndef ZUBO_VERSION_H
#define ZUBO_VERSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_VERSION_ID_BASE 0x1034Fu
#define ZUBO_VERSION_ID_COUNT 5u
#define ZUBO_VERSION_ENTRIES 5u

typedef struct {
  uint16_t major;
  uint16_t minor;
  uint8_t patch;
  char text[21];
} zubo_version_record;

/* 0 with the record of the index's low byte copied to out; -1 for another
 * id, an index of 5 or more, or an out outside the caller's memory. */
int32_t zubo_version_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                             uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                             uint32_t w9);
/* Start-up initialiser (group 4). */
void register_zubo_version_handler_txm(void);

#ifdef __cplusplus
static_assert(sizeof(zubo_version_record) == 26);
}
#endif

#endif
