// A fake of the USB controller driver for the board's USB tests: bring-up in
// the driver's order, endpoint 0's stages answering a small device's
// descriptors, and a bulk loop-back on endpoint 1 (its OUT TRB held back
// while told), on its own thread.
#ifndef USB_FAKE_DCD_H
#define USB_FAKE_DCD_H

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "board.h"
#include "board_usb.h"

namespace usb_fake {

inline uint32_t rd(uint32_t off) { return board_reg_read32(BOARD_USB_BASE + off); }
inline void wr(uint32_t off, uint32_t v) { board_reg_write32(BOARD_USB_BASE + off, v); }
inline uint32_t *ram(uint32_t phys) { return static_cast<uint32_t *>(board_phys_to_host(phys, 16)); }

inline int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

constexpr uint32_t kEvtBuf = BOARD_DDR_BASE + 0x01F00000u;
constexpr uint32_t kRings = kEvtBuf + 0x1000u;  // 0x100 bytes a physical endpoint
constexpr uint32_t kData = kEvtBuf + 0x10000u;  // 0x1000 bytes a physical endpoint
constexpr uint32_t kRingTrbs = 4;               // three TRBs and the link

inline const uint8_t kDeviceDesc[18] = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0xC6, 0x05, 0x01, 0x90, 0x00, 0x01, 1, 2, 3, 1};
inline const uint8_t kConfigDesc[] = {9, 2, 32, 0, 1, 1, 0, 0xA0, 50,
                               9, 4, 0, 0, 2, 0xFF, 0x42, 0x01, 0,
                               7, 5, 0x81, 2, 0x00, 0x02, 0,
                               7, 5, 0x01, 2, 0x00, 0x02, 0};
inline const uint8_t kString1[] = {8, 3, 'H', 0, 'X', 0, '3', 0};

// The controller driver's side as far as these tests need it: bring-up as
// the driver orders it, endpoint 0's stages, a bulk loop-back on endpoint 1.
struct fake_dcd {
  uint32_t evt_size = 0x100, rd_pos = 0;
  uint32_t enq[BOARD_USB_PHYS_EPS] = {};
  uint32_t last_setup_wlength = 0;
  bool stall_unknown = true;
  // A vendor request (0xC0, 0x55) the device answers only when told.
  std::atomic<bool> release_deferred{false};
  std::atomic<bool> deferred{false};
  std::atomic<uint32_t> disconnects{0}, resets{0}, link_changes{0}, suspends{0};
  // While set, the loop-back's OUT TRB is not armed (a driver with no
  // receive buffer); it is armed at the next step once cleared.
  std::atomic<bool> hold_out{false};
  bool out_wanted = false;
  std::vector<uint8_t> got;  // the loop-back's received bytes

  uint32_t cmd(uint32_t n, uint32_t command, uint32_t p0 = 0, uint32_t p1 = 0) {
    wr(BOARD_USB_DEPCMDPAR2(n), 0);
    wr(BOARD_USB_DEPCMDPAR1(n), p1);
    wr(BOARD_USB_DEPCMDPAR0(n), p0);
    wr(BOARD_USB_DEPCMD(n), command | 0x400);
    uint32_t v = rd(BOARD_USB_DEPCMD(n));
    EXPECT_EQ(v & 0x400, 0u) << "the command finishes";
    return v >> 16;
  }
  uint32_t ring(uint32_t n) const { return kRings + 0x100 * n; }
  void init_ring(uint32_t n) {
    memset(ram(ring(n)), 0, 16 * kRingTrbs);
    uint32_t *link = ram(ring(n) + 16 * (kRingTrbs - 1));
    link[0] = ring(n);
    link[3] = 8u << 4 | 1;  // link, HWO
    enq[n] = 0;
  }
  void config_ep(uint32_t n, uint32_t type, uint32_t maxp, uint32_t events) {
    cmd(n, 1, type << 1 | maxp << 3 | ((n & 1) ? (n / 2) << 17 : 0), (n << 25) | events);
    cmd(n, 2, 1);
    init_ring(n);
  }
  // One TRB at the ring's next slot; start says whether a transfer begins.
  uint32_t queue(uint32_t n, uint32_t type, uint32_t phys, uint32_t size, uint32_t ctl, bool start) {
    uint32_t at = ring(n) + 16 * enq[n];
    uint32_t *t = ram(at);
    t[0] = phys;
    t[1] = 0;
    t[2] = size;
    t[3] = type << 4 | ctl | 1;
    enq[n] = (enq[n] + 1) % (kRingTrbs - 1);
    if (start) cmd(n, 6, 0, at);
    return at;
  }
  void enable() {
    wr(BOARD_USB_DCFG, 1u << 17 | 1u << 22);
    wr(BOARD_USB_GSBUSCFG0, 0x0E);
    wr(BOARD_USB_GCTL, 1u | 2u << 12 | 2u << 19);
    wr(BOARD_USB_GEVNTADRLO(0), kEvtBuf);
    wr(BOARD_USB_GEVNTADRHI(0), 0);
    wr(BOARD_USB_GEVNTSIZ(0), evt_size | 0x80000000u);
    wr(BOARD_USB_GEVNTCOUNT(0), rd(BOARD_USB_GEVNTCOUNT(0)));
    wr(BOARD_USB_GEVNTSIZ(0), evt_size);
    rd_pos = 0;
    wr(BOARD_USB_DEVTEN, 0x277 | 0x8);
    cmd(0, 0x409);
    config_ep(0, 0, 64, 0x700);
    config_ep(1, 0, 64, 0x700);
    arm_setup();
    wr(BOARD_USB_DALEPENA, 3);
    wr(BOARD_USB_DCTL, rd(BOARD_USB_DCTL) | 0x80000000u);
  }
  void arm_setup() {
    init_ring(0);
    queue(0, 2, kData, 8, 0x2 | 0x800, true);  // setup, LST, IOC
  }
  // The next event word, or 0 after timeout_ms.
  uint32_t next_event(int timeout_ms = 60000) {
    const int64_t end = now_ms() + timeout_ms;
    while (rd(BOARD_USB_GEVNTCOUNT(0)) == 0) {
      if (now_ms() > end) return 0;
      std::this_thread::yield();
    }
    uint32_t w;
    memcpy(&w, board_phys_to_host(kEvtBuf + rd_pos, 4), 4);
    rd_pos = (rd_pos + 4) % evt_size;
    wr(BOARD_USB_GEVNTCOUNT(0), 4);
    return w;
  }
  void reply_in(const uint8_t *data, uint32_t len) {
    uint32_t n = len < last_setup_wlength ? len : last_setup_wlength;
    memcpy(board_phys_to_host(kData + 0x1000, n ? n : 1), data, n);
    init_ring(1);
    queue(1, 5, kData + 0x1000, n, 0x2 | 0x800, true);
  }
  void stall0() {
    cmd(0, 4);
    cmd(0, 8 | 0x100 | 0x800);  // end transfer
    arm_setup();
  }
  // Endpoint 0's stages: answers what the tests ask and stalls the rest.
  void on_setup() {
    const uint8_t *s = static_cast<uint8_t *>(board_phys_to_host(kData, 8));
    uint8_t setup[8];
    memcpy(setup, s, 8);
    last_setup_wlength = (uint32_t)(setup[6] | setup[7] << 8);
    const uint16_t value = (uint16_t)(setup[2] | setup[3] << 8);
    if (setup[0] == 0x80 && setup[1] == 6) {
      if (value == 0x0100) return reply_in(kDeviceDesc, sizeof kDeviceDesc);
      if (value == 0x0200) return reply_in(kConfigDesc, sizeof kConfigDesc);
      if (value == 0x0301) return reply_in(kString1, sizeof kString1);
    }
    if (setup[0] == 0xC0 && setup[1] == 0x55) {
      deferred = true;
      return;
    }
    if (setup[0] == 0x00 && (setup[1] == 5 || setup[1] == 9)) {
      if (setup[1] == 9 && value == 1) {
        config_ep(2, 2, 512, 0x300);
        config_ep(3, 2, 512, 0x300);
        wr(BOARD_USB_DALEPENA, rd(BOARD_USB_DALEPENA) | 0xC);
        arm_out();
      }
      init_ring(1);
      queue(1, 3, 0, 0, 0x2 | 0x800, true);  // two-stage status
      return;
    }
    if (setup[0] == 0x02 && setup[1] == 1) {  // CLEAR_FEATURE(halt)
      cmd(3, 5);
      init_ring(1);
      queue(1, 3, 0, 0, 0x2 | 0x800, true);
      return;
    }
    if (setup[0] == 0x02 && setup[1] == 3) {  // SET_FEATURE(halt)
      cmd(3, 4);
      init_ring(1);
      queue(1, 3, 0, 0, 0x2 | 0x800, true);
      return;
    }
    stall0();
  }
  void arm_out() {
    if (hold_out) {
      out_wanted = true;
      return;
    }
    out_wanted = false;
    queue(2, 1, kData + 0x2000, 1024, 0x2 | 0x800, true);
  }
  // Handles one event; false when none came.
  bool step(int timeout_ms = 60000) {
    if (deferred && release_deferred) {
      deferred = false;
      static const uint8_t kLate[4] = {1, 2, 3, 4};
      reply_in(kLate, sizeof kLate);
    }
    if (out_wanted && !hold_out) arm_out();
    uint32_t w = next_event(timeout_ms);
    if (!w) return false;
    if (w & 1) {
      const uint32_t type = (w >> 8) & 0xF;
      if (type == 0) disconnects++;
      if (type == 1) resets++;
      if (type == 3) link_changes++;
      if (type == 6) suspends++;
      // Endpoint 0's waiting setup TRB stays armed across a reset, as the
      // driver leaves it.
      return true;
    }
    const uint32_t n = (w >> 1) & 0x1F, type = (w >> 6) & 0xF;
    if (type == 3 && n == 0) {  // the host wants the OUT status stage
      init_ring(0);
      queue(0, 4, kData, 0, 0x2 | 0x800, true);
    }
    if (type == 1 && n == 0) {
      uint32_t *t = ram(ring(0));
      if (((t[3] >> 4) & 0x3F) == 2 && !(t[2] & (2u << 28)))
        on_setup();
      else
        arm_setup();  // a status stage done, or ended by a setup packet
    }
    if (type == 1 && n == 1) {
      uint32_t *t = ram(ring(1));
      // IN status done, or the data stage ended by a new setup packet.
      if (((t[3] >> 4) & 0x3F) != 5 || (t[2] & (2u << 28))) arm_setup();
    }
    if (type == 1 && n == 2) {  // loop-back: what came in goes out
      uint32_t *t = ram(ring(2) + 16 * ((enq[2] + kRingTrbs - 2) % (kRingTrbs - 1)));
      uint32_t len = 1024 - (t[2] & 0xFFFFFF);
      const uint8_t *src = static_cast<uint8_t *>(board_phys_to_host(kData + 0x2000, 1024));
      got.assign(src, src + len);
      memcpy(board_phys_to_host(kData + 0x3000, 1024), src, len);
      // Bulk IN streams: no LST, and a whole last packet gets a ZLP TRB.
      queue(3, 1, kData + 0x3000, len, 0, true);
      if (len && len % 512 == 0) {
        queue(3, 1, 0, 0, 0, false);
        cmd(3, 7);
      }
      arm_out();
    }
    return true;
  }
};

// Runs the fake driver on its own thread until stopped.
struct driver_thread {
  fake_dcd d;
  std::atomic<bool> stop{false};
  std::thread t;
  void start() {
    t = std::thread([this] {
      while (!stop) d.step(20);
    });
  }
  ~driver_thread() {
    stop = true;
    if (t.joinable()) t.join();
  }
};

}  // namespace usb_fake

#endif
