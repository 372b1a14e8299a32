// The endpoints' transfers: the control endpoint's setup, data and status
// stages, bulk and interrupt packets through the TRBs, and the endpoints tied
// to the device BAM manager, whose data goes through a BAM pipe instead.
#include "board_usb_internal.h"

#include <string.h>

#include <algorithm>

namespace board_usb_impl {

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

}  // namespace board_usb_impl
