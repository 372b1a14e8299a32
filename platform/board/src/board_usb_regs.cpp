// The register blocks of the DWC3 core and the USB wrapper: endpoint commands,
// the run/stop and soft reset, the event buffer and the PHY's access.
#include "board_usb_internal.h"

namespace board_usb_impl {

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
    // Endpoints 0 and 1 are the two directions of the control endpoint, so a stall on either ends
    // the control transfer at the head of its queue with a pipe error. One still in its setup
    // stage is left queued.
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
  // The command reads back with its active bit clear, so a driver polling it sees it done at once.
  // The upper half of the written value is dropped before the status goes into bits 16 to 22:
  // starting a transfer on endpoint 3 leaves 3 << 16, or 0x30000, there.
  reg(BOARD_USB_DEPCMD(n)) = (v & 0xFFFF & ~kCmdActive) | (status & 0x7F) << 16;
  if (v & kCmdIoc) ep_event(n, EP_CMD_COMPLETE, 0, type << 8);
  service(n);
}

void dctl_written(uint32_t before, uint32_t v) {
  // The soft reset is done at once, unless the controller is hung.
  reg(BOARD_USB_DCTL) = g.hung ? v : v & ~kDctlSoftReset;
  // Only a change of run/stop connects or takes the link down; rewriting the register with the bit
  // as it was does neither.
  if ((v & kDctlRunStop) && !(before & kDctlRunStop)) {
    try_connect();
  } else if (!(v & kDctlRunStop) && (before & kDctlRunStop)) {
    link_down(false);
  }
  // Remote wake-up: the link request Recovery on a suspended bus resumes it.
  const uint32_t request = (v >> 5) & 0xF, was = (before >> 5) & 0xF;
  // The request is the four bits from bit 5, so a write of 0x100 gives 8. It counts only when the
  // previous value held another request, so leaving 8 in the field does not wake the bus a second
  // time.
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
  // Each endpoint has 16 bytes of registers, with the command in the last word. The division below
  // drops that 0xC: a command 0x3C bytes past the first register belongs to endpoint 3.
  if (off >= BOARD_USB_DEPCMDPAR2(0) && off <= BOARD_USB_DEPCMD(BOARD_USB_PHYS_EPS - 1) && (off & 0xF) == 0xC) {
    reg(off) = v;
    // A hung controller keeps the command with its active bit still set, so a driver waiting for
    // it to clear runs into its timeout.
    if (g.hung) return;
    if (v & kCmdActive) ep_command((off - BOARD_USB_DEPCMDPAR2(0)) / 16, v);
    return;
  }
  switch (off) {
  case BOARD_USB_GHWPARAMS3:
  case BOARD_USB_GSNPSID:
  case BOARD_USB_DSTS: return;  // read-only
  // A new buffer address starts the ring afresh: the write position goes back to 0 and events not
  // yet acknowledged are forgotten.
  case BOARD_USB_GEVNTADRLO(0):
    reg(off) = v;
    g.evt_pos = 0;
    g.evt_count = 0;
    break;
  // The driver writes how many bytes it has consumed. With 12 pending, writing 8 leaves 4, a write
  // of 6 is rounded down to 4, and 12 or more leaves 0, so the count cannot wrap below zero.
  case BOARD_USB_GEVNTCOUNT(0): g.evt_count -= v < g.evt_count ? (v & ~3u) : g.evt_count; break;
  case BOARD_USB_DCTL: dctl_written(before, v); break;
  case BOARD_USB_DGCMD: reg(off) = g.hung ? v : v & ~kCmdActive & 0xFFFF; break;
  case BOARD_USB_DALEPENA:
    reg(off) = v;
    service_all();
    break;
  case BOARD_USB_ULPI_VIEWPORT:
    // One write carries a whole PHY access: register number in bits 16 to 23, data to write in
    // bits 0 to 7. The register's value comes back in bits 8 to 15 with the run bit clear, and
    // after a write that is the new value.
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
  // Status bits are cleared by writing ones: with 3 pending, writing 1 leaves 2. Other wrapper
  // registers just keep what is written.
  if (off == BOARD_USB_PWR_EVNT_IRQ_STAT)
    wrap(off) &= ~v;
  else
    wrap(off) = v;
  update_lines();
}

const board_mmio_ops kCoreOps = {.read = core_read, .write = core_write};
const board_mmio_ops kWrapperOps = {.read = wrapper_read, .write = wrapper_write};

}  // namespace board_usb_impl
