// The board's own enumeration: once a host is connected the board reads the
// device's descriptors and sets its address, as a USB/IP server's host does.
#include "board_usb_internal.h"

namespace board_usb_impl {

// ---- the board's own enumeration ---------------------------------------------

void queue_internal_control(uint8_t type, uint8_t request, uint16_t value, uint16_t length) {
  urb *u = new urb;
  u->setup[0] = type;
  u->setup[1] = request;
  u->setup[2] = (uint8_t)value;
  u->setup[3] = (uint8_t)(value >> 8);
  u->setup[6] = (uint8_t)length;
  u->setup[7] = (uint8_t)(length >> 8);
  u->in = (type & 0x80) != 0;
  u->len = length;
  u->buf.assign(length, 0);
  g.q[0][0].push_back(u);
}

void enumeration_finished(bool ok) {
  g.enumerated = ok;
  g.enum_failed = !ok;
  g.listed = ok;
  board_trace("board: USB device %s", ok ? "enumerated" : "failed to enumerate");
  for (client &c : g.clients)
    if (c.fd >= 0 && c.import_pending) answer_import(c, ok);
  if (g.reset_urb) {
    urb *r = g.reset_urb;
    g.reset_urb = nullptr;
    send_ret_submit(r, ok ? 0 : kEnodev);
    delete r;
  }
}

void enum_done(urb *u, int32_t status) {
  if (!g.connected) return;  // the link went down meanwhile
  if (status != 0) {
    enumeration_finished(false);
    return;
  }
  switch (g.enum_step++) {
  case 0:
    g.dev_desc.assign(u->buf.begin(), u->buf.begin() + u->actual);
    if (g.dev_desc.size() < 18) return enumeration_finished(false);
    queue_internal_control(0x00, 5, 1, 0);  // SET_ADDRESS 1
    break;
  case 1: queue_internal_control(0x80, 6, 0x0200, 9); break;
  case 2:
    if (u->actual < 9) return enumeration_finished(false);
    queue_internal_control(0x80, 6, 0x0200, le16(u->buf.data() + 2));
    break;
  case 3:
    g.cfg_desc.assign(u->buf.begin(), u->buf.begin() + u->actual);
    // After a host's reset the device gets back the configuration it had.
    if (g.reconfig_value) {
      queue_internal_control(0x00, 9, g.reconfig_value, 0);
      g.reconfig_value = 0;
      break;
    }
    return enumeration_finished(true);
  default: return enumeration_finished(true);
  }
  // Queued from a completion: the walk of endpoint 0 goes on by itself.
}

void start_enumeration() {
  g.enum_step = 0;
  g.enumerated = g.enum_failed = false;
  queue_internal_control(0x80, 6, 0x0100, 18);
}

}  // namespace board_usb_impl
