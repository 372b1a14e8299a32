// Stand-in port drivers under SIO for the RmNet bridge's tests: the USB
// RmNet control port (its DTR, its ECM mode and endpoint) and, for the
// tests without the modem, the modem's control channel.
#ifndef TLX_FAKE_PORTS_H
#define TLX_FAKE_PORTS_H

#include <string.h>

#include <map>
#include <vector>

#include "dsm_packet.h"
#include "dsm_queue.h"
#include "sio.h"
#include "tlx_task.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr const char *kFakeFile = __FILE_NAME__;

// A port whose transmit queue the test drains itself (a slow side) or
// that takes every packet at once.
struct fake_port {
  bool open = false;
  sio_rx_func_ptr rx = nullptr;
  dsm_watermark_type *tx = nullptr;
  bool slow = false;
  std::vector<bytes> sent;
  std::vector<sio_ioctl_cmd> ioctls;
  uint8_t dtr = 0, std_ecm = 0;
  void (*dtr_cb)(void) = nullptr;
};
std::map<sio_port_id, fake_port> g_ports;

sio_status f_open(sio_open_type *o) {
  fake_port &p = g_ports[o->port_id];
  p.open = true;
  p.rx = o->rx_func_ptr;
  p.tx = o->tx_queue;
  return SIO_OPEN_OK;
}
void f_close(sio_stream_id, sio_port_id port, sio_done_cb done) {
  g_ports[port].open = false;
  if (done) done();
}
void f_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  fake_port &p = g_ports[port];
  p.ioctls.push_back(cmd);
  auto *b = reinterpret_cast<uint8_t *>(param);
  switch (cmd) {
  case SIO_CTL_READ_DTR: *param->state = p.dtr; break;
  case SIO_CTL_WATCH_DTR: p.dtr_cb = param->callback; break;
  case 0x38: b[0] = p.std_ecm; break;
  case 0x4E: {
    b[0] = 5;
    const uint32_t iface = 8;
    memcpy(b + 4, &iface, 4);
    break;
  }
  default: break;
  }
}
void f_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) {
  fake_port &p = g_ports[port];
  if (p.slow) {
    dsm_enqueue(p.tx, &chain, kFakeFile, __LINE__);
    return;
  }
  bytes b(dsm_length_packet(chain));
  dsm_packet_to_buf(&chain, b.data(), static_cast<uint32_t>(b.size()));
  p.sent.push_back(b);
}
constexpr sio_port_driver_fns kFns = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, f_open, f_close, f_ioctl, f_transmit};
// The ports the next fake_init registers.
std::vector<sio_port_id> g_fake_ports = {TLX_PH_PORT, TLX_SMD_PORT};
uint32_t fake_init(sio_register_fn reg) {
  for (sio_port_id port : g_fake_ports) {
    sio_device_registration r{};
    r.driver_available = 1;
    r.driver_list = &kFns;
    r.port_id = port;
    reg(&r);
  }
  return 1;
}

}  // namespace

#endif
