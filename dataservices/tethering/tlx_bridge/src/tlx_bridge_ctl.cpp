// The bridge's V.24 lines and inbound flow control: the line-state
// callbacks and the commands they queue, the copies between the two
// streams, the watermark-driven flow commands, the SMD close-done and the
// peripheral thread that turns host RTS changes into commands.
#include <string.h>

#include <atomic>

#include "f3_msg.h"
#include "m2m_vsd.h"
#include "tlx_bridge_i.h"
#include "tx_port.h"

uint8_t tlx_bridge_rts_handed[TLX_BRIDGE_COUNT];
uint32_t tlx_bridge_rts_handovers;

namespace {

// The UART's receive-line state, and its line-wakeup callback: the UART DM
// has no DTR input, so a break the host holds on the line stands for DTR
// dropped, and the callback that reports its start and end for the DTR
// watch the UART driver does not offer.
constexpr sio_ioctl_cmd kUartLineState = 0x31u, kUartLineWakeupCb = 0x30u, kUartCtsEventCb = 0x50u;

bool is_uart(sio_port_id p) { return p == SIO_PORT_UART1 || p == SIO_PORT_UART2; }

template <uint32_t B>
void phys_dtr_cb() {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_handle_phys_tlx_dtr() ");
  tlx_bridge_queue_simple(TLX_CMD_PHYS_DTR, B);
}
constexpr void (*kPhysDtr[TLX_BRIDGE_COUNT])(void) = {phys_dtr_cb<0>, phys_dtr_cb<1>, phys_dtr_cb<2>, phys_dtr_cb<3>,
                                                      phys_dtr_cb<4>};

template <uint32_t B>
void close_done() {
  tlx_bridge_clear_port(B);
}
constexpr sio_done_cb kCloseDone[TLX_BRIDGE_COUNT] = {close_done<0>, close_done<1>, close_done<2>, close_done<3>,
                                                      close_done<4>};

int32_t bridge_of(void *rec) {
  for (uint32_t i = 0; i < TLX_BRIDGE_COUNT; ++i)
    if (rec == &tlx_bridge_ports[i]) return static_cast<int32_t>(i);
  return -1;
}
void smd_dtr_cb(void *rec) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_recv_dtr_signal ");
  int32_t b = bridge_of(rec);
  if (b < 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "tlx_bridge_dtr_smd_to_tlx_cb: Invalid Bridge ID %u", b);
    return;
  }
  tlx_bridge_queue_simple(TLX_CMD_SMD_DTR, static_cast<uint32_t>(b));
}
void smd_cd_cb(void *rec) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_recv_dtr_signal ");
  int32_t b = bridge_of(rec);
  if (b < 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "tlx_bridge_cd_smd_to_tlx_cb: Invalid Bridge ID %u", b);
    return;
  }
  tlx_bridge_queue_simple(TLX_CMD_SMD_CD, static_cast<uint32_t>(b));
}
void smd_ri_cb(void *rec) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_recv_ri_signal ");
  int32_t b = bridge_of(rec);
  if (b < 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "tlx_bridge_ri_smd_to_tlx_cb: Invalid Bridge ID %u", b);
    return;
  }
  tlx_bridge_queue_simple(TLX_CMD_SMD_RI, static_cast<uint32_t>(b));
}

// The peripheral thread: two bits a bridge (2i raised, 2i+1 dropped) and
// the level the host's RTS has now, which is what gets reported: a raise
// and a drop that both wait report the drop.
constexpr uint32_t kPeriphMask = 0x3FFu;
vekt_signal_t g_periph_sig;
vekt_thread_t g_periph_thread;
std::atomic<uint8_t> g_rts_level[TLX_BRIDGE_COUNT];
bool g_periph_started;
unsigned long g_periph_run; // the kernel run whose thread and signal they are

void rts_event(uint32_t bridge, uint32_t level) {
  if (bridge >= TLX_BRIDGE_COUNT) return;
  g_rts_level[bridge].store(level ? 1 : 0);
  vekt_signal_set(&g_periph_sig, 1u << (2 * bridge + (level ? 0 : 1)));
}
template <uint32_t B>
void rts_cb(void *, uint32_t level) {
  rts_event(B, level);
}

void *periph_main(void *) {
  for (;;) {
    uint32_t bits = vekt_signal_wait(&g_periph_sig, kPeriphMask, VEKT_SIGNAL_ANY);
    vekt_signal_clear(&g_periph_sig, bits & kPeriphMask);
    for (uint32_t b = 0; b < TLX_BRIDGE_COUNT; ++b)
      if (bits & (3u << (2 * b))) tlx_bridge_send_phys_tlx_rts(b, g_rts_level[b].load());
  }
  return nullptr;
}

void read_state(sio_stream_id s, sio_ioctl_cmd cmd, uint8_t *out) {
  sio_ioctl_param p{};
  p.state = out;
  sio_ioctl(s, cmd, &p);
}

}  // namespace

void (*tlx_bridge_rts_cb(uint32_t bridge))(void *, uint32_t) {
  switch (bridge) {
  case 0: return rts_cb<0>;
  case 1: return rts_cb<1>;
  case 2: return rts_cb<2>;
  default: return nullptr;
  }
}

sio_done_cb tlx_bridge_close_done_cb(uint32_t bridge) {
  return bridge < TLX_BRIDGE_COUNT ? kCloseDone[bridge] : nullptr;
}

void tlx_bridge_register_lines(uint32_t b) {
  tlx_bridge_port &r = tlx_bridge_ports[b];
  sio_ioctl_param p{};
  p.callback = kPhysDtr[b];
  sio_ioctl(r.phys_stream, SIO_CTL_WATCH_DTR, &p);
  if (is_uart(r.phys_port)) {
    sio_ioctl_param w{};
    w.callback = kPhysDtr[b];
    sio_ioctl(r.phys_stream, kUartLineWakeupCb, &w);
  }
  sio_ioctl_param rts{};
  rts.callback = reinterpret_cast<void (*)(void)>(tlx_bridge_rts_cb(b));
  sio_ioctl(r.phys_stream, kUartCtsEventCb, &rts);
  struct watch {
    sio_ioctl_cmd cmd;
    void (*fn)(void *);
  };
  static constexpr watch kWatch[] = {
      {SIO_CTL_WATCH_DTR_ARG, smd_dtr_cb}, {SIO_CTL_WATCH_CARRIER_ARG, smd_cd_cb}, {SIO_CTL_WATCH_RING_ARG, smd_ri_cb}};
  for (const watch &w : kWatch) {
    const sio_ioctl_cmd cmd = w.cmd;
    sio_ioctl_param a{};
    a.cb_arg.fn = w.fn;
    a.cb_arg.user = &r;
    sio_ioctl(r.smd_stream, cmd, &a);
  }
  tlx_bridge_set_flow_ctl(b, 1, true);
  tlx_bridge_set_flow_ctl(b, 0, true);
}

void tlx_bridge_sio_set_dtr(uint32_t b, int8_t cmd) {
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_sio_set_dtr; evt id %d bridge Id %u ", cmd, b);
  if (b >= TLX_BRIDGE_COUNT) return;
  tlx_bridge_port &r = tlx_bridge_ports[b];
  bool host_side = cmd == TLX_CMD_PHYS_DTR;
  sio_stream_id src = host_side ? r.phys_stream : r.smd_stream;
  sio_stream_id dst = host_side ? r.smd_stream : r.phys_stream;
  uint8_t dtr = 0;
  read_state(src, host_side && is_uart(r.phys_port) ? kUartLineState : SIO_CTL_READ_DTR, &dtr);
  sio_ioctl(dst, dtr ? SIO_CTL_DSR_ON : SIO_CTL_DSR_OFF, nullptr);
}

void tlx_bridge_sio_set_cd(uint32_t b) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_sio_set_cd : bridge Id %u ", b);
  if (b >= TLX_BRIDGE_COUNT) return;
  uint8_t cd = 0;
  read_state(tlx_bridge_ports[b].smd_stream, SIO_CTL_READ_CARRIER, &cd);
  sio_ioctl(tlx_bridge_ports[b].phys_stream, cd ? SIO_CTL_CARRIER_ON : SIO_CTL_CARRIER_OFF, nullptr);
}

void tlx_bridge_sio_set_ri(uint32_t b) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_sio_set_ri : bridge Id %u ", b);
  if (b >= TLX_BRIDGE_COUNT) return;
  uint8_t ri = 0;
  read_state(tlx_bridge_ports[b].smd_stream, SIO_CTL_READ_RING, &ri);
  sio_ioctl(tlx_bridge_ports[b].phys_stream, ri ? SIO_CTL_RING_ON : SIO_CTL_RING_OFF, nullptr);
}

void tlx_bridge_set_flow_ctl(uint32_t b, uint32_t side, bool enable) {
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_set_flow_ctl : bridge Id %u, port type %d,enable %d ", b, side,
           enable);
  if (b >= TLX_BRIDGE_COUNT || side > 1) return;
  sio_stream_id s = side == 0 ? tlx_bridge_ports[b].phys_stream : tlx_bridge_ports[b].smd_stream;
  if (s == SIO_NO_STREAM_ID) return;
  sio_ioctl(s, enable ? SIO_CTL_RX_FLOW_ON : SIO_CTL_RX_FLOW_OFF, nullptr);
}

void tlx_bridge_clear_port(uint32_t b) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_clear_port ");
  if (b >= TLX_BRIDGE_COUNT) return;
  tlx_bridge_port &r = tlx_bridge_ports[b];
  r.phys_port = r.smd_port = 0;
  r.phys_stream = r.smd_stream = SIO_NO_STREAM_ID;
}

void tlx_bridge_peripheral_start() {
  // A new kernel run (a test booting a fresh board) starts the thread again.
  if (g_periph_started && g_periph_run == tx_port_run_count()) return;
  g_periph_run = tx_port_run_count();
  vekt_signal_init(&g_periph_sig);
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "TLX_BRIDGE_PERIPHERAL_THREAD");
  vekt_thread_attr_set_priority(&attr, 0x32);
  vekt_thread_attr_set_stack_size(&attr, 0x800);
  g_periph_started = vekt_thread_create(&g_periph_thread, &attr, periph_main, nullptr) == VEKT_OK;
}

void tlx_bridge_send_phys_tlx_rts(uint32_t b, uint8_t level) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_send_phys_tlx_rts() ");
  if (b >= TLX_BRIDGE_COUNT) return;
  tlx_bridge_queue_simple(level ? TLX_CMD_RTS_RAISED : TLX_CMD_RTS_DROPPED, b);
}

// The level is kept, and handed to the virtual serial device layer, which
// wakes the UART of a device linked to it.
void tlx_bridge_rts_relay(uint32_t b, uint8_t level) {
  if (b >= TLX_BRIDGE_COUNT) return;
  tlx_bridge_rts_handed[b] = level;
  ++tlx_bridge_rts_handovers;
  m2m_vsd_bridge_rts(b, level);
}
