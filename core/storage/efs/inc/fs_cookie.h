/* Cookies "FSCOOKIE": small records kept in an area a caller hands over. */
#ifndef FS_COOKIE_H
#define FS_COOKIE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_COOKIE_HEADER 12u
#define FS_COOKIE_ID 1u

typedef struct {
  uint8_t id;
  uint16_t length;
  const uint8_t *data;
} fs_cookie_record;

int fs_cookie_init(void *area, uint32_t size);
int fs_cookie_add(int handle, uint8_t id, const void *data, uint16_t length);
/* The single iterator: open restarts it; next gives 1 and a record, or 0. */
int fs_cookie_iter_open(int handle);
int fs_cookie_iter_next(fs_cookie_record *out);
int fs_cookie_clear(int handle);
int fs_cookie_close(int handle);
/* Forgets the area and the once-only flag (tests). */
void fs_cookie_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
