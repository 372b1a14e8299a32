/* The serial AT/data bridge: joins a host-facing serial port (UART1, the
 * USB modem ports, the virtual serial devices) to one of the modem's
 * shared-memory data ports, carries the V.24 lines across, answers the
 * forwarded AT+IPR and AT+CMUX, and on AT+CMUX hands UART1 to the 27.010
 * multiplexer, whose signals its task also serves. */
#ifndef TLX_BRIDGE_H
#define TLX_BRIDGE_H

#include <stdint.h>

#include "dsm_queue.h"
#include "queue.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TLX_BRIDGE_COUNT 5u
#define TLX_BRIDGE_DNE_DEFAULT 30720u
#define TLX_BRIDGE_DNE_FILE "/datatx/tlx_bridge_dne_wm_config"

typedef struct {
  sio_port_id smd_port; /* 0 = free */
  sio_stream_id smd_stream;
  dsm_watermark_type smd_tx_wm;
  queue_type smd_tx_q;
  sio_port_id phys_port; /* 0 = record free */
  sio_stream_id phys_stream;
  dsm_watermark_type phys_tx_wm;
  queue_type phys_tx_q;
  sio_stream_id saved_phys_stream; /* the stream whose rate +IPR reads and sets */
  uint16_t pending_bitrate;
  /* A rate set by AT+IPR= changes once the daemon has sent the OK (its
   * post-process) and the OK has passed to the host, whichever comes last. */
  uint8_t rate_posted;
  uint8_t rate_ok_passed;
  uint8_t rate_waiting;
  /* How much of the modem's "\r\nOK\r\n" the stream towards the host has
   * carried while a rate or the multiplexer waits for it: the modem's echo
   * of the command line can trail the bridge's own answer, and an item or
   * packet boundary can fall inside the OK. */
  uint8_t ok_matched;
  /* The host has had the OK of a rate the line takes once drained: +IPR?
   * gives that rate meanwhile. */
  uint8_t rate_due;
} tlx_bridge_port;

/* Start-up: the initialiser "tlx_bridge" and the task "tlx_bridge_task". */
void tlx_bridge_rdm_registration_init(void);
void tlx_bridge_task_entry(uint32_t argument);
/* Start-up group 7: asks for the host port the port configuration took. */
void tlx_bridge_host_port_rcinit(void);

/* The device mapper's handlers of the dial-up service. */
void tlx_bridge_rdm_open_cb(sio_port_id port, void *user);
void tlx_bridge_rdm_close_cb(sio_port_id port, void *user);

void tlx_bridge_find_port_rec(sio_port_id phys_port, sio_stream_id **out);
void tlx_bridge_restore_port_state(sio_port_id phys_port);
uint32_t tlx_bridge_app_smd_port_to_idx(sio_port_id smd_port);
sio_port_id tlx_bridge_idx_to_modem_smd_port(uint32_t idx);
uint32_t tlx_bridge_get_port_idx(sio_port_id phys_port);
sio_port_id tlx_bridge_get_sio_port(uint32_t idx);

/* The application layer's AT client as the bridge drives it: started when
 * UART1 opens, told "cmux_closed_sig" when the multiplexer closes. The layer
 * above registers it; until then the bridge starts no client and drops the
 * signal (neither result is read). */
typedef struct {
  int (*clnt_start)(void);
  int (*send_cmd)(const char *line, uint32_t reserved1, uint32_t reserved2);
} tlx_bridge_at_client_ops;
void tlx_bridge_at_client_set(const tlx_bridge_at_client_ops *ops);

/* The AT forwarding daemon's callbacks (registered by the bridge). */
void tlx_bridge_nexo_service_up_cb(void);
void tlx_bridge_at_cmd_handler_cb(int32_t kind, const char *name, const char *args, uint8_t op, uint32_t handle);
void tlx_bridge_at_cmd_post_process_cb(void *user);

#ifdef __cplusplus
}
#endif

#endif
