// The bridge's records, start-up, task and command queue, the device
// mapper's opens and closes, and the data path both ways. Everything that
// touches records and streams runs on the bridge task; callbacks of other
// threads only queue a command.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <iterator>

#include "memheap.h"
#include "atfwd.h"
#include "dsm_packet.h"
#include "efs.h"
#include "err.h"
#include "f3_msg.h"
#include "rcinit.h"
#include "rdm.h"
#include "m2m_vsd.h"
#include "fota_stat_lock.h"
#include "tlx_bridge_i.h"
#include "timer.h"

tlx_bridge_port tlx_bridge_ports[TLX_BRIDGE_COUNT];
tlx_bridge_ctx_t tlx_bridge_ctx;
const tlx_bridge_at_client_ops *tlx_bridge_at_client;

namespace {

constexpr const char *kFile = __FILE_NAME__;
constexpr uint8_t kMuxFlag = 0xF9;  // the 27.010 frame flag
constexpr sio_port_id kSmdPorts[TLX_BRIDGE_COUNT] = {1025, 1045, 1035, 1036, 1037};
constexpr uint32_t kCmdsBeforeRest = 30;
constexpr uint64_t kRestTicks = 3840;  // 200 us of the 19.2 MHz clock
// The UART driver has no rate for the open record's "any rate" code; a
// UART is opened at the rate the bridge reports for a port without one.
constexpr uint16_t kAnyRate = 0x7FFE, kUartOpenRate = 17;

vekt_mutex_t g_mutex;
queue_type g_cmdq;
bool g_cmdq_made;
uint32_t g_cmd_count;

bool is_uart(sio_port_id p) { return p == SIO_PORT_UART1 || p == SIO_PORT_UART2; }
bool is_vsd(sio_port_id p) { return p >= 0x1C00 && p <= 0x1C04; }
bool is_phys(sio_port_id p) {
  return p == SIO_PORT_UART1 || p == SIO_PORT_USB_MODEM || p == SIO_PORT_USB_MODEM2 || is_vsd(p);
}

template <uint32_t B>
void forward_smd_to_phys(dsm_item_type **chain);
template <uint32_t B>
void recv_phys_to_tlx(dsm_item_type **chain);

void queue_packet(int8_t id, uint32_t bridge, dsm_item_type **chain) {
  if (chain == nullptr || *chain == nullptr) return;
  tlx_bridge_cmd *c = tlx_bridge_must_get_cmd_buf();
  c->id = id;
  c->arg = bridge;
  c->packet = *chain;
  *chain = nullptr;
  tlx_bridge_enqueue_cmd(c);
  tlx_bridge_notify_task();
}

template <uint32_t B>
void forward_smd_to_phys(dsm_item_type **chain) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, "tlx_bridge_forward_smd_to_phys");
  queue_packet(TLX_CMD_SMD_TO_PHYS, B, chain);
}
template <uint32_t B>
void recv_phys_to_tlx(dsm_item_type **chain) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, "tlx_bridge_recv_phys_to_tlx");
  queue_packet(TLX_CMD_PHYS_TO_SMD, B, chain);
}
constexpr sio_rx_func_ptr kSmdRx[TLX_BRIDGE_COUNT] = {forward_smd_to_phys<0>, forward_smd_to_phys<1>,
                                                      forward_smd_to_phys<2>, forward_smd_to_phys<3>,
                                                      forward_smd_to_phys<4>};
constexpr sio_rx_func_ptr kPhysRx[TLX_BRIDGE_COUNT] = {recv_phys_to_tlx<0>, recv_phys_to_tlx<1>, recv_phys_to_tlx<2>,
                                                       recv_phys_to_tlx<3>, recv_phys_to_tlx<4>};

// The watermark callbacks carry the bridge id in their data word.
void wm_cmd(int8_t id, void *data) { tlx_bridge_queue_simple(id, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data))); }
void enable_phys(dsm_watermark_type *, void *d) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_enable_phys: tlx_bridge id:%d", reinterpret_cast<uintptr_t>(d));
  wm_cmd(TLX_CMD_SMD_WM_LOW, d);
}
void disable_phys(dsm_watermark_type *, void *d) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_disable_phys() ");
  wm_cmd(TLX_CMD_SMD_WM_HIGH, d);
}
void enable_smd(dsm_watermark_type *, void *d) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_enable_smd() ");
  wm_cmd(TLX_CMD_PHYS_WM_LOW, d);
}
void disable_smd(dsm_watermark_type *, void *d) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_disable_smd() ");
  wm_cmd(TLX_CMD_PHYS_WM_HIGH, d);
}

void set_dne_wm_level() {
  uint32_t level = 0;
  int fd = efs_open(TLX_BRIDGE_DNE_FILE, 0);
  if (fd >= 0) {
    char buf[257] = {};
    int32_t n = efs_read(fd, buf, 256);
    const char *digits = buf;
    while (isspace(static_cast<unsigned char>(*digits))) ++digits;
    // A negative level is refused: read unsigned it became 0xFFFFFFFF, no limit.
    if (n > 0 && *digits != '-') level = static_cast<uint32_t>(strtoul(digits, nullptr, 10));
    efs_close(fd);
  }
  if (level > 0) {
    tlx_bridge_ctx.dne_wm_level = level;
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_set_dne_wm_level : tlx_bridge_dne_wm_level %u ", level);
  } else {
    tlx_bridge_ctx.dne_wm_level = TLX_BRIDGE_DNE_DEFAULT;
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_set_dne_wm_level : default tlx_bridge_dne_wm_level %u ",
             TLX_BRIDGE_DNE_DEFAULT);
  }
}

// Opens both sides of a bridge; true when both streams are open. A side
// that fails leaves nothing of its own open.
bool tlx_bridge_open(tlx_bridge_port *rec, uint32_t id) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_open. bridge id:%d", id);
  if (id >= TLX_BRIDGE_COUNT || rec == nullptr) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, " Bridge_id is invalid %d or bridge_info is invalid %u\n", id,
             reinterpret_cast<uintptr_t>(rec));
    return false;
  }
  void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
  if (rec->phys_stream == SIO_NO_STREAM_ID) {
    tlx_bridge_init_wm(&rec->phys_tx_wm, &rec->phys_tx_q, enable_smd, disable_smd, data);
    sio_open_type o;
    tlx_bridge_init_open_record(&o, &rec->phys_tx_wm, kPhysRx[id], nullptr);
    o.port_id = rec->phys_port;
    if (is_uart(rec->phys_port)) o.rx_bitrate = o.tx_bitrate = kUartOpenRate;
    rec->phys_stream = sio_open(&o);
    if (rec->phys_stream == SIO_NO_STREAM_ID) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, " Physical Stream ID is invalid for Bridge Id %d\n", id);
      dsm_queue_destroy(&rec->phys_tx_wm, kFile, __LINE__);
      return false;
    }
  }
  if (rec->smd_stream == SIO_NO_STREAM_ID) {
    tlx_bridge_init_wm(&rec->smd_tx_wm, &rec->smd_tx_q, enable_phys, disable_phys, data);
    uint32_t block[4] = {};
    sio_open_type o;
    tlx_bridge_init_open_record(&o, &rec->smd_tx_wm, kSmdRx[id], block);
    o.port_id = rec->smd_port;
    rec->smd_stream = sio_open(&o);
    if (rec->smd_stream == SIO_NO_STREAM_ID) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, " SMD Stream ID is invalid for Bridge Id %d\n", id);
      dsm_queue_destroy(&rec->smd_tx_wm, kFile, __LINE__);
      return false;
    }
  }
  tlx_bridge_register_lines(id);
  return true;
}

// The port configuration took UART1 or the first USB modem port from the
// dial-up service for the module's AT stack, whose serial layer would link
// a virtual serial device to them. That layer is not in this image (nothing
// gives its working), so the bridge serves those ports itself
// (tlx_bridge_host_port_rcinit).
bool host_stand_in() {
  return rdm_get_port_config_service_of_device(RDM_UART1_DEV) == RDM_DUN_SRVC ||
         rdm_get_port_config_service_of_device(RDM_USB_VCX_DEV) == RDM_DUN_SRVC;
}

void tlx_bridge_sio_open(sio_port_id port) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_sio_open, port_id %d", port);
  if (port == DS_MUX_SIO_PORT_1 || port == DS_MUX_SIO_PORT_2 || port == DS_MUX_SIO_PORT_3) {
    rdm_notify(RDM_DATA_SRVC, tlx_bridge_ds_mux_open_logical_port(port) ? 0 : -1);
    return;
  }
  if (!is_phys(port)) {
    rdm_notify(RDM_DUN_SRVC, -1);
    return;
  }
  // While the host ports stand in for the virtual devices (below), they
  // are refused: the first two records are UART1's and the USB modem
  // port's, and the others would hold the modem's data ports that the
  // multiplexer takes on AT+CMUX.
  if (is_vsd(port) && host_stand_in()) {
    rdm_notify(RDM_DUN_SRVC, -1);
    return;
  }
  uint32_t first = is_vsd(port) ? SIO_PORT_MINOR(port) : port == SIO_PORT_UART1 ? 0 : 1;
  // UART1 has bridge 0 and a USB modem port bridge 1 (the modem's
  // "DATA11") only: the bridges after them hold the data channels that
  // AT+CMUX (on either port) takes for its DLCIs.
  const uint32_t end = is_vsd(port) ? TLX_BRIDGE_COUNT : first + 1;
  bool opened = false;
  for (uint32_t i = first; i < end; ++i) {
    tlx_bridge_port &r = tlx_bridge_ports[i];
    if (r.phys_port != 0) continue;
    r.phys_port = port;
    r.smd_port = kSmdPorts[i];
    opened = tlx_bridge_open(&r, i);
    if (!opened) {
      // Told failure, the mapper counts the port as not ours: nothing of
      // this bridge may stay open or bound behind its back.
      if (r.phys_stream != SIO_NO_STREAM_ID) sio_close(r.phys_stream, nullptr);
      r.phys_stream = r.smd_stream = r.saved_phys_stream = SIO_NO_STREAM_ID;
      r.phys_port = r.smd_port = 0;
    }
    break;
  }
  // Every open the mapper sends waits for the service's word, the virtual
  // serial devices' included: its start-up opens end only when each has
  // been answered.
  rdm_notify(RDM_DUN_SRVC, opened ? 0 : -1);
  if (opened && is_uart(port)) {
    // The virtual serial devices mark the UART stream +IPR works on only for
    // a device the AT stack's serial layer linked to the UART, and that
    // layer is not in this image: a UART bridged straight to the modem
    // marks its own stream, or +IPR would find no UART.
    tlx_bridge_restore_port_state(port);
  }
  // The multiplexer's close-down is told to the modem through this client,
  // and AT+CMUX may come on the USB modem port while UART1 is not bridged.
  if (opened && (port == SIO_PORT_UART1 || port == SIO_PORT_USB_MODEM) && tlx_bridge_at_client)
    tlx_bridge_at_client->clnt_start();
}

uint32_t tlx_bridge_disconnect_port(uint32_t id) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_disconnect_port: BridgeID:%d", id);
  if (id >= TLX_BRIDGE_COUNT) return 0;
  tlx_bridge_port &r = tlx_bridge_ports[id];
  if (r.phys_stream == SIO_NO_STREAM_ID) return 0;
  sio_ioctl(r.phys_stream, SIO_CTL_DSR_OFF, nullptr);
  sio_close(r.phys_stream, nullptr);
  if (r.smd_stream != SIO_NO_STREAM_ID) sio_close(r.smd_stream, tlx_bridge_close_done_cb(id));
  r.smd_stream = r.phys_stream = r.saved_phys_stream = SIO_NO_STREAM_ID;
  return 1;
}

void tlx_bridge_sio_close(sio_port_id port) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_sio_close ");
  bool any = false;
  for (const tlx_bridge_port &r : tlx_bridge_ports) any = any || r.phys_stream != SIO_NO_STREAM_ID;
  if (!any) {
    rdm_notify(RDM_DUN_SRVC, 0);
    return;
  }
  if (!is_phys(port)) return;
  for (uint32_t i = 0; i < TLX_BRIDGE_COUNT; ++i) {
    if (tlx_bridge_ports[i].phys_port != port) continue;
    tlx_bridge_disconnect_port(i);
    tlx_bridge_ports[i].phys_port = tlx_bridge_ports[i].smd_port = 0;
    // The mapper's close step ends with the service's word, as an open
    // does: without it the move of the service never goes on.
    rdm_notify(RDM_DUN_SRVC, 0);
    break;
  }
}

// The modem's final result of the +IPR set, "OK" and its line end.
// Follows the modem's final result code through the items and packets of
// the stream towards the host; true when this packet ends one. Only a
// carriage return can restart a match that breaks off.
bool ends_ok(tlx_bridge_port &r, const dsm_item_type *chain) {
  static const char kOk[] = "\r\nOK\r\n";
  bool ended = false;
  for (const dsm_item_type *i = chain; i; i = i->next)
    for (uint32_t k = 0; k < i->used; ++k) {
      const char c = static_cast<char>(i->data[k]);
      if (c == kOk[r.ok_matched])
        ++r.ok_matched;
      else
        r.ok_matched = c == kOk[0] ? 1 : 0;
      if (r.ok_matched == sizeof kOk - 1) {
        ended = true;
        r.ok_matched = 0;
      }
    }
  return ended;
}

void tlx_bridge_sio_forward(uint32_t id, int8_t cmd, dsm_item_type *packet) {
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, "tlx_bridge_sio_forward; evt id %d bridge Id %u ", cmd, id);
  if (id >= TLX_BRIDGE_COUNT) {
    dsm_free_packet(&packet, kFile, __LINE__);
    return;
  }
  // Only the multiplexer's host port is under it; the other bridges carry
  // their own hosts' data as before.
  const bool mux_port = id == tlx_bridge_ctx.mux_bridge;
  if (tlx_bridge_ctx.mux_mode && mux_port) {
    if (cmd == TLX_CMD_PHYS_TO_SMD)
      ds_mux_update_phys_rx_wmk(packet);
    else
      dsm_free_packet(&packet, kFile, __LINE__);
    return;
  }
  // A flag trailing the host's close-down reached the modem's AT processor,
  // which echoed it ahead of the next line's echo and then took that line
  // for no command.
  if (tlx_bridge_ctx.drop_mux_flags && mux_port && cmd == TLX_CMD_PHYS_TO_SMD) {
    uint8_t b = 0;
    while (dsm_peek_byte(packet, 0, &b) && b == kMuxFlag) dsm_pull8(&packet, kFile, __LINE__);
    if (packet == nullptr) return;
    tlx_bridge_ctx.drop_mux_flags = 0;
  }
  tlx_bridge_port &r = tlx_bridge_ports[id];
  sio_stream_id target = cmd == TLX_CMD_SMD_TO_PHYS ? r.phys_stream : r.smd_stream;
  const bool mux_waits = tlx_bridge_ctx.enter_mux_pending && mux_port;
  const bool ok_to_host = cmd == TLX_CMD_SMD_TO_PHYS && (r.rate_waiting || mux_waits) && ends_ok(r, packet);
  if (target == SIO_NO_STREAM_ID)
    dsm_free_packet(&packet, kFile, __LINE__);
  else
    tlx_bridge_transmit_items(target, packet);
  if (ok_to_host && r.rate_waiting) {
    r.rate_ok_passed = 1;
    r.rate_due = 1;
    tlx_bridge_apply_rate_if_due(r);
  }
  // The modem's OK to AT+CMUX on its port has gone to the host: the
  // multiplexer may take the port now. What came before it (the modem's
  // echo of the line, which can trail the bridge's own answer) went as text.
  if (ok_to_host && mux_waits) {
    tlx_bridge_ctx.enter_mux_pending = 0;
    ds_mux_active_init(r.phys_stream, &tlx_bridge_ctx.mux_event_info);
  }
}

void run_cmd(tlx_bridge_cmd *c) {
  const uint32_t a = c->arg;
  switch (c->id) {
  case TLX_CMD_OPEN: tlx_bridge_sio_open(c->port); break;
  case TLX_CMD_CLOSE: tlx_bridge_sio_close(c->port); break;
  case TLX_CMD_SMD_TO_PHYS:
  case TLX_CMD_PHYS_TO_SMD:
    tlx_bridge_sio_forward(a, c->id, c->packet);
    c->packet = nullptr;
    break;
  case TLX_CMD_SMD_DTR:
  case TLX_CMD_PHYS_DTR: tlx_bridge_sio_set_dtr(a, c->id); break;
  case TLX_CMD_SMD_CD: tlx_bridge_sio_set_cd(a); break;
  case TLX_CMD_SMD_RI: tlx_bridge_sio_set_ri(a); break;
  case TLX_CMD_SMD_WM_LOW: tlx_bridge_set_flow_ctl(a, 0, true); break;
  case TLX_CMD_SMD_WM_HIGH: tlx_bridge_set_flow_ctl(a, 0, false); break;
  case TLX_CMD_PHYS_WM_LOW: tlx_bridge_set_flow_ctl(a, 1, true); break;
  case TLX_CMD_PHYS_WM_HIGH: tlx_bridge_set_flow_ctl(a, 1, false); break;
  case TLX_CMD_AT: tlx_bridge_process_at_cmds(a); break;
  case TLX_CMD_AT_POST: tlx_bridge_post_process_at_cmd(a); break;
  case TLX_CMD_MUX_SMD_TO_LOGICAL:
    tlx_bridge_ds_mux_sio_forward(a, c->packet);
    c->packet = nullptr;
    break;
  case TLX_CMD_MUX_SMD_WM_LOW: tlx_bridge_ds_mux_set_flow_ctl(a, 0, true); break;
  case TLX_CMD_MUX_SMD_WM_HIGH: tlx_bridge_ds_mux_set_flow_ctl(a, 0, false); break;
  case TLX_CMD_MUX_SMD_DTR:
  case TLX_CMD_MUX_SMD_CD:
  case TLX_CMD_MUX_SMD_RI:
  case TLX_CMD_MUX_LOG_DTR:
  case TLX_CMD_MUX_LOG_CD:
  case TLX_CMD_MUX_LOG_RI: tlx_bridge_ds_mux_sio_set_line(a, c->id); break;
  case TLX_CMD_MUX_LOG_CLOSE: tlx_bridge_ds_mux_sio_close(a, c->id); break;
  case TLX_CMD_ATFWD_UP: tlx_bridge_register_at_cmds(); break;
  case TLX_CMD_RTS_DROPPED: tlx_bridge_rts_relay(a, 0); break;
  case TLX_CMD_RTS_RAISED: tlx_bridge_rts_relay(a, 1); break;
  default: break;
  }
}

// The host ports the port configuration took from the dial-up service at
// start-up, asked back one after the other, each until the mapper is free
// to move it (the diagnostic service's start-up open may still hold it):
// UART1 and the first USB modem port. The second USB modem port is left
// to the virtual serial devices: its bridge would hold a data channel of
// the multiplexer that AT+CMUX takes. The retry timer is
// deferrable: an idle processor is not woken for it, and asks at its next
// wake-up.
constexpr uint32_t kHostPortTries = 600;
constexpr uint32_t kHostPortRetryMs = 100;
constexpr rdm_device_id kHostDevices[] = {RDM_UART1_DEV, RDM_USB_VCX_DEV};
uint32_t g_host_next;  // the index in kHostDevices of the device being asked for
uint32_t g_host_tries;
timer_type g_host_timer;
bool g_host_timer_made;

void host_port_try();
void host_port_done(int32_t status, rdm_service_id, rdm_device_id) {
  if (status == RDM_BUSY_S) {
    if (g_host_timer_made && ++g_host_tries < kHostPortTries)
      timer_set(&g_host_timer, kHostPortRetryMs, 0, TIMER_UNIT_MSEC);
    return;
  }
  // Done or refused: the next device (the mapper has ended this request
  // before it tells of it).
  g_host_next++;
  g_host_tries = 0;
  host_port_try();
}
void host_port_timer(timer_cb_data_type) { host_port_try(); }
void host_port_try() {
  for (; g_host_next < std::size(kHostDevices); g_host_next++) {
    const rdm_device_id d = kHostDevices[g_host_next];
    if (rdm_get_port_config_service_of_device(d) == RDM_DUN_SRVC && rdm_get_service_on_device(d) == RDM_SRVC_NONE)
      break;
  }
  if (g_host_next >= std::size(kHostDevices)) return;
  rdm_assign_port(RDM_DUN_SRVC, kHostDevices[g_host_next], host_port_done, 0);
}

}  // namespace

// The AT ports the port configuration unmapped are meant for the virtual
// serial devices, which the AT stack's serial layer links to them; that
// layer is not in this image (nothing gives its working), so the bridge
// asks for the host ports above itself, as the diagnostic service does for
// its port.
extern "C" void tlx_bridge_host_port_rcinit(void) {
  g_host_next = 0;
  g_host_tries = 0;
  if (!g_host_timer_made)
    g_host_timer_made = timer_def(&g_host_timer, &timer_default_group, TIMER_NOTIFY_DATA_CB,
                                  reinterpret_cast<void *>(host_port_timer), 0) == TIMER_OK;
  host_port_try();
}

tlx_bridge_cmd *tlx_bridge_get_cmd_buf() {
  auto *c = static_cast<tlx_bridge_cmd *>(sys_calloc(1, sizeof(tlx_bridge_cmd)));
  if (c == nullptr) F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Command buffer allocation failed");
  return c;
}

tlx_bridge_cmd *tlx_bridge_must_get_cmd_buf() {
  tlx_bridge_cmd *c = tlx_bridge_get_cmd_buf();
  if (c == nullptr) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_FATAL, "Cannot obtain command buffer. Assert");
    ERR_FATAL(0, 0, 0);
  }
  return c;
}

void tlx_bridge_enqueue_cmd(tlx_bridge_cmd *c) {
  queue_link(c, &c->link);
  queue_put(&g_cmdq, c);
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "tlx_bridge_enqueue_cmd: Num commands in internal Q now: %d", queue_cnt(&g_cmdq));
}

void tlx_bridge_notify_task() {
  vekt_pimutex_lock(&g_mutex);
  vekt_signal_set(ds_mux_get_sig_obj(), 1u);
  vekt_pimutex_unlock(&g_mutex);
}

void tlx_bridge_queue_simple(int8_t id, uint32_t arg) {
  tlx_bridge_cmd *c = tlx_bridge_must_get_cmd_buf();
  c->id = id;
  c->arg = arg;
  tlx_bridge_enqueue_cmd(c);
  tlx_bridge_notify_task();
}

void tlx_bridge_init_open_record(sio_open_type *o, dsm_watermark_type *tx, sio_rx_func_ptr rx, uint32_t *block) {
  memset(o, 0, sizeof *o);
  o->stream_type = SIO_DIR_BOTH;
  o->stream_mode = SIO_MODE_PLAIN;
  o->rx_bitrate = o->tx_bitrate = kAnyRate;
  o->tx_queue = tx;
  o->rx_func_ptr = rx;
  o->open_param = block;
}

void tlx_bridge_init_wm(dsm_watermark_type *wm, queue_type *q, dsm_wm_cb_type low, dsm_wm_cb_type high, void *data) {
  dsm_queue_init(wm, tlx_bridge_ctx.dne_wm_level, q);
  dsm_set_low_wm(wm, kTlxLowWm);
  dsm_set_hi_wm(wm, kTlxHighWm);
  wm->on_low = low;
  wm->low_data = data;
  wm->on_high = high;
  wm->high_data = data;
}

// Every item travels as a packet of its own.
void tlx_bridge_transmit_items(sio_stream_id stream, dsm_item_type *chain) {
  while (chain) {
    dsm_item_type *item = chain;
    chain = chain->next;
    item->next = nullptr;
    sio_transmit(stream, item);
  }
}

void tlx_bridge_process_cmdq() {
  while (tlx_bridge_cmd *c = static_cast<tlx_bridge_cmd *>(queue_get(&g_cmdq))) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, "Cmd ptr: 0x%x, num rem cmds: TLX Q count: %d", reinterpret_cast<uintptr_t>(c),
             queue_cnt(&g_cmdq));
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, "Command ptr: 0x%x, cmd_id: %d", reinterpret_cast<uintptr_t>(c), c->id);
    if (c->id < 0 || c->id > TLX_CMD_MAX) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Command ID Range check failed");
    } else {
      if (++g_cmd_count >= kCmdsBeforeRest) {
        g_cmd_count = 0;
        vekt_timer_sleep(kRestTicks);
      }
      run_cmd(c);
    }
    if (c->packet) dsm_free_packet(&c->packet, kFile, __LINE__);
    sys_free(c);
  }
}

extern "C" void tlx_bridge_rdm_open_cb(sio_port_id port, void *) {
  tlx_bridge_cmd *c = tlx_bridge_must_get_cmd_buf();
  c->id = TLX_CMD_OPEN;
  c->port = port;
  tlx_bridge_enqueue_cmd(c);
  tlx_bridge_notify_task();
}

extern "C" void tlx_bridge_rdm_close_cb(sio_port_id port, void *) {
  tlx_bridge_cmd *c = tlx_bridge_must_get_cmd_buf();
  c->id = TLX_CMD_CLOSE;
  c->port = port;
  tlx_bridge_enqueue_cmd(c);
  tlx_bridge_notify_task();
}

extern "C" void tlx_bridge_rdm_registration_init(void) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_rdm_registration_init ");
  tlx_bridge_fota_state_check();
  for (tlx_bridge_port &r : tlx_bridge_ports) {
    memset(&r, 0, sizeof r);
    r.smd_stream = r.phys_stream = r.saved_phys_stream = SIO_NO_STREAM_ID;
  }
  rdm_register_ext_funcs(RDM_DUN_SRVC, tlx_bridge_rdm_open_cb, tlx_bridge_rdm_close_cb, nullptr);
  for (rdm_device_id d : {RDM_USB_VCX_DEV, RDM_USB_VCX2_DEV, RDM_UART1_DEV, RDM_UART2_DEV})
    rdm_set_service_compat(RDM_DUN_SRVC, d);
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_cmdq_init ");
  if (!g_cmdq_made) {
    queue_init(&g_cmdq);
    vekt_pimutex_init(&g_mutex);
    g_cmdq_made = true;
  }
  g_cmd_count = 0;
  atfwd_set_service_up_cb(tlx_bridge_nexo_service_up_cb);
  set_dne_wm_level();
  tlx_bridge_ctx.mux_mode = 0;
  tlx_bridge_ctx.mux_event_info = {tlx_bridge_ds_mux_event_cb, nullptr};
  ds_mux_powerup();
  tlx_bridge_ctx.wait_mask = ds_mux_get_sig_mask();
  // The virtual serial devices find the bridge's streams and ports of
  // their virtual ports through it.
  static constexpr m2m_vsd_bridge_ops kVsdSide = {
      .find_port_rec = tlx_bridge_find_port_rec,
      .restore_port_state = tlx_bridge_restore_port_state,
      .get_port_idx = tlx_bridge_get_port_idx,
      .get_sio_port = tlx_bridge_get_sio_port,
      .idx_to_smd = tlx_bridge_idx_to_modem_smd_port,
      .smd_to_idx = tlx_bridge_app_smd_port_to_idx,
  };
  m2m_vsd_set_bridge(&kVsdSide);
}

extern "C" void tlx_bridge_task_entry(uint32_t) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_task_entry ");
  rcinit_handshake_startup();
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_mutex_init ");
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_signal_mask_init ");
  ds_mux_task_start();
  tlx_bridge_peripheral_start();
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_signal_wait ");
  vekt_signal_t *sig = ds_mux_get_sig_obj();
  for (;;) {
    // The multiplexer enables and disables its signals as it runs.
    tlx_bridge_ctx.wait_mask = ds_mux_get_sig_mask() | 1u;
    tlx_bridge_serve_signals(vekt_signal_wait(sig, tlx_bridge_ctx.wait_mask, VEKT_SIGNAL_ANY));
  }
}

void tlx_bridge_serve_signals(uint32_t raised) {
  raised &= ds_mux_get_sig_mask() | 1u;
  if (raised & 1u) {
    vekt_pimutex_lock(&g_mutex);
    vekt_signal_clear(ds_mux_get_sig_obj(), 1u);
    vekt_pimutex_unlock(&g_mutex);
    tlx_bridge_process_cmdq();
  }
  // Bit 0 is the bridge's own. The multiplexer clears what it serves, bit 4
  // (which has no work) included: a bit left raised would wake the task at
  // once for ever.
  if (raised & ~1u) ds_mux_dispatch_sigs(raised & ~1u);
}

extern "C" void tlx_bridge_find_port_rec(sio_port_id port, sio_stream_id **out) {
  if (out == nullptr) return;
  *out = nullptr;
  for (tlx_bridge_port &r : tlx_bridge_ports)
    if (r.phys_port == port) *out = &r.phys_stream;
}

extern "C" void tlx_bridge_restore_port_state(sio_port_id port) {
  for (tlx_bridge_port &r : tlx_bridge_ports)
    if (r.phys_port == port) {
      r.saved_phys_stream = r.phys_stream;
      return;
    }
}

extern "C" uint32_t tlx_bridge_app_smd_port_to_idx(sio_port_id p) {
  switch (p) {
  case 1025: return 6;
  case 1035: return 7;
  case 1036: return 8;
  case 1037: return 9;
  case 1038: return 10;
  case 1045: return 11;
  default: F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "Incorrect app SMD port id: %d", p); return 0;
  }
}

extern "C" sio_port_id tlx_bridge_idx_to_modem_smd_port(uint32_t idx) {
  switch (idx) {
  case 6: return 1025;
  case 7: return 1035;
  case 8: return 1036;
  case 9: return 1037;
  case 10: return 1038;
  case 11: return 1045;
  default: F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "Incorrect modem SMD port id: %d", idx); return 0;
  }
}

extern "C" uint32_t tlx_bridge_get_port_idx(sio_port_id port) {
  for (const tlx_bridge_port &r : tlx_bridge_ports)
    if (r.phys_port == port) return tlx_bridge_app_smd_port_to_idx(r.smd_port);
  return 0;
}

extern "C" sio_port_id tlx_bridge_get_sio_port(uint32_t idx) {
  sio_port_id smd = tlx_bridge_idx_to_modem_smd_port(idx);
  if (smd == 0) return 0;
  for (const tlx_bridge_port &r : tlx_bridge_ports)
    if (r.smd_port == smd) return r.phys_port;
  return 0;
}

extern "C" void tlx_bridge_at_client_set(const tlx_bridge_at_client_ops *ops) { tlx_bridge_at_client = ops; }
