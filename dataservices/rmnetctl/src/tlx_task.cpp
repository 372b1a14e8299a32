// "tlx_task": the RmNet control bridge between the host's USB RmNet control
// port and the modem's "DATA40_CNTL" (see tlx_task.h).
#include "tlx_task.h"

#include <string.h>

#include "ds_log.h"
#include "dsm_packet.h"
#include "err.h"
#include "memheap.h"
#include "rcinit.h"
#include "rdm.h"
#include "tlx_rmnet.h"

tlx_state_t tlx_state;

namespace {

constexpr const char *kFile = __FILE_NAME__;
constexpr sio_ioctl_cmd kIsStdEcm = 0x38;
constexpr sio_ioctl_cmd kEpInfo = 0x4E;
constexpr rdm_device_id kUsbNetWwanDev = RDM_USB_NET_WWAN_DEV;
// A control message bigger than this is no control message.
constexpr uint32_t kMaxPacket = TLX_WM_DNE;

queue_type g_cmdq;
tlx_state_t *g_state;

[[noreturn]] void fatal(const char *why) {
  DS_LOG("%s", why);
  ERR_FATAL(0, 0, 0);
  __builtin_unreachable();
}

bool state_ok(const tlx_state_t *s) {
  if (!s) DS_LOG("RmNet state not valid");
  return s != nullptr;
}

void free_packet(dsm_item_type **p) { dsm_free_packet(p, kFile, __LINE__); }

void wm_init(dsm_watermark_type *wm, queue_type *q, dsm_wm_cb_type low, dsm_wm_cb_type high) {
  dsm_queue_init(wm, TLX_WM_DNE, q);
  dsm_set_low_wm(wm, TLX_WM_LOW);
  dsm_set_hi_wm(wm, TLX_WM_HIGH);
  wm->on_low = low;
  wm->on_high = high;
}

void wm_destroy(dsm_watermark_type *wm) {
  if (wm->magic == DSM_WM_MAGIC) dsm_queue_destroy(wm, kFile, __LINE__);
}

void ioctl_value(int16_t stream, sio_ioctl_cmd cmd) {
  sio_ioctl_param p{};
  p.bitrate = 1;  // the one-word value these commands carry
  sio_control_ioctl(static_cast<sio_stream_id>(stream), cmd, &p);
}

int read_ep(tlx_ep *out) {
  if (g_state->ph_stream < 0) return -1;
  uint8_t bytes[8] = {};
  sio_control_ioctl(static_cast<sio_stream_id>(g_state->ph_stream), kEpInfo, reinterpret_cast<sio_ioctl_param *>(bytes));
  out->type = bytes[0];
  memcpy(&out->iface_id, bytes + 4, 4);
  return 0;
}

// The packet as one buffer; 0 when it is empty or too big (then freed).
uint32_t flatten(dsm_item_type **packet, uint8_t *buf) {
  const uint32_t len = dsm_length_packet(*packet);
  if (len == 0 || len > kMaxPacket) {
    DS_LOG("Invalid DSM Data Pointer Packet ");
    free_packet(packet);
    return 0;
  }
  return dsm_packet_to_buf(packet, buf, kMaxPacket);
}

}  // namespace

extern "C" void tlx_send_to_modem(dsm_item_type *packet) {
  if (!packet) {
    DS_LOG("DSM pointer is NULL when sending packet to modem ");
    return;
  }
  if (!g_state->dtr) {
    DS_LOG("DTR is not set. Setting it now ");
    if (!tlx_handle_dtr_high_signal()) {
      DS_LOG("Unable to Open SMD SIO Channel - Drop Packet");
      free_packet(&packet);
      return;
    }
  }
  static uint8_t buf[kMaxPacket];
  uint32_t len = flatten(&packet, buf);
  if (len == 0) return;
  if (len >= TLX_CORBEL_HDR_LEN) {
    const uint8_t service = buf[4], msg = buf[9];
    DS_LOG("Received NEXO message of service type %d message id %d", service, msg);
    int rc = 0;
    if (service == TLX_SERVICE_WDS) {
      rc = tlx_process_wds_req(buf, &len, msg);
      if (rc != 0) DS_LOG("Failed to process WDS service msg %d", msg);
    } else if (service == TLX_SERVICE_WDA) {
      rc = tlx_process_wda_msg(buf, &len, msg);
      if (rc != 0) DS_LOG("Failed to process WDA service msg %d", msg);
    }
    if (rc != 0) {
      DS_LOG("Error in sending Corbel packet to modem, free DSM item");
      return;
    }
  }
  dsm_item_type *out = dsm_buf_to_packet(buf, static_cast<uint16_t>(len));
  if (!out) return;
  sio_control_transmit(static_cast<sio_stream_id>(g_state->smd_stream), out);
  DS_LOG("Sent Packet to modem size %d ", (int)len);
}

extern "C" void tlx_send_to_peripheral(dsm_item_type *packet) {
  if (!packet) {
    DS_LOG("DSM pointer is NULL when sending packet to peripheral ");
    return;
  }
  if (g_state->ph_stream < 0) {
    free_packet(&packet);
    return;
  }
  static uint8_t buf[kMaxPacket];
  uint32_t len = flatten(&packet, buf);
  if (len == 0) return;
  if (len >= TLX_CORBEL_HDR_LEN && buf[4] == TLX_SERVICE_WDS) {
    const uint8_t msg = buf[9];
    if (tlx_process_wds_resp(buf, &len, msg) != 0) {
      DS_LOG("Failed to process WDS service msg %d", msg);
      DS_LOG("Error in sending Corbel packet to peripheral, free DSM item");
      return;
    }
  }
  dsm_item_type *out = dsm_buf_to_packet(buf, static_cast<uint16_t>(len));
  if (!out) return;
  sio_control_transmit(static_cast<sio_stream_id>(g_state->ph_stream), out);
  DS_LOG("Sent Packet to Peripheral of size %d ", (int)len);
}

namespace {

void dtr_changed() {
  const uint32_t on = tlx_get_line_state();
  if (on == 1 && !g_state->dtr) {
    DS_LOG("Peripheral DTR High signal");
    if (!tlx_handle_dtr_high_signal()) DS_LOG("Unable to Open SMD SIO Channel");
  } else if (on != 1 && g_state->dtr) {
    DS_LOG("Peripheral DTR Low signal");
    tlx_handle_dtr_low_signal();
  }
}

void run(tlx_cmd *cmd) {
  switch (cmd->cmd_id) {
  case TLX_CMD_DPM_AVAILABLE:
    if (tlx_dpm_client_init() != 0) fatal("Unable to init DPM Client");
    break;
  case TLX_CMD_DTR_CHANGED: dtr_changed(); break;
  case TLX_CMD_PACKET:
    if (g_state->ph_stream >= 0 && cmd->stream_id == static_cast<uint16_t>(g_state->ph_stream)) {
      tlx_send_to_modem(cmd->packet);
    } else if (g_state->smd_stream >= 0 && cmd->stream_id == static_cast<uint16_t>(g_state->smd_stream)) {
      tlx_send_to_peripheral(cmd->packet);
    } else {
      free_packet(&cmd->packet);  // a stream that is neither side's
    }
    cmd->packet = nullptr;
    break;
  case TLX_CMD_PH_LOW_WM: tlx_smd_flow_enable(); break;
  case TLX_CMD_PH_HIGH_WM: tlx_smd_flow_disable(); break;
  case TLX_CMD_SMD_LOW_WM: g_state->ul_flow_ctl = 0; break;
  case TLX_CMD_SMD_HIGH_WM: g_state->ul_flow_ctl = 1; break;
  case TLX_CMD_SMD_CLOSED: tlx_smd_port_close(); break;
  default: DS_LOG("Command ID %d not handled", cmd->cmd_id); break;
  }
}

}  // namespace

extern "C" {

void tlx_cmdq_init(tlx_state_t *state) {
  if (!state) {
    DS_LOG("Rmnet State is NULL ");
    return;
  }
  g_state = state;
  state->cmdq = queue_init(&g_cmdq);
}

tlx_cmd *tlx_get_cmd_buffer(void) {
  auto *cmd = static_cast<tlx_cmd *>(sys_malloc(sizeof(tlx_cmd)));
  if (!cmd) DS_LOG("Command buffer allocation faled");
  return cmd;
}

void tlx_enqueue_cmd(tlx_cmd *cmd) {
  queue_link(cmd, &cmd->link);
  queue_put(g_state->cmdq, cmd);
}

tlx_cmd *tlx_get_next_cmd(void) { return static_cast<tlx_cmd *>(queue_get(g_state->cmdq)); }

void tlx_set_signal(void) {
  vekt_pimutex_lock(&g_state->mutex);
  vekt_signal_set(&g_state->signal, TLX_SIG_CMD);
  vekt_pimutex_unlock(&g_state->mutex);
}

void tlx_queue_cmd(int8_t cmd_id, uint16_t stream_id, dsm_item_type *packet) {
  tlx_cmd *cmd = tlx_get_cmd_buffer();
  if (!cmd) fatal("Cannot obtain command buffer. Assert");
  cmd->cmd_id = cmd_id;
  cmd->stream_id = stream_id;
  cmd->packet = packet;
  tlx_enqueue_cmd(cmd);
  tlx_set_signal();
}

void tlx_process_cmd(void) {
  while (tlx_cmd *cmd = tlx_get_next_cmd()) {
    if (cmd->cmd_id < 0 || cmd->cmd_id > TLX_CMD_MAX) {
      DS_LOG("Command ID Range check failed");
      if (cmd->packet) free_packet(&cmd->packet);
    } else {
      run(cmd);
    }
    sys_free(cmd);
  }
}

void tlx_mutex_init(tlx_state_t *state) {
  if (state_ok(state)) vekt_pimutex_init(&state->mutex);
}

void tlx_signal_init(tlx_state_t *state) {
  if (state_ok(state)) vekt_signal_init(&state->signal);
}

void tlx_modem_init(tlx_state_t *state) {
  if (state_ok(state)) state->smd_stream = -1;
}

void tlx_ph_init(tlx_state_t *state) {
  if (state_ok(state)) state->ph_stream = -1;
}

void tlx_rmnet_nexo_init(tlx_state_t *state) {
  if (state_ok(state)) tlx_rmnet_set_ep_source(read_ep);
}

void tlx_signal_wait(void) {
  for (;;) {
    const uint32_t bits = vekt_signal_wait(&g_state->signal, TLX_SIG_CMD, VEKT_SIGNAL_ANY);
    if (bits & TLX_SIG_CMD) tlx_process_cmd();
    // Cleared after the drain: a command queued meanwhile was taken by
    // this drain or sets the bit again after the clear.
    vekt_pimutex_lock(&g_state->mutex);
    vekt_signal_clear(&g_state->signal, TLX_SIG_CMD);
    vekt_pimutex_unlock(&g_state->mutex);
  }
}

void tlx_smd_flow_enable(void) {
  if (g_state->smd_stream >= 0) ioctl_value(g_state->smd_stream, SIO_CTL_RX_FLOW_ON);
}

void tlx_smd_flow_disable(void) {
  if (g_state->smd_stream >= 0) ioctl_value(g_state->smd_stream, SIO_CTL_RX_FLOW_OFF);
}

void tlx_ph_low_wm_cb(dsm_watermark_type *, void *) { tlx_queue_cmd(TLX_CMD_PH_LOW_WM, 0, nullptr); }
void tlx_ph_high_wm_cb(dsm_watermark_type *, void *) { tlx_queue_cmd(TLX_CMD_PH_HIGH_WM, 0, nullptr); }
void tlx_smd_low_wm_cb(dsm_watermark_type *, void *) { tlx_queue_cmd(TLX_CMD_SMD_LOW_WM, 0, nullptr); }
void tlx_smd_high_wm_cb(dsm_watermark_type *, void *) { tlx_queue_cmd(TLX_CMD_SMD_HIGH_WM, 0, nullptr); }

void tlx_task_init(void) {
  memset(&tlx_state, 0, sizeof tlx_state);
  tlx_cmdq_init(&tlx_state);
  // The lock and signal, the closed streams and the endpoint source are
  // made here rather than on the task: the device mapper's open and every
  // callback may come before the task first runs.
  tlx_mutex_init(&tlx_state);
  tlx_signal_init(&tlx_state);
  tlx_modem_init(&tlx_state);
  tlx_ph_init(&tlx_state);
  tlx_rmnet_nexo_init(&tlx_state);
  rdm_register_open_func(RDM_DATA_WWAN_SRVC, tlx_rdm_rmnet_open_cb);
  rdm_register_close_func(RDM_DATA_WWAN_SRVC, tlx_rdm_rmnet_close_cb);
  rdm_set_service_compat(RDM_DATA_WWAN_SRVC, kUsbNetWwanDev);
}

void tlx_task_entry(uint32_t) {
  rcinit_handshake_startup();
  if (!state_ok(g_state)) return;
  // The mapper's notifier queues command 0 when its service is there.
  tlx_dpm_init();
  tlx_signal_wait();
}

void tlx_rdm_rmnet_open_cb(sio_port_id port) {
  // The mapper counts every open it asked for until the service reports
  // it: an open left unreported would hold its start-up (and every later
  // assignment) for good.
  if (port != TLX_PH_PORT) {
    rdm_notify(RDM_DATA_WWAN_SRVC, RDM_FAILED_S);
    return;
  }
  g_state->ph_stream = -1;
  rdm_notify(RDM_DATA_WWAN_SRVC, tlx_sio_open(TLX_PH_PORT) ? RDM_DONE_S : RDM_FAILED_S);
}

void tlx_rdm_rmnet_close_cb(void) {
  if (g_state->ph_stream >= 0) {
    sio_control_close(static_cast<sio_stream_id>(g_state->ph_stream), nullptr);
    if (g_state->smd_stream >= 0) sio_control_close(static_cast<sio_stream_id>(g_state->smd_stream), tlx_smd_sio_close_cb);
    g_state->ph_stream = g_state->smd_stream = -1;
  }
  rdm_notify(RDM_DATA_WWAN_SRVC, 0);
}

int tlx_sio_open(sio_port_id port) {
  const bool ph = port == TLX_PH_PORT;
  if (!ph && port != TLX_SMD_PORT) {
    DS_LOG("Invalid port id %d", (int)port);
    return 0;
  }
  dsm_watermark_type *wm = ph ? &g_state->ph_tx_wm : &g_state->smd_tx_wm;
  queue_type *q = ph ? &g_state->ph_tx_q : &g_state->smd_tx_q;
  wm_destroy(wm);
  wm_init(wm, q, ph ? tlx_ph_low_wm_cb : tlx_smd_low_wm_cb, ph ? tlx_ph_high_wm_cb : tlx_smd_high_wm_cb);
  sio_open_type o{};
  o.stream_type = 2;  // both directions
  o.stream_mode = SIO_MODE_PLAIN;
  o.tx_queue = wm;
  o.rx_bitrate = o.tx_bitrate = 0x7FFE;
  o.port_id = port;
  o.rx_func_ptr = ph ? tlx_ph_rx_cb : tlx_smd_rx_cb;
  // The driver may keep the record: one that outlives the open, a side each.
  static uint32_t open_param[2][4];
  memset(open_param[ph ? 0 : 1], 0, sizeof open_param[0]);
  o.open_param = open_param[ph ? 0 : 1];
  const sio_stream_id id = sio_control_open(&o);
  if (id == SIO_NO_STREAM_ID) {
    DS_LOG("Stream id %d is invalid for port %d ", (int)(int16_t)id, (int)port);
    wm_destroy(wm);
    return 0;
  }
  if (!ph) {
    g_state->smd_stream = static_cast<int16_t>(id);
    DS_LOG("tlx_sio_open:SMD SIO stream Id %d ", (int)id);
    return 1;
  }
  g_state->ph_stream = static_cast<int16_t>(id);
  DS_LOG("tlx_sio_open:Peripheral(USB) SIO stream Id %d ", (int)id);
  uint8_t ecm = 0;
  if (tlx_is_std_ecm(id, &ecm)) {
    DS_LOG("tlx_sio_open:USB Mode is Standard ECM ");
    return 1;
  }
  sio_ioctl_param p{};
  p.callback = tlx_ph_dtr_changed_cb;
  sio_control_ioctl(id, SIO_CTL_WATCH_DTR, &p);
  return 1;
}

int tlx_is_std_ecm(sio_stream_id stream, uint8_t *is_ecm) {
  *is_ecm = 0;
  sio_control_ioctl(stream, kIsStdEcm, reinterpret_cast<sio_ioctl_param *>(is_ecm));
  if (!*is_ecm) return 0;
  tlx_parvo_cb(stream);
  return 1;
}

uint32_t tlx_get_line_state(void) {
  uint8_t state = 0;
  sio_ioctl_param p{};
  p.state = &state;
  if (g_state->ph_stream >= 0) sio_control_ioctl(static_cast<sio_stream_id>(g_state->ph_stream), SIO_CTL_READ_DTR, &p);
  return state;
}

int tlx_handle_dtr_high_signal(void) {
  if (!tlx_rmnet.dpm_ready) {
    DS_LOG("DPM Client Handle not initialized yet to open DATA40_CNTL");
    return 0;
  }
  if (tlx_dpm_port_open() != 0) fatal("Unable to open DATA40_CNTL port");
  g_state->smd_stream = -1;
  if (!tlx_sio_open(TLX_SMD_PORT)) return 0;
  ioctl_value(g_state->smd_stream, SIO_CTL_DSR_ON);
  vekt_pimutex_lock(&g_state->mutex);
  g_state->dtr = 1;
  vekt_pimutex_unlock(&g_state->mutex);
  return 1;
}

void tlx_handle_dtr_low_signal(void) {
  if (tlx_dpm_port_close() != 0) DS_LOG("Unable to close DATA40_CNTL port");
  if (g_state->smd_stream < 0) return;
  ioctl_value(g_state->smd_stream, SIO_CTL_DSR_OFF);
  const sio_stream_id s = static_cast<sio_stream_id>(g_state->smd_stream);
  g_state->smd_stream = -1;
  sio_control_close(s, tlx_smd_sio_close_cb);
}

void tlx_smd_port_close(void) {
  // A DTR on after the close's start opened the modem side again: this
  // late completion is not the new stream's.
  if (g_state->smd_stream >= 0) return;
  vekt_pimutex_lock(&g_state->mutex);
  g_state->dtr = 0;
  vekt_pimutex_unlock(&g_state->mutex);
  wm_destroy(&g_state->smd_tx_wm);
}

void tlx_ph_dtr_changed_cb(void) { tlx_queue_cmd(TLX_CMD_DTR_CHANGED, 0, nullptr); }

void tlx_ph_rx_cb(dsm_item_type **packet) {
  if (g_state->ul_flow_ctl) {
    g_state->ul_dropped++;
    DS_LOG("UL Flow control detected, drop packet num %d", (int)g_state->ul_dropped);
    free_packet(packet);
    return;
  }
  tlx_queue_cmd(TLX_CMD_PACKET, static_cast<uint16_t>(g_state->ph_stream), *packet);
  *packet = nullptr;
}

void tlx_smd_rx_cb(dsm_item_type **packet) {
  tlx_queue_cmd(TLX_CMD_PACKET, static_cast<uint16_t>(g_state->smd_stream), *packet);
  *packet = nullptr;
}

void tlx_smd_sio_close_cb(void) { tlx_queue_cmd(TLX_CMD_SMD_CLOSED, 0, nullptr); }

}  // extern "C"
