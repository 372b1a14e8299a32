// The ECM adaptation layer's instance record and what its two files share:
// hsu_al_ecm.cpp (SIO, control, transmit, class callbacks) and hsu_al_ecm_rx.cpp.
#ifndef HSU_AL_ECM_INTERNAL_H
#define HSU_AL_ECM_INTERNAL_H

#include <stdint.h>

#include <deque>

#include "bam_dmux.h"
#include "dsm_queue.h"
#include "hsu_al_ecm.h"
#include "hsu_log.h"
#include "hsu_os.h"

#define ECM_AL_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

namespace hsu_al_ecm_internal {

constexpr uint16_t kClosed = 0xFFFF;
constexpr int32_t kDmuxFlowDisabled = -3;

enum class al_state : uint8_t { free_slot = 0, bound = 1, one_open = 2, both_open = 3 };

// Where a receive item's buffer is: ours, in the controller's read chain,
// holding a frame queued to the adaptation task, or lent to the partner
// (the IP stack until its receive-done, BAM-DMUX until its transmit-done).
enum class rx_state : uint8_t { free, armed, ready, lent };

struct rx_item {
  uint8_t *buf;
  uint32_t len;
  rx_state state;
};

struct tx_item {
  const uint8_t *buf;
  uint32_t len;
  void *owner;
  bool in_use;
};

struct instance {
  ecm_ctx_t *fn;
  al_state state;
  bool enabled;
  bool std_ecm;
  // DTR/enable callback: the plain form (0x06) or with an argument (0x21).
  void (*dtr_cb)(void);
  void (*dtr_cb_arg)(void *);
  void *dtr_arg;
  hsu_al_ecm_packet_filter_reg filter;
  uint16_t ctrl_stream;
  dsm_watermark_type *ctrl_rx_q, *ctrl_tx_q;
  sio_rx_func_ptr ctrl_rx_cb;
  uint32_t seq;
  uint8_t response[4 + HSU_AL_ECM_RESPONSE_MAX];
  uint32_t response_len;
  dsm_item_type *response_pkt;
  bool response_held;
  uint16_t data_stream;
  bool inbound_flow;
  rx_item rx[HSU_AL_ECM_RX_ITEMS];
  uint32_t rx_count, read_size;
  bool rx_ready_list, reading, discarding;
  // The port closed while items were lent: the list goes with the last
  // buffer back, unless the port opens again first.
  bool rx_list_retiring;
  // Re-arming found no USB memory: the retry timer tries again.
  hsu_timer_handle_type rx_timer;
  bool rx_retry_armed, rx_waiting_memory;
  // Frames being handed to the partner with the mutex let go, and a
  // BAM-DMUX channel whose close waits for them.
  uint32_t callouts;
  bam_dmux_handle dmux_closing;
  tx_item tx[HSU_AL_ECM_TX_ITEMS];
  bool tx_ready_list;
  std::deque<tx_item *> held, pending, suspended;
  hsu_timer_handle_type tx_timer;
  bool tx_armed;
  // The standard ECM's partner is the IP stack; the others' BAM-DMUX.
  hsu_al_ecm_ipstack_rx_fn ip_rx;
  hsu_al_ecm_ipstack_tx_done_fn ip_tx_done;
  bam_dmux_handle dmux;
  bool dmux_open;
  uint32_t rates[2];
  sio_port_id port;
  bool dte_ready;
  char mac[13];
  uint8_t mac_reads;
  bool ul_bam_flow, dl_bam_flow;
  hsu_al_ecm_stats st;
  bool ignore_dtr_drop, delivered;
  uint32_t tx_drops;
};

extern instance g_inst;

bool both_open(const instance *in);

// The receive items (hsu_al_ecm_rx.cpp), all with the giant mutex held
// unless they say otherwise.
void hsu_al_ecm_setup_read(instance *in);
void hsu_al_ecm_rx_done_internal(cdc_iostatus_t *status, void **bufs, uint32_t *sizes, uint32_t count,
                                 cdc_appctx_t a);
// Takes the giant mutex itself.
void hsu_al_ecm_rx_buffer_returned(void *buf);
void enable_inbound_flow(instance *in);
// The data path's open: the list made (or kept from before a close), the
// read size and the retry timer.
void rx_list_open(instance *in);
// The function's disable: every item not lent is ours again.
void rx_disable(instance *in);
// The port's close: BAM-DMUX closed (once no frame is on its way to it)
// and the list freed, or handed over while buffers are lent.
void rx_close(instance *in);
void dmux_event(bam_dmux_handle h, void *priv, uint32_t event, void *data);
void dmux_tx_done(bam_dmux_handle h, void *priv, void *cookie, void *data, uint16_t len, int32_t status);

}  // namespace hsu_al_ecm_internal

#endif
