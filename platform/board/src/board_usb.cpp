// The USB device controller model (DWC3 core and the chip's USB wrapper) with
// a USB/IP server as its host side. The core writes device and endpoint
// events into the event buffer in board RAM and raises its line while
// GEVNTCOUNT is non-zero; endpoints walk the TRB rings the driver builds in
// board RAM, following link TRBs, clearing HWO and writing back the bytes
// not moved, as the controller does. A host on the USB/IP port drives the
// endpoints with its URBs: a control URB becomes the setup, data and status
// stages on physical endpoints 0 and 1, a bulk or interrupt URB moves packets
// through the endpoint's TRBs, a host waiting for a TRB that is not there
// raises XferNotReady where the endpoint asked for it. Once connected the
// board enumerates the device itself (descriptors, SET_ADDRESS), as the USB/IP
// server's own host does, so that its device list can show the device.
#include "board_usb_internal.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "board_yub.h"

namespace board_usb_impl {

usb_state g;
// Held while a VBUS level is applied (outside the machine lock, which the
// charger and the PMIC take): the server's steps and the control socket's
// level come one after the other, the socket's last.
std::mutex g_vbus_apply;

uint32_t &reg(uint32_t off) { return g.regs[off / 4]; }
uint32_t &wrap(uint32_t off) { return g.wrap[off / 4]; }

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

void kick_server() {
  if (g.wake[1] >= 0 && write(g.wake[1], "w", 1) < 0) {
  }
}

// The level VBUS will have once the server's steps are done.
int vbus_target() { return g.vbus_step_count ? g.vbus_steps[g.vbus_step_count - 1] : (g.vbus ? 1 : 0); }

bool vbus_rise_queued() {
  for (uint32_t i = 0; i < g.vbus_step_count; i++)
    if (g.vbus_steps[i]) return true;
  return false;
}

// Steps alternate, so a third one undoes the second: a host that came and
// went before its cable went in leaves only the fall before it.
void queue_vbus(int level) {
  if (vbus_target() == level) return;
  if (g.vbus_step_count == 2)
    g.vbus_step_count = 1;
  else
    g.vbus_steps[g.vbus_step_count++] = level;
  kick_server();
}

// ---- events and lines ---------------------------------------------------------

// The PHY goes into L2 when the driver lets it (both suspend enables) and
// the bus is idle: no session (VBUS or run/stop gone) or a host that
// suspended it. Entering L2 is a power event, as is the bus waking it.
void phy_follow_bus() {
  const uint32_t cfg = reg(BOARD_USB_GUSB2PHYCFG);
  const bool allowed = (cfg & kPhySuspendUsb20) && (cfg & kPhyEnblSlpm);
  const bool idle = !g.connected || g.suspended;
  if (!g.phy_l2 && allowed && idle) {
    g.phy_l2 = true;
    g.phy_l2_in_session = g.connected;
    wrap(BOARD_USB_PWR_EVNT_IRQ_STAT) |= kPwrL2Entry;
  } else if (g.phy_l2 && !(allowed && idle)) {
    g.phy_l2 = false;
    // Resume signalling on a suspended bus is the exit event; the driver
    // taking its enables back, or a new session (whose VBUS the driver
    // hears itself), wakes the PHY without one.
    if (allowed && g.phy_l2_in_session && g.connected) wrap(BOARD_USB_PWR_EVNT_IRQ_STAT) |= kPwrL2Exit;
    g.phy_l2_in_session = false;
  }
}

void update_lines() {
  phy_follow_bus();
  bool core = g.evt_count > 0 && !(reg(BOARD_USB_GEVNTSIZ(0)) & kEvntMask);
  board_irq_set_level(BOARD_USB_IRQ, core);
  board_irq_set_level(BOARD_USB_PWR_EVENT_IRQ, wrap(BOARD_USB_PWR_EVNT_IRQ_STAT) != 0);
}

void post_event(uint32_t word) {
  uint32_t size = reg(BOARD_USB_GEVNTSIZ(0)) & 0xFFFC;
  uint32_t base = reg(BOARD_USB_GEVNTADRLO(0));
  uint8_t *at = size ? static_cast<uint8_t *>(board_phys_to_host(base + g.evt_pos, 4)) : nullptr;
  // A full buffer loses the event, as the core's does; the driver sees the
  // count stop growing.
  if (!at || g.evt_count + 4 > size) {
    g.dropped++;
    return;
  }
  for (int i = 0; i < 4; i++) at[i] = (uint8_t)(word >> (8 * i));
  g.evt_pos = (g.evt_pos + 4) % size;
  g.evt_count += 4;
  update_lines();
}

void ep_event(uint32_t n, uint32_t type, uint32_t status, uint32_t param) {
  // Transfer events only where the endpoint's configuration asked for them.
  if (type >= EP_XFER_COMPLETE && type <= EP_XFER_NOT_READY && !(g.ep[n].event_enables & (1u << (7 + type)))) return;
  post_event(n << 1 | type << 6 | (status & 0xF) << 12 | (param & 0xFFFF) << 16);
}

void dev_event(uint32_t type, uint32_t info) {
  if (!(reg(BOARD_USB_DEVTEN) & (1u << type))) return;
  post_event(1u | type << 8 | (info & 0xFF) << 16);
}

// ---- TRBs -----------------------------------------------------------------------

uint32_t *trb_at(uint32_t phys) { return static_cast<uint32_t *>(board_phys_to_host(phys, 16)); }

// The TRB endpoint n works on next, past link TRBs; null while the driver has
// given it none. A TRB outside RAM stops the endpoint's transfer.
uint32_t *next_trb(uint32_t n) {
  phys_ep &e = g.ep[n];
  for (int hops = 0; hops < 4; hops++) {
    uint32_t *t = trb_at(e.trb);
    if (!t) {
      e.active = false;
      return nullptr;
    }
    if (!(t[3] & kTrbHwo)) return nullptr;
    if (((t[3] >> 4) & 0x3F) != kTrbTypeLink) {
      if (e.fresh) {
        e.orig_size = t[2] & 0xFFFFFF;
        e.fresh = false;
      }
      return t;
    }
    e.trb = t[0];
    e.fresh = true;
  }
  e.active = false;  // a ring of links only
  return nullptr;
}

void finish_trb(uint32_t n, uint32_t *t, uint32_t remaining, bool short_packet) {
  phys_ep &e = g.ep[n];
  const uint32_t ctl = t[3];
  t[2] = (t[2] & 0xFF000000u) | (remaining & 0xFFFFFF);
  t[3] = ctl & ~kTrbHwo;
  e.trb += 16;
  e.fresh = true;
  // A short packet without continue-on-short ends the transfer, as its last
  // TRB does.
  if ((ctl & kTrbLst) || (short_packet && !(ctl & kTrbCsp) && !(n & 1))) {
    e.active = false;
    ep_event(n, EP_XFER_COMPLETE, short_packet ? 0x2 : 0, 0);
  } else if ((ctl & kTrbIoc) || (short_packet && (ctl & kTrbIsp))) {
    ep_event(n, EP_XFER_IN_PROGRESS, short_packet ? 0x2 : 0, 0);
  }
}
// ---- URBs -----------------------------------------------------------------------

std::deque<urb *> &queue_of(const urb *u) { return u->ep == 0 ? g.q[0][0] : g.q[u->ep][u->in ? 1 : 0]; }

void note_control_done(const urb *u) {
  // What the host has changed on the device, for the device list.
  if ((u->setup[0] & 0x7F) == 0 && u->setup[1] == 5) g.address = (uint8_t)(u->setup[2] & 0x7F);
  if (u->setup[0] == 0 && u->setup[1] == 9) g.config_value = u->setup[2];
}

// Takes u off its queue (it is the head) and answers it.
void complete(urb *u, int32_t status) {
  std::deque<urb *> &q = queue_of(u);
  if (!q.empty() && q.front() == u) q.pop_front();
  if (u->ep == 0 && status == 0) note_control_done(u);
  if (u->client < 0)
    enum_done(u, status);
  else
    send_ret_submit(u, status);
  delete u;
}
// ---- the link -------------------------------------------------------------------

// A bus reset and the connection at high speed, as the host's port does it.
void bus_reset() {
  g.link = kLinkU0;
  g.suspended = false;
  g.address = 0;
  g.config_value = 0;
  for (phys_ep &e : g.ep) e.stalled = false;
  dev_event(DEV_RESET, 0);
  dev_event(DEV_CONNECT_DONE, 0);
  start_enumeration();
  service_all();
}

void try_connect() {
  if (g.connected || !g.vbus || !(reg(BOARD_USB_DCTL) & kDctlRunStop)) return;
  g.connected = true;
  bus_reset();
  update_lines();
}

void close_importer() {
  if (g.importer >= 0) g.clients[g.importer].closing = true;
  kick_server();
}

// The host is gone from the link: with an event (VBUS fell) or without
// (the device let go of the bus by clearing run/stop). The importer's
// device is gone from its bus; an import still waiting for the device
// waits on for it to connect again, as a host's port does.
void link_down(bool event) {
  if (!g.connected) return;
  g.connected = false;
  g.enumerated = g.listed = false;
  g.suspended = false;
  if (event) dev_event(DEV_DISCONNECT, 0);
  if (g.reset_urb) {
    send_ret_submit(g.reset_urb, kEnodev);
    delete g.reset_urb;
    g.reset_urb = nullptr;
  }
  cancel_all(kEshutdown);
  if (g.importer >= 0 && g.clients[g.importer].imported) close_importer();
  update_lines();
}

void vbus_changed(void *, int present) {
  g.vbus = present != 0;
  if (!g.vbus) {
    link_down(true);
    // No cable is coming back for a waiting import: it is answered now.
    if (!vbus_rise_queued())
      for (client &c : g.clients)
        if (c.fd >= 0 && c.import_pending) answer_import(c, false);
  } else {
    try_connect();
  }
}

}  // namespace board_usb_impl

using namespace board_usb_impl;

static void board_usb_init(void) {
  g.regs.assign(BOARD_USB_SIZE / 4, 0);
  g.wrap.assign(BOARD_USB_WRAPPER_SIZE / 4, 0);
  memset(g.phy, 0, sizeof g.phy);
  for (phys_ep &e : g.ep) e = phys_ep{};
  g.evt_pos = g.evt_count = g.dropped = 0;
  g.hung = false;
  g.vbus = false;  // the charger's registers start at 0 with each board
  g.connected = g.suspended = g.enumerated = g.enum_failed = g.listed = false;
  g.phy_l2 = g.phy_l2_in_session = false;
  g.link = kLinkU3;
  g.address = g.config_value = g.reconfig_value = 0;
  g.enum_step = g.remote_wakeups = 0;
  g.dev_desc.clear();
  g.cfg_desc.clear();
  g.reset_urb = nullptr;
  g.stopping = g.running = false;
  g.importer = -1;
  g.vbus_by_host = false;
  g.vbus_step_count = 0;
  for (client &c : g.clients) c = client{};
  for (dbm_ep &d : g.dbm) d = dbm_ep{};
  g.dbm_moving = false;
  for (uint32_t i = 0; i < kDbmEps; i++)
    board_bam_port_attach(BOARD_BAM_USB_BASE, i, &kDbmPort, reinterpret_cast<void *>(uintptr_t(i)));
  reg(BOARD_USB_GEVNTSIZ(0)) = kEvntMask;
  board_irq_set_trigger(BOARD_USB_IRQ, BOARD_IRQ_LEVEL);
  board_irq_set_trigger(BOARD_USB_PWR_EVENT_IRQ, BOARD_IRQ_LEVEL);
  board_mmio_add("USB3_DWC3", BOARD_USB_BASE, BOARD_USB_SIZE, &kCoreOps, nullptr);
  board_mmio_add("USB3_WRAPPER", BOARD_USB_WRAPPER_BASE, BOARD_USB_WRAPPER_SIZE, &kWrapperOps, nullptr);
  board_vbus_listen(vbus_changed, nullptr);
  start_server();
}

static void board_usb_fini(void) {
  board_vbus_listen(nullptr, nullptr);
  g.stopping = true;
  kick_server();
  if (g.running) {
    board_unlock();  // the server takes the machine lock
    pthread_join(g.thread, nullptr);
    board_lock();
    g.running = false;
  }
  for (auto &pair : g.q)
    for (auto &q : pair) {
      for (urb *u : q) delete u;
      q.clear();
    }
  delete g.reset_urb;
  g.reset_urb = nullptr;
  for (client &c : g.clients) {
    if (c.fd >= 0) close(c.fd);
    c = client{};
  }
  if (g.listener >= 0) close(g.listener);
  g.listener = -1;
  for (int &fd : g.wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  g.port = 0;
  board_irq_set_level(BOARD_USB_IRQ, 0);
  board_irq_set_level(BOARD_USB_PWR_EVENT_IRQ, 0);
  board_ports_remove(BOARD_USB_PORT_NAME);
}

extern "C" uint16_t board_usb_port(void) {
  board_lock_guard lock;
  return g.port;
}

extern "C" int board_usb_enumerated(void) {
  board_lock_guard lock;
  return g.enumerated ? 1 : 0;
}

extern "C" void board_usb_host_suspend(int suspend) {
  board_lock_guard lock;
  if (!g.connected || (suspend != 0) == g.suspended) return;
  g.suspended = suspend != 0;
  g.link = g.suspended ? kLinkU3 : kLinkU0;
  if (g.suspended) {
    dev_event(DEV_SUSPEND, kLinkU3);
  } else {
    dev_event(DEV_WAKEUP, 0);
    service_all();
  }
  update_lines();
}

extern "C" uint32_t board_usb_remote_wakeups(void) {
  board_lock_guard lock;
  return g.remote_wakeups;
}

extern "C" uint32_t board_usb_events_dropped(void) {
  board_lock_guard lock;
  return g.dropped;
}

extern "C" void board_usb_vbus_from_outside(int present) {
  std::lock_guard<std::mutex> applying(g_vbus_apply);
  {
    board_lock_guard lock;
    g.vbus_step_count = 0;
    g.vbus_by_host = false;
  }
  // A cable is not plugged back faster than the firmware takes the change
  // before (a detach's fall, say); a firmware that never takes it holds the
  // socket's change back no more than two seconds.
  if ((board_vbus_get() != 0) != (present != 0))
    for (int i = 0; i < 2000 && !board_vbus_change_taken(); i++) usleep(1000);
  board_vbus_set(present);
}

extern "C" void board_usb_hold_commands(int hold) {
  board_lock_guard lock;
  g.hung = hold != 0;
}

extern const board_model board_model_usb = {.name = "USB DWC3", .init = board_usb_init, .fini = board_usb_fini};
