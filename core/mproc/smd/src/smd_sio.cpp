// SMD ports as serial devices: each port id of majors 4 and 7 names an SMD
// port on the edge to the modem, opened as a DSM port over the stream's
// watermark queues, with an optional control port beside it. Data ports in
// raw mode watch for the "+++" escape between two guard times of silence.
#include <string.h>

#include "err.h"
#include "f3_msg.h"
#include "memheap.h"
#include "smd.h"
#include "smd_sio.h"
#include "timer.h"

namespace {

constexpr uint32_t kMinors = 52;
constexpr uint32_t kMajorIndices = 2; // 0: major 4, 1: major 7
constexpr uint32_t kGuardMs = 900;
constexpr uint32_t kControlFifo = 1024;
constexpr uint8_t kRawKind = 26;

struct smd_sio_port {
  smd_port_id id;
  uint32_t major_index, edge;
  sio_open_type open;
  sio_stream_mode mode;
  dsm_watermark_type *rx_wm;
  uint8_t escape;
  bool timer_defined;
  timer_type guard;
  sio_done_cb escape_cb, packet_cb;
  sio_done_cb dtr_plain;
  void (*dtr_cb)(void *);
  void *dtr_data;
  sio_done_cb close_cb;
  bool control;
};

smd_sio_port *g_data[kMajorIndices][kMinors];
smd_sio_port *g_control[kMajorIndices][kMinors];

void report(const char *what, uint32_t port, uint32_t value) {
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "smd_sio: %s port 0x%x value %d", what, port, value);
}

// -1 for a port id these ports do not serve.
int major_index(sio_port_id port) {
  uint32_t major = SIO_PORT_MAJOR(port), minor = SIO_PORT_MINOR(port);
  if (major == 4 && minor >= 1 && minor <= kMinors) return 0;
  if (port == 0x702) return 1;
  return -1;
}

bool own_pool(sio_port_id port) { return port == 0x402 || port == 0x434 || port == 0x702 || port == 0x602; }

smd_sio_port *record(sio_port_id port, bool control) {
  int mi = major_index(port);
  if (mi < 0) return nullptr;
  return (control ? g_control : g_data)[mi][SIO_PORT_MINOR(port) - 1];
}

smd_sio_port *need(sio_port_id port, bool control) {
  smd_sio_port *r = record(port, control);
  if (!r) ERR_FATAL(port, control, 0);
  return r;
}

void release(smd_sio_port *r) {
  int mi = major_index(r->open.port_id);
  if (mi >= 0) (r->control ? g_control : g_data)[mi][SIO_PORT_MINOR(r->open.port_id) - 1] = nullptr;
  if (r->timer_defined) {
    timer_clr32(&r->guard, TIMER_UNIT_MSEC);
    timer_undef(&r->guard);
  }
  sys_free(r);
}

void deliver(smd_sio_port *r, dsm_item_type *pkt) {
  if (r->open.rx_func_ptr) {
    r->open.rx_func_ptr(&pkt);
  } else if (r->rx_wm) {
    dsm_enqueue(r->rx_wm, &pkt, __FILE__, __LINE__);
  } else {
    dsm_free_packet(&pkt, __FILE__, __LINE__);
  }
}

void guard_expired(timer_cb_data_type data) {
  smd_sio_port *r = record((sio_port_id)data, false);
  if (!r) return;
  uint8_t next = smd_sio_escape_timeout(r->escape);
  if (r->escape == 4) {
    r->escape = next;
    if (r->escape_cb) r->escape_cb();
    timer_set32(&r->guard, kGuardMs, 0, TIMER_UNIT_MSEC);
    return;
  }
  r->escape = next;
}

void data_received(smd_port_id, dsm_item_type *pkt, void *data) {
  auto *r = static_cast<smd_sio_port *>(data);
  switch (r->mode) {
  case SIO_MODE_RAW: {
    uint8_t bytes[4];
    uint32_t len = dsm_length_packet(pkt);
    uint16_t n = dsm_extract(pkt, 0, bytes, (uint16_t)(len < sizeof bytes ? len : sizeof bytes));
    r->escape = smd_sio_escape_data(r->escape, bytes, n < len ? len : n);
    if (r->timer_defined) timer_set32(&r->guard, kGuardMs, 0, TIMER_UNIT_MSEC);
    pkt->kind = kRawKind;
    break;
  }
  case SIO_MODE_DETECT:
  case SIO_MODE_PACKET:
  case SIO_MODE_ALT_POOL:
  case SIO_MODE_PLAIN: break;
  default: ERR_FATAL(r->open.port_id, r->mode, 0);
  }
  deliver(r, pkt);
}

void control_received(smd_port_id, dsm_item_type *pkt, void *data) { deliver(static_cast<smd_sio_port *>(data), pkt); }

// The modem's DSR changed: the stream's DTR watchers hear of it.
void dtr_relay(void *data) {
  auto *r = static_cast<smd_sio_port *>(data);
  if (r->dtr_plain) r->dtr_plain();
  if (r->dtr_cb) r->dtr_cb(r->dtr_data);
}

void register_relay(smd_sio_port *r) {
  smd_ioctl_arg a{};
  a.cb = dtr_relay;
  a.data = r;
  smd_wm_ioctl(r->id, SMD_IOCTL_ENABLE_DTR_EVENT_EXT, &a);
}

smd_sio_port *make(sio_open_type *open, bool control) {
  auto *r = static_cast<smd_sio_port *>(sys_calloc(1, sizeof(smd_sio_port)));
  if (!r) return nullptr;
  r->open = *open;
  r->mode = open->stream_mode;
  r->rx_wm = open->rx_queue;
  r->major_index = (uint32_t)major_index(open->port_id);
  r->edge = SMD_APPS_MODEM;
  r->control = control;
  (control ? g_control : g_data)[r->major_index][SIO_PORT_MINOR(open->port_id) - 1] = r;
  return r;
}

// What the stream's open parameters give: the DSM pool, and the FIFO size.
dsm_pool_id given_pool(const sio_open_type *open) {
  return open->open_param ? reinterpret_cast<dsm_pool_id>(static_cast<uintptr_t>(open->open_param[0])) : nullptr;
}
uint32_t given_fifo(const sio_open_type *open) { return open->open_param ? open->open_param[1] : 0; }

sio_status sio_smd_open(sio_open_type *open) {
  if (!open || major_index(open->port_id) < 0) return SIO_OPEN_BAD_PORT;
  if (record(open->port_id, false)) return SIO_OPEN_UNAVAILABLE;
  sio_port_id port = open->port_id;
  smd_sio_port *r = make(open, false);
  if (!r) return SIO_OPEN_UNAVAILABLE;
  r->escape = 1;
  if (timer_def(&r->guard, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(guard_expired), port) == TIMER_OK)
    r->timer_defined = true;
  smd_open_param param{};
  param.flags = SMD_OPEN_XFR_TYPE;
  param.xfr_type = port == 0x401 || port == 0x415 ? SMD_XFR_STREAM : SMD_XFR_PACKET;
  dsm_pool_id pool = &dsm_small_item_pool;
  if (own_pool(port)) {
    if (given_pool(open)) pool = given_pool(open);
    param.flags |= SMD_OPEN_PRIORITY;
    param.priority = SMD_PRIORITY_LOW;
  }
  if (given_fifo(open)) {
    param.flags |= SMD_OPEN_FIFO_SIZE;
    param.fifo_size = given_fifo(open);
  }
  r->id = smd_wm_open_3(smd_sio_port_name(SIO_PORT_MINOR(port), false), r->edge, open->tx_queue, open->rx_queue,
                        data_received, r, 0, pool, &param);
  register_relay(r);
  return SIO_OPEN_OK;
}

sio_status sio_smd_control_open(sio_open_type *open) {
  if (!open || major_index(open->port_id) < 0) return SIO_OPEN_BAD_PORT;
  if (record(open->port_id, true)) return SIO_OPEN_UNAVAILABLE;
  sio_port_id port = open->port_id;
  smd_sio_port *r = make(open, true);
  if (!r) return SIO_OPEN_UNAVAILABLE;
  smd_open_param param{};
  param.flags = SMD_OPEN_XFR_TYPE | SMD_OPEN_FIFO_SIZE;
  param.xfr_type = SMD_XFR_PACKET;
  param.fifo_size = given_fifo(open) ? given_fifo(open) : kControlFifo;
  dsm_pool_id pool = own_pool(port) && given_pool(open) ? given_pool(open) : &dsm_small_item_pool;
  r->id = smd_wm_open_3(smd_sio_port_name(SIO_PORT_MINOR(port), true), r->edge, open->tx_queue, open->rx_queue,
                        open->rx_func_ptr ? control_received : nullptr, r, 0, pool, &param);
  smd_ioctl_arg none{};
  smd_wm_ioctl(r->id, SMD_IOCTL_INBOUND_FLOW_ENABLE, &none);
  smd_wm_ioctl(r->id, SMD_IOCTL_CD_ASSERT, &none);
  smd_wm_ioctl(r->id, SMD_IOCTL_DSR_ASSERT, &none);
  smd_wm_ioctl(r->id, SMD_IOCTL_RI_DEASSERT, &none);
  register_relay(r);
  return SIO_OPEN_OK;
}

void send(smd_sio_port *r, dsm_item_type *chain) {
  if (!chain) return;
  if (!dsm_length_packet(chain) || !r->open.tx_queue) {
    dsm_free_packet(&chain, __FILE__, __LINE__);
    return;
  }
  dsm_enqueue(r->open.tx_queue, &chain, __FILE__, __LINE__);
  smd_wm_transmit_kick(r->id);
}

void sio_smd_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) { send(need(port, false), chain); }
void sio_smd_control_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) { send(need(port, true), chain); }

void data_closed(void *data) {
  auto *r = static_cast<smd_sio_port *>(data);
  sio_done_cb cb = r->close_cb;
  release(r);
  if (cb) cb();
}

void sio_smd_close(sio_stream_id, sio_port_id port, sio_done_cb done) {
  smd_sio_port *r = need(port, false);
  r->close_cb = done;
  smd_wm_close(r->id, data_closed, r, 1);
}

void sio_smd_control_close(sio_stream_id, sio_port_id port, sio_done_cb done) {
  smd_sio_port *r = need(port, true);
  r->close_cb = done;
  smd_wm_close(r->id, data_closed, r, 0);
}

void flushed(void *data, uint32_t) {
  auto done = reinterpret_cast<sio_done_cb>(data);
  done();
}

void flush(smd_sio_port *r, sio_done_cb done) {
  if (!done) ERR_FATAL(r->open.port_id, 0, 0);
  smd_ioctl_arg a{};
  a.cb = reinterpret_cast<void (*)(void *)>(reinterpret_cast<void (*)()>(flushed));
  a.data = reinterpret_cast<void *>(done);
  smd_wm_ioctl(r->id, 22, &a);
}

void sio_smd_flush(sio_stream_id, sio_port_id port, sio_done_cb done) { flush(need(port, false), done); }

void sio_smd_disable(sio_port_id) {}

void change_mode(smd_sio_port *r, const sio_open_type *to) {
  if (!to) ERR_FATAL(r->open.port_id, 23, 0);
  dsm_watermark_type *old = r->rx_wm;
  if (to->rx_queue != old) {
    smd_ioctl_arg a{};
    a.data = to->rx_queue;
    smd_wm_ioctl(r->id, SMD_IOCTL_CHANGE_RX_QUEUE, &a);
  }
  r->escape_cb = nullptr;
  r->packet_cb = nullptr;
  r->rx_wm = to->rx_queue;
  r->mode = to->stream_mode;
  if (old && old != to->rx_queue && !dsm_is_wm_empty(old)) {
    report("mode change left packets in the old receive queue of", r->open.port_id, dsm_queue_cnt(old));
    dsm_empty_queue(old, __FILE__, __LINE__);
  }
  r->open.rx_queue = to->rx_queue;
  r->open.rx_func_ptr = to->rx_func_ptr;
}

void pass_on(smd_sio_port *r, uint32_t cmd, sio_ioctl_param *param) {
  smd_ioctl_arg a{};
  uint32_t out = 0, out2 = 0;
  a.out = &out;
  a.out2 = &out2;
  switch (cmd) {
  case SIO_CTL_SET_FLOW:
    if (param) a.value = param->flow.tx_flow, a.value2 = param->flow.rx_flow;
    break;
  case 47:
    if (param && param->state) a.value = *param->state;
    break;
  default:
    if (param) a.cb = reinterpret_cast<void (*)(void *)>(param->callback);
    break;
  }
  smd_wm_ioctl(r->id, cmd, &a);
  switch (cmd) {
  case SIO_CTL_READ_CARRIER:
  case SIO_CTL_READ_RING:
  case SIO_CTL_READ_DTR:
  case SIO_CTL_READ_RTS:
    if (param && param->state) *param->state = (uint8_t)out;
    break;
  case SIO_CTL_GET_FLOW:
    if (param) param->flow.tx_flow = (uint8_t)out, param->flow.rx_flow = (uint8_t)out2;
    break;
  default: break;
  }
}

void ioctl(smd_sio_port *r, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  switch (cmd) {
  case SIO_CTL_WATCH_DTR:
    if (!param || !param->callback) ERR_FATAL(r->open.port_id, cmd, 0);
    r->dtr_plain = param->callback;
    r->dtr_plain();
    break;
  case SIO_CTL_UNWATCH_DTR: r->dtr_plain = nullptr; break;
  case SIO_CTL_AUTODETECT_ON: r->mode = SIO_MODE_DETECT; break;
  case SIO_CTL_SET_ESCAPE_CB:
    if (!param || !param->callback) ERR_FATAL(r->open.port_id, cmd, 0);
    if (r->mode != SIO_MODE_RAW) report("escape callback outside raw mode on", r->open.port_id, r->mode);
    r->escape_cb = param->callback;
    break;
  case SIO_CTL_SET_PACKET_CB:
    if (!param || !param->callback) ERR_FATAL(r->open.port_id, cmd, 0);
    if (r->mode != SIO_MODE_DETECT) report("packet callback outside detect mode on", r->open.port_id, r->mode);
    r->packet_cb = param->callback;
    break;
  case 19:
  case 44:
  case 45: break;
  case SIO_CTL_SET_BITRATE:
  case SIO_CTL_SET_BITRATE_NOW:
  case 24: report("unsupported ioctl on", r->open.port_id, cmd); break;
  case SIO_CTL_FLUSH_TX: flush(r, param ? param->callback : nullptr); break;
  case SIO_CTL_SET_MODE: change_mode(r, param ? param->open : nullptr); break;
  case SIO_CTL_WATCH_DTR_ARG:
    if (!param || !param->cb_arg.fn) ERR_FATAL(r->open.port_id, cmd, 0);
    r->dtr_cb = param->cb_arg.fn;
    r->dtr_data = param->cb_arg.user;
    r->dtr_cb(r->dtr_data);
    break;
  case SIO_CTL_UNWATCH_DTR_ARG: r->dtr_cb = nullptr; break;
  case 50: pass_on(r, 47, param); break;
  // SMD has no command 48: passed on it would be fatal there.
  case 51: report("unsupported ioctl on", r->open.port_id, cmd); break;
  default:
    if (cmd <= 40) pass_on(r, cmd, param);
    else report("unsupported ioctl on", r->open.port_id, cmd);
    break;
  }
}

void sio_smd_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  ioctl(need(port, false), cmd, param);
}
void sio_smd_control_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  ioctl(need(port, true), cmd, param);
}

const sio_port_driver_fns kDriver = {
    .open = sio_smd_open,
    .close = sio_smd_close,
    .ioctl = sio_smd_ioctl,
    .transmit = sio_smd_transmit,
    .flush_tx = sio_smd_flush,
    .disable_device = sio_smd_disable,
    .control_open = sio_smd_control_open,
    .control_close = sio_smd_control_close,
    .control_ioctl = sio_smd_control_ioctl,
    .control_transmit = sio_smd_control_transmit,
};

const char *const kNames[] = {"DS", "DIAG", "DIAG", "DIAG", "DIAG", "RPCCALL", "RPCRPY", "BT", "CONTROL", "MCPY_RVD"};
const char *const kControlNames[] = {"DS_CNTL",     "DIAG_CNTL",    "DIAG_CNTL", "DIAG_CNTL",    "DIAG_CNTL",
                                     "RPCCALL_CNTL", "RPCRPY_CNTL", "BT_CNTL",   "CONTROL_CNTL", "MCPY_RVD_CNTL"};

}  // namespace

const char *smd_sio_port_name(uint32_t minor, bool control) {
  static char data_names[40][8], control_names[40][13];
  if (minor < 1 || minor > kMinors) ERR_FATAL(minor, control, 0);
  if (minor <= 10) return control ? kControlNames[minor - 1] : kNames[minor - 1];
  if (minor == 51) return control ? "GPSNMEA_CNTL" : "GPSNMEA";
  if (minor == 52) return control ? "DIAG_CNTL_2" : "DIAG_2";
  uint32_t n = minor - 10;
  char *out = control ? control_names[n - 1] : data_names[n - 1];
  if (!out[0]) {
    char num[3] = {(char)(n < 10 ? '0' + n : '0' + n / 10), (char)(n < 10 ? 0 : '0' + n % 10), 0};
    strcpy(out, "DATA");
    strcat(out, num);
    if (control) strcat(out, "_CNTL");
  }
  return out;
}

uint8_t smd_sio_escape_data(uint8_t state, const uint8_t *bytes, uint32_t len) {
  auto count = [&](uint8_t from) -> uint8_t {
    for (uint32_t i = 0; i < len; i++) {
      if (bytes[i] != '+') return 0;
      from++;
    }
    return from;
  };
  switch (state) {
  case 1: return len <= 3 ? count(1) : 0;
  case 2: return len <= 2 ? count(2) : 0;
  case 3: return len == 1 && bytes[0] == '+' ? 4 : 0;
  default: return 0;
  }
}

uint8_t smd_sio_escape_timeout(uint8_t state) {
  switch (state) {
  case 0:
  case 2:
  case 3: return 1;
  case 4:
  case 5: return 0;
  default: return state;
  }
}

extern "C" uint32_t smd_sio_register(sio_register_fn register_fn) {
  memset(g_data, 0, sizeof g_data);
  memset(g_control, 0, sizeof g_control);
  auto one = [&](uint32_t port) {
    sio_device_registration reg{};
    reg.port_id = port;
    reg.driver_available = 1;
    reg.driver_list = &kDriver;
    if (!register_fn(&reg)) ERR_FATAL(port, 0, 0);
  };
  for (uint32_t minor = 1; minor <= kMinors; minor++) one(0x400u | minor);
  one(0x702u);
  return 1;
}
