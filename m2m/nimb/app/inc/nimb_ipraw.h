/* Raw IP sockets bound to the local address of a PDP context, with a task
 * that tells each handle's callback how many bytes wait on its socket.
 * Results: 1 success, 0 a step failed, -1 bad arguments; send and recv give
 * the platform socket's results as they are. */
#ifndef NIMB_IPRAW_H
#define NIMB_IPRAW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_IPRAW_IPV4 0u
#define NIMB_IPRAW_IPV6 1u
/* The only event: the count of bytes waiting to be read. */
#define NIMB_IPRAW_EVENT_DATA 0u

typedef struct nimb_ipraw_record *nimb_ipraw_handle;
typedef void (*nimb_ipraw_cb)(nimb_ipraw_handle handle, uint32_t event, uint16_t count, void *user_data);

int32_t nimb_ipraw_init(nimb_ipraw_handle *handle, nimb_ipraw_cb callback, void *user_data);
int32_t nimb_ipraw_deinit(nimb_ipraw_handle handle);
int32_t nimb_ipraw_conf_set(nimb_ipraw_handle handle, uint8_t family, uint16_t timeout, uint8_t cid);
int32_t nimb_ipraw_conf_get(nimb_ipraw_handle handle, uint8_t *family, uint16_t *timeout, uint8_t *cid);
int32_t nimb_ipraw_send(nimb_ipraw_handle handle, const void *buffer, int32_t length);
int32_t nimb_ipraw_recv(nimb_ipraw_handle handle, void *buffer, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
