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
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "board_bam.h"
#include "board_internal.h"
#include "board_usb.h"
#include "board_yub.h"

namespace {

// ---- USB/IP wire format ----------------------------------------------------

constexpr uint16_t kUsbipVersion = 0x0111;
constexpr uint16_t kOpReqDevlist = 0x8005, kOpRepDevlist = 0x0005;
constexpr uint16_t kOpReqImport = 0x8003, kOpRepImport = 0x0003;
constexpr uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr size_t kOpHeader = 8, kBusidLen = 32, kPathLen = 256, kUrbHeader = 48;
constexpr uint32_t kUrbZeroPacket = 0x40;  // URB_ZERO_PACKET
constexpr uint32_t kUsbSpeedHigh = 3;      // enum usb_device_speed
constexpr int32_t kEpipe = -32, kEconnreset = -104, kEshutdown = -108, kEnodev = -19, kEinval = -22;
constexpr size_t kMaxClients = 4;
constexpr uint32_t kMaxIsoPackets = 1024;

// ---- the controller ----------------------------------------------------------

constexpr uint32_t kTrbHwo = 1u << 0, kTrbLst = 1u << 1, kTrbCsp = 1u << 3, kTrbIsp = 1u << 10, kTrbIoc = 1u << 11;
constexpr uint32_t kTrbTypeSetup = 2, kTrbTypeLink = 8;
constexpr uint32_t kTrbSetupPending = 2u << 28;  // TRB status 2
constexpr uint32_t kCmdActive = 1u << 10, kCmdIoc = 1u << 8;
constexpr uint32_t kDctlRunStop = 1u << 31, kDctlSoftReset = 1u << 30;
constexpr uint32_t kEvntMask = 1u << 31;
constexpr uint32_t kDstsHalted = 1u << 22;
constexpr uint32_t kLinkU0 = 0, kLinkU3 = 3;
constexpr uint32_t kPhyRun = 1u << 30, kPhyWrite = 1u << 29;
constexpr uint32_t kHsCommand = 0x140, kHsReset = 1u << 1;
// GUSB2PHYCFG's suspend enables, and the wrapper's L2 power events.
constexpr uint32_t kPhySuspendUsb20 = 1u << 6, kPhyEnblSlpm = 1u << 8;
constexpr uint32_t kPwrL2Entry = 1u << 4, kPwrL2Exit = 1u << 5;

enum : uint32_t { EP_XFER_COMPLETE = 1, EP_XFER_IN_PROGRESS = 2, EP_XFER_NOT_READY = 3, EP_CMD_COMPLETE = 7 };
enum : uint32_t { DEV_DISCONNECT = 0, DEV_RESET = 1, DEV_CONNECT_DONE = 2, DEV_LINK_CHANGE = 3, DEV_WAKEUP = 4, DEV_SUSPEND = 6 };
enum : uint32_t { CMD_SET_EP_CONFIG = 1, CMD_SET_XFER_RESOURCE = 2, CMD_SET_STALL = 4, CMD_CLEAR_STALL = 5,
                  CMD_START_XFER = 6, CMD_UPDATE_XFER = 7, CMD_END_XFER = 8, CMD_START_NEW_CONFIG = 9 };
// XferNotReady status on a control endpoint: the stage the host wants.
constexpr uint32_t kNotReadyData = 1, kNotReadyStatus = 2;

enum class urb_stage : uint8_t { setup, data, status };

struct urb {
  uint32_t seq = 0;
  int client = -1;  // -1: the board's own enumeration
  uint32_t ep = 0;
  bool in = false;
  uint8_t setup[8] = {};
  std::vector<uint8_t> buf;  // IN: room for len bytes; OUT: the data
  uint32_t len = 0, actual = 0, flags = 0;
  urb_stage stage = urb_stage::setup;
  bool data_in = false, not_ready_sent = false;
};

struct phys_ep {
  bool active = false, stalled = false, fresh = true;
  uint32_t trb = 0;         // the TRB the endpoint looks at next
  uint32_t orig_size = 0;   // size of that TRB when the endpoint first took it
  uint32_t type = 0, maxp = 0, event_enables = 0;
};

// A device BAM manager endpoint: what its BAM pipe consumed for the host,
// not yet taken by an IN transfer, and whether that holds the pipe.
struct dbm_ep {
  std::deque<uint8_t> to_host;
  bool held = false;
};
constexpr uint32_t kDbmEps = 4;

struct client {
  int fd = -1;
  std::string in, out;
  bool imported = false, import_pending = false, closing = false;
};

struct usb_state {
  std::vector<uint32_t> regs, wrap;
  uint8_t phy[256];
  phys_ep ep[BOARD_USB_PHYS_EPS];
  uint32_t evt_pos, evt_count, dropped;
  bool hung;  // commands and the soft reset stay active (a test hook)
  // The link.
  bool vbus, connected, suspended, enumerated, enum_failed;
  bool listed;  // in the device list: enumerated since the link came up (a port reset keeps it)
  bool phy_l2;  // the high-speed PHY is in L2 (suspended, its clock off)
  bool phy_l2_in_session;  // it went there on a suspended bus, not for want of one
  uint32_t link;
  uint8_t address, config_value, reconfig_value;
  uint32_t enum_step, remote_wakeups;
  std::vector<uint8_t> dev_desc, cfg_desc;
  std::deque<urb *> q[BOARD_USB_PHYS_EPS / 2][2];  // logical endpoint, IN; endpoint 0 uses [0][0]
  urb *reset_urb;  // a host's port reset, answered when enumeration is done again
  // The USB/IP server.
  int listener = -1, wake[2] = {-1, -1};
  uint16_t port;
  pthread_t thread;
  bool running, stopping;
  client clients[kMaxClients];
  int importer;
  bool vbus_by_host;
  // The cable as the server moves it: levels applied in order, outside the
  // lock, each once the firmware has taken the change before it.
  int vbus_steps[2];
  uint32_t vbus_step_count;
  dbm_ep dbm[kDbmEps];
  bool dbm_moving;  // an endpoint is moving DBM data: the BAM's callbacks only queue
};
usb_state g;
// Held while a VBUS level is applied (outside the machine lock, which the
// charger and the PMIC take): the server's steps and the control socket's
// level come one after the other, the socket's last.
std::mutex g_vbus_apply;

uint32_t &reg(uint32_t off) { return g.regs[off / 4]; }
uint32_t &wrap(uint32_t off) { return g.wrap[off / 4]; }

void put_be16(std::string &s, uint16_t v) {
  s.push_back((char)(v >> 8));
  s.push_back((char)v);
}
void put_be32(std::string &s, uint32_t v) {
  put_be16(s, (uint16_t)(v >> 16));
  put_be16(s, (uint16_t)v);
}
uint32_t get_be32(const std::string &s, size_t at) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data()) + at;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint16_t get_be16(const std::string &s, size_t at) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data()) + at;
  return (uint16_t)(p[0] << 8 | p[1]);
}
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

void enum_done(urb *u, int32_t status);

void send_ret_submit(urb *u, int32_t status) {
  client &c = g.clients[u->client];
  std::string &o = c.out;
  put_be32(o, kRetSubmit);
  put_be32(o, u->seq);
  put_be32(o, 0);
  put_be32(o, 0);
  put_be32(o, 0);
  put_be32(o, (uint32_t)status);
  put_be32(o, u->actual);
  put_be32(o, 0);  // start_frame
  put_be32(o, 0);  // number_of_packets
  put_be32(o, 0);  // error_count
  o.append(8, '\0');
  // The bytes an IN transfer moved go with its answer whatever its status
  // (a stall after a short data stage still moved them), as the length
  // field says.
  if (u->in && u->actual) o.append(reinterpret_cast<const char *>(u->buf.data()), u->actual);
  kick_server();
}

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

void service_ep0() {
  std::deque<urb *> &q = g.q[0][0];
  while (!q.empty()) {
    urb *u = q.front();
    if (u->stage == urb_stage::setup) {
      uint32_t *t = g.ep[0].active ? next_trb(0) : nullptr;
      if (!t) {
        // The device still works on an earlier control transfer the host
        // gave up: its data or status TRB on IN ends with the setup-pending
        // status, so that the driver re-arms for the setup.
        uint32_t *in = g.ep[1].active ? next_trb(1) : nullptr;
        if (in) {
          in[2] |= kTrbSetupPending;
          finish_trb(1, in, in[2] & 0xFFFFFF, false);
        }
        return;
      }
      uint32_t size = t[2] & 0xFFFFFF;
      if (((t[3] >> 4) & 0x3F) != kTrbTypeSetup) {
        // A setup packet while a data or status stage waits on OUT: the
        // controller ends that TRB with the setup-pending status and the
        // driver re-arms for the setup.
        t[2] |= kTrbSetupPending;
        finish_trb(0, t, size, false);
        continue;
      }
      uint8_t *dst = static_cast<uint8_t *>(board_phys_to_host(t[0], 8));
      if (!dst) return;
      memcpy(dst, u->setup, 8);
      // A setup packet clears the control endpoint's halt.
      g.ep[0].stalled = g.ep[1].stalled = false;
      finish_trb(0, t, size >= 8 ? size - 8 : 0, false);
      u->data_in = (u->setup[0] & 0x80) != 0;
      u->stage = le16(u->setup + 6) ? urb_stage::data : urb_stage::status;
      u->not_ready_sent = false;
      continue;
    }
    const bool data = u->stage == urb_stage::data;
    const uint32_t p = data ? (u->data_in ? 1 : 0) : ((le16(u->setup + 6) && u->data_in) ? 0 : 1);
    if (g.ep[p].stalled) {
      complete(u, kEpipe);
      continue;
    }
    uint32_t *t = g.ep[p].active ? next_trb(p) : nullptr;
    if (!t) {
      if (!u->not_ready_sent) ep_event(p, EP_XFER_NOT_READY, data ? kNotReadyData : kNotReadyStatus, 0);
      u->not_ready_sent = true;
      return;
    }
    uint32_t size = t[2] & 0xFFFFFF;
    if (!data) {
      finish_trb(p, t, size, false);
      complete(u, 0);
      continue;
    }
    // The data stage moves no more than wLength, and never more than the
    // host's buffer holds.
    uint32_t want = le16(u->setup + 6);
    if (want > u->len) want = u->len;
    uint32_t k = size < want ? size : want;
    uint8_t *mem = k ? static_cast<uint8_t *>(board_phys_to_host(t[0], k)) : nullptr;
    if (k && !mem) return;
    if (u->data_in && k)
      memcpy(u->buf.data(), mem, k);
    else if (k)
      memcpy(mem, u->buf.data(), k);
    u->actual = k;
    finish_trb(p, t, size - k, k < size);
    u->stage = urb_stage::status;
    u->not_ready_sent = false;
  }
}

void fail_all(std::deque<urb *> &q, int32_t status) {
  while (!q.empty()) complete(q.front(), status);
}

// ---- the device BAM manager ---------------------------------------------------
// An endpoint tied to a DBM endpoint runs one transfer whose TRB points at
// the DBM's data FIFO and carries the DBM address marker; the controller
// never finishes that TRB, and the data goes between the host and pipe i
// of the USB core's BAM (DBM endpoint i's configuration names the physical
// endpoint, wrapper +0x000 + 4i). Towards the host, what the pipe consumed
// waits in the endpoint's FIFO for the host's IN transfers; a FIFO that holds
// its programmed size (wrapper +0x080 + 4i) holds the pipe, so that its ring
// and the peer that fills it wait instead of being overrun. From the host,
// an OUT transfer is produced into the pipe, ending the BAM transfer on a
// short packet; while the pipe has not placed as much, the host waits.
constexpr uint32_t kWrapDbmEpCfg = 0x000, kWrapDbmFifoSize = 0x080;
constexpr uint32_t kDbmEpEnable = 1u, kDbmMarker = 0xA0000000u, kDbmMarkerMask = 0xE0000000u;
constexpr uint32_t kDbmFifoDefault = 0x4000;

void service(uint32_t n);

int dbm_of(uint32_t n) {
  for (uint32_t i = 0; i < kDbmEps; i++) {
    const uint32_t cfg = wrap(kWrapDbmEpCfg + 4 * i);
    if ((cfg & kDbmEpEnable) && ((cfg >> 1) & 0x1F) == n) return (int)i;
  }
  return -1;
}

uint32_t dbm_fifo_size(uint32_t i) {
  const uint32_t size = wrap(kWrapDbmFifoSize + 4 * i);
  return size ? size : kDbmFifoDefault;
}

bool dbm_trb(const uint32_t *t) { return (t[1] & kDbmMarkerMask) == kDbmMarker; }

void dbm_release(uint32_t i) {
  dbm_ep &d = g.dbm[i];
  if (!d.held || d.to_host.size() >= dbm_fifo_size(i)) return;
  d.held = false;
  board_bam_hold_locked(BOARD_BAM_USB_BASE, i, 0);
}

// The pipe's consumer descriptors, lock held (from the BAM model).
void dbm_consume(void *ctx, const uint8_t *data, uint32_t len, int) {
  const uint32_t i = (uint32_t)(uintptr_t)ctx;
  dbm_ep &d = g.dbm[i];
  if (data && len) d.to_host.insert(d.to_host.end(), data, data + len);
  // A waiting IN transfer takes it at once. The hold is decided after: the
  // pipe is mid-walk here, so nothing may release and re-run it now.
  const uint32_t cfg = wrap(kWrapDbmEpCfg + 4 * i);
  if (!g.dbm_moving && (cfg & kDbmEpEnable)) service((cfg >> 1) & 0x1F);
  if (!d.held && d.to_host.size() >= dbm_fifo_size(i)) {
    d.held = true;
    board_bam_hold_locked(BOARD_BAM_USB_BASE, i, 1);
  }
}

// Software gave the producer pipe descriptors: a waiting OUT transfer may go.
void dbm_room(void *ctx) {
  const uint32_t cfg = wrap(kWrapDbmEpCfg + 4 * (uint32_t)(uintptr_t)ctx);
  if (!g.dbm_moving && (cfg & kDbmEpEnable)) service((cfg >> 1) & 0x1F);
}

const board_bam_port kDbmPort = {.consume = dbm_consume, .command = nullptr, .room = dbm_room};

// An IN transfer takes what the FIFO holds, up to the host's buffer, and
// ends when the FIFO runs dry (a short packet); with nothing there it waits.
bool dbm_in(uint32_t i, urb *u) {
  dbm_ep &d = g.dbm[i];
  if (d.to_host.empty() && u->len) return false;
  g.dbm_moving = true;
  for (;;) {
    const uint32_t k = (uint32_t)std::min<size_t>(u->len - u->actual, d.to_host.size());
    if (k == 0) break;
    std::copy_n(d.to_host.begin(), k, u->buf.begin() + u->actual);
    d.to_host.erase(d.to_host.begin(), d.to_host.begin() + k);
    u->actual += k;
    dbm_release(i);  // the pipe may give more at once
  }
  g.dbm_moving = false;
  complete(u, 0);
  return true;
}

bool dbm_out(uint32_t n, uint32_t i, urb *u) {
  if (board_bam_pending_locked(BOARD_BAM_USB_BASE, i) >= dbm_fifo_size(i)) return false;
  const uint32_t maxp = g.ep[n].maxp ? g.ep[n].maxp : 512;
  g.dbm_moving = true;
  board_bam_produce_locked(BOARD_BAM_USB_BASE, i, u->buf.data(), u->len, u->len % maxp != 0 || u->len == 0);
  g.dbm_moving = false;
  u->actual = u->len;
  complete(u, 0);
  return true;
}

// Whether u went; an endpoint tied to no DBM endpoint moves nothing.
bool service_dbm(uint32_t n, urb *u) {
  const int i = dbm_of(n);
  if (i < 0) return false;
  return (n & 1) ? dbm_in((uint32_t)i, u) : dbm_out(n, (uint32_t)i, u);
}

void service_bulk(uint32_t n) {
  std::deque<urb *> &q = g.q[n / 2][n & 1];
  phys_ep &e = g.ep[n];
  const uint32_t maxp = e.maxp ? e.maxp : 512;
  while (!q.empty()) {
    urb *u = q.front();
    if (e.stalled) {
      fail_all(q, kEpipe);
      return;
    }
    if (!e.active) return;
    uint32_t *t = next_trb(n);
    if (!t) return;
    if (dbm_trb(t)) {
      if (!service_dbm(n, u)) return;
      continue;
    }
    uint32_t size = t[2] & 0xFFFFFF;
    const uint32_t offset = e.orig_size - size;
    if (n & 1) {
      uint32_t room = u->len - u->actual;
      uint32_t k = size < room ? size : room;
      uint8_t *mem = k ? static_cast<uint8_t *>(board_phys_to_host(t[0] + offset, k)) : nullptr;
      if (k && !mem) return;
      if (k) memcpy(u->buf.data() + u->actual, mem, k);
      u->actual += k;
      size -= k;
      if (size == 0) {
        // The TRB's last packet was short (or a zero-length one): the
        // host's transfer ends there; a whole last packet lets it go on.
        const bool short_end = e.orig_size % maxp != 0 || e.orig_size == 0;
        const bool last = (t[3] & kTrbLst) != 0;
        finish_trb(n, t, 0, false);
        if (short_end || last || u->actual == u->len) complete(u, 0);
      } else {
        t[2] = (t[2] & 0xFF000000u) | size;
        complete(u, 0);  // the host's buffer is full
      }
      continue;
    }
    uint32_t left = u->len - u->actual;
    uint32_t k = size < left ? size : left;
    uint8_t *mem = k ? static_cast<uint8_t *>(board_phys_to_host(t[0] + offset, k)) : nullptr;
    if (k && !mem) return;
    if (k) memcpy(mem, u->buf.data() + u->actual, k);
    u->actual += k;
    size -= k;
    const bool ended = u->actual == u->len;
    const bool short_end = ended && (u->len % maxp != 0 || u->len == 0 || (u->flags & kUrbZeroPacket));
    if (size == 0 || short_end)
      finish_trb(n, t, size, short_end && size != 0);
    else
      t[2] = (t[2] & 0xFF000000u) | size;
    if (ended) complete(u, 0);
  }
}

void service(uint32_t n) {
  if (!g.connected || g.suspended) return;
  if (!(reg(BOARD_USB_DALEPENA) & (1u << n))) return;
  if (n < 2)
    service_ep0();
  else
    service_bulk(n);
}

void service_all() {
  for (uint32_t n = 0; n < BOARD_USB_PHYS_EPS; n++) service(n);
}

void cancel_all(int32_t status) {
  for (auto &pair : g.q)
    for (auto &q : pair) fail_all(q, status);
}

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

void answer_import(client &c, bool ok);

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

// ---- register blocks ----------------------------------------------------------

void ep_command(uint32_t n, uint32_t v) {
  phys_ep &e = g.ep[n];
  const uint32_t type = v & 0xF;
  const uint32_t par0 = reg(BOARD_USB_DEPCMDPAR0(n)), par1 = reg(BOARD_USB_DEPCMDPAR1(n));
  uint32_t status = 0;
  switch (type) {
  case CMD_SET_EP_CONFIG:
    e.type = (par0 >> 1) & 3;
    e.maxp = (par0 >> 3) & 0x7FF;
    e.event_enables = par1 & 0x700;
    break;
  case CMD_SET_STALL:
    e.stalled = true;
    if (n < 2 && !g.q[0][0].empty() && g.q[0][0].front()->stage != urb_stage::setup) complete(g.q[0][0].front(), kEpipe);
    break;
  case CMD_CLEAR_STALL: e.stalled = false; break;
  case CMD_START_XFER:
    e.trb = par1;
    e.active = true;
    e.fresh = true;
    status = n;  // the transfer resource: one per endpoint
    break;
  case CMD_END_XFER: e.active = false; break;
  case CMD_SET_XFER_RESOURCE:
  case CMD_UPDATE_XFER:
  case CMD_START_NEW_CONFIG:
  default: break;
  }
  reg(BOARD_USB_DEPCMD(n)) = (v & 0xFFFF & ~kCmdActive) | (status & 0x7F) << 16;
  if (v & kCmdIoc) ep_event(n, EP_CMD_COMPLETE, 0, type << 8);
  service(n);
}

void dctl_written(uint32_t before, uint32_t v) {
  // The soft reset is done at once, unless the controller is hung.
  reg(BOARD_USB_DCTL) = g.hung ? v : v & ~kDctlSoftReset;
  if ((v & kDctlRunStop) && !(before & kDctlRunStop)) {
    try_connect();
  } else if (!(v & kDctlRunStop) && (before & kDctlRunStop)) {
    link_down(false);
  }
  // Remote wake-up: the link request Recovery on a suspended bus resumes it.
  const uint32_t request = (v >> 5) & 0xF, was = (before >> 5) & 0xF;
  if (request == 8 && was != 8 && g.connected && g.suspended) {
    g.remote_wakeups++;
    g.suspended = false;
    g.link = kLinkU0;
    dev_event(DEV_LINK_CHANGE, kLinkU0);
    service_all();
  }
}

uint32_t core_read(void *, uint32_t off, unsigned) {
  off &= ~3u;
  switch (off) {
  case BOARD_USB_GHWPARAMS3: return BOARD_USB_PHYS_EPS << 12 | BOARD_USB_IN_EPS << 18;
  case BOARD_USB_GSNPSID: return 0x5533290Au;
  case BOARD_USB_GEVNTCOUNT(0): return g.evt_count;
  case BOARD_USB_DSTS:
    // Connection speed 0 is high speed.
    return g.link << 18 | ((reg(BOARD_USB_DCTL) & kDctlRunStop) ? 0 : kDstsHalted);
  default: return reg(off);
  }
}

void core_write(void *, uint32_t off, uint32_t v, unsigned) {
  off &= ~3u;
  const uint32_t before = reg(off);
  if (off >= BOARD_USB_DEPCMDPAR2(0) && off <= BOARD_USB_DEPCMD(BOARD_USB_PHYS_EPS - 1) && (off & 0xF) == 0xC) {
    reg(off) = v;
    if (g.hung) return;
    if (v & kCmdActive) ep_command((off - BOARD_USB_DEPCMDPAR2(0)) / 16, v);
    return;
  }
  switch (off) {
  case BOARD_USB_GHWPARAMS3:
  case BOARD_USB_GSNPSID:
  case BOARD_USB_DSTS: return;  // read-only
  case BOARD_USB_GEVNTADRLO(0):
    reg(off) = v;
    g.evt_pos = 0;
    g.evt_count = 0;
    break;
  case BOARD_USB_GEVNTCOUNT(0): g.evt_count -= v < g.evt_count ? (v & ~3u) : g.evt_count; break;
  case BOARD_USB_DCTL: dctl_written(before, v); break;
  case BOARD_USB_DGCMD: reg(off) = g.hung ? v : v & ~kCmdActive & 0xFFFF; break;
  case BOARD_USB_DALEPENA:
    reg(off) = v;
    service_all();
    break;
  case BOARD_USB_ULPI_VIEWPORT:
    if (v & kPhyRun) {
      const uint8_t r = (uint8_t)(v >> 16);
      if (v & kPhyWrite) g.phy[r] = (uint8_t)v;
      v = (v & ~kPhyRun & ~0xFF00u) | (uint32_t)g.phy[r] << 8;
    }
    reg(off) = v;
    break;
  case kHsCommand: reg(off) = v & ~kHsReset; break;
  default: reg(off) = v; break;
  }
  update_lines();
}

uint32_t wrapper_read(void *, uint32_t off, unsigned) { return wrap(off & ~3u); }

void wrapper_write(void *, uint32_t off, uint32_t v, unsigned) {
  off &= ~3u;
  if (off == BOARD_USB_PWR_EVNT_IRQ_STAT)
    wrap(off) &= ~v;
  else
    wrap(off) = v;
  update_lines();
}

const board_mmio_ops kCoreOps = {.read = core_read, .write = core_write};
const board_mmio_ops kWrapperOps = {.read = wrapper_read, .write = wrapper_write};

// ---- USB/IP server ----------------------------------------------------------------

uint32_t devid() { return 1u << 16 | (g.address ? g.address : 1u); }

void put_device(std::string &o) {
  std::string path = "/sys/devices/platform/hx300-usb/usb1/" BOARD_USB_BUSID;
  path.resize(kPathLen, '\0');
  std::string busid = BOARD_USB_BUSID;
  busid.resize(kBusidLen, '\0');
  o += path;
  o += busid;
  put_be32(o, 1);
  put_be32(o, g.address ? g.address : 1u);
  put_be32(o, kUsbSpeedHigh);
  const uint8_t *d = g.dev_desc.data();
  put_be16(o, le16(d + 8));
  put_be16(o, le16(d + 10));
  put_be16(o, le16(d + 12));
  o.push_back((char)d[4]);
  o.push_back((char)d[5]);
  o.push_back((char)d[6]);
  o.push_back((char)g.config_value);
  o.push_back((char)d[17]);
  o.push_back((char)(g.cfg_desc.size() > 4 ? g.cfg_desc[4] : 0));
}

void put_interfaces(std::string &o) {
  const std::vector<uint8_t> &c = g.cfg_desc;
  for (size_t i = 0; i + 2 <= c.size() && c[i] >= 2; i += c[i]) {
    if (c[i + 1] != 4 || c[i] < 9 || i + 9 > c.size() || c[i + 3] != 0) continue;  // alternate 0 only
    o.push_back((char)c[i + 5]);
    o.push_back((char)c[i + 6]);
    o.push_back((char)c[i + 7]);
    o.push_back('\0');
  }
}

void put_op_header(std::string &o, uint16_t code, uint32_t status) {
  put_be16(o, kUsbipVersion);
  put_be16(o, code);
  put_be32(o, status);
}

void answer_import(client &c, bool ok) {
  c.import_pending = false;
  put_op_header(c.out, kOpRepImport, ok ? 0 : 1);
  if (ok) {
    put_device(c.out);
    c.imported = true;
  } else {
    c.closing = true;
    if (g.importer == &c - g.clients) {
      g.importer = -1;
      // The cable the import plugged in goes with it.
      if (g.vbus_by_host) {
        g.vbus_by_host = false;
        queue_vbus(0);
      }
    }
  }
  kick_server();
}

// The URBs of one connection (-1: the board's own enumeration) go unanswered.
void drop_urbs_of(int ci) {
  for (auto &pair : g.q)
    for (auto &q : pair)
      for (size_t k = 0; k < q.size();)
        if (q[k]->client == ci) {
          delete q[k];
          q.erase(q.begin() + (long)k);
        } else {
          k++;
        }
  if (g.reset_urb && g.reset_urb->client == ci) {
    delete g.reset_urb;
    g.reset_urb = nullptr;
  }
}

// The connection's URBs go. An importer leaving pulls the cable it plugged
// in (VBUS falls: the firmware's disconnect); with VBUS held up the device
// stays on the bus, and its port is reset and the device enumerated again,
// as a USB/IP server's host does when its importer goes, so that the next
// import finds it listed and ready. (A disconnect event while VBUS stays up
// would leave the driver waiting for a VBUS change that never comes.)
void drop_client(int i) {
  client &c = g.clients[i];
  drop_urbs_of(i);
  close(c.fd);
  c = client{};
  if (g.importer != i) return;
  g.importer = -1;
  if (g.vbus_by_host) {
    g.vbus_by_host = false;
    queue_vbus(0);
  } else if (g.connected) {
    drop_urbs_of(-1);
    g.reconfig_value = 0;
    bus_reset();
  }
}

// Whether a connection's peer has closed it, before its end is read: the
// host that left must not hold the device against the next one.
bool hung_up(int fd) {
  char b;
  const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The host resets the device's port (SET_FEATURE PORT_RESET to the port):
// its URBs end, the bus resets, and the board enumerates again before the
// reset is answered.
bool is_port_reset(const urb *u) { return u->setup[0] == 0x23 && u->setup[1] == 3 && le16(u->setup + 2) == 4; }

void host_reset(urb *u) {
  if (!g.connected) {
    send_ret_submit(u, kEnodev);
    delete u;
    return;
  }
  if (g.reset_urb) {
    send_ret_submit(g.reset_urb, kEconnreset);
    delete g.reset_urb;
  }
  g.reset_urb = nullptr;
  cancel_all(kEconnreset);
  g.reset_urb = u;
  g.reconfig_value = g.config_value;
  bus_reset();
}

bool take_submit(int ci, const std::string &in, size_t *used) {
  const uint32_t seq = get_be32(in, 4), id = get_be32(in, 8), dir = get_be32(in, 12), ep = get_be32(in, 16);
  const uint32_t flags = get_be32(in, 20), len = get_be32(in, 24), packets = get_be32(in, 32);
  // A length beyond what a buffer may hold, or no endpoint of a USB device:
  // nothing more on this connection can be trusted.
  if (len > BOARD_USB_MAX_TRANSFER || dir > 1 || ep > 15) return false;
  const bool iso = packets != 0 && packets != 0xFFFFFFFFu;
  if (iso && packets > kMaxIsoPackets) return false;
  const size_t need = kUrbHeader + (dir == 0 ? len : 0) + (iso ? packets * 16u : 0);
  if (in.size() < need) {
    *used = 0;
    return true;
  }
  *used = need;
  urb *u = new urb;
  u->seq = seq;
  u->client = ci;
  u->ep = ep;
  u->in = dir == 1;
  u->len = len;
  u->flags = flags;
  memcpy(u->setup, in.data() + 40, 8);
  if (u->in)
    u->buf.assign(len, 0);
  else
    u->buf.assign(in.begin() + kUrbHeader, in.begin() + kUrbHeader + len);
  if (iso || ep >= BOARD_USB_PHYS_EPS / 2) {
    send_ret_submit(u, kEinval);  // no isochronous endpoints on this device
    delete u;
    return true;
  }
  if (id != devid() || !g.enumerated) {
    send_ret_submit(u, kEnodev);
    delete u;
    return true;
  }
  if (ep == 0 && is_port_reset(u)) {
    host_reset(u);
    return true;
  }
  queue_of(u).push_back(u);
  service(ep == 0 ? 0 : ep * 2 + (u->in ? 1 : 0));
  return true;
}

bool take_unlink(int ci, const std::string &in) {
  const uint32_t seq = get_be32(in, 4), victim = get_be32(in, 20);
  int32_t status = 0;  // not here: answered already
  for (auto &pair : g.q)
    for (auto &q : pair)
      for (size_t k = 0; k < q.size(); k++)
        if (q[k]->client == ci && q[k]->seq == victim) {
          delete q[k];
          q.erase(q.begin() + (long)k);
          status = kEconnreset;
          goto answer;
        }
  if (g.reset_urb && g.reset_urb->client == ci && g.reset_urb->seq == victim) status = 0;  // the reset goes on
answer:
  std::string &o = g.clients[ci].out;
  put_be32(o, kRetUnlink);
  put_be32(o, seq);
  put_be32(o, 0);
  put_be32(o, 0);
  put_be32(o, 0);
  put_be32(o, (uint32_t)status);
  o.append(24, '\0');
  // The endpoint's next URB may go on now.
  service_all();
  return true;
}

// What the peer sent so far; false closes the connection.
bool parse(int ci) {
  client &c = g.clients[ci];
  for (;;) {
    if (c.closing || c.import_pending) return true;
    std::string &in = c.in;
    if (!c.imported) {
      if (in.size() < kOpHeader) return true;
      if (get_be16(in, 0) != kUsbipVersion) return false;
      const uint16_t code = get_be16(in, 2);
      if (code == kOpReqDevlist) {
        in.erase(0, kOpHeader);
        put_op_header(c.out, kOpRepDevlist, 0);
        put_be32(c.out, g.listed ? 1 : 0);
        if (g.listed) {
          put_device(c.out);
          put_interfaces(c.out);
        }
        c.closing = true;
        return true;
      }
      if (code != kOpReqImport) return false;
      if (in.size() < kOpHeader + kBusidLen) return true;
      std::string busid(in.data() + kOpHeader, strnlen(in.data() + kOpHeader, kBusidLen));
      in.erase(0, kOpHeader + kBusidLen);
      if (g.importer >= 0 && g.importer != ci && hung_up(g.clients[g.importer].fd)) drop_client(g.importer);
      if (busid != BOARD_USB_BUSID || (g.importer >= 0 && g.importer != ci)) {
        answer_import(c, false);  // no such device, or it is in use
        return true;
      }
      g.importer = ci;
      // Not a device whose cable is about to be pulled (the last host's).
      if (g.enumerated && vbus_target()) {
        answer_import(c, true);
        continue;
      }
      // The host's attach is the cable when VBUS is not up (or falling
      // after the last host): VBUS comes up, and the answer waits until the
      // device has connected and been enumerated. With VBUS up the import
      // waits for the device to connect; one whose enumeration failed is
      // reset and enumerated again, as a host's port tries again.
      c.import_pending = true;
      if (!vbus_target()) {
        g.vbus_by_host = true;
        queue_vbus(1);
      } else if (g.connected && g.enum_failed) {
        drop_urbs_of(-1);
        bus_reset();
      } else {
        try_connect();
      }
      return true;
    }
    if (in.size() < kUrbHeader) return true;
    const uint32_t command = get_be32(in, 0);
    size_t used = kUrbHeader;
    if (command == kCmdSubmit) {
      if (!take_submit(ci, in, &used)) return false;
      if (used == 0) return true;
    } else if (command == kCmdUnlink) {
      take_unlink(ci, in);
    } else {
      return false;
    }
    in.erase(0, used);
  }
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One connection's readable bytes, to the end of what has come; false when
// its peer closed it or it broke.
bool read_client(client &c) {
  for (;;) {
    char buf[16384];
    const ssize_t n = read(c.fd, buf, sizeof buf);
    if (n > 0) {
      c.in.append(buf, (size_t)n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

void *server_main(void *) {
  for (;;) {
    pollfd fds[2 + kMaxClients];
    bool stepping = false;
    {
      board_lock_guard lock;
      if (g.stopping) return nullptr;
      fds[0] = {g.listener, POLLIN, 0};
      fds[1] = {g.wake[0], POLLIN, 0};
      for (size_t i = 0; i < kMaxClients; i++) {
        client &c = g.clients[i];
        short ev = c.fd >= 0 ? (short)(POLLIN | (c.out.empty() ? 0 : POLLOUT)) : (short)0;
        fds[2 + i] = {c.fd, ev, 0};
      }
      stepping = g.vbus_step_count != 0;
    }
    // A VBUS step waiting for the firmware to take the last change looks
    // again each millisecond.
    if (poll(fds, 2 + kMaxClients, stepping ? 1 : -1) < 0 && errno != EINTR) return nullptr;
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (read(g.wake[0], drain, sizeof drain) > 0) {
      }
    }
    int step = -1;
    {
      board_lock_guard lock;
      if (fds[0].revents & POLLIN) {
        int fd = accept4(g.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          size_t i = 0;
          while (i < kMaxClients && g.clients[i].fd >= 0) i++;
          if (i == kMaxClients) {
            close(fd);  // all taken: the peer sees the connection close
          } else {
            g.clients[i] = client{};
            g.clients[i].fd = fd;
          }
        }
      }
      // Every connection is read, and those their peers closed are let go,
      // before any request is taken: a host that left and the host that
      // comes after it can show in one poll, in either slot order.
      for (size_t i = 0; i < kMaxClients; i++) {
        client &c = g.clients[i];
        if (c.fd < 0 || c.fd != fds[2 + i].fd) continue;  // new since the poll
        if ((fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) && !read_client(c)) drop_client((int)i);
      }
      for (size_t i = 0; i < kMaxClients; i++) {
        client &c = g.clients[i];
        if (c.fd < 0) continue;
        bool gone = !c.closing && !c.in.empty() && !parse((int)i);
        if (!gone && !c.out.empty()) {
          ssize_t n = write(c.fd, c.out.data(), c.out.size());
          if (n > 0)
            c.out.erase(0, (size_t)n);
          else if (n < 0 && errno != EAGAIN && errno != EINTR)
            gone = true;
        }
        if (gone || (c.closing && c.out.empty())) drop_client((int)i);
      }
      if (g.vbus_step_count) step = g.vbus_steps[0];
    }
    // VBUS goes through the charger and the PMIC, which take the lock. A
    // cable pulled and plugged again faster than the firmware takes the
    // PMIC's interrupt would be one change to it, or none.
    if (step >= 0 && board_vbus_change_taken()) {
      std::lock_guard<std::mutex> applying(g_vbus_apply);
      int level = -1;
      {
        board_lock_guard lock;  // the socket may have taken the cable meanwhile
        if (g.vbus_step_count) {
          level = g.vbus_steps[0];
          g.vbus_steps[0] = g.vbus_steps[1];
          g.vbus_step_count--;
        }
      }
      if (level >= 0) board_vbus_set(level);
    }
  }
}

void start_server() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    board_fatal("board: no USB/IP port: %s", strerror(errno));
  set_nonblocking(fd);
  g.listener = fd;
  g.port = ntohs(a.sin_port);
  if (pipe2(g.wake, O_CLOEXEC | O_NONBLOCK) != 0) board_fatal("board: no USB wake pipe");
  if (pthread_create(&g.thread, nullptr, server_main, nullptr) != 0) board_fatal("board: no USB/IP thread");
  g.running = true;
  char where[32];
  snprintf(where, sizeof where, "127.0.0.1:%u", (unsigned)g.port);
  board_ports_set(BOARD_USB_PORT_NAME, where);
}

}  // namespace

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
