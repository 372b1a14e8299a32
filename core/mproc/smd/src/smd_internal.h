// SMD's inner parts: the port record, the protocol core and the processing
// layer that the port variants share.
#ifndef SMD_INTERNAL_H
#define SMD_INTERNAL_H

#include <stdint.h>

#include "smd.h"
#include "smd_shared.h"
#include "vekt.h"

enum smd_state : uint32_t {
  SMD_STATE_CLOSED = 0,
  SMD_STATE_OPENING = 1,
  SMD_STATE_OPENED = 2,
  SMD_STATE_FLUSHING = 3,
  SMD_STATE_CLOSING = 4,
  SMD_STATE_RESET = 5,
  SMD_STATE_RESET_OPENING = 6,
};
enum smd_event : uint32_t {
  SMD_EV_CLOSE = 0,
  SMD_EV_OPEN = 1,
  SMD_EV_REMOTE_OPEN = 2,
  SMD_EV_REMOTE_CLOSE = 3,
  SMD_EV_FLUSH = 4,
  SMD_EV_FLUSH_DONE = 5,
  SMD_EV_REMOTE_REOPEN = 6,
};

struct smd_port;
// A port variant's operations.
struct smd_port_ops {
  void (*reset)(smd_port *p);
  void (*opened)(smd_port *p);
  void (*process)(smd_port *p);
  void (*closed)(smd_port *p); // the record is about to go
};

struct smd_port {
  smd_port *next; // on its level's list
  smd_port_id id;
  uint32_t edge, remote;
  char name[SMD_NAME_LEN];
  uint32_t fifo_size;
  uint8_t priority;
  uint32_t xfr_type;
  bool word;
  volatile uint8_t *ours, *theirs; // half-channels
  volatile uint8_t *tx_fifo, *rx_fifo;
  uint32_t head, rx_tail; // our head; our copy of the tail we keep of the remote's FIFO
  uint32_t remote_state;
  uint8_t remote_sig[4];
  bool tx_obeys_cts, rx_flow;
  uint32_t flow_tx, flow_rx;
  uint32_t max_xfer;
  bool wait_stale, close_pending, flush_pending, kick_read, kick_write;
  bool listed, process_queued, loopback_bit, is_loopback_server;
  uint32_t queued_ioctls;
  uint8_t port_option, fill_rx, xfr_mode;
  smd_close_cb close_cb;
  void *close_data;
  smd_flush_cb flush_cb;
  void *flush_data;
  smd_plain_cb dtr_plain;
  smd_signal_cb dtr_cb, cd_cb, ri_cb, cts_cb, pkt_reset_cb;
  void *dtr_data, *cd_data, *ri_data, *cts_data, *pkt_reset_data;
  const smd_port_ops *ops;
  // Memcpy ports: the client's hooks and the buffers in progress.
  void *hook_data;
  smd_get_tx_fn client_tx;
  smd_get_rx_fn client_rx;
  smd_rx_skip_fn client_skip;
  uint8_t *tx_ptr;
  uint32_t tx_len;
  uint8_t *rx_ptr;
  uint32_t rx_size, rx_filled;
  bool rx_have;
  // The packet layer between the FIFO and the client's hooks.
  struct packet_layer *pkt;
  // Lite and DSM extensions.
  struct smdl_handle_s *lite;
  struct smd_dsm_port *dsm;
};

// Protocol core.
smd_port_id smd_alloc_channel(const char *name, uint32_t edge, uint32_t xfr_type);
smd_port *smd_port_alloc(smd_port_id id);
void smd_port_free(smd_port *p);
smd_port *smd_port_get(smd_port_id id);
int smd_shm_setup(smd_port_id id, smd_port *p);
void smd_state_event(smd_port *p, uint32_t event);
void smd_stream_process(smd_port *p);
void smd_stream_write(smd_port *p);
void smd_stream_read(smd_port *p);
void smd_handle_signals(smd_port *p);
void smd_handle_remote_state(smd_port *p);
bool smd_port_is_open(const smd_port *p); // OPENED or FLUSHING

// Shared-memory field access, with every index the remote wrote checked.
uint32_t smd_get(volatile uint8_t *half, bool word, uint32_t field);
void smd_set(volatile uint8_t *half, bool word, uint32_t field, uint32_t v);
uint32_t smd_state_of(volatile uint8_t *half);
void smd_set_state(volatile uint8_t *half, uint32_t state);
uint32_t smd_head_of(const smd_port *p, volatile uint8_t *half);
uint32_t smd_tail_of(const smd_port *p, volatile uint8_t *half);
void smd_set_head(volatile uint8_t *half, bool word, uint32_t v);
void smd_set_tail(volatile uint8_t *half, bool word, uint32_t v);

// Processing layer.
struct smd_cmd {
  smd_cmd *next;
  uint32_t type;
  smd_port_id port;
  uintptr_t a0, a1, a2;
  smd_port *record; // for opens: the record made by the opener
};
enum smd_cmd_type : uint32_t {
  SMD_CMD_OPEN_MEMCPY = 0,
  SMD_CMD_CLOSE = 1,
  SMD_CMD_FLUSH = 2,
  SMD_CMD_IOCTL = 3,
  SMD_CMD_OPEN_LOOPBACK = 6,
  SMD_CMD_OPEN_LITE = 7,
  SMD_CMD_PROCESS = 8,
};
void smd_cmd_send(const smd_cmd *cmd);
void smd_notify_remote(smd_port_id id);
void smd_send_interrupt(uint32_t proc);
void smd_level_add(smd_port *p);
void smd_level_remove(smd_port *p);
void smd_ioctl_run(smd_port *p, uint32_t command, smd_ioctl_arg *arg);
void smd_lock(void);
void smd_unlock(void);
bool smd_intr_enabled_for(uint32_t proc);
// Opens the loopback server port on this processor.
void smd_loopback_open(void);

// Memcpy operations, used by the memcpy, DSM and loopback ports.
extern const smd_port_ops smd_memcpy_ops;
smd_port *smd_memcpy_prepare(const char *name, uint32_t edge, void *data, smd_get_tx_fn tx, smd_get_rx_fn rx,
                             smd_rx_skip_fn skip, const smd_open_param *param, bool packet_layer);
void smd_memcpy_get_tx(smd_port *p, uint8_t **buf, uint32_t *len);
void smd_memcpy_get_rx(smd_port *p, uint32_t written, uint8_t **buf, uint32_t *size);
void smd_packet_layer_set(smd_port *p, bool on);
void smd_memcpy_flush(smd_port *p);
void smd_lite_open_cmd(smd_port *p);

// For the tests: forget every port, table and thread record.
void smd_reset_state(void);

#endif
