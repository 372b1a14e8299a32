/* The NV API: the modem's non-volatile items through its NV service. The
 * size is asked synchronously; a read or a write is answered in the
 * handle's callback (event 0 read, 1 write) with a nimb_nv_event_data
 * record. A handle has one request in flight at a time. */
#ifndef NIMB_NV_H
#define NIMB_NV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_NV_EV_READ 0u
#define NIMB_NV_EV_WRITE 1u
#define NIMB_NV_HANDLES 16u

/* The answer of one request: result 1 success, else 0. A read's data is
 * the caller's buffer, filled with length bytes (null on failure). */
typedef struct nimb_nv_event_data {
  uint32_t item;
  uint32_t result;
  uint32_t length;
  void *data;
} nimb_nv_event_data;

typedef void (*nimb_nv_cb)(uint32_t handle, uint32_t event, uint32_t size, const void *event_data, void *user_data);

/* 1 with a handle, 0 otherwise (no callback, no service, no free slot). */
int32_t nimb_nv_init(uint32_t *handle, nimb_nv_cb cb, void *user_data);
/* 1 closed; an answer still owed is dropped, its buffer left alone. */
int32_t nimb_nv_deinit(uint32_t handle);
/* The item's size in bytes, 0 when it does not exist or cannot be asked. */
uint32_t nimb_nv_get_size(uint32_t handle, uint32_t item);
/* 1 when the request was sent; -1 for a bad handle or argument, 0 when
 * it could not be sent (a request of the handle still unanswered). The
 * read buffer must stay until the answer or the handle's deinit. */
int32_t nimb_nv_read(uint32_t handle, uint32_t item, uint32_t size, void *buffer);
int32_t nimb_nv_write(uint32_t handle, uint32_t item, uint32_t size, const void *data);

#ifdef __cplusplus
}
#endif

#endif
