/* The RmNet control bridge's task, "tlx_task": a host that uses the module
 * as a modem over USB RmNet sends its control messages on the USB RmNet
 * control port (0x307) and the bridge carries them to the modem's control
 * channel "DATA40_CNTL" (0x432) and back. The modem side is open only
 * while the host holds DTR; a port that runs standard ECM goes to the
 * access point instead. Every callback only queues; the streams, the DTR
 * flag and the mapper's client are used on the task alone. */
#ifndef TLX_TASK_H
#define TLX_TASK_H

#include <stdint.h>

#include "dsm_queue.h"
#include "queue.h"
#include "sio.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TLX_PH_PORT SIO_PORT_USB_NET_WWAN /* 0x307 */
#define TLX_SMD_PORT 0x0432u              /* "DATA40_CNTL" */
#define TLX_SIG_CMD 0x1u
#define TLX_WM_LOW 1024u
#define TLX_WM_HIGH 4096u
#define TLX_WM_DNE 8192u

enum {
  TLX_CMD_DPM_AVAILABLE = 0,
  TLX_CMD_DTR_CHANGED = 1,
  TLX_CMD_PACKET = 2,
  TLX_CMD_PH_LOW_WM = 3,
  TLX_CMD_PH_HIGH_WM = 4,
  TLX_CMD_SMD_LOW_WM = 5,
  TLX_CMD_SMD_HIGH_WM = 6,
  TLX_CMD_SMD_CLOSED = 7,
  TLX_CMD_MAX = 8
};

typedef struct tlx_state_t {
  vekt_signal_t signal;
  vekt_mutex_t mutex;
  int16_t ph_stream;  /* -1 when closed */
  int16_t smd_stream; /* -1 when closed */
  queue_type *cmdq;
  uint8_t dtr; /* the modem side is open and DTR raised toward it */
  dsm_watermark_type ph_tx_wm; /* toward the host */
  queue_type ph_tx_q;
  dsm_watermark_type smd_tx_wm; /* toward the modem */
  queue_type smd_tx_q;
  uint8_t ul_flow_ctl;
  uint32_t ul_dropped;
} tlx_state_t;

extern tlx_state_t tlx_state;

typedef struct tlx_cmd {
  queue_link_type link;
  int8_t cmd_id;
  uint16_t stream_id;
  dsm_item_type *packet;
} tlx_cmd;

/* The start-up initialiser "tlx" (group 2) and task "tlx_task". */
void tlx_task_init(void);
void tlx_task_entry(uint32_t arg);

void tlx_cmdq_init(tlx_state_t *state);
void tlx_mutex_init(tlx_state_t *state);
void tlx_signal_init(tlx_state_t *state);
void tlx_modem_init(tlx_state_t *state);
void tlx_ph_init(tlx_state_t *state);
void tlx_rmnet_nexo_init(tlx_state_t *state);
/* The task's loop: waits for bit 0 and drains the queue. */
void tlx_signal_wait(void);
tlx_cmd *tlx_get_cmd_buffer(void);
void tlx_enqueue_cmd(tlx_cmd *cmd);
tlx_cmd *tlx_get_next_cmd(void);
void tlx_set_signal(void);
/* Drains the queue: what the task's loop runs on each wake-up. */
void tlx_process_cmd(void);
/* Queues a command from any thread (a failed allocation is fatal). */
void tlx_queue_cmd(int8_t cmd_id, uint16_t stream_id, dsm_item_type *packet);

/* The device mapper's open and close of the WWAN data service (5). */
void tlx_rdm_rmnet_open_cb(sio_port_id port);
void tlx_rdm_rmnet_close_cb(void);
/* 1 opened, 0 not. */
int tlx_sio_open(sio_port_id port);
/* 1 when the stream runs standard ECM (handed to the access point first). */
int tlx_is_std_ecm(sio_stream_id stream, uint8_t *is_ecm);
uint32_t tlx_get_line_state(void);
/* 1 opened, 0 not. */
int tlx_handle_dtr_high_signal(void);
void tlx_handle_dtr_low_signal(void);
void tlx_smd_port_close(void);

/* On the task: a packet from the host to the modem and back. */
void tlx_send_to_modem(dsm_item_type *packet);
void tlx_send_to_peripheral(dsm_item_type *packet);
/* Reading from the modem on and off (the host's queue below its low mark,
 * above its high mark). */
void tlx_smd_flow_enable(void);
void tlx_smd_flow_disable(void);

/* The callbacks the serial layer and the watermarks call. */
void tlx_ph_low_wm_cb(dsm_watermark_type *wm, void *data);
void tlx_ph_high_wm_cb(dsm_watermark_type *wm, void *data);
void tlx_smd_low_wm_cb(dsm_watermark_type *wm, void *data);
void tlx_smd_high_wm_cb(dsm_watermark_type *wm, void *data);
void tlx_ph_dtr_changed_cb(void);
void tlx_ph_rx_cb(dsm_item_type **packet);
void tlx_smd_rx_cb(dsm_item_type **packet);
void tlx_smd_sio_close_cb(void);

/* The access point's side of an ECM port (its task's command 38). */
void tlx_parvo_cb(uint16_t stream_id);

#ifdef __cplusplus
}
#endif

#endif
