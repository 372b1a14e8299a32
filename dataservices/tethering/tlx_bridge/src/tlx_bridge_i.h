// The bridge's records, context and commands, shared by its files.
#ifndef TLX_BRIDGE_I_H
#define TLX_BRIDGE_I_H

#include "ds_mux_api.h"
#include "tlx_bridge.h"
#include "vekt.h"

enum tlx_bridge_cmd_id : int8_t {
  TLX_CMD_OPEN = 0,
  TLX_CMD_CLOSE = 1,
  TLX_CMD_SMD_TO_PHYS = 2,
  TLX_CMD_PHYS_TO_SMD = 3,
  TLX_CMD_SMD_DTR = 4,
  TLX_CMD_PHYS_DTR = 5,
  TLX_CMD_SMD_CD = 6,
  TLX_CMD_SMD_RI = 7,
  TLX_CMD_SMD_WM_LOW = 8,
  TLX_CMD_SMD_WM_HIGH = 9,
  TLX_CMD_PHYS_WM_LOW = 10,
  TLX_CMD_PHYS_WM_HIGH = 11,
  TLX_CMD_AT = 12,
  TLX_CMD_AT_POST = 13,
  TLX_CMD_MUX_SMD_TO_LOGICAL = 14,
  TLX_CMD_MUX_SMD_WM_LOW = 15,
  TLX_CMD_MUX_SMD_WM_HIGH = 16,
  TLX_CMD_MUX_SMD_DTR = 17,
  TLX_CMD_MUX_SMD_CD = 18,
  TLX_CMD_MUX_SMD_RI = 19,
  TLX_CMD_MUX_LOG_DTR = 20,
  TLX_CMD_MUX_LOG_CD = 21,
  TLX_CMD_MUX_LOG_RI = 22,
  TLX_CMD_MUX_LOG_CLOSE = 23,
  TLX_CMD_ATFWD_UP = 24,
  TLX_CMD_RTS_DROPPED = 25,
  TLX_CMD_RTS_RAISED = 26,
  TLX_CMD_MAX = 26,
};

struct tlx_bridge_cmd {
  queue_link_type link;
  int8_t id;
  uint32_t arg;
  sio_port_id port;
  dsm_item_type *packet;
};

constexpr uint32_t kTlxMuxChannels = 3;
constexpr uint32_t kTlxArgBufSize = 500;
constexpr uint32_t kTlxRespBufSize = 500;
constexpr uint32_t kTlxLowWm = 0x400, kTlxHighWm = 0x1800;

struct tlx_bridge_mux_channel {
  sio_stream_id smd_stream;
  dsm_watermark_type smd_tx_wm;
  queue_type smd_tx_q;
  sio_stream_id logical_stream;
  dsm_watermark_type logical_tx_wm;
  queue_type logical_tx_q;
  dsm_watermark_type logical_rx_wm;
  queue_type logical_rx_q;
  bool wms_made;
};

struct tlx_bridge_ds_mux_info {
  tlx_bridge_mux_channel ch[kTlxMuxChannels];
};

struct tlx_bridge_ctx_t {
  ds_mux_cmux_params *cmux_params;
  uint8_t at_op;
  uint8_t mux_mode;
  uint32_t at_port_idx;
  uint32_t wait_mask;
  char *at_args;      // kTlxArgBufSize bytes
  bool at_args_bad;   // a parameter did not fit where it is copied
  uint8_t channels_created;
  uint8_t enter_mux_pending;
  // The bridge whose host port the multiplexer takes: the one AT+CMUX was
  // typed on (0, UART1's, unless it came from another bridged port).
  uint8_t mux_bridge;
  // The multiplexer has just closed down: flags the host sends behind its
  // last frame are still its, not AT input, up to the first other octet.
  uint8_t drop_mux_flags;
  char *at_resp;
  tlx_bridge_ds_mux_info *mux_info;
  uint32_t dne_wm_level;
  ds_mux_event_info mux_event_info;
};

extern tlx_bridge_port tlx_bridge_ports[TLX_BRIDGE_COUNT];
extern tlx_bridge_ctx_t tlx_bridge_ctx;
// The AT client the layer above registered (null before).
extern const tlx_bridge_at_client_ops *tlx_bridge_at_client;

// Core (tlx_bridge.cpp).
tlx_bridge_cmd *tlx_bridge_get_cmd_buf();
tlx_bridge_cmd *tlx_bridge_must_get_cmd_buf();
void tlx_bridge_enqueue_cmd(tlx_bridge_cmd *cmd);
void tlx_bridge_notify_task();
void tlx_bridge_queue_simple(int8_t id, uint32_t arg);
void tlx_bridge_init_open_record(sio_open_type *o, dsm_watermark_type *tx, sio_rx_func_ptr rx, uint32_t *param_block);
void tlx_bridge_init_wm(dsm_watermark_type *wm, queue_type *q, dsm_wm_cb_type low, dsm_wm_cb_type high, void *data);
void tlx_bridge_transmit_items(sio_stream_id stream, dsm_item_type *chain);
// Runs every queued command; the task's bit-0 work.
void tlx_bridge_process_cmdq();
// One pass of the task over the raised bits of its signal.
void tlx_bridge_serve_signals(uint32_t raised);

// Control lines and flow control (tlx_bridge_ctl.cpp).
void tlx_bridge_register_lines(uint32_t bridge);
void tlx_bridge_sio_set_dtr(uint32_t bridge, int8_t cmd);
void tlx_bridge_sio_set_cd(uint32_t bridge);
void tlx_bridge_sio_set_ri(uint32_t bridge);
void tlx_bridge_set_flow_ctl(uint32_t bridge, uint32_t side, bool enable);
sio_done_cb tlx_bridge_close_done_cb(uint32_t bridge);
void tlx_bridge_clear_port(uint32_t bridge);
void tlx_bridge_peripheral_start();
void tlx_bridge_send_phys_tlx_rts(uint32_t bridge, uint8_t level);
// The RTS callback given to the UART (ioctl 0x50) for a bridge; null for 3, 4.
void (*tlx_bridge_rts_cb(uint32_t bridge))(void *, uint32_t);
void tlx_bridge_rts_relay(uint32_t bridge, uint8_t level);

// AT commands and multiplexer mode (tlx_bridge_at.cpp).
void tlx_bridge_process_at_cmds(uint32_t kind);
void tlx_bridge_post_process_at_cmd(uint32_t arg);
void tlx_bridge_register_at_cmds();
void tlx_bridge_ds_mux_event_cb(uint32_t event, uint32_t reserved, void *user);
void tlx_bridge_ds_mux_sio_forward(uint32_t channel, dsm_item_type *packet);
void tlx_bridge_ds_mux_set_flow_ctl(uint32_t channel, uint32_t side, bool enable);
void tlx_bridge_ds_mux_sio_set_line(uint32_t channel, int8_t cmd);
void tlx_bridge_ds_mux_sio_close(uint32_t channel, int8_t id);
bool tlx_bridge_ds_mux_open_logical_port(sio_port_id port);
void tlx_bridge_change_dtr(uint8_t status, sio_stream_id stream);
void tlx_bridge_apply_rate_if_due(tlx_bridge_port &r);
// Which IPR codes the UART can be set to.
bool tlx_bridge_ipr_code_settable(sio_port_id port, uint16_t code);

#endif
