// Shared records of the multiplexer's task framework, protocol engine and
// ports. Every field here is read and written with ds_mux_crit() held.
#ifndef DS_MUX_I_H
#define DS_MUX_I_H

#include <stdint.h>

#include "ds_mux_api.h"
#include "ds_mux_utils.h"
#include "vekt.h"
#include "vekt_timer.h"

enum ds_mux_state : uint8_t {
  DS_MUX_STATE_INIT = 1,
  DS_MUX_STATE_CONFIGURED = 2,
  DS_MUX_STATE_RUNNING = 4,
  DS_MUX_STATE_PSC = 6,
  DS_MUX_STATE_WAKING = 8,
};

// Task signals.
enum : uint8_t {
  DS_MUX_SIG_CMD = 2,
  DS_MUX_SIG_NOOP = 3,
  DS_MUX_SIG_REREAD = 4,
  DS_MUX_SIG_PHYS_RX = 5,
  DS_MUX_SIG_DLCI1_TX = 6,
  DS_MUX_SIG_OFFLINE = 13,
  DS_MUX_SIG_POWERUP = 14,
  DS_MUX_SIG_NONE = 16,
};

// Flow-off reasons.
constexpr uint32_t DS_MUX_FLOW_FCOFF = 0x01u;
constexpr uint32_t DS_MUX_FLOW_MSC_FC = 0x02u;
constexpr uint32_t DS_MUX_FLOW_PSC = 0x04u;
constexpr uint32_t DS_MUX_FLOW_DTR = 0x10u;

enum ds_mux_cl : uint8_t { DS_MUX_CL_1 = 1, DS_MUX_CL_2 = 2, DS_MUX_CL_3 = 3, DS_MUX_CL_4 = 4 };

// A command the module sent and waits to have answered: the whole encoded
// frame, so a retransmission sends the same bytes.
struct ds_mux_cmd_rec {
  ds_mux_cmd_rec *next;
  uint8_t msg_type;  // type octet with C/R
  uint8_t len;
  uint8_t frame[16];
};

struct ds_mux_dlci_conn {
  uint8_t dlci;
  uint32_t flow_mask;
  uint8_t state;  // 0 not connected, 2 connected
  uint8_t frame_type;  // of data frames: 0 UIH, 1 UI
  uint8_t priority;
  uint16_t n1;
  uint16_t t1;
  uint8_t n2;
  uint8_t retx_count;
  uint16_t t2;
  uint16_t t3;
  uint8_t k;
  uint8_t cl;
  ds_mux_cmd_rec *outstanding;
  ds_mux_cmd_rec *pending_head;
  ds_mux_cmd_rec *pending_tail;
  vekt_timer_t t1_timer, t2_timer, t3_timer;  // only T2 is ever started
  dsm_item_type *reassembly;
  // Layer-1 and layer-2 data the opener handed over since the transmit
  // signal last ran, framed together then: one frame per character echoed
  // cost the host seven bytes for each.
  dsm_item_type *tx_gather;
  uint8_t gather_fc, gather_rtc, gather_dv;  // V.24 state of the latest data
};
constexpr uint8_t DS_MUX_DLCI_CONNECTED = 2;
constexpr uint8_t DS_MUX_DLCI_COUNT = 4;

// Result of a frame handler that closed the multiplexer down.
constexpr int DS_MUX_CLOSED_DOWN = 6;

// ---- task framework (ds_mux_task.cpp)
// False until ds_mux_powerup has made the critical section.
bool ds_mux_is_powered();
// The critical section's mutex, held with a vekt_mutex_guard.
vekt_mutex_t *ds_mux_crit();
typedef int (*ds_mux_sig_handler)(uint8_t sig, void *user);
typedef void (*ds_mux_cmd_handler)(int8_t id, uint32_t user);
void ds_mux_set_sig(uint8_t sig);
void ds_mux_clr_sig(uint8_t sig);
void ds_mux_enable_sig(uint8_t sig);
void ds_mux_disable_sig(uint8_t sig);
ds_mux_sig_handler ds_mux_set_sig_handler(uint8_t sig, ds_mux_sig_handler handler, void *user);
ds_mux_cmd_handler ds_mux_set_cmd_handler(int8_t id, ds_mux_cmd_handler handler);
bool ds_mux_send_cmd(int8_t id, uint32_t user);
uint8_t ds_mux_get_sig_by_id(uint8_t dlci);
int ds_mux_timer_create(vekt_timer_t *timer, uint8_t dlci, void (*callback)(uint32_t dlci));
void ds_mux_timer_start(vekt_timer_t timer, uint32_t ms);
void ds_mux_timer_stop(vekt_timer_t timer);
void ds_mux_timer_delete(vekt_timer_t *timer);
// Calls queued for outside the critical section (the opener's callbacks).
bool ds_mux_defer_call(void (*fn)(void *), void *user);
void ds_mux_run_deferred_calls();
void ds_muxi_init();
void ds_muxi_deinit();
void ds_mux_report_event(uint32_t event);
void ds_mux_set_client_param(uint16_t supported, const ds_mux_event_info *event_info);

// The connection-status log (diagnostic log code 6593): version 1, the
// DLCI, the channel's and the event's names in 16 bytes each, up to 64
// bytes of text (NUL included). DLCIs above 3 and events above 16 are not
// logged.
#define DS_MUX_LOG_CONN_STATUS 6593u
#define DS_MUX_LOG_CHANNELS 4u
#define DS_MUX_LOG_EVENTS 17u
#define DS_MUX_LOG_NAME 16u
#define DS_MUX_LOG_TEXT 64u
enum : uint8_t {
  DS_MUX_LOG_CONN_REQ_RECV = 3,
  DS_MUX_LOG_CONNECTED = 4,
  DS_MUX_LOG_PN_REQ_RECV = 6,
  DS_MUX_LOG_MSC_REQ_RECV = 8,
};
void ds_mux_logging_log_connection_status(uint8_t dlci, uint8_t event, const char *text);
// The same with a text formatted from two numbers, made only while the
// code is on.
void ds_mux_logging_log_result(uint8_t dlci, uint8_t event, const char *format, int a, int b);
const ds_mux_cmux_params *ds_mux_stored_params();

// ---- protocol engine (ds_mux.cpp)
uint8_t ds_mux_get_mux_state();
void ds_mux_set_mux_state(uint8_t state);
uint8_t ds_mux_get_is_initiator();
void ds_mux_set_is_initiator(uint8_t v);
ds_mux_dlci_conn *ds_mux_get_dlci_conn_ptr(uint8_t dlci);
ds_mux_dlci_conn *ds_mux_get_alloc_conn_ptr(uint8_t dlci);
bool ds_mux_is_flow_enabled(uint8_t dlci);
// Layer-4 messages dropped because they grew longer than their port takes.
uint32_t ds_mux_io_cl4_drops();
void ds_mux_enable_flow_mask(uint8_t dlci, uint32_t reasons);
void ds_mux_disable_flow_mask(uint8_t dlci, uint32_t reasons);
void ds_mux_prepare_and_send_msc_message(uint8_t dlci, uint8_t fc, uint8_t rtc, uint8_t dv, uint8_t ic, uint8_t rtr);
int ds_mux_io_rx_sig_hdlr(uint8_t sig, void *user);
int ds_mux_io_process_rx_frames();
void ds_mux_close_down_mux();
void ds_mux_disconnect_dlci(uint8_t dlci);
void ds_mux_update_phy_port_open_status(int status);
void ds_mux_free_all_dlci();
bool ds_mux_io_init();
void ds_mux_io_deinit();

// ---- logical and physical ports (ds_mux_logical.cpp, ds_mux_phys.cpp)
void ds_mux_logical_init_records();
void ds_mux_logical_process_v24_signal(uint8_t dlci, uint8_t v24);
void ds_mux_logical_input_rx_data(uint8_t dlci, dsm_item_type *chain);
void ds_mux_logical_notify_conneted_dlci(uint8_t dlci);
void ds_mux_logical_notify_disconneted_dlci(uint8_t dlci);
void ds_mux_logical_rdm_assign_ports();
dsm_watermark_type *ds_mux_logical_get_rx_wmk(uint8_t dlci);
dsm_watermark_type *ds_mux_logical_get_tx_wmk(uint8_t dlci);
// The most bytes the DLCI's receive queue holds (its do-not-exceed level);
// 0 while no port takes its data.
uint32_t ds_mux_logical_rx_limit(uint8_t dlci);
void ds_muxi_cmd_hdlr(int8_t id, uint32_t user);
int ds_mux_logical_tx_sig_hdlr(uint8_t sig, void *user);
int ds_mux_io_transmit_data(uint8_t dlci, uint8_t fc, uint8_t rtc, uint8_t dv, dsm_item_type *chain);

bool ds_mux_phys_init();
int ds_mux_phys_open(sio_stream_id stream);
int ds_mux_phys_transmit(dsm_item_type *chain);
dsm_watermark_type *ds_mux_phy_get_rx_wmk();
void ds_mux_phys_deinit();

#endif
