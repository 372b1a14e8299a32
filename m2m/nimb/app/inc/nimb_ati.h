/* The AT-instance API: an application (or the LwM2M agent) drives one of
 * the AT parser's instances as a host on a serial port would, through a
 * command ring and a response ring of 4096 bytes each (4095 usable). The
 * parser side is a lower port of the AT stack's virtual serial user ports;
 * its driver calls the parser-side operations with the instance index. */
#ifndef NIMB_ATI_H
#define NIMB_ATI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_ATI_INSTANCES 3u
#define NIMB_ATI_RING 4096u

#define NIMB_ATI_EV_RESPONSE 1u
#define NIMB_ATI_EV_STOPPED 2u
#define NIMB_ATI_EV_RUNNING 4u
#define NIMB_ATI_EV_OFFLINE 8u
#define NIMB_ATI_EV_ONLINE 16u

typedef struct nimb_ati_record *nimb_ati_handle;
typedef void (*nimb_ati_cb)(nimb_ati_handle handle, uint32_t event, uint32_t size, void *data, void *user);
typedef void (*nimb_ati_notify_fn)(uint32_t zero, uint32_t waiting);

int32_t nimb_ati_init(nimb_ati_handle *handle, int32_t instance, nimb_ati_cb callback, void *user);
int32_t nimb_ati_deinit(nimb_ati_handle handle);
int32_t nimb_ati_send_cmd(nimb_ati_handle handle, const void *data, uint32_t length);
uint32_t nimb_ati_rcv_resp(nimb_ati_handle handle, void *buffer, uint32_t size);

int32_t nimb_ati_set_notify(uint32_t instance, nimb_ati_notify_fn fn);
int32_t nimb_ati_read_cmd(uint32_t instance, void *buffer, uint32_t size);
int32_t nimb_ati_write_resp(uint32_t instance, const void *data, uint32_t length);
uint32_t nimb_ati_resp_room(uint32_t instance);
int32_t nimb_ati_running_state(uint32_t instance, uint32_t state);
int32_t nimb_ati_online_mode(uint32_t instance, uint32_t mode);

/* What the AT stack gives this API once it exists: the port map query of
 * its parser (1 when the query worked; *available nonzero when the
 * instance is served), and its virtual serial user ports (attach a user
 * port to a lower port, re-attach one, the lower port attached now; 0 on
 * success). Without them no instance can be opened. */
typedef struct {
  uint32_t (*get_port_map)(uint32_t instance, uint32_t *available);
  int32_t (*attach)(uint32_t user_port, uint32_t lower_port);
  int32_t (*reattach)(uint32_t user_port, uint32_t lower_port);
  uint32_t (*attached)(uint32_t user_port);
} nimb_ati_stack_ops;
void nimb_ati_stack_set(const nimb_ati_stack_ops *ops);

#ifdef __cplusplus
}
#endif

#endif
