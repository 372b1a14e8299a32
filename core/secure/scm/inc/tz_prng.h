/* Random bytes from the secure world's generator (secure monitor call
 * 0x02000A01, service 10 command 1 on the legacy convention). */
#ifndef TZ_PRNG_H
#define TZ_PRNG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TZ_PRNG_MAX_LEN 512u

/* Fills buffer with length bytes (at most TZ_PRNG_MAX_LEN): 0, or -1 with
 * the buffer untouched. */
int ssl_tz_get_prng_data(uint32_t length, void *buffer);

#ifdef __cplusplus
}
#endif

#endif
