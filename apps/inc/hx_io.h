/* Small helpers the samples share over the file-system and timer kernel
 * calls: a result file written whole, and a sleep. */
#ifndef HX_IO_H
#define HX_IO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes size bytes of data to path, made anew (created, or cut to the
 * new length): 0 when every byte was written, else the file system's
 * status, or HX_IO_SHORT_WRITE when fewer bytes went out. */
#define HX_IO_SHORT_WRITE (-1)
int32_t hx_file_write(const char *path, const void *data, uint32_t size);

/* Sleeps ms milliseconds and wakes on time. hx_nap_ms's sleep is
 * deferrable: while the processor naps it ends only at some other
 * wake-up, so a sample that waits on a peer uses hx_sleep_ms. */
void hx_sleep_ms(uint32_t ms);
void hx_nap_ms(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
