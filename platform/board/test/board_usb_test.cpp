// The USB device controller model: its registers, event buffer and TRB rings
// under a fake driver that programs them as the controller driver does, and
// its USB/IP server under the tests' USB/IP host: the device list, import,
// control transfers on endpoint 0, bulk loop-back with short and zero-length
// packets across a ring wrap, stall, unlink, a host reset, remote wake-up and
// the peer that breaks the protocol.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_control.h"
#include "board_up.h"
#include "board_usb.h"
#include "usbip_host.h"

namespace {

uint32_t rd(uint32_t off) { return board_reg_read32(BOARD_USB_BASE + off); }
void wr(uint32_t off, uint32_t v) { board_reg_write32(BOARD_USB_BASE + off, v); }
uint32_t *ram(uint32_t phys) { return static_cast<uint32_t *>(board_phys_to_host(phys, 16)); }

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

constexpr uint32_t kEvtBuf = BOARD_DDR_BASE + 0x01F00000u;
constexpr uint32_t kRings = kEvtBuf + 0x1000u;  // 0x100 bytes a physical endpoint
constexpr uint32_t kData = kEvtBuf + 0x10000u;  // 0x1000 bytes a physical endpoint
constexpr uint32_t kRingTrbs = 4;               // three TRBs and the link

const uint8_t kDeviceDesc[18] = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0xC6, 0x05, 0x01, 0x90, 0x00, 0x01, 1, 2, 3, 1};
const uint8_t kConfigDesc[] = {9, 2, 32, 0, 1, 1, 0, 0xA0, 50,
                               9, 4, 0, 0, 2, 0xFF, 0x42, 0x01, 0,
                               7, 5, 0x81, 2, 0x00, 0x02, 0,
                               7, 5, 0x01, 2, 0x00, 0x02, 0};
const uint8_t kString1[] = {8, 3, 'H', 0, 'X', 0, '3', 0};

// The controller driver's side as far as these tests need it: bring-up as
// the driver orders it, endpoint 0's stages, a bulk loop-back on endpoint 1.
struct fake_dcd {
  uint32_t evt_size = 0x100, rd_pos = 0;
  uint32_t enq[BOARD_USB_PHYS_EPS] = {};
  uint32_t last_setup_wlength = 0;
  bool stall_unknown = true;
  std::atomic<uint32_t> disconnects{0}, resets{0}, link_changes{0}, suspends{0};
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
  void arm_out() { queue(2, 1, kData + 0x2000, 1024, 0x2 | 0x800, true); }
  // Handles one event; false when none came.
  bool step(int timeout_ms = 60000) {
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
    if (type == 1 && n == 1 && ((ram(ring(1))[3] >> 4) & 0x3F) != 5) {
      arm_setup();  // IN status done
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

TEST(BoardUsb, RegistersEventBufferAndCommandsAsTheDriverExpects) {
  board_up up;
  EXPECT_EQ((rd(BOARD_USB_GHWPARAMS3) >> 12) & 0x3F, BOARD_USB_PHYS_EPS);
  EXPECT_EQ((rd(BOARD_USB_GHWPARAMS3) >> 18) & 0x1F, BOARD_USB_IN_EPS);
  // The ULPI viewport's access is done when its run bit reads 0.
  wr(BOARD_USB_ULPI_VIEWPORT, 0x60000000u | 0x16u << 16 | 0x5A);
  EXPECT_EQ(rd(BOARD_USB_ULPI_VIEWPORT) & 0x40000000u, 0u);
  wr(BOARD_USB_ULPI_VIEWPORT, 0x40000000u | 0x16u << 16);
  EXPECT_EQ((rd(BOARD_USB_ULPI_VIEWPORT) >> 8) & 0xFF, 0x5Au);
  // A 16-byte buffer: command-complete events (interrupt on completion)
  // fill it, wrap, and the one that finds it full is dropped.
  fake_dcd f;
  f.evt_size = 16;
  wr(BOARD_USB_GEVNTADRLO(0), kEvtBuf);
  wr(BOARD_USB_GEVNTSIZ(0), 16);
  for (int i = 0; i < 3; i++) f.cmd(4, 2 | 0x100);
  EXPECT_EQ(rd(BOARD_USB_GEVNTCOUNT(0)), 12u);
  {
    board_lock_guard lock;
    EXPECT_TRUE(board_irq_is_pending(BOARD_USB_IRQ));
  }
  for (int i = 0; i < 3; i++) EXPECT_EQ(f.next_event(0), 4u << 1 | 7u << 6 | 2u << 24);
  {
    board_lock_guard lock;
    EXPECT_FALSE(board_irq_is_pending(BOARD_USB_IRQ)) << "the line follows the count";
  }
  for (int i = 0; i < 5; i++) f.cmd(5, 2 | 0x100);
  EXPECT_EQ(rd(BOARD_USB_GEVNTCOUNT(0)), 16u);
  EXPECT_EQ(board_usb_events_dropped(), 1u);
  uint32_t wrapped;
  memcpy(&wrapped, board_phys_to_host(kEvtBuf, 4), 4);
  EXPECT_EQ((wrapped >> 1) & 0x1F, 5u) << "the fourth event wrote over the start";
  // A masked buffer holds the line low.
  wr(BOARD_USB_GEVNTSIZ(0), 16 | 0x80000000u);
  {
    board_lock_guard lock;
    EXPECT_FALSE(board_irq_is_pending(BOARD_USB_IRQ));
  }
  // Start Transfer hands back its resource in the status field.
  EXPECT_EQ(f.cmd(6, 6, 0, kRings) & 0x7F, 6u);
}

TEST(BoardUsb, VbusAndRunStopConnectAndDisconnect) {
  board_up up;
  fake_dcd f;
  f.enable();
  // Device events only: the board's own enumeration starts on endpoint 0
  // as soon as the link is up.
  auto device_event = [&f]() {
    for (uint32_t w; (w = f.next_event(0)) != 0;)
      if (w & 1) return w;
    return 0u;
  };
  EXPECT_EQ(rd(BOARD_USB_GEVNTCOUNT(0)), 0u) << "no VBUS, no host";
  EXPECT_EQ(board_control_command("vbus 1"), "OK");
  EXPECT_EQ(device_event(), 1u | 1u << 8) << "USB reset";
  EXPECT_EQ(device_event(), 1u | 2u << 8) << "connection done";
  EXPECT_EQ(rd(BOARD_USB_DSTS) & 7, 0u) << "high speed";
  EXPECT_EQ(board_control_command("vbus 0"), "OK");
  EXPECT_EQ(device_event(), 1u | 0u << 8) << "disconnect";
  // With run/stop clear VBUS alone connects nothing; setting it does.
  wr(BOARD_USB_DCTL, rd(BOARD_USB_DCTL) & ~0x80000000u);
  EXPECT_EQ(board_control_command("vbus 1"), "OK");
  EXPECT_EQ(device_event(), 0u);
  wr(BOARD_USB_DCTL, rd(BOARD_USB_DCTL) | 0x80000000u);
  EXPECT_EQ(device_event(), 1u | 1u << 8);
  EXPECT_EQ(device_event(), 1u | 2u << 8);
}

uint16_t port_now() { return board_usb_port(); }

// A board with VBUS, the fake driver running and the board's own
// enumeration done.
struct usb_fixture : ::testing::Test {
  board_up up;
  driver_thread drv;
  void SetUp() override {
    drv.d.enable();
    drv.start();
    ASSERT_EQ(board_control_command("vbus 1"), "OK");
    const int64_t end = now_ms() + 60000;
    while (!board_usb_enumerated() && now_ms() < end) std::this_thread::yield();
    ASSERT_TRUE(board_usb_enumerated());
  }
  void import(usbip_host &h) {
    ASSERT_TRUE(h.connect(port_now()));
    usbip_device d;
    ASSERT_EQ(h.import(BOARD_USB_BUSID, &d), 0);
    EXPECT_EQ(d.vendor, 0x05C6);
    EXPECT_EQ(d.product, 0x9001);
  }
};

TEST_F(usb_fixture, DeviceListShowsIdsAndInterfaces) {
  std::vector<usbip_device> devs;
  std::string why;
  ASSERT_TRUE(usbip_devlist(port_now(), &devs, &why)) << why;
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].busid, BOARD_USB_BUSID);
  EXPECT_EQ(devs[0].vendor, 0x05C6);
  EXPECT_EQ(devs[0].product, 0x9001);
  EXPECT_EQ(devs[0].devnum, 1u) << "the board's SET_ADDRESS";
  EXPECT_EQ(devs[0].speed, 3u);
  ASSERT_EQ(devs[0].interfaces.size(), 1u);
  EXPECT_EQ(devs[0].interfaces[0].cls, 0xFF);
  EXPECT_EQ(devs[0].interfaces[0].subclass, 0x42);
}

TEST_F(usb_fixture, ImportedDeviceAnswersControlTransfersAndStallsTheUnknown) {
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.data.size(), 18u);
  EXPECT_EQ(memcmp(r.data.data(), kDeviceDesc, 18), 0);
  // A buffer larger than the descriptor gets what the device sends.
  ASSERT_TRUE(h.get_descriptor(3, 1, 255, &r, 0x0409));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, std::vector<uint8_t>(kString1, kString1 + sizeof kString1));
  // A request the device refuses is a stall, and the next one goes through.
  ASSERT_TRUE(h.control(0xC0, 0x77, 0, 0, 4, nullptr, &r));
  EXPECT_EQ(r.status, -32);
  ASSERT_TRUE(h.get_descriptor(2, 0, 9, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.actual, 9u);
  ASSERT_TRUE(h.set_configuration(1, &r));
  EXPECT_EQ(r.status, 0);
}

TEST_F(usb_fixture, BulkLoopBackWithShortAndZeroLengthPacketsAcrossRingWraps) {
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.set_configuration(1, &r));
  ASSERT_EQ(r.status, 0);
  // Each size more than once: the three-TRB rings wrap past their link TRB.
  for (uint32_t size : {100u, 512u, 1u, 1000u, 512u, 7u, 100u}) {
    std::vector<uint8_t> out(size);
    for (uint32_t i = 0; i < size; i++) out[i] = (uint8_t)(i * 7 + size);
    uint32_t in_seq = h.submit(1, true, nullptr, nullptr, 2048);
    // A whole last packet needs the host's ZLP to end the device's transfer.
    ASSERT_TRUE(h.bulk_out(1, out, &r, size % 512 == 0 ? 0x40 : 0));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, size);
    ASSERT_TRUE(h.wait(in_seq, &r)) << size;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, out) << "a short packet, or the ZLP after a whole one, ends the IN transfer; size " << size;
    if (size % 512 == 0) {
      // The zero-length packet ended the first URB: nothing is left over.
      uint32_t extra = h.submit(1, true, nullptr, nullptr, 512);
      EXPECT_EQ(h.unlink(extra), -104) << "nothing left in the ring";
    }
  }
}

TEST_F(usb_fixture, StallClearHaltUnlinkAndUnknownUnlink) {
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.set_configuration(1, &r));
  EXPECT_EQ(h.unlink(12345), 0) << "an unknown sequence number: already answered";
  uint32_t pending = h.submit(1, true, nullptr, nullptr, 512);
  EXPECT_EQ(h.unlink(pending), -104);
  ASSERT_TRUE(h.control(0x02, 3, 0, 0x81, 0, nullptr, &r));  // SET_FEATURE(halt) on 0x81
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(h.bulk_in(1, 512, &r));
  EXPECT_EQ(r.status, -32) << "a halted endpoint";
  ASSERT_TRUE(h.control(0x02, 1, 0, 0x81, 0, nullptr, &r));  // CLEAR_FEATURE(halt)
  EXPECT_EQ(r.status, 0);
  std::vector<uint8_t> out = {1, 2, 3};
  uint32_t in_seq = h.submit(1, true, nullptr, nullptr, 512);
  ASSERT_TRUE(h.bulk_out(1, out, &r));
  ASSERT_TRUE(h.wait(in_seq, &r));
  EXPECT_EQ(r.data, out);
}

TEST_F(usb_fixture, HostResetMidTransferReenumeratesAndKeepsTheConfiguration) {
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.set_configuration(1, &r));
  const uint32_t resets = drv.d.resets;
  uint32_t pending = h.submit(1, true, nullptr, nullptr, 512);
  ASSERT_TRUE(h.control(0x23, 3, 4, 1, 0, nullptr, &r));  // SET_FEATURE(PORT_RESET)
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(h.wait(pending, &r));
  EXPECT_EQ(r.status, -104) << "the reset ended the transfer";
  EXPECT_GT(drv.d.resets, resets);
  std::vector<uint8_t> out = {9, 8, 7};
  uint32_t in_seq = h.submit(1, true, nullptr, nullptr, 512);
  ASSERT_TRUE(h.bulk_out(1, out, &r));
  EXPECT_EQ(r.status, 0) << "configured again after the reset";
  ASSERT_TRUE(h.wait(in_seq, &r));
  EXPECT_EQ(r.data, out);
}

TEST_F(usb_fixture, RemoteWakeUpResumesASuspendedBus) {
  board_usb_host_suspend(1);
  const int64_t end = now_ms() + 60000;
  while (drv.d.suspends == 0 && now_ms() < end) std::this_thread::yield();
  ASSERT_EQ(drv.d.suspends, 1u);
  EXPECT_EQ((rd(BOARD_USB_DSTS) >> 18) & 0xF, 3u);
  wr(BOARD_USB_DCTL, (rd(BOARD_USB_DCTL) & ~(0xFu << 5)) | 8u << 5);
  EXPECT_EQ(board_usb_remote_wakeups(), 1u);
  EXPECT_EQ((rd(BOARD_USB_DSTS) >> 18) & 0xF, 0u) << "back in U0";
  while (drv.d.link_changes == 0 && now_ms() < end) std::this_thread::yield();
  EXPECT_EQ(drv.d.link_changes, 1u);
}

TEST_F(usb_fixture, BrokenPeersAreClosedAndTheFirmwareSeesTheDisconnect) {
  {
    usbip_host h;
    ASSERT_TRUE(h.connect(port_now()));
    const uint8_t bad_version[8] = {0x01, 0x06, 0x80, 0x05, 0, 0, 0, 0};
    ASSERT_TRUE(h.send_raw(bad_version, sizeof bad_version));
    EXPECT_TRUE(h.closed_by_peer());
  }
  {
    usbip_host h;
    ASSERT_TRUE(h.connect(port_now()));
    usbip_device d;
    EXPECT_EQ(h.import("9-9", &d), 1) << "no such bus id";
  }
  usbip_host h;
  import(h);
  usbip_host second;
  ASSERT_TRUE(second.connect(port_now()));
  usbip_device d;
  EXPECT_EQ(second.import(BOARD_USB_BUSID, &d), 1) << "in use";
  // A transfer length beyond any buffer closes the importer's connection.
  const uint32_t disconnects = drv.d.disconnects;
  uint8_t m[48] = {};
  m[3] = 1;     // CMD_SUBMIT
  m[7] = 1;     // seq
  m[10] = 1;    // devid 1-1
  m[11] = 1;
  m[24] = 0x7F;  // transfer_buffer_length far beyond the limit
  ASSERT_TRUE(h.send_raw(m, sizeof m));
  EXPECT_TRUE(h.closed_by_peer());
  const int64_t end = now_ms() + 60000;
  while (drv.d.disconnects == disconnects && now_ms() < end) std::this_thread::yield();
  EXPECT_GT(drv.d.disconnects, disconnects) << "the firmware sees the host go";
}

TEST_F(usb_fixture, ConnectionDroppedMidUrbDisconnectsAndTheServerGoesOn) {
  const uint32_t disconnects = drv.d.disconnects;
  {
    usbip_host h;
    import(h);
    usbip_ret r;
    ASSERT_TRUE(h.set_configuration(1, &r));
    ASSERT_NE(h.submit(1, true, nullptr, nullptr, 512), 0u);
    // Half a command, then gone.
    const uint8_t half[20] = {0, 0, 0, 1};
    ASSERT_TRUE(h.send_raw(half, sizeof half));
  }
  const int64_t end = now_ms() + 60000;
  while (drv.d.disconnects == disconnects && now_ms() < end) std::this_thread::yield();
  EXPECT_GT(drv.d.disconnects, disconnects);
  // The device connects again when the driver sets run/stop again.
  wr(BOARD_USB_DCTL, rd(BOARD_USB_DCTL) & ~0x80000000u);
  wr(BOARD_USB_DCTL, rd(BOARD_USB_DCTL) | 0x80000000u);
  while (!board_usb_enumerated() && now_ms() < end) std::this_thread::yield();
  ASSERT_TRUE(board_usb_enumerated());
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0);
}

}  // namespace
